// The growing-buffer adapter of the agent's Win32 support code, against scripted calls shaped as
// the Win32 calls it serves, and the growth step (grow_buffer) it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/win/grow_buffer.h"

namespace {

// A call that holds `text` and answers as GetEnvironmentVariableW does: the length written when
// it fits with its NUL, else the size needed with the NUL. `grow_by` more characters appear at
// every call (a value that changes while it is read); `sizes` records each buffer offered.
struct EnvLike {
    explicit EnvLike(std::u16string t = u"", std::size_t grow = 0) : text(std::move(t)), grow_by(grow) {}
    std::u16string text;
    std::size_t grow_by;
    std::vector<std::size_t> sizes;
    std::size_t operator()(char16_t* data, std::size_t size) {
        sizes.push_back(size);
        if (text.empty()) return 0;
        const std::size_t n = text.size();
        text.append(grow_by, u'x');
        if (n + 1 > size) return n + 1;
        text.copy(data, n);
        return n;
    }
};

TEST(GrowingBuffer, TakesWhatTheCallSaysItNeeds) {
    EnvLike call{std::u16string(1000, u'v')};
    std::u16string out;
    ASSERT_TRUE(agent_win::fill_growing(out, 256, 32768, std::ref(call)));
    EXPECT_EQ(out, std::u16string(1000, u'v'));
    EXPECT_EQ(call.sizes, (std::vector<std::size_t>{256, 1001}));
}

TEST(GrowingBuffer, DoublesWhenTheCallOnlySaysTooSmall) {
    // GetModuleFileNameW's shape: a truncated path returns the buffer's size.
    const std::u16string path(700, u'p');
    std::vector<std::size_t> sizes;
    std::u16string out;
    ASSERT_TRUE(agent_win::fill_growing(out, 260, 32768, [&](char16_t* data, std::size_t size) {
        sizes.push_back(size);
        const std::size_t n = path.size() < size ? path.size() : size;
        path.copy(data, n);
        return n;
    }));
    EXPECT_EQ(out, path);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{260, 520, 1040}));
}

TEST(GrowingBuffer, FailureAndTheCapGiveAnEmptyBuffer) {
    std::u16string out = u"stale";
    EnvLike unset;
    EXPECT_FALSE(agent_win::fill_growing(out, 256, 32768, std::ref(unset)));
    EXPECT_TRUE(out.empty());

    EnvLike too_long{std::u16string(40000, u'v')};
    out = u"stale";
    EXPECT_FALSE(agent_win::fill_growing(out, 256, 32768, std::ref(too_long)));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(too_long.sizes, (std::vector<std::size_t>{256, 32768}));

    // A value that outgrows every buffer it is offered: the tries end at the cap.
    std::vector<std::size_t> sizes;
    EXPECT_FALSE(agent_win::fill_growing(out, 256, 32768, [&sizes](char16_t*, std::size_t size) {
        sizes.push_back(size);
        return size * 3 / 2;
    }));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 512, 1024, 2048, 4096, 8192, 16384, 32768}));
}

TEST(GrowingBuffer, AnExactFitNeedsRoomForTheNul) {
    EnvLike call{std::u16string(255, u'v')};
    std::u16string out;
    ASSERT_TRUE(agent_win::fill_growing(out, 256, 32768, std::ref(call)));
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(call.sizes.size(), 1u);
    EnvLike longer{std::u16string(256, u'v')};
    ASSERT_TRUE(agent_win::fill_growing(out, 256, 32768, std::ref(longer)));
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(longer.sizes, (std::vector<std::size_t>{256, 512}));
}

TEST(GrowingBuffer, BufferGrowthIsBoundedAndAlwaysProgresses) {
    struct Case {
        std::size_t current, needed, cap, want;
    };
    const Case cases[] = {
        {260, 0, 32768, 520},       {260, 1000, 32768, 1000},  // the size the call asked for, when larger
        {20000, 0, 32768, 32768},                              // doubling capped
        {260, 40000, 32768, 32768},                            // a request beyond the cap gets the cap, not more
        {32768, 0, 32768, 0},                                  // at the cap: give up
        {40000, 0, 32768, 0},       {0, 0, 32768, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent_win::grow_buffer(c.current, c.needed, c.cap), c.want) << c.current << "/" << c.needed;
    }
    // A loop that keeps growing ends within a few steps.
    std::size_t n = 1, steps = 0;
    while ((n = agent_win::grow_buffer(n, 0, 32768)) != 0 && steps < 100) {
        ++steps;
        if (n == 32768) break;
    }
    EXPECT_LT(steps, 20u);
}

}  // namespace
