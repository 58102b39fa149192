// The libraries' one way to write a log line (Quenby's own code, Ostrel): the prefix from
// HFileLog::ins().get(level, source, line), the parts appended in order, then HFileLog::log.
// The module has its own helper (watchdog/module_log.h), since it includes only host/ headers.
#pragma once

#include "quenby/hfilelog.h"
#include "quenby/hstring.h"

namespace quenby {

// The file log's levels that the libraries write at.
constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
constexpr int kLogError = 4;

// Writes one line: `source` is the caller's source label, `line` its source line (__LINE__).
// Each part is an HString or converts to one (a wide string literal).
template <typename... Parts>
void log_line(int level, const wchar_t* source, int line, const Parts&... parts) {
    HFileLog& log = HFileLog::ins();
    HString text = log.get(level, HString(source), line);
    ((text << HString(parts)), ...);
    log.log(text);
}

}  // namespace quenby
