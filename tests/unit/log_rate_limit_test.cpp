// The rate limit of a repeated log warning.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/quenby/log/log_rate_limit.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(LogRateLimit, LetsABurstThroughPerWindowAndCountsTheRest) {
    // burst 3 per 1000 ms; each step: time, expected admit, expected held-back count when admitted
    struct Step {
        std::uint64_t now;
        bool admit;
        std::uint64_t held_back;
    };
    const Step steps[] = {
        {5000, true, 0},   {5001, true, 0},  {5002, true, 0},  {5003, false, 0},
        {5500, false, 0},  {5999, false, 0},                                    // window full: three held back
        {6000, true, 3},                                                        // new window reports them once
        {6001, true, 0},   {6002, true, 0},  {6003, false, 0}, {100, true, 1},  // clock went back: fresh window
        {100000, true, 0},
    };
    quenby::LogRateLimiter limiter(3, 1000);
    for (const Step& s : steps) {
        std::uint64_t held = 12345;
        EXPECT_EQ(limiter.admit(s.now, held), s.admit) << s.now;
        if (s.admit) {
            EXPECT_EQ(held, s.held_back) << s.now;
        }
    }
    EXPECT_EQ(u8(quenby::held_back_note(0)), "");
    EXPECT_EQ(u8(quenby::held_back_note(1)), " (1 similar warning not logged)");
    EXPECT_EQ(u8(quenby::held_back_note(40)), " (40 similar warnings not logged)");
}

}  // namespace
