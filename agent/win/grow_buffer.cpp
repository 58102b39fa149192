/*
 * Works out the next buffer size for fill_growing, which stops trying when it gets 0.
 */
#include "agent/win/grow_buffer.h"

namespace agent_win {

std::size_t grow_buffer(std::size_t current, std::size_t needed, std::size_t cap) {
    if (current >= cap) {
        return 0;
    }
    // Comparing with half the cap keeps the doubling from overflowing.
    std::size_t next = current < cap / 2 ? current * 2 : cap;
    if (next < needed) {
        next = needed;
    }
    if (next == 0) {
        next = 1;
    }
    return next < cap ? next : cap;
}

}  // namespace agent_win
