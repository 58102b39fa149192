// A log line that is too long is shortened in the middle of its longest fields: its start, the
// end of a path and what follows it (the pid, the result) stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/quenby/log_line_cap.h"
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
    std::u16string faces = u"C:\\";
    for (int i = 0; i < 1200; ++i) faces += u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string in;
        std::size_t cuts;                   // how many "[N of M characters cut]" notes
        std::vector<std::u16string> kept;  // pieces that must stay, in this order
        std::u16string ends;                // how the line must end
    };
    const Case cases[] = {
        {"a line at the cap is left as it is", kPrefix + std::u16string(2048 - kPrefix.size(), u'x'), 0, {kPrefix}, u"xxx"},
        {"the termination line of a 2,300-character path keeps its pid and its result",
         kPrefix + u"KillProcessByPID " + path2300 + u", pid 4242 ret 0", 1,
         {kPrefix + u"KillProcessByPID Z:\\tmp\\deep\\folder 0\\", u"characters cut]"},
         u"\\victim.exe, pid 4242 ret 0"},
        {"a path with blanks is one field", kPrefix + u"find gold exe " + blanks + u", pid 9 not load core dll", 1,
         {kPrefix + u"find gold exe C:\\Program Files (x86)\\Long App\\folder 0\\"}, u"\\my tool.exe, pid 9 not load core dll"},
        {"two long paths keep both their ends, the longer cut first",
         kPrefix + u"pid 7 no longer runs " + first + u" (now " + second + u"): not terminated", 2,
         {kPrefix + u"pid 7 no longer runs C:\\one\\folder 0\\", u"\\first.exe (now D:\\two\\folder 0\\"},
         u"\\second.exe): not terminated"},
        {"a line of short words is cut once in its middle, its start and its end kept", kPrefix + words + u"END", 1,
         {kPrefix + u"ab ab ab "}, u"ab ab ab END"},
        {"a cut splits no surrogate pair", kPrefix + u"KillProcessByPID " + faces + u"\\x.exe, pid 1 ret 0", 1, {},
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
    const std::u16string note =
        u"[" + HString(static_cast<int>(cut), 10).to_u16() + u" of " + HString(static_cast<int>(line.size()), 10).to_u16() +
        u" characters cut]";
    EXPECT_EQ(u8(out), u8(line.substr(0, 17 + kept_start) + note + line.substr(17 + kept_start + cut)));
    EXPECT_LE(out.size(), 200u);
}

}  // namespace
