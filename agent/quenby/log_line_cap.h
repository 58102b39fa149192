// The cap of one log line and how a longer line is shortened. Portable, so the native unit tests
// check it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenby {

// Cap of a whole line, in UTF-16 code units of the text before escaping (agent.log with its
// prefix, a message of goldhost's messages.log). Bounds the lines that log a call's text outside
// its logged form (the disk command's status line) and any other text; a path reaches it only
// when it is longer than MAX_PATH allows.
constexpr std::size_t kLogLineMaxUnits = 2048;

// A line's fields, as the log sees them in the finished text: a path is a field from a drive
// ("X:\") or a UNC start ("\\") up to a character that no path holds (`"`, `<`, `>`, `|`, `*`),
// a colon before a blank or at the end, or the start of another path; the rest splits at
// blanks. So in "KillProcessByPID C:\Program Files\x.exe, pid 12 ret 0" the path and its
// fixed end are one field, and "pid 12 (now C:\a.exe): ..." holds two.
//
// The text itself when it has at most `max_units` code units. Otherwise its longest fields are
// cut in their middle, the longest first, each keeping at least kLogFieldEndUnits at both ends
// and each cut marked "[N of M characters cut]" (M the units of the whole text), until the line
// fits: the start of the line, the end of a path and what follows it (a pid, a result) stay.
// When the fields cannot give enough, one cut in the middle of the line keeps its start and its
// last kLogLineTailUnits. A cut never splits a surrogate pair; the result has at most
// `max_units` units (for a cap above the note's length).
constexpr std::size_t kLogFieldEndUnits = 40;
constexpr std::size_t kLogLineTailUnits = 160;
std::u16string shorten_log_line(std::u16string_view text, std::size_t max_units = kLogLineMaxUnits);

}  // namespace quenby
