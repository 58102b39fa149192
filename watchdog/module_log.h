// The module's log lines, one statement each. A line goes through the agent's file log as its
// contract asks: the prefix from HFileLog::ins().get(level, source, line), then every part
// appended with <<, in the order given, then HFileLog::ins().log.
#pragma once

#include "quenby/hfilelog.h"
#include "quenby/hstring.h"

// The file log's levels that the module writes at.
enum class LogLevel : int {
    info = 2,   // everything the module reports in its normal course
    error = 4,  // the module cannot do what it must (it logs this, then goes on)
};

// Writes one line: `source` is the caller's source label, `line` its source line (__LINE__).
// Each part is an HString or converts to one (a wide string literal).
template <typename... Parts>
void write_log(LogLevel level, const wchar_t* source, int line, const Parts&... parts) {
    HFileLog& log = HFileLog::ins();
    HString text = log.get(static_cast<int>(level), HString(source), line);
    (text << ... << parts);
    log.log(text);
}
