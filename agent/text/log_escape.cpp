#include "agent/text/log_escape.h"

#include <type_traits>

namespace agent_text {

namespace {

// Characters a viewer may break a line at, or that change or hide what a reader sees without
// showing themselves.
bool invisible(char32_t c) {
    return c == 0x2028 || c == 0x2029 ||                             // line and paragraph separators
           c == 0x061C || c == 0x200E || c == 0x200F ||              // bidirectional marks
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||  // embeddings, isolates
           (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) ||  // zero-width characters
           c == 0xFEFF;                                              // byte-order mark, zero-width no-break space
}

template <typename Char>
std::basic_string<Char> escape(std::basic_string_view<Char> text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::basic_string<Char> out;
    out.reserve(text.size());
    for (const Char ch : text) {
        const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(ch));
        // C0 controls, DEL and C1 controls (NEL, U+0085, ends a line in some viewers).
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out.push_back(Char('\\'));
            switch (c) {
                case U'\r': out.push_back(Char('r')); break;
                case U'\n': out.push_back(Char('n')); break;
                case U'\t': out.push_back(Char('t')); break;
                default:
                    out.push_back(Char('x'));
                    out.push_back(Char(kHex[(c >> 4) & 0xF]));
                    out.push_back(Char(kHex[c & 0xF]));
                    break;
            }
        } else if (invisible(c)) {
            out.push_back(Char('\\'));
            out.push_back(Char('u'));
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(Char(kHex[(c >> shift) & 0xF]));
            }
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

bool made_visible(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisible(c); }

std::u16string escape_log_text(std::u16string_view text) { return escape(text); }

std::wstring escape_log_text(std::wstring_view text) { return escape(text); }

}  // namespace agent_text
