// A log line that is too long is shortened in the middle of its longest fields: its start, the
// end of a path and what follows it (the pid, the result) stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/quenby/log/log_line_cap.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

const std::u16string kPrefix = u"2024-05-01 12:34:56.789 [INFO] HThreadCheckGoldenSafe:197 ";

// A path of about `units` code units: `start`, then numbered folders, then `name`.
std::u16string long_path(const std::u16string& start, std::size_t units, const std::u16string& name) {
    std::u16string p = start;
    for (int i = 0; p.size() + name.size() < units; ++i) {
        p += u"folder " + HString(i, 10).to_u16() + u"\\";
    }
    return p + name;
}

std::size_t count_of(const std::u16string& text, const std::u16string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool pairs_whole(const std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF, low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        if (high && (i + 1 == s.size() || !(s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF))) return false;
        if (low && (i == 0 || !(s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF))) return false;
    }
    return true;
}

TEST(LogLineCap, ShortensTheLongestFieldsInTheirMiddle) {
    const std::u16string path2300 = long_path(u"Z:\\tmp\\deep\\", 2300, u"victim.exe");
    const std::u16string blanks = long_path(u"C:\\Program Files (x86)\\Long App\\", 3000, u"my tool.exe");
    const std::u16string first = long_path(u"C:\\one\\", 2000, u"first.exe");
    const std::u16string second = long_path(u"D:\\two\\", 2000, u"second.exe");
    std::u16string words;
    for (int i = 0; i < 1500; ++i) words += u"ab ";
    const std::u16string in_word = long_path(u"xC:\\", 1500, u"end.exe");
    const std::u16string unc_in_word = long_path(u"x\\\\srv\\", 1500, u"end.exe");
    const std::u16string words_w(1000, u'w');
    const std::u16string before_colon = long_path(u"C:\\one\\", 1300, u"x.exe");
    const std::u16string after_colon(1200, u'z');
    std::u16string faces = u"C:\\";
    for (int i = 0; i < 1200; ++i) faces += u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string in;
        std::size_t cuts;                  // how many "[N of M characters cut]" notes
        std::vector<std::u16string> kept;  // pieces that must stay, in this order
        std::u16string ends;               // how the line must end
    };
    const Case cases[] = {
        {"a line at the cap is left as it is", kPrefix + std::u16string(2048 - kPrefix.size(), u'x'), 0, {kPrefix}, u"xxx"},
        {"the termination line of a 2,300-character path keeps its pid and its result",
         kPrefix + u"KillProcessByPID " + path2300 + u", pid 4242 ret 0",
         1,
         {kPrefix + u"KillProcessByPID Z:\\tmp\\deep\\folder 0\\", u"characters cut]"},
         u"\\victim.exe, pid 4242 ret 0"},
        {"a path with blanks is one field",
         kPrefix + u"find gold exe " + blanks + u", pid 9 not load core dll",
         1,
         {kPrefix + u"find gold exe C:\\Program Files (x86)\\Long App\\folder 0\\"},
         u"\\my tool.exe, pid 9 not load core dll"},
        {"two long paths keep both their ends, the longer cut first",
         kPrefix + u"pid 7 no longer runs " + first + u" (now " + second + u"): not terminated",
         2,
         {kPrefix + u"pid 7 no longer runs C:\\one\\folder 0\\", u"\\first.exe (now D:\\two\\folder 0\\"},
         u"\\second.exe): not terminated"},
        {"a line of short words is cut once in its middle, its start and its end kept",
         kPrefix + words + u"END",
         1,
         {kPrefix + u"ab ab ab "},
         u"ab ab ab END"},
        // No path starts inside a word: its blanks split it, and the long word after it is cut.
        {"a drive inside a word starts no path",
         kPrefix + u"find " + in_word + u" " + words_w,
         1,
         {kPrefix + u"find " + in_word + u" www"},
         u"wwwwwwwwww"},
        {"a UNC start inside a word starts no path",
         kPrefix + u"find " + unc_in_word + u" " + words_w,
         1,
         {kPrefix + u"find " + unc_in_word + u" www"},
         u"wwwwwwwwww"},
        {"a path ends before a colon and a blank",
         kPrefix + u"find " + before_colon + u": " + after_colon,
         1,
         {kPrefix + u"find C:\\one\\folder 0\\"},
         u"\\x.exe: " + after_colon},
        {"a cut splits no surrogate pair",
         kPrefix + u"KillProcessByPID " + faces + u"\\x.exe, pid 1 ret 0",
         1,
         {},
         u"\\x.exe, pid 1 ret 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string out = quenby::shorten_log_line(c.in);
        EXPECT_LE(out.size(), quenby::kLogLineMaxUnits);
        EXPECT_EQ(count_of(out, u" characters cut]"), c.cuts) << u8(out);
        std::size_t at = 0;
        for (const std::u16string& k : c.kept) {
            at = out.find(k, at);
            ASSERT_NE(at, std::u16string::npos) << u8(k) << " missing from " << u8(out);
        }
        ASSERT_GE(out.size(), c.ends.size());
        EXPECT_EQ(u8(out.substr(out.size() - c.ends.size())), u8(c.ends));
        EXPECT_TRUE(pairs_whole(out));
        if (c.cuts == 0) {
            EXPECT_EQ(out, c.in);
        }
    }
}

