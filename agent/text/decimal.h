// Decimal text of unsigned numbers, for the portable code that builds UTF-16 texts.
#pragma once

#include <cstdint>
#include <string>

namespace agent_text {

// "0", "42", "18446744073709551615": no sign, no leading zeros, no separators.
std::u16string decimal(std::uint64_t value);

}  // namespace agent_text
