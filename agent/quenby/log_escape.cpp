/*
 * Builds the text of log lines and answers the numeric questions about when to rotate, drop or
 * hold back a line. The text functions return new strings and touch no file or clock, so sizes and
 * times come in as arguments. The two ways of capping a text share one cut rule and one note,
 * applied before any line escaping. Only the rate limiter keeps state between calls, and a count
 * it hands out on an admitted warning is what the closing note function turns into words.
 */
#include "log_escape.h"

namespace quenby {

namespace {

// Goes through unsigned char because a plain char may be signed, and a negative one would widen to
// a unit such as 0xFFE9.
void append_ascii(std::u16string& out, const std::string& s) {
    for (char c : s) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
}

// Zero-padded decimal of at least `width` digits; negative values keep their sign.
std::string padded(int value, int width) {
    // Negated as long long, since the smallest int has no positive int counterpart. The width
    // counts digits only, so -5 at width 2 gives "-05".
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
    append_ascii(out, padded(t.year, 4) + "-" + padded(t.month, 2) + "-" + padded(t.day, 2) + " " + padded(t.hour, 2) + ":" +
                          padded(t.minute, 2) + ":" + padded(t.second, 2) + "." + padded(t.millis, 3) + " [");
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
        // Doubling the backslash keeps the output unambiguous: a typed backslash and n come out as
        // three characters, a real line feed as two.
        if (c == u'\\') {
            out += u"\\\\";
            continue;
        }
        // C0 controls, DEL and C1 controls (NEL, U+0085, ends a line in some viewers).
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out.push_back(u'\\');
            switch (c) {
                case u'\r': out.push_back(u'r'); break;
                case u'\n': out.push_back(u'n'); break;
                case u'\t': out.push_back(u't'); break;
                default:
                    out.push_back(u'x');
                    // Two digits are enough because c is at most 0x9F in this branch.
                    out.push_back(kHex[(c >> 4) & 0xF]);
                    out.push_back(kHex[c & 0xF]);
                    break;
            }
            continue;
        }
        // Line and paragraph separators end a line in some viewers; the bidirectional controls
        // and the byte-order mark change or hide what a reader sees without showing themselves.
        const bool invisible = c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
                               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
        if (invisible) {
            out += u"\\u";
            // Highest hex digit first: 0x202E yields 2, 0, 2, E.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(kHex[(c >> shift) & 0xF]);
            }
            continue;
        }
        out.push_back(c);
    }
    return out;
}

namespace {

// How many code units of `text` a cap of `max_units` keeps: never the first half of a surrogate
// pair without its second, which would show as garbage.
std::size_t kept_units(std::u16string_view text, std::size_t max_units) {
    if (text.size() <= max_units) {
        return text.size();
    }
    std::size_t keep = max_units;
    // With a cap of 3 and the units a, b, 0xD83D, 0xDE00, the third is a high half, so 2 are kept.
    // The test for zero comes first so that a cap of 0 does not index before the start.
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
        --keep;
    }
    return keep;
}

void append_cut_note(std::u16string& out, std::size_t kept, std::size_t total) {
    if (kept == total) {
        return;
    }
    out += u" [";
    append_ascii(out, std::to_string(total - kept));
    out += u" of ";
    append_ascii(out, std::to_string(total));
    out += u" characters cut]";
}

}  // namespace

// The note is added on top of the cap, so a shortened result can be longer than max_units.
std::u16string cap_log_text(std::u16string_view text, std::size_t max_units) {
    const std::size_t keep = kept_units(text, max_units);
    std::u16string out(text.substr(0, keep));
    append_cut_note(out, keep, text.size());
    return out;
}

// The cap counts units before escaping, so the quoted part can grow to twice the cap plus its
// quotes. The cut note follows the closing quote and so cannot be mistaken for field content.
std::u16string quote_log_field(std::u16string_view text, std::size_t max_units) {
    const std::size_t keep = kept_units(text, max_units);
    std::u16string out;
    out.reserve(keep + 2);
    out.push_back(u'"');
    for (char16_t c : text.substr(0, keep)) {
        if (c == u'\\' || c == u'"') {
            out.push_back(u'\\');
        }
        out.push_back(c);
    }
    out.push_back(u'"');
    append_cut_note(out, keep, text.size());
    return out;
}

int log_generations_from(std::u16string_view text) {
    // Two digits at most also keeps the sum below from overflowing: "07" gives 7, while "007"
    // falls back to the default.
    if (text.empty() || text.size() > 2) {
        return kLogDefaultGenerations;
    }
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return kLogDefaultGenerations;
        }
        value = value * 10 + (c - u'0');
    }
    return value >= 1 && value <= kLogMaxGenerations ? value : kLogDefaultGenerations;
}

bool log_needs_rotation(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit) {
    // With a limit of 100 and 90 bytes present, a line of 10 still fits and one of 11 rotates.
    if (current_bytes == 0) {
        return false;
    }
    // current_bytes + line_bytes > limit, written so that huge values cannot wrap around.
    return current_bytes >= limit || line_bytes > limit - current_bytes;
}

}  // namespace quenby

namespace quenby {

bool log_over_cap(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit, std::uint64_t overflow) {
    if (current_bytes == 0) {
        return false;
    }
    // The sum sticks at the largest 64-bit value instead of wrapping to a tiny cap.
    const std::uint64_t cap = limit > ~std::uint64_t{0} - overflow ? ~std::uint64_t{0} : limit + overflow;
    return current_bytes >= cap || line_bytes > cap - current_bytes;
}

bool LogRateLimiter::admit(std::uint64_t now_ms, std::uint64_t& held_back) {
    // A clock that went back (or a first call) starts a fresh window rather than a frozen one.
    if (!started_ || now_ms < window_start_ || now_ms - window_start_ >= window_ms_) {
        started_ = true;
        window_start_ = now_ms;
        // held_back_ is left alone here, so the first warning admitted in the new window reports
        // what the old one suppressed.
        used_ = 0;
    }
    // A refusal leaves the caller's held_back unwritten. With a burst of 2, the third and fourth
    // warnings in a window are refused, and the next admitted one reports 2.
    if (used_ >= burst_) {
        ++held_back_;
        return false;
    }
    ++used_;
    held_back = held_back_;
    held_back_ = 0;
    return true;
}

// The text brings its own leading blank and is empty for zero, so it can be appended without a
// check.
std::u16string held_back_note(std::uint64_t held_back) {
    if (held_back == 0) {
        return std::u16string();
    }
    std::u16string out = u" (";
    append_ascii(out, std::to_string(held_back));
    out += held_back == 1 ? u" similar warning not logged)" : u" similar warnings not logged)";
    return out;
}

}  // namespace quenby
