/*
 * Compares UTF-16 text one code unit at a time through ascii_lower, the prefix test reusing the
 * equality test on a slice, so letters beyond ASCII must match exactly.
 */
#include "agent/text/ascii_case.h"

namespace agent_text {

bool equals_ascii_ci(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ascii_ci(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

}  // namespace agent_text
