// The rotated log file's decisions: how many generations, when to rotate, when a file that
// cannot rotate is full.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/quenby/public/log_rotation.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(LogGenerations, ReadsAnUnsignedCountOrFallsBackToTheDefault) {
    struct Case {
        std::u16string in;
        int want;
    };
    const int d = quenby::kLogDefaultGenerations;
    const Case cases[] = {
        {u"", d},    {u"1", 1},  {u"5", 5},  {u"12", 12}, {u"99", 99}, {u"0", d}, {u"00", d},
        {u"100", d}, {u"-3", d}, {u"+3", d}, {u" 3", d},  {u"3 ", d},  {u"x", d}, {u"09", 9},
    };
    static_assert(quenby::kLogDefaultGenerations >= 5, "at least five older generations by default");
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::log_generations_from(c.in), c.want) << u8(c.in);
    }
}

TEST(LogRotation, RotatesOnlyANonEmptyFileThatTheLineWouldOverfill) {
    constexpr std::uint64_t kLimit = 100;
    constexpr std::uint64_t kHuge = ~std::uint64_t{0};
    struct Case {
        std::uint64_t current, line;
        bool want;
    };
    const Case cases[] = {
        {0, 10, false},                    // empty file: write, never rotate
        {0, 500, false},                   // an oversized line into an empty file still gets written
        {90, 10, false},                   // exactly at the limit is allowed
        {90, 11, true},   {100, 0, true},  // already full
        {150, 1, true},                    // overfull (another writer)
        {1, kHuge, true},                  // sums that would wrap around
        {kHuge, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::log_needs_rotation(c.current, c.line, kLimit), c.want) << c.current << "+" << c.line;
    }
}

TEST(LogRotation, AFileThatCannotRotateTakesLinesOnlyUpToItsCap) {
    constexpr std::uint64_t kLimit = 100, kOver = 20;
    constexpr std::uint64_t kHuge = ~std::uint64_t{0};
    struct Case {
        std::uint64_t current, line, limit, over;
        bool want;
    };
    const Case cases[] = {
        {0, 500, kLimit, kOver, false},   // an empty file takes any line
        {100, 20, kLimit, kOver, false},  // exactly at the cap
        {100, 21, kLimit, kOver, true},  {120, 0, kLimit, kOver, true},
        {1, kHuge, kLimit, kOver, true}, {1, 1, kHuge, kOver, false},  // limit + overflow would wrap: no cap below the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::log_over_cap(c.current, c.line, c.limit, c.over), c.want) << c.current << "+" << c.line;
    }
}

}  // namespace
