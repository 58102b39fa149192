// Letter case of ASCII only, for the names and keywords of configuration files (section names,
// keys, "Policy:", "group."): the files' own rule, whatever the system's locale says.
#pragma once

#include <string_view>

namespace agent_text {

// 'A'..'Z' as 'a'..'z'; every other code unit unchanged.
constexpr char16_t ascii_lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Equal, or `text` starts with `prefix`, with ASCII letters compared without case.
bool equals_ascii_ci(std::u16string_view a, std::u16string_view b);
bool starts_with_ascii_ci(std::u16string_view text, std::u16string_view prefix);

}  // namespace agent_text
