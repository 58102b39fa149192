// The code-page conversions on the standard library, the native build's stand-in for
// text_win.cpp: ANSI bytes taken as Windows-1252, which agrees with Latin-1 outside 0x80..0x9F
// (enough for the native tests), and wide text (UTF-32 there) as UTF-8.
#include "agent/win/text.h"

#include <cstdint>

namespace agent_win {

std::u16string from_ansi(std::string_view bytes) {
    std::u16string u;
    u.reserve(bytes.size());
    for (unsigned char c : bytes) {
        u.push_back(static_cast<char16_t>(c));
    }
    return u;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    for (const wchar_t wc : text) {
        std::uint32_t c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace agent_win
