#include "agent/quenby/log/log_rate_limit.h"

#include "agent/text/decimal.h"

namespace quenby {

bool LogRateLimiter::admit(std::uint64_t now_ms, std::uint64_t& held_back) {
    // A clock that went back (or a first call) starts a fresh window rather than a frozen one.
    if (!started_ || now_ms < window_start_ || now_ms - window_start_ >= window_ms_) {
        started_ = true;
        window_start_ = now_ms;
        used_ = 0;
    }
    if (used_ >= burst_) {
        ++held_back_;
        return false;
    }
    ++used_;
    held_back = held_back_;
    held_back_ = 0;
    return true;
}

std::u16string held_back_note(std::uint64_t held_back) {
    if (held_back == 0) {
        return std::u16string();
    }
    return u" (" + agent_text::decimal(held_back) +
           (held_back == 1 ? u" similar warning not logged)" : u" similar warnings not logged)");
}

}  // namespace quenby
