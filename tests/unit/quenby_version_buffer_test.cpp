// Buffer sizes and bounds of a version resource (agent/quenby/version/version_buffer.h), by table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "agent/quenby/version/version_buffer.h"

namespace {

TEST(VersionBuffer, ItemsWithinBuffer) {
    struct Case {
        std::int64_t offset;
        std::size_t count, unit, buffer, want;
    };
    const Case cases[] = {
        {0, 4, 2, 100, 4},   {92, 4, 2, 100, 4},  // ends exactly at the end
        {94, 4, 2, 100, 3},                       // runs past the end: cut
        {99, 1, 2, 100, 0},                       // half a unit left
        {100, 1, 2, 100, 0},                      // starts at the end
        {200, 1, 2, 100, 0}, {-2, 1, 2, 100, 0},  // before the buffer
        {0, 0, 2, 100, 0},   {0, 1, 0, 100, 0},  {0, static_cast<std::size_t>(-1), 4, 100, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::items_within(c.offset, c.count, c.unit, c.buffer), c.want) << c.offset << "+" << c.count;
    }
}

TEST(VersionBuffer, VersionBufferFromBlockLength) {
    struct Case {
        std::uint16_t root;
        std::size_t cap, want;
    };
    const Case cases[] = {
        {0, 262144, 0},                                // nothing was copied
        {1, 262144, 8},          {900, 262144, 3604},  // an ordinary program's block
        {4095, 262144, 16384},                         // still fits the first read's buffer of 16 KiB + 4
        {65535, 262144, 262144},                       // the largest block: exactly the cap
        {65535, 100000, 100000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::version_buffer_bytes(c.root, c.cap), c.want) << c.root;
    }
}

}  // namespace
