// Log lines of the data-centre library (Windows side only): one line per call, through the
// agent's file log.
#pragma once

#include <initializer_list>

#include "quenby/hfilelog.h"
#include "quenby/hstring.h"

namespace ostrel {

// HFileLog's level 2 is "information"; the library writes nothing at other levels.
constexpr int kLogInfo = 2;

inline void log_parts(const wchar_t* source, int line, std::initializer_list<HString> parts) {
    HFileLog& log = HFileLog::ins();
    HString text = log.get(kLogInfo, HString(source), line);
    for (const HString& part : parts) {
        text << part;
    }
    log.log(text);
}

// At most `max_chars` of `text`, for quoting texts that come from other processes.
inline HString clamp_text(const HString& text, std::size_t max_chars) {
    if (text.length() <= max_chars) return text;
    HString out(text.wc_str(), max_chars);
    out << HString(L"...");
    return out;
}

}  // namespace ostrel
