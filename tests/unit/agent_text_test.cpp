// The agent's text module: the configuration-file decoder's rule at its boundaries, ASCII case
// and the decimal formatter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/text/ascii_case.h"
#include "agent/text/config_text.h"
#include "agent/text/decimal.h"
#include "agent/text/ini_lines.h"

namespace {

// Stands in for the ANSI code page: marks the text so a test sees which reading was taken.
std::u16string ansi_marked(std::string_view bytes) {
    std::u16string out = u"ANSI:";
    // Going through unsigned char keeps bytes from 0x80 up positive: E9 becomes U+00E9, where a
    // signed char would give U+FFE9.
    for (unsigned char c : bytes) out += static_cast<char16_t>(c);
    return out;
}

std::string le16(const std::u16string& text, bool bom = true) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    // Low byte first, one UTF-16 unit at a time: U+00E4 gives E4 00, and U+1F600, the pair D83D
    // DE00, gives 3D D8 00 DE.
    for (char16_t c : text) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
    return out;
}

TEST(ConfigText, DecodesByTheOneRuleAtItsBoundaries) {
    struct Case {
        const char* name;
        std::string bytes;
        bool unicode;         // rule 1 or 2
        std::u16string want;  // for an ANSI reading, empty: ansi_marked of the input after a UTF-8 mark
    };
    const std::string bom8 = "\xEF\xBB\xBF";
    // Byte strings that contain a zero are built with an explicit length, since a plain literal
    // would end at the first zero. Literals such as "\xFF" "a" are split because a hex escape
    // takes in every hex digit that follows, and "a" is one.
    const Case cases[] = {
        {"empty", "", true, u""},
        {"ascii", "a=1", true, u"a=1"},
        {"utf-16le with mark", le16(u"a\u00E4\U0001F600"), true, u"a\u00E4\U0001F600"},
        {"utf-16be with mark", std::string("\xFE\xFF\x00\x61\x00\xE4", 6), true, u"a\u00E4"},
        {"utf-16le, odd last byte dropped", le16(u"ab") + "\x63", true, u"ab"},
        {"utf-16le, unpaired surrogate kept as it stands", le16(u"a") + std::string("\x00\xD8", 2), true,
         std::u16string(u"a") + static_cast<char16_t>(0xD800)},
        {"utf-16 mark alone", "\xFF\xFE", true, u""},
        {"utf-8 mark alone", bom8, true, u""},
        {"utf-8 mark and text", bom8 + "\xC3\xA4", true, u"\u00E4"},
        {"smallest two-byte form C2 80", "\xC2\x80", true, u"\u0080"},
        {"largest two-byte form DF BF", "\xDF\xBF", true, u"\u07FF"},
        {"smallest three-byte form E0 A0 80", "\xE0\xA0\x80", true, u"\u0800"},
        {"last before the surrogates ED 9F BF", "\xED\x9F\xBF", true, u"\uD7FF"},
        {"first after the surrogates EE 80 80", "\xEE\x80\x80", true, u"\uE000"},
        {"largest three-byte form EF BF BF", "\xEF\xBF\xBF", true, u"\uFFFF"},
        {"smallest four-byte form F0 90 80 80", "\xF0\x90\x80\x80", true, u"\U00010000"},
        {"largest code point F4 8F BF BF", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        // Ill-formed: the whole file goes to the ANSI code page (without a UTF-8 mark).
        {"overlong two-byte C0 AF", "a\xC0\xAF", false, u""},
        {"overlong two-byte C1 BF", "\xC1\xBF", false, u""},
        {"overlong three-byte E0 80 AF", "a\xE0\x80\xAF", false, u""},
        {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF", false, u""},
        {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", false, u""},
        {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false, u""},
        {"encoded high surrogate ED A0 80", "\xED\xA0\x80", false, u""},
        {"encoded low surrogate ED BF BF", "\xED\xBF\xBF", false, u""},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, u""},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false, u""},
        {"lead byte F5", "\xF5\x80\x80\x80", false, u""},
        {"byte FF without a second FE",
         "\xFF"
         "a",
         false, u""},
        {"continuation without a lead",
         "a\x80"
         "b",
         false, u""},
        {"lead without its continuation",
         "\xC3"
         "a",
         false, u""},
        {"cut short at the end", "a\xE2\x82", false, u""},
        {"ANSI text (Latin-1 e-acute)", "caf\xE9", false, u""},
        {"utf-8 mark then ill-formed", bom8 + "\xE0\x80\xAF", false, u"ANSI:\u00E0\u0080\u00AF"},
    };
    for (const Case& c : cases) {
        std::u16string strict;
        EXPECT_EQ(agent_text::decode_unicode_text(c.bytes, strict), c.unicode) << c.name;
        // Starts as the opposite of the expected answer, so a decoder that leaves the flag
        // unwritten fails the check.
        bool unicode = !c.unicode;
        const std::u16string got = agent_text::decode_config_text(c.bytes, &ansi_marked, &unicode);
        EXPECT_EQ(unicode, c.unicode) << c.name;
        EXPECT_EQ(got, c.unicode || !c.want.empty() ? c.want : ansi_marked(c.bytes)) << c.name;
    }
}

// The bytes are a view: a sequence that the view's end cuts short is cut short, even when the
// bytes that would complete it lie in memory right after the view.
TEST(ConfigText, ASequenceCutByTheEndOfTheViewIsCutShort) {
    // An "a" followed by one sequence of two, three or four bytes, so the wholes are 3, 4 and 5
    // bytes long.
    for (const std::string whole : {"a\xC3\xA4", "a\xE2\x82\xAC", "a\xF0\x9F\x98\x80"}) {
        std::u16string out;
        // Shows that the uncut bytes are well formed, so the failures below can come only from the
        // cut.
        ASSERT_TRUE(agent_text::decode_utf8_strict(whole, out)) << whole.size();
        // Starts at 2, the "a" and the lead byte; a cut at 1 would leave a valid "a". The three
        // strings give 1, 2 and 3 cuts.
        for (std::size_t cut = 2; cut < whole.size(); ++cut) {
            // A view into `whole`, not a copy: the missing continuation bytes stay readable just
            // past its end, so a decoder that runs over the end would succeed and be caught.
            const std::string_view view(whole.data(), cut);
            EXPECT_FALSE(agent_text::decode_utf8_strict(view, out)) << whole.size() << " bytes cut to " << cut;
            bool unicode = true;
            EXPECT_EQ(agent_text::decode_config_text(view, &ansi_marked, &unicode), ansi_marked(view));
            EXPECT_FALSE(unicode);
        }
    }
}

TEST(ConfigText, WithoutAnAnsiDecoderAnIllFormedFileReadsEmpty) {
    bool unicode = true;
    // Nothing of the readable "a" in front is kept. The false flag tells this result from an empty
    // file, which also reads as u"" but counts as Unicode.
    EXPECT_EQ(agent_text::decode_config_text("a\xED\xA0\x80", nullptr, &unicode), u"");
    EXPECT_FALSE(unicode);
    EXPECT_EQ(agent_text::decode_config_text("a=1", nullptr), u"a=1");
}

// The INI tokenizer that the reader and the exemption check both walk: every kind of line, the
// three line ends, and what each entry's key and value are.
TEST(IniLines, EveryKindOfLineAsTheReaderSeesIt) {
    // Ten line ends make eleven lines: the text after the last "\n" is an empty line and is
    // reported too. The "\r\n" pairs count as one end each, and the lone "\r" after "another" ends
    // a line by itself.
    const std::u16string text =
        u"; comment\r\n  # another\r[ Main ]  trailing\nShort = a.exe|b.exe \r\n"
        u"Com=\"Quoted Ltd\"\n[broken\nnot an entry\n = no key\nK='x\n\t\n";
    struct Want {
        agent_text::IniLine::Kind kind;
        const char16_t* name;
        const char16_t* value;
    };
    using K = agent_text::IniLine::Kind;
    // One entry per line, in order. Blanks around names and values go, as does the text after "]".
    // The double quotes around Quoted Ltd are dropped as a pair, while the single quote in 'x has
    // no partner and stays in the value.
    const std::vector<Want> want = {
        {K::nothing, u"", u""},     {K::nothing, u"", u""},         {K::section, u"Main", u""},
        {K::entry, u"Short", u"a.exe|b.exe"}, {K::entry, u"Com", u"Quoted Ltd"}, {K::broken_section, u"", u""},
        {K::no_equals, u"", u""},   {K::no_key, u"", u""},          {K::entry, u"K", u"'x"},
        {K::nothing, u"", u""},     {K::nothing, u"", u""},
    };
    std::vector<agent_text::IniLine> got;
    agent_text::for_each_ini_line(text, [&](const agent_text::IniLine& l) { got.push_back(l); });
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Numbers count from 1 and include comment and blank lines, so the section on the third
        // line is number 3.
        EXPECT_EQ(got[i].number, static_cast<int>(i + 1));
        EXPECT_EQ(got[i].kind, want[i].kind);
        // A line holds offsets into `text`, not strings, so the key and value are cut out of the
        // same text that was walked; a kind without a name must give length 0.
        EXPECT_EQ(text.substr(got[i].name_at, got[i].name_len), want[i].name);
        EXPECT_EQ(text.substr(got[i].value_at, got[i].value_len), want[i].value);
    }
}

