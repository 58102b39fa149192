// The prefix of every agent.log line: time, level, source label and source line. Portable, so
// the native unit tests check it.
#pragma once

#include <string>
#include <string_view>

namespace quenby {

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

}  // namespace quenby
