/*
 * Pins down what HString promises its callers: number texts, comparison with and without letter
 * case, searching, splitting, wildcard matching and conversion from and to UTF-8. Most tests walk
 * a table of inputs and wanted results, turning an HString back into UTF-8 where its text is
 * compared. The tests share no state, so they can run in any order. Many rows sit on an edge, such
 * as an empty text, a start past the end or broken bytes, since that is where a change to the
 * string code is likeliest to go wrong.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

// Takes UTF-8, so texts beyond ASCII do not depend on the width of wchar_t, as the L"" literals
// do.
HString h(const char* s) { return HString::from_utf8(s); }

TEST(HString, NumberTexts) {
    struct Case {
        HString s;
        const char* want;
    };
    // INT_MIN is the hard one: its positive value does not fit an int, so a conversion that simply
    // negates would overflow. The last row wraps round: 4294967296 - 8 = 4294967288.
    const Case cases[] = {
        {HString(0, 10), "0"},
        {HString(-1, 10), "-1"},
        {HString(INT_MIN, 10), "-2147483648"},
        {HString(INT_MAX, 10), "2147483647"},
        {HString(255, 16), "ff"},
        {HString(5, 99), "5"},  // a radix out of range falls back to decimal
        {HString(0u), "0"},
        {HString(4294967295u), "4294967295"},
        {HString(static_cast<unsigned>(-8)), "4294967288"},
    };
    for (const auto& c : cases) EXPECT_EQ(u8(c.s), c.want);
}

TEST(HString, BuildsAppendsAndCompares) {
    HString a(L"Gold");
    HString b = a;
    // Appending to the copy must leave the original as it was.
    b << L"en";
    EXPECT_EQ(u8(a), "Gold");
    EXPECT_EQ(u8(b), "Golden");
    EXPECT_EQ(u8(a + HString(L"\\") + HString(L"x")), "Gold\\x");
    EXPECT_TRUE(a == HString(L"Gold"));
    EXPECT_FALSE(a == HString(L"gold"));      // exact equality
    EXPECT_TRUE(a.is_equal(L"gOLD", false));  // flag false: letter case does not count
    EXPECT_FALSE(a.is_equal(L"gOLD", true));
    EXPECT_FALSE(a.is_equal(L"Gol", false));
    EXPECT_TRUE(h("ÄRGER.EXE").is_equal(h("ärger.exe"), false));
    EXPECT_TRUE(h("ПРОГРАММА").is_equal(h("программа"), false));
    // The text has four characters, so index 4 is the terminating zero that C-style callers rely
    // on.
    EXPECT_EQ(a.wc_str()[4], 0);
    // A null pointer gives an empty text. The cast picks the constructor that takes a wide string.
    EXPECT_EQ(HString(static_cast<const wchar_t*>(nullptr)).length(), 0u);
    HString c(L"x");
    c.clear();
    EXPECT_FALSE(c.not_empty());
}

TEST(HString, LetterCaseFoldsOnlyWithinTheLetterRanges) {
    struct Case {
        std::u16string a, b;
        bool same;
    };
    // Upper and lower case lie 0x20 apart in these ranges, but so do pairs that are not letters,
    // such as U+00D7 and U+00F7. Folding by that distance alone would make them equal.
    const Case cases[] = {
        {u"A", u"a", true},
        {u"Z", u"z", true},  // the ends of the ASCII letters
        {u"@", u"`", false},
        {u"[", u"{", false},  // just outside them: 0x20 apart, no pair
        {u"]", u"}", false},
        {u"^", u"~", false},
        {u"\u00C0", u"\u00E0", true},
        {u"\u00DE", u"\u00FE", true},   // the ends of Latin-1's letters
        {u"\u00D7", u"\u00F7", false},  // multiplication and division signs
        {u"x\u00D7y", u"X\u00F7Y", false},
        {u"\u00BF", u"\u00DF", false},  // no upper-case sharp s in one unit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HString::from_u16(c.a).is_equal(HString::from_u16(c.b), false), c.same)
            << u8(HString::from_u16(c.a)) << " / " << u8(HString::from_u16(c.b));
        // Comparison must not depend on the side, which it would if only one of the two texts were
        // folded.
        EXPECT_EQ(HString::from_u16(c.b).is_equal(HString::from_u16(c.a), false), c.same) << "the other way round";
    }
}

TEST(HString, PrefixAndFind) {
    const HString path(L"C:\\Program Files\\Agent\\agent.exe");
    EXPECT_TRUE(path.is_begin_by(L"c:\\program files\\agent", false));
    // The prefix is longer than the text: the answer is no, without reading past the end.
    EXPECT_FALSE(HString(L"C:\\Prog").is_begin_by(path, false));
    EXPECT_TRUE(path.is_begin_by(L"", false));
    // "C:\Program Files\" takes up 0 to 16, so "Agent" starts at 17 and "agent" at 23. A search
    // from 18 has already passed the first.
    EXPECT_EQ(path.find(L"Agent", 0), 17);
    EXPECT_EQ(path.find(L"agent", 0), 23);  // find is exact
    EXPECT_EQ(path.find(L"Agent", 18), -1);
    EXPECT_EQ(path.find(L"nothing", 0), -1);
    EXPECT_EQ(path.find(L"", 3), 3);
    // A negative start counts as 0, while one past the end finds nothing.
    EXPECT_EQ(path.find(L"C", -5), 0);
    EXPECT_EQ(path.find(L"C", 1000), -1);
    // A start at the very end is still inside the text: the empty text is found there.
    const int end = static_cast<int>(path.length());
    EXPECT_EQ(path.find(L"", end), end);
    EXPECT_EQ(path.find(L"exe", end), -1);
    EXPECT_EQ(path.find(L"", end + 1), -1);
    EXPECT_EQ(HString().find(L"", 0), 0);
}

TEST(HString, ShortName) {
    struct Case {
        const wchar_t* path;
        const char* want;
    };
    // The name is what follows the last slash of either kind, so a path ending in one has an empty
    // name.
    const Case cases[] = {
        {L"C:\\Windows\\System32\\notepad.exe", "notepad.exe"},
        {L"C:/tools/viewer.exe", "viewer.exe"},
        {L"plain.exe", "plain.exe"},
        {L"C:\\dir\\", ""},
        {L"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(u8(HString(c.path).get_short_name()), c.want) << u8(c.path);
}

TEST(HString, SplitBySeparator) {
    struct Case {
        const char* value;
        const char* sep;
        std::vector<std::string> want;
    };
    // Pieces are trimmed and empty ones dropped: "|a||b|" has five pieces, of which two remain.
    // The separator is matched as a whole text, not as a set of characters.
    const Case cases[] = {
        {"viewer.exe|editor.exe", "|", {"viewer.exe", "editor.exe"}},
        {"  a.exe | b.exe  ", "|", {"a.exe", "b.exe"}},
        {"|a||b|", "|", {"a", "b"}},
        {"", "|", {}},
        {" | ", "|", {}},
        {"one", "|", {"one"}},
        {"a::b", "::", {"a", "b"}},
    };
    for (const auto& c : cases) {
        HList<HString> out;
        const int n = h(c.value).get_vt_str_by_sep(out, h(c.sep));
        std::vector<std::string> got;
        for (const auto& s : out) got.push_back(u8(s));
        EXPECT_EQ(got, c.want) << c.value;
        // The return value is the number of pieces added.
        EXPECT_EQ(n, static_cast<int>(c.want.size()));
    }
}

TEST(HString, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    // A pattern must cover the whole text: "*.exe" fails on "report.exe.mui" because ".mui" is
    // left over. A question mark takes exactly one character, a star also none, and a backslash is
    // an ordinary character.
    const Case cases[] = {
        {"viewer.exe", "VIEWER.EXE", true},
        {"viewer.exe", "viewer.exe.bak", false},
        {"*.exe", "report.exe", true},
        {"*.exe", "report.exe.mui", false},
        {"rep?rt.exe", "report.exe", true},
        {"rep?rt.exe", "reprt.exe", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"Example*", "Example Tools Ltd", true},
        {"*Tools*", "Example Tools Ltd", true},
        {"*a*b", "aaab", true},
        {"a*b*c", "abXbYc", true},
        {"a*b*c", "abXbY", false},
        {"C:\\Program Files\\*\\*.exe", "c:\\program files\\office\\word.exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h(c.pattern).is_match_me(h(c.text), false), c.want) << c.pattern << " ~ " << c.text;
    EXPECT_FALSE(h("viewer.exe").is_match_me(h("VIEWER.EXE"), true));
}

TEST(HString, WildcardStaysFastOnHostilePatterns) {
    // Exponential backtracking would never finish these; the matcher is bounded by pattern x text.
    const HString text = HString::from_utf8(std::string(10000, 'a'));
    // The text has no b, so the matcher must give up on every way to share out the letters among
    // the stars. Bounded by the product, that is about 14 x 10,000 steps.
    EXPECT_FALSE(h("*a*a*a*a*a*a*b").is_match_me(text, false));
    EXPECT_TRUE(h("*a*a*a*a*a*a*a").is_match_me(text, false));
    EXPECT_FALSE(HString::from_utf8(std::string(5000, '*') + "b").is_match_me(text, false));
}

TEST(HString, Utf8RoundTrip) {
    const char* samples[] = {"plain", "Grüße", "日本語", "emoji 😀 ok", ""};
    for (const char* s : samples) EXPECT_EQ(u8(h(s)), s);
    EXPECT_EQ(HString::from_utf8("\xF0\x9F\x98\x80").length(), 2u);  // one surrogate pair
    // Broken input turns into replacement characters, never into a read past the end.
    EXPECT_EQ(u8(h("a\xC3")), "a\xEF\xBF\xBD");
    // The literal is split because b is a hex digit and would otherwise become part of the escape.
    EXPECT_EQ(u8(h("\xFF"
                   "b")),
              "\xEF\xBF\xBD"
              "b");
    // Each of the two bytes is replaced on its own; decoding them to a slash would let one
    // character have two spellings.
    EXPECT_EQ(u8(h("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
}

}  // namespace