TEST(LogLineCap, TheNoteSaysHowMuchOfTheLineWasCut) {
    // 300 letters between two path ends, in a line capped at 200: the path keeps 40 units at
    // each end at least, and the note counts against the cap.
    const std::u16string path = u"C:\\" + std::u16string(300, u'a') + u"\\end.exe";
    const std::u16string line = u"KillProcessByPID " + path + u", pid 5 ret 0";
    const std::u16string out = quenby::shorten_log_line(line, 200);
    const std::size_t cut = line.size() + std::u16string(u"[000 of 000 characters cut]").size() + 2 - 200;
    const std::size_t kept_start = (line.size() - 17 - cut) / 2;  // the path's field runs to the line's end
    const std::u16string note = u"[" + HString(static_cast<int>(cut), 10).to_u16() + u" of " +
                                HString(static_cast<int>(line.size()), 10).to_u16() + u" characters cut]";
    EXPECT_EQ(u8(out), u8(line.substr(0, 17 + kept_start) + note + line.substr(17 + kept_start + cut)));
    EXPECT_LE(out.size(), 200u);
}

// A cap below the note's own length keeps the line's start as far as the cap goes.
TEST(LogLineCap, ACapShorterThanItsNote) {
    std::u16string words;
    for (int i = 0; i < 1500; ++i) words += u"ab ";
    const std::size_t note = std::u16string(u"[4500 of 4500 characters cut]").size();
    for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, note, note + 1, note + 2, note + 3, note + 10}) {
        const std::u16string out = quenby::shorten_log_line(words, cap);
        EXPECT_LE(out.size(), cap) << cap;
        if (cap < note + 2) {
            EXPECT_EQ(out, words.substr(0, cap)) << cap;
        }
    }
}

}  // namespace

TEST(LogLineCap, TheCapHoldsForTheLineAsWrittenAfterEscaping) {
    // The escaper writes a zero-width space as six bytes, a C0 control as four, a character
    // beyond U+07FF as three: shortened before escaping alone, a termination line at a
    // 1,300-character path of zero-width spaces came to 7,365 bytes.
    std::u16string zero_width = u"C:\\t\\";
    for (int i = 0; i < 13; ++i) zero_width += std::u16string(100, u'\u200B') + u"\\";
    std::u16string controls = u"C:\\";
    for (int i = 0; i < 1300; ++i) controls += char16_t(1 + i % 8);
    std::u16string cjk = u"C:\\";
    for (int i = 0; i < 1500; ++i) cjk += u'\u4E2D';
    std::u16string faces = u"C:\\";
    for (int i = 0; i < 900; ++i) faces += u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string path;
    };
    const Case cases[] = {
        {"zero-width spaces", zero_width},
        {"C0 controls", controls},
        {"three-byte characters", cjk},
        {"surrogate pairs", faces},
        {"plain letters past the cap", u"C:\\" + std::u16string(3000, u'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string line = kPrefix + u"KillProcessByPID " + c.path + u"\\victim.exe, pid 4242 ret 0";
        const std::u16string out = quenby::log_line_as_written(line);
        EXPECT_LE(quenby::utf8_bytes(out), quenby::kLogLineMaxBytes);
        // Not cut further than the cap asks: at least three quarters of it used.
        EXPECT_GE(quenby::utf8_bytes(out), quenby::kLogLineMaxBytes * 3 / 4);
        EXPECT_EQ(out.compare(0, kPrefix.size(), kPrefix), 0) << u8(out);
        const std::u16string end = u"\\victim.exe, pid 4242 ret 0";
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(u8(out.substr(out.size() - end.size())), u8(end));
        EXPECT_EQ(count_of(out, u" characters cut]"), 1u) << u8(out);
        EXPECT_TRUE(pairs_whole(out));
    }
    // A short line is only escaped.
    EXPECT_EQ(u8(quenby::log_line_as_written(u"a\u200Bb\nc")), "a\\u200Bb\\nc");
}

TEST(LogLineCap, Utf8BytesCountsAsTheWriterEncodes) {
    struct Case {
        std::u16string text;
        std::size_t bytes;
    };
    const Case cases[] = {
        {u"", 0},          {u"a", 1},          {u"\u00E9", 2},         {u"\u07FF", 2}, {u"\u0800", 3},
        {u"\U0001F600", 4}, {u"\xD800", 3},     {u"\xDC00" u"a", 4},    {u"\xD800" u"a", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::utf8_bytes(c.text), c.bytes) << u8(c.text);
    }
}
