// The file log's pure parts: one log() call must stay one line, the prefix must carry time,
// level, source and line, and rotation must neither loop nor lose an oversized line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/quenby/log_escape.h"
#include "quenby/hstring.h"

namespace {

std::string u8(const std::u16string& s) { return HString::from_u16(s).to_utf8(); }

TEST(LogEscape, ControlCharactersBecomeVisibleAndNothingElseChanges) {
    struct Case {
        std::u16string in;
        const char* want;
    };
    const Case cases[] = {
        {u"", ""},
        {u"plain text", "plain text"},
        {u"a\r\nb", "a\\r\\nb"},
        {u"tab\there", "tab\\there"},
        {u"C:\\Windows\\notepad.exe", "C:\\\\Windows\\\\notepad.exe"},  // every backslash doubled
        {u"literal \\n", "literal \\\\n"},                              // so a literal \n cannot pass for a line break
        {u"say \"hi\"", "say \"hi\""},                                  // quotes mean something only in quoted fields
        {std::u16string(1, u'\0') + u"x", "\\x00x"},
        {u"\x01\x1b\x1f", "\\x01\\x1B\\x1F"},
        {u"del\x7f", "del\\x7F"},
        {u" ~", " ~"},                                  // 0x20 and 0x7E are printable
        {u"\u00e9\u4e2d", "\u00e9\u4e2d"},              // non-ASCII passes through (UTF-8 later)
        {u"\u0085x\u009f", "\\x85x\\x9F"},              // C1 controls, NEL among them
        {u"a\u2028b\u2029", "a\\u2028b\\u2029"},        // Unicode line and paragraph separators
        {u"\u00a0\u2027\u202f", "\u00a0\u2027\u202f"},  // their neighbours pass through
        // Bidirectional controls and the byte-order mark, each bound of each range, and the
        // code points just outside them.
        {u"\u061c\u200e\u200f", "\\u061C\\u200E\\u200F"},
        {u"\u202a\u202e\u2066\u2069\ufeff", "\\u202A\\u202E\\u2066\\u2069\\uFEFF"},
        {u"\u061b\u061d\u200d\u2010\u2065\u206a\ufefe\ufeff", "\u061b\u061d\u200d\u2010\u2065\u206a\ufefe\\uFEFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::escape_log_text(c.in)), c.want) << c.want;
    }
}

TEST(LogEscape, EscapedTextHasNoLineBreakWhateverTheInput) {
    std::u16string all;
    for (char16_t c = 0; c < 0x100; ++c) {
        all.push_back(c);
    }
    const std::u16string out = quenby::escape_log_text(all);
    for (char16_t c : out) {
        EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << static_cast<int>(c);
    }
}

TEST(LogCap, KeepsTheStartAndSaysHowMuchWasCut) {
    struct Case {
        std::u16string in;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {u"", 4, ""},
        {u"abcd", 4, "abcd"},  // exactly at the cap: untouched
        {u"abcde", 4, "abcd [1 of 5 characters cut]"},
        {u"abc", 0, " [3 of 3 characters cut]"},
        {u"ab\U0001F600cd", 3, "ab [4 of 6 characters cut]"},  // never half a surrogate pair
        {u"ab\U0001F600cd", 4, "ab\U0001F600 [2 of 6 characters cut]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::cap_log_text(c.in, c.max)), c.want) << c.want;
    }
}

TEST(LogField, QuotesEscapesAndCapsOneCallField) {
    struct Case {
        std::u16string in;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {u"", 8, "\"\""},
        {u"C:", 8, "\"C:\""},
        {u"x\", caller \"evil", 64, "\"x\\\", caller \\\"evil\""},  // cannot close the field
        {u"a\\b", 8, "\"a\\\\b\""},
        {u"123456789", 8, "\"12345678\" [1 of 9 characters cut]"},  // the note stays outside
        {u"\"\"\"", 2, "\"\\\"\\\"\" [1 of 3 characters cut]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::quote_log_field(c.in, c.max)), c.want) << c.want;
    }
    // A field of the largest request text stays small: the flood's cost per call is bounded.
    const std::u16string worst(3000, u'\x01');
    EXPECT_LE(quenby::escape_log_text(quenby::quote_log_field(worst)).size(), 4 * quenby::kLogFieldMaxUnits + 40);
}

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

TEST(LogPrefix, CarriesTimeLevelSourceAndLine) {
    quenby::LogTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 1;
    t.millis = 42;
    EXPECT_EQ(u8(quenby::format_log_prefix(t, 2, u"HThreadCheckGoldenSafe", 120)),
              "2024-03-07 09:05:01.042 [INFO] HThreadCheckGoldenSafe:120 ");
    struct Case {
        int level;
        const char* want;
    };
    const Case levels[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {7, "7"}, {-1, "-1"}};
    for (const Case& c : levels) {
        EXPECT_EQ(u8(quenby::log_level_name(c.level)), c.want);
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
