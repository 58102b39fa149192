#include "agent/quenby/public/log_rotation.h"

namespace quenby {

int log_generations_from(std::u16string_view text) {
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
    if (current_bytes == 0) {
        return false;
    }
    // current_bytes + line_bytes > limit, written so that huge values cannot wrap around.
    return current_bytes >= limit || line_bytes > limit - current_bytes;
}

bool log_over_cap(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit, std::uint64_t overflow) {
    if (current_bytes == 0) {
        return false;
    }
    const std::uint64_t cap = limit > ~std::uint64_t{0} - overflow ? ~std::uint64_t{0} : limit + overflow;
    return current_bytes >= cap || line_bytes > cap - current_bytes;
}

}  // namespace quenby
