// The pure parts of the file log: the line prefix, the escaping that keeps one log() call on one
// line, and the rotation decision. Portable, so the native unit tests check them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenby {

// Upper bound of the live log file. Chosen so a day of busy watchdog cycles fits while the file
// stays small enough to open in a text editor; one older generation (".1") is kept beside it.
constexpr std::uint64_t kLogMaxBytes = 4u * 1024u * 1024u;

// Wall-clock time as the prefix shows it (local time).
struct LogTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};

// Name of a log level: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR; any other level is shown as
// its number.
std::u16string log_level_name(int level);

// "2024-05-01 12:34:56.789 [INFO] HPluGold:42 ": time, level, source label, source line, then a
// blank that separates the prefix from the message parts.
std::u16string format_log_prefix(const LogTime& time, int level, std::u16string_view source, int line);

// Makes the text safe for one line: CR, LF and TAB become the two characters "\r", "\n", "\t";
// every other code unit below 0x20 and DEL (0x7F) becomes "\xNN" (two upper-case hex digits).
// A backslash already in the text is kept as it is, so paths read naturally.
std::u16string escape_log_text(std::u16string_view text);

// True when a line of `line_bytes` must go into a fresh file: the current file is not empty and
// the line would take it past `limit`. A single line longer than the limit still gets written,
// alone in its own generation, rather than being lost.
bool log_needs_rotation(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit);

}  // namespace quenby
