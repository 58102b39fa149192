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
    struct Case { std::u16string in; const char* want; };
    const Case cases[] = {
        {u"", ""},
        {u"plain text", "plain text"},
        {u"a\r\nb", "a\\r\\nb"},
        {u"tab\there", "tab\\there"},
        {u"C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},  // backslashes stay single
        {std::u16string(1, u'\0') + u"x", "\\x00x"},
        {u"\x01\x1b\x1f", "\\x01\\x1B\\x1F"},
        {u"del\x7f", "del\\x7F"},
        {u" ~", " ~"},                                  // 0x20 and 0x7E are printable
        {u"\u00e9\u4e2d", "\u00e9\u4e2d"},              // non-ASCII passes through (UTF-8 later)
        {u"\u0085x\u009f", "\\x85x\\x9F"},               // C1 controls, NEL among them
        {u"a\u2028b\u2029", "a\\u2028b\\u2029"},         // Unicode line and paragraph separators
        {u"\u00a0\u2027\u202a", "\u00a0\u2027\u202a"},   // their neighbours pass through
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
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << static_cast<int>(c);
    }
}

TEST(LogPrefix, CarriesTimeLevelSourceAndLine) {
    quenby::LogTime t;
    t.year = 2024; t.month = 3; t.day = 7; t.hour = 9; t.minute = 5; t.second = 1; t.millis = 42;
    EXPECT_EQ(u8(quenby::format_log_prefix(t, 2, u"HThreadCheckGoldenSafe", 120)),
              "2024-03-07 09:05:01.042 [INFO] HThreadCheckGoldenSafe:120 ");
    struct Case { int level; const char* want; };
    const Case levels[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {7, "7"}, {-1, "-1"}};
    for (const Case& c : levels) {
        EXPECT_EQ(u8(quenby::log_level_name(c.level)), c.want);
    }
}

TEST(LogRotation, RotatesOnlyANonEmptyFileThatTheLineWouldOverfill) {
    constexpr std::uint64_t kLimit = 100;
    constexpr std::uint64_t kHuge = ~std::uint64_t{0};
    struct Case { std::uint64_t current, line; bool want; };
    const Case cases[] = {
        {0, 10, false},      // empty file: write, never rotate
        {0, 500, false},     // an oversized line into an empty file still gets written
        {90, 10, false},     // exactly at the limit is allowed
        {90, 11, true},
        {100, 0, true},      // already full
        {150, 1, true},      // overfull (another writer)
        {1, kHuge, true},    // sums that would wrap around
        {kHuge, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::log_needs_rotation(c.current, c.line, kLimit), c.want) << c.current << "+" << c.line;
    }
}

}  // namespace
