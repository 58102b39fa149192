/*
 * Fills a fixed buffer from its right end, lowest digit first, then copies the used tail; the
 * do-while gives zero its one digit.
 */
#include "agent/text/decimal.h"

namespace agent_text {

std::u16string decimal(std::uint64_t value) {
    char16_t digits[20];  // 2^64 - 1 has 20
    std::size_t n = 0;
    do {
        digits[sizeof digits / sizeof digits[0] - 1 - n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value > 0);
    return std::u16string(digits + (sizeof digits / sizeof digits[0] - n), n);
}

}  // namespace agent_text