TEST(Decimal, FormatsEveryWidth) {
    EXPECT_EQ(agent_text::decimal(0), u"0");
    EXPECT_EQ(agent_text::decimal(7), u"7");
    EXPECT_EQ(agent_text::decimal(10), u"10");
    // The largest 32-bit value, then the largest 64-bit one with its 20 digits: a formatter with a
    // narrower type or a shorter buffer would fail here.
    EXPECT_EQ(agent_text::decimal(4294967295u), u"4294967295");
    EXPECT_EQ(agent_text::decimal(UINT64_MAX), u"18446744073709551615");
}

}  // namespace

namespace {

TEST(AsciiCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(agent_text::equals_ascii_ci(u"Policy:", u"pOLICY:"));
    // Equal up to the shorter length is not enough; the closing colon makes the two differ.
    EXPECT_FALSE(agent_text::equals_ascii_ci(u"Policy", u"Policy:"));
    EXPECT_FALSE(agent_text::equals_ascii_ci(u"\u00C4", u"\u00E4"));  // beyond ASCII: as it stands
    // "@" and "`" are 0x40 and 0x60, "[" and "{" are 0x5B and 0x7B: each pair differs by 0x20,
    // just as "A" and "a" do. A fold that sets that bit without checking for a letter would call
    // them equal.
    EXPECT_FALSE(agent_text::equals_ascii_ci(u"@", u"`"));            // neighbours of the letters
    EXPECT_FALSE(agent_text::equals_ascii_ci(u"[", u"{"));
    EXPECT_TRUE(agent_text::starts_with_ascii_ci(u"GROUP.servers", u"group."));
    // The text is shorter than the prefix, so the answer must be false without reading past its
    // end; an empty prefix, below, matches.
    EXPECT_FALSE(agent_text::starts_with_ascii_ci(u"grou", u"group."));
    EXPECT_TRUE(agent_text::starts_with_ascii_ci(u"x", u""));
}

}  // namespace
