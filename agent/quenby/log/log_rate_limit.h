// The rate limit of a repeated log warning. Portable, so the native unit tests check it.
#pragma once

#include <cstdint>
#include <string>

namespace quenby {

// Bounds one kind of repeated warning (say, rejected calls) to `burst` lines per `window_ms`, so
// a flood cannot push older evidence out of the log. Counts what it holds back; the next line it
// lets through says how many. Not thread-safe: the caller serialises admit().
class LogRateLimiter {
public:
    LogRateLimiter(std::uint32_t burst, std::uint64_t window_ms) : burst_(burst), window_ms_(window_ms) {}

    // Whether the warning at `now_ms` (a monotonic clock) is to be logged. When it is,
    // `held_back` is the number of warnings of this kind not logged since the last one that was.
    bool admit(std::uint64_t now_ms, std::uint64_t& held_back);

private:
    std::uint32_t burst_;
    std::uint64_t window_ms_;
    bool started_ = false;
    std::uint64_t window_start_ = 0;
    std::uint32_t used_ = 0;
    std::uint64_t held_back_ = 0;
};

// " (N similar warnings not logged)" for N > 0, else empty: the tail of the line admit() let
// through.
std::u16string held_back_note(std::uint64_t held_back);

}  // namespace quenby
