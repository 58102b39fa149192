#include "agent/ostrel/public/ip_address.h"

#include <cstring>

namespace ostrel {

namespace {

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Parses ':'-separated groups of `text` (which holds no "::") into `groups`, appending.
// A dotted IPv4 tail is accepted in the last piece only when `v4_tail_allowed`.
bool parse_groups(std::u16string_view text, bool v4_tail_allowed, std::uint16_t* groups, int& count) {
    // Success with no groups: this is the bare side of "::", as in "::1" or "fe80::". Without "::"
    // the caller's demand for eight groups still refuses an empty text.
    if (text.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(u':', start);
        const std::u16string_view piece =
            text.substr(start, colon == std::u16string_view::npos ? std::u16string_view::npos : colon - start);
        const bool last = colon == std::u16string_view::npos;
        // Catches a lone colon at either end, and the third colon of ":::".
        if (piece.empty()) {
            return false;
        }
        if (last && v4_tail_allowed && piece.find(u'.') != std::u16string_view::npos) {
            std::array<std::uint8_t, 4> v4{};
            if (count > 6 || !parse_ipv4(piece, v4)) {
                return false;
            }
            groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            return true;
        }
        // The count is tested before the write below, which keeps it inside the eight-element
        // array.
        if (piece.size() > 4 || count >= 8) {
            return false;
        }
        unsigned value = 0;
        for (char16_t c : piece) {
            const int h = hex_value(c);
            if (h < 0) {
                return false;
            }
            value = value << 4 | static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (last) {
            return true;
        }
        start = colon + 1;
    }
}

}  // namespace

// The first differing byte decides, compared as unsigned. The v4 flag is not looked at, so callers
// check same_family first.
int IpAddress::compare(const IpAddress& o) const { return std::memcmp(bytes.data(), o.bytes.data(), bytes.size()); }

bool parse_ipv4(std::u16string_view text, std::array<std::uint8_t, 4>& out) {
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        const std::size_t begin = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the "4" is then
        // found where a dot must be, and the text is refused.
        while (i < text.size() && is_digit(text[i]) && i - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - u'0');
            ++i;
        }
        const std::size_t digits = i - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == u'0')) {
            return false;
        }
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != u'.') {
                return false;
            }
            ++i;
        }
    }
    // Anything left after the fourth part, such as a further dot, makes the text invalid.
    return i == text.size();
}

bool parse_ipv6(std::u16string_view text, std::array<std::uint8_t, 16>& out) {
    std::uint16_t head[8] = {};
    std::uint16_t tail[8] = {};
    int head_count = 0;
    int tail_count = 0;
    const std::size_t gap = text.find(u"::");
    if (gap == std::u16string_view::npos) {
        if (!parse_groups(text, true, head, head_count) || head_count != 8) {
            return false;
        }
    } else {
        const std::u16string_view after = text.substr(gap + 2);
        if (after.find(u"::") != std::u16string_view::npos) {
            return false;
        }
        // At most seven written groups, since "::" has to stand for at least one zero group. The
        // left side may not hold a dotted part, because that is valid only at the very end of an
        // address.
        if (!parse_groups(text.substr(0, gap), false, head, head_count) || !parse_groups(after, true, tail, tail_count) ||
            head_count + tail_count > 7) {
            return false;
        }
    }
    std::uint16_t all[8] = {};
    for (int k = 0; k < head_count; ++k) all[k] = head[k];
    // The tail is aligned to the end and the gap stays zero: "fe80::1" gives all[0] = 0xfe80 and
    // all[7] = 1.
    for (int k = 0; k < tail_count; ++k) all[8 - tail_count + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xff);
    }
    return true;
}

bool parse_ip(std::u16string_view text, IpAddress& out) {
    // Clears whatever the caller passed in; the IPv4 branch writes only bytes 10 to 15 and relies
    // on the first ten being zero.
    out = IpAddress{};
    if (text.find(u':') == std::u16string_view::npos) {
        std::array<std::uint8_t, 4> v4{};
        if (!parse_ipv4(text, v4)) {
            return false;
        }
        out.v4 = true;
        out.bytes[10] = 0xff;
        out.bytes[11] = 0xff;
        std::memcpy(out.bytes.data() + 12, v4.data(), 4);
        return true;
    }
    if (!parse_ipv6(text, out.bytes)) {
        return false;
    }
    // ::ffff:0:0/96 is how a dual-stack socket shows an IPv4 peer; it is that IPv4 address.
    static const std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    out.v4 = std::memcmp(out.bytes.data(), mapped_prefix, sizeof mapped_prefix) == 0;
    return true;
}

bool parse_port(std::u16string_view text, int& out) {
    // Five digits give at most 99999, so value cannot overflow before the range test. Leading
    // zeros pass here: "00080" is 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char16_t c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - u'0');
    }
    if (value > 65535) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace ostrel
