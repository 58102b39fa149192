#include "log_escape.h"

namespace quenby {

namespace {

void append_ascii(std::u16string& out, const std::string& s) {
    for (char c : s) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
}

// Zero-padded decimal of at least `width` digits; negative values keep their sign.
std::string padded(int value, int width) {
    std::string digits = std::to_string(value < 0 ? -static_cast<long long>(value) : value);
    while (static_cast<int>(digits.size()) < width) {
        digits.insert(digits.begin(), '0');
    }
    return value < 0 ? "-" + digits : digits;
}

}  // namespace

std::u16string log_level_name(int level) {
    switch (level) {
        case 0: return u"TRACE";
        case 1: return u"DEBUG";
        case 2: return u"INFO";
        case 3: return u"WARN";
        case 4: return u"ERROR";
        default: {
            std::u16string out;
            append_ascii(out, std::to_string(level));
            return out;
        }
    }
}

std::u16string format_log_prefix(const LogTime& t, int level, std::u16string_view source, int line) {
    std::u16string out;
    out.reserve(48 + source.size());
    append_ascii(out, padded(t.year, 4) + "-" + padded(t.month, 2) + "-" + padded(t.day, 2) + " " +
                          padded(t.hour, 2) + ":" + padded(t.minute, 2) + ":" + padded(t.second, 2) + "." +
                          padded(t.millis, 3) + " [");
    out += log_level_name(level);
    out += u"] ";
    out += source;
    out.push_back(u':');
    append_ascii(out, std::to_string(line));
    out.push_back(u' ');
    return out;
}

std::u16string escape_log_text(std::u16string_view text) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // C0 controls, DEL and C1 controls (NEL, U+0085, ends a line in some viewers), and the
        // Unicode line and paragraph separators: none may start a second line in the log.
        const bool c0_or_c1 = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (c == 0x2028 || c == 0x2029) {
            out += (c == 0x2028) ? u"\\u2028" : u"\\u2029";
            continue;
        }
        if (!c0_or_c1) {
            out.push_back(c);
            continue;
        }
        out.push_back(u'\\');
        switch (c) {
            case u'\r': out.push_back(u'r'); break;
            case u'\n': out.push_back(u'n'); break;
            case u'\t': out.push_back(u't'); break;
            default:
                out.push_back(u'x');
                out.push_back(kHex[(c >> 4) & 0xF]);
                out.push_back(kHex[c & 0xF]);
                break;
        }
    }
    return out;
}

bool log_needs_rotation(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit) {
    if (current_bytes == 0) {
        return false;
    }
    // current_bytes + line_bytes > limit, written so that huge values cannot wrap around.
    return current_bytes >= limit || line_bytes > limit - current_bytes;
}

}  // namespace quenby
