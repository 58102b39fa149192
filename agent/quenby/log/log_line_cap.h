// The cap of one log line and how a longer line is shortened. Portable, so the native unit tests
// check it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenby {

// Cap of a whole line as written (agent.log with its prefix, a message of goldhost's
// messages.log): bytes of its escaped UTF-8 form, without the CR LF. Bounds the lines that log a
// call's text outside its logged form (the disk command's status line) and any other text. A
// character the escaper makes visible takes up to six bytes ("\u200B"), so a path of
// invisible characters reaches it well within the path lengths Windows allows.
constexpr std::size_t kLogLineMaxBytes = 2048;
// What shorten_log_line keeps by default, in UTF-16 code units of the text before escaping: as
// many as the written cap holds bytes, since no unit takes less than one.
constexpr std::size_t kLogLineMaxUnits = kLogLineMaxBytes;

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

// The text as the log writes it: shortened as shorten_log_line shortens (by its fields, the cut
// notes counting the text's own characters) until its escaped form (escape_log_text) takes at
// most `max_bytes` bytes of UTF-8, and escaped. So the cap holds for the line written, whatever
// the escaper makes of its characters.
std::u16string log_line_as_written(std::u16string_view text, std::size_t max_bytes = kLogLineMaxBytes);

// Bytes of a text's UTF-8 form (an unpaired surrogate as U+FFFD, three bytes).
std::size_t utf8_bytes(std::u16string_view text);

}  // namespace quenby
