#include "agent/quenby/log/log_prefix.h"

#include "agent/text/decimal.h"

namespace quenby {

namespace {

// Zero-padded decimal of at least `width` digits; negative values keep their sign.
std::u16string padded(int value, int width) {
    std::u16string digits = agent_text::decimal(value < 0 ? -static_cast<long long>(value) : value);
    while (static_cast<int>(digits.size()) < width) {
        digits.insert(digits.begin(), u'0');
    }
    return value < 0 ? u"-" + digits : digits;
}

}  // namespace

std::u16string log_level_name(int level) {
    switch (level) {
        case 0: return u"TRACE";
        case 1: return u"DEBUG";
        case 2: return u"INFO";
        case 3: return u"WARN";
        case 4: return u"ERROR";
        default: return padded(level, 1);
    }
}

std::u16string format_log_prefix(const LogTime& t, int level, std::u16string_view source, int line) {
    std::u16string out;
    out.reserve(48 + source.size());
    out += padded(t.year, 4) + u"-" + padded(t.month, 2) + u"-" + padded(t.day, 2) + u" " + padded(t.hour, 2) + u":" +
           padded(t.minute, 2) + u":" + padded(t.second, 2) + u"." + padded(t.millis, 3) + u" [";
    out += log_level_name(level);
    out += u"] ";
    out += source;
    out.push_back(u':');
    out += padded(line, 1);
    out.push_back(u' ');
    return out;
}

}  // namespace quenby
