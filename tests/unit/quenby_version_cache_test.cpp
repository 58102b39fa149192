// The cache of version texts: an entry answers only for its path and stamp, and the cache keeps
// within its bounds and lets go of images no longer asked for.
#include <gtest/gtest.h>

#include <string>

#include "agent/quenby/version/version_cache.h"

namespace {

using quenby::FileStamp;
using quenby::VersionCache;
using quenby::VersionTexts;

FileStamp stamp(std::uint64_t size = 4096, std::uint64_t write = 100, std::uint64_t changed = 100,
                std::uint64_t created = 50) {
    FileStamp s;
    s.size = size;
    s.last_write = write;
    s.changed = changed;
    s.created = created;
    s.language = {0x409, 0x409, 0x409, 0x409, 0x409};
    return s;
}

VersionTexts texts(const std::u16string& company) {
    VersionTexts t;
    t[4] = company;
    return t;
}

std::u16string path(int i) { return u"C:\\apps\\app" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".exe"; }

// Any field of the stamp that differs (the file written, replaced, renamed over, or the language
// settings changed) makes the entry unusable, and it is dropped.
TEST(QuenbyVersionCache, AnEntryAnswersOnlyForItsStamp) {
    struct Case {
        const char* what;
        FileStamp other;
    };
    FileStamp language = stamp();
    language.language[0] = 0x407;
    const Case cases[] = {
        {"size", stamp(4097)},
        {"last write", stamp(4096, 101)},
        {"change (replaced, renamed over, written with its old last-write time)", stamp(4096, 100, 101)},
        {"creation", stamp(4096, 100, 100, 51)},
        {"language settings", language},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VersionCache cache(16, 1 << 20);
        cache.store(u"C:\\a.exe", stamp(), texts(u"Example"));
        VersionTexts out;
        ASSERT_TRUE(cache.find(u"C:\\a.exe", stamp(), out));
        EXPECT_EQ(out[4], u"Example");
        EXPECT_FALSE(cache.find(u"C:\\a.exe", c.other, out));
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_FALSE(cache.find(u"C:\\a.exe", stamp(), out)) << "a dropped entry does not come back";
        EXPECT_FALSE(cache.find(u"C:\\b.exe", stamp(), out)) << "another path";
    }
}

TEST(QuenbyVersionCache, KeepsWithinItsBoundsAndDropsImagesNoLongerAskedFor) {
    VersionTexts out;
    {  // entries: the least recently asked goes first
        VersionCache cache(3, 1 << 20);
        for (int i = 0; i < 3; ++i) cache.store(path(i), stamp(), texts(u"x"));
        ASSERT_TRUE(cache.find(path(0), stamp(), out));
        cache.store(path(3), stamp(), texts(u"x"));
        EXPECT_EQ(cache.size(), 3u);
        EXPECT_TRUE(cache.find(path(0), stamp(), out));
        EXPECT_FALSE(cache.find(path(1), stamp(), out));
    }
    {  // characters: the texts of the entries, their paths included
        const std::u16string big(1000, u'c');
        VersionCache cache(100, 2500);
        for (int i = 0; i < 5; ++i) cache.store(path(i), stamp(), texts(big));
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_LE(cache.chars(), 2500u);
        cache.store(path(9), stamp(), texts(std::u16string(3000, u'c')));  // above the whole budget: not kept
        EXPECT_FALSE(cache.find(path(9), stamp(), out));
    }
    {  // an image not asked for while the others are asked, cycle after cycle, goes
        VersionCache cache(100, 1 << 20);
        for (int i = 0; i < 10; ++i) cache.store(path(i), stamp(), texts(u"x"));
        for (int cycle = 0; cycle < 20; ++cycle) {
            for (int i = 1; i < 10; ++i) ASSERT_TRUE(cache.find(path(i), stamp(), out)) << cycle << " " << i;
        }
        EXPECT_EQ(cache.size(), 9u);
        EXPECT_FALSE(cache.find(path(0), stamp(), out));
    }
}

// The bounds are exact: the entry asked for last at question q holds through question
// q + 2 x (entries) + 64 and goes at the next; texts of exactly the budget are kept; a path
// stored again is one entry of its new size.
TEST(QuenbyVersionCache, ItsBoundsAreExact) {
    VersionTexts out;
    {
        VersionCache cache(16, 1 << 20);
        cache.store(path(0), stamp(), texts(u"x"));  // asked for at question 0
        const int window = 2 * 1 + 64;
        for (int q = 1; q <= window; ++q) ASSERT_FALSE(cache.find(path(1), stamp(), out));
        EXPECT_EQ(cache.size(), 1u) << "after " << window << " questions";
        EXPECT_FALSE(cache.find(path(1), stamp(), out));
        EXPECT_EQ(cache.size(), 0u) << "after " << window + 1 << " questions";
    }
    {
        const std::u16string path0 = path(0);
        VersionCache cache(16, 100);
        cache.store(path0, stamp(), texts(std::u16string(100 - path0.size(), u'c')));
        EXPECT_EQ(cache.size(), 1u) << "texts of the whole budget";
        EXPECT_EQ(cache.chars(), 100u);
        cache.store(path(1), stamp(), texts(std::u16string(101 - path0.size(), u'c')));
        EXPECT_EQ(cache.size(), 1u) << "texts one past the budget are not kept, nor do they push others out";
        EXPECT_TRUE(cache.find(path0, stamp(), out));
    }
    {
        VersionCache cache(16, 1 << 20);
        cache.store(path(0), stamp(), texts(u"first"));
        cache.store(path(1), stamp(), texts(u"x"));
        cache.store(path(0), stamp(4097), texts(u"second text"));
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(cache.chars(), 2 * path(0).size() + 1 + 11);
        ASSERT_TRUE(cache.find(path(0), stamp(4097), out));
        EXPECT_EQ(out[4], u"second text");
    }
    {
        VersionCache cache(0, 1 << 20);
        cache.store(path(0), stamp(), texts(u"x"));
        EXPECT_EQ(cache.size(), 0u) << "a cache of no entries";
    }
}

}  // namespace
