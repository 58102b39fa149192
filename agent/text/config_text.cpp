/*
 * Turns a file's bytes into UTF-16 by trying the strict readings first and falling back to the
 * caller's converter. decode_config_text calls decode_unicode_text, which deals with the marks and
 * hands everything but marked UTF-16 to decode_utf8_strict. A false from there travels back up,
 * and the input is then converted afresh as a whole. No state outlives a call.
 */
#include "agent/text/config_text.h"

#include <cstdint>

namespace agent_text {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Expects a code point already checked to be at most 0x10FFFF and no surrogate. U+1F600 leaves
// 0xF600 after the subtraction, so the pair is D83D DE00.
void append_utf16(std::u16string& out, std::uint32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

}  // namespace

bool decode_utf8_strict(std::string_view b, std::u16string& out) {
    out.clear();
    // Enough for the whole result: no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const unsigned char c = static_cast<unsigned char>(b[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        // The smallest value that needs this sequence length. C0 AF decodes to 0x2F, which is
        // below 0x80, so the range check after the loop refuses it.
        std::uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;  // a continuation byte without a lead, or F8..FF
        }
        // i + extra is the index of the sequence's last byte, so it has to lie inside the input
        // before the loop below reads up to it.
        if (i + static_cast<std::size_t>(extra) >= b.size()) {
            return false;  // cut short at the end
        }
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(b[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append_utf16(out, cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

bool decode_unicode_text(std::string_view bytes, std::u16string& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        const bool little = byte(0) == 0xFF;
        out.clear();
        out.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const unsigned lo = little ? byte(i) : byte(i + 1);
            const unsigned hi = little ? byte(i + 1) : byte(i);
            out += static_cast<char16_t>(hi << 8 | lo);
        }
        return true;
    }
    if (bytes.substr(0, 3) == kUtf8Mark) {
        bytes.remove_prefix(3);
    }
    return decode_utf8_strict(bytes, out);
}

std::u16string decode_config_text(std::string_view bytes, AnsiDecoder ansi, bool* unicode) {
    std::u16string out;
    const bool is_unicode = decode_unicode_text(bytes, out);
    if (unicode != nullptr) {
        *unicode = is_unicode;
    }
    if (!is_unicode) {
        // decode_unicode_text shortened only its own copy of the view, so the mark is still in
        // front here.
        if (bytes.substr(0, 3) == kUtf8Mark) {
            bytes.remove_prefix(3);
        }
        // The assignment also replaces whatever the failed UTF-8 attempt left in out.
        out = ansi != nullptr ? ansi(bytes) : std::u16string();
    }
    return out;
}

}  // namespace agent_text
