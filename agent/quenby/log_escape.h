// The pure parts of the agent's logs: the line prefix, the escaping that keeps one entry on one
// line, the caps on logged texts, the rate limit of repeated warnings, and the rotation
// decisions. Portable, so the native unit tests check them. Both logs (agent.log, written by
// Quenby, and goldhost's messages.log) escape with escape_log_text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenby {

// Upper bound of the live log file. Chosen so a day of busy watchdog cycles fits while the file
// stays small enough to open in a text editor.
constexpr std::uint64_t kLogMaxBytes = 4u * 1024u * 1024u;

// How far past the bound the live file may grow while it cannot be rotated (an older generation
// is held open by another program). Past it, lines are dropped and counted until rotation works.
constexpr std::uint64_t kLogOverflowBytes = 256u * 1024u;

// Older generations kept beside the live file (agent.log.1 newest ... agent.log.N oldest), unless
// %GOLD_LOG_GENERATIONS% says otherwise.
constexpr int kLogDefaultGenerations = 5;
constexpr int kLogMaxGenerations = 99;

// Caps, in UTF-16 code units of the text before escaping. One field of a call is what a caller
// controls; the cap of a whole line bounds the lines that log a call's text outside its logged
// form (the disk command's status line), and any other text, at a size no path reaches.
constexpr std::size_t kLogFieldMaxUnits = 256;
constexpr std::size_t kLogLineMaxUnits = 2048;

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

// Makes a text safe for one line of a log, reversibly, so that no text can start a second line,
// reorder what a viewer shows, or pass for an escape:
//   CR, LF, TAB                          -> "\r", "\n", "\t"
//   other C0 controls, DEL, C1 controls  -> "\xNN" (two upper-case hex digits; NEL is "\x85")
//   U+2028, U+2029 (line, paragraph separators), the bidirectional controls U+061C, U+200E,
//   U+200F, U+202A-U+202E, U+2066-U+2069, and U+FEFF -> "\uNNNN" (four upper-case hex digits)
//   "\"                                  -> "\\"
// Everything else passes through. A backslash in the output therefore always starts an escape.
std::u16string escape_log_text(std::u16string_view text);

// The text itself when it has at most `max_units` code units; otherwise its start (never ending
// in half a surrogate pair) followed by " [N of M characters cut]".
std::u16string cap_log_text(std::u16string_view text, std::size_t max_units);

// A quoted field of a log line: `"`, the capped text with `\` written "\\" and `"` written
// "\"", `"`, then the cut note. The line escaper later doubles every backslash once more, so a
// line is read by undoing escape_log_text first and the field's escapes second; in the file a
// quote inside a field shows as \\" and can never be taken for the field's closing quote by a
// reader who undoes the line first, nor form a bare `caller "` for one who searches the raw file.
std::u16string quote_log_field(std::u16string_view text, std::size_t max_units = kLogFieldMaxUnits);

// Older generations to keep, from the text of %GOLD_LOG_GENERATIONS%: a decimal number from 1 to
// kLogMaxGenerations; empty or anything else gives kLogDefaultGenerations.
int log_generations_from(std::u16string_view text);

// True when a line of `line_bytes` must go into a fresh file: the current file is not empty and
// the line would take it past `limit`. A single line longer than the limit still gets written,
// alone in its own generation, rather than being lost.
bool log_needs_rotation(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit);

// True when a file that could not be rotated is too full for the line: it would pass
// `limit + overflow`. An empty file always takes the line.
bool log_over_cap(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit, std::uint64_t overflow);

// Bounds one kind of repeated warning (say, rejected calls) to `burst` lines per `window_ms`, so
// a flood cannot push older evidence out of the log. Counts what it holds back; the next line it
// lets through says how many. Not thread-safe: the caller serialises admit().
class LogRateLimiter {
public:
    LogRateLimiter(std::uint32_t burst, std::uint64_t window_ms) : burst_(burst), window_ms_(window_ms) {}

    // Whether the warning at `now_ms` (a monotonic clock) is to be logged. When it is,
    // `held_back` is the number of warnings of this kind not logged since the last one that was.
    bool admit(std::uint64_t now_ms, std::uint64_t& held_back);

private:
    std::uint32_t burst_;
    std::uint64_t window_ms_;
    bool started_ = false;
    std::uint64_t window_start_ = 0;
    std::uint32_t used_ = 0;
    std::uint64_t held_back_ = 0;
};

// " (N similar warnings not logged)" for N > 0, else empty: the tail of the line admit() let
// through.
std::u16string held_back_note(std::uint64_t held_back);

}  // namespace quenby
