// The user-language string table: its file format and how a message is composed from it.
#include <gtest/gtest.h>

#include <string>

#include "agent/quenby/strings/lanmgr_table.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

std::u16string u16(const char* s) { return HString::from_utf8(s).to_u16(); }

// The mark's name is fixed to "pro", so a table text shows the value only where it holds %pro%.
std::string compose(const quenby::StringTable& t, const char* key, const char* value) {
    return u8(quenby::compose_message(t, u16(key), u"pro", u16(value)));
}

TEST(StringTable, ParsesEntriesAndSkipsTheRest) {
    const quenby::StringTable t = quenby::parse_string_table(
        "\xEF\xBB\xBF"  // BOM
        "; comment\r\n"
        "# comment\n"
        "[Messages]\n"
        "\n"
        "  G_ONE =  first %pro% text  \r\n"
        "g_two=lower-case key\n"
        "no equals sign here\n"
        "=no key\n"
        "G_EMPTY=\n"
        "G_DUP=old\n"
        "G_DUP=new\n"
        "G_ESC=line\\nbreak\\ttab \\\\ C:\\dir\\x\n"
        "G_EQ=a=b\n"
        "G_UTF8=\xC3\xA9t\xC3\xA9");  // no final newline
    // Spaces around both key and value are dropped, and so is the CR of a CRLF ending.
    EXPECT_EQ(u8(t.at(u"G_ONE")), "first %pro% text");
    EXPECT_EQ(u8(t.at(u"G_TWO")), "lower-case key");
    EXPECT_EQ(t.count(u"G_EMPTY"), 0u);
    EXPECT_EQ(u8(t.at(u"G_DUP")), "new");
    // Only known escapes are decoded: the backslashes in C:\dir\x stay, as \d and \x are none.
    EXPECT_EQ(u8(t.at(u"G_ESC")), "line\nbreak\ttab \\ C:\\dir\\x");
    // The first equals sign ends the key; later ones belong to the value.
    EXPECT_EQ(u8(t.at(u"G_EQ")), "a=b");
    EXPECT_EQ(u8(t.at(u"G_UTF8")), "\xC3\xA9t\xC3\xA9");
    // Counts ONE, TWO, DUP, ESC, EQ and UTF8, so a skipped line that left a stray entry would show
    // here.
    EXPECT_EQ(t.size(), 6u);
    EXPECT_TRUE(quenby::parse_string_table("").empty());
    EXPECT_TRUE(quenby::parse_string_table("\xFF\xFE garbage without equals").empty());
}

TEST(StringTable, PutsTheValueWhereTheTextNamesIt) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"run %pro% now", "pro", "C:\\a.exe", "run C:\\a.exe now"},
        {"%pro%", "pro", "x", "x"},
        {"%pro% and %pro%", "pro", "x", "x and x"},
        {"%pro%", "pro", "%pro%", "%pro%"},  // the value is not substituted again
        {"no mark", "pro", "x", "no mark"},
        {"%pro", "pro", "x", "%pro"},
        {"%PRO%", "pro", "x", "%PRO%"},  // the mark is written as the name is
        {"%other% %pro%", "pro", "x", "%other% x"},
        {"%%", "", "x", "%%"},  // an empty name marks nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::put_value(u16(c.text), u16(c.name), u16(c.value))), c.want) << c.text;
    }
}

TEST(StringTable, ComposesFromTableThenBuiltInThenAClearFallback) {
    const quenby::StringTable t = quenby::parse_string_table("G_PROT_EXE_ACCESS_IP=Blocked: %pro%\nG_CUSTOM=%pro% ok\n");
    EXPECT_EQ(compose(t, "G_PROT_EXE_ACCESS_IP", "C:\\a.exe"), "Blocked: C:\\a.exe");
    EXPECT_EQ(compose(t, "g_custom", "C:\\a.exe"), "C:\\a.exe ok");

    // The built-in English texts name the program.
    for (const char* key : {"G_PROT_FIND_NO_DLL", "G_PROT_EXE_ACCESS_IP"}) {
        // With an empty table, the text can come only from the built-in ones.
        const std::string text = compose({}, key, "C:\\app\\b.exe");
        EXPECT_NE(text.find("C:\\app\\b.exe"), std::string::npos) << key;
        EXPECT_EQ(text.find("%pro%"), std::string::npos) << key;
    }
    // The table lacks the first key, so the fallback works per key, even when the table has other
    // entries.
    EXPECT_NE(compose(t, "G_PROT_FIND_NO_DLL", "x"), compose(t, "G_PROT_EXE_ACCESS_IP", "x"));

    const std::string unknown = compose(t, "G_NOT_THERE", "C:\\c.exe");
    EXPECT_NE(unknown.find("G_NOT_THERE"), std::string::npos);
    EXPECT_NE(unknown.find("C:\\c.exe"), std::string::npos);
}

}  // namespace
