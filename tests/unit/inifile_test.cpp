#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakehost.h"
#include "quenby/hinifile.h"

namespace {

class IniFile : public ::testing::Test {
protected:
    // Each test's file lives in a folder of its own, which no other test run at the same time
    // (another build's, another checkout's) can write into.
    void SetUp() override { path_ = folder_.path().to_utf8() + kSeparator + "test.ini"; }

    void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string read(HIniFileHelper& ini, const char* section, const char* key, int* result = nullptr) {
        HString value;
        const int r = ini.read_string(HString::from_utf8(section), HString::from_utf8(key), value);
        if (result) *result = r;
        return value.to_utf8();
    }
    HString path() const { return HString::from_utf8(path_); }

#if defined(_WIN32)
    static constexpr const char* kSeparator = "\\";
#else
    static constexpr const char* kSeparator = "/";
#endif
    const fakehost::ScratchFolder folder_;
    std::string path_;
};

TEST_F(IniFile, ReadsEveryEncoding) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string utf16("\xFF\xFE", 2);
    for (char16_t c : std::u16string(u"[Main]\r\nShort=\u00E4.exe")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    const Case cases[] = {
        {"utf-16le with BOM", utf16},
        {"utf-8 with BOM", "\xEF\xBB\xBF[Main]\nShort=\xC3\xA4.exe\n"},
        {"utf-8 without BOM", "[Main]\nShort=\xC3\xA4.exe\n"},
        {"ansi", "[Main]\r\nShort=\xE4.exe\r\n"},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        HIniFileHelper ini;
        ini.setFile(path());
        EXPECT_EQ(read(ini, "Main", "Short"), "\xC3\xA4.exe") << c.name;
    }
}

// The configuration-file rule: one ill-formed UTF-8 sequence anywhere (an overlong form, an
// encoded surrogate) and the whole file is read in the ANSI code page, as the policy file is;
// the native build's stand-in for that code page is Latin-1.
TEST_F(IniFile, IllFormedUtf8ReadsTheWholeFileInTheAnsiCodePage) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"overlong E0 80 AF", "[Main]\nShort=\xE4.exe\nOrg=\xE0\x80\xAF\n"},
        {"encoded surrogate ED A0 80", "[Main]\nShort=\xE4.exe\nOrg=\xED\xA0\x80\n"},
        {"utf-8 mark, then an overlong form", "\xEF\xBB\xBF[Main]\nShort=\xE4.exe\nOrg=\xE0\x80\xAF\n"},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        HIniFileHelper ini;
        ini.setFile(path());
        EXPECT_EQ(read(ini, "Main", "Short"), "\xC3\xA4.exe") << c.name;
    }
}

TEST_F(IniFile, SectionsKeysCommentsAndQuotes) {
    write(
        "; comment\nStray=outside\n[Other]\nShort=wrong.exe\n[ main ]\n  short = a.exe|b.exe  \n# note\n"
        "Org=\"quoted.exe\"\nShort=second.exe\nEmpty=\nbroken line\n[Main\nAfterBroken=x\n");
    HIniFileHelper ini;
    ini.setFile(path());
    EXPECT_EQ(read(ini, "Main", "Short"), "a.exe|b.exe");  // names compare without case; first wins
    EXPECT_EQ(read(ini, "MAIN", "org"), "quoted.exe");
    EXPECT_EQ(read(ini, "Other", "Short"), "wrong.exe");
    int r = 0;
    EXPECT_EQ(read(ini, "Main", "Empty", &r), "");
    EXPECT_EQ(r, 0);
    read(ini, "Main", "Stray", &r);
    EXPECT_EQ(r, -1);
    read(ini, "Main", "AfterBroken", &r);
    EXPECT_EQ(r, -1);
}

TEST_F(IniFile, NamesFoldAcrossTheWholeAlphabetQuotesAndCommentedKeys) {
    write(
        "[Zone]\nAlpha=first\nzulu=last\nQuoted=\"\"\nSingle=''\nOne=\"\nlone=\"x\n"
        "#Hidden=by hash\n;Muted=by semicolon\n  # Indented=comment\n[Main]\nKey=v\n");
    struct Case {
        const char* section;
        const char* key;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"zone", "alpha", 0, "first"},                                // 'Z' and 'A' fold: both ends of the letters
        {"ZONE", "ZULU", 0, "last"},    {"Zone", "Quoted", 0, ""},    // a pair of quotes around nothing is an empty value
        {"Zone", "Single", 0, ""},      {"Zone", "One", 0, "\""},     // a lone quote is no pair
        {"Zone", "lone", 0, "\"x"},     {"Zone", "#Hidden", -1, ""},  // comment lines define no key, whatever they hold
        {"Zone", "Hidden", -1, ""},     {"Zone", ";Muted", -1, ""},
        {"Zone", "# Indented", -1, ""}, {"Zone", "Key", -1, ""},  // the next section's key
        {"Zon", "Alpha", -1, ""},       {"Zone@", "Alpha", -1, ""},
    };
    HIniFileHelper ini;
    ini.setFile(path());
    for (const Case& c : cases) {
        int r = 99;
        EXPECT_EQ(read(ini, c.section, c.key, &r), c.value) << c.section << "/" << c.key;
        EXPECT_EQ(r, c.result) << c.section << "/" << c.key;
    }
    // '[' and '{' (and '@' and '`') are 0x20 apart but no case pair.
    write("[a[b]\nk@=1\n");
    HIniFileHelper other;
    other.setFile(path());
    int r = 0;
    read(other, "A{B", "k@", &r);
    EXPECT_EQ(r, -1);
    read(other, "a[b", "K`", &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read(other, "A[B", "K@", &r), "1");
}

TEST_F(IniFile, AbsentFileOrKeyLeavesTheValue) {
    HIniFileHelper ini;
    ini.setFile(HString::from_utf8(path_ + ".missing"));
    HString value;
    EXPECT_EQ(ini.read_string(L"Main", L"Short", value), -1);
    EXPECT_FALSE(value.not_empty());
    value = L"kept";
    write("[Main]\nOrg=x\n");
    HIniFileHelper ini2;
    ini2.setFile(path());
    EXPECT_EQ(ini2.read_string(L"Main", L"Short", value), -1);
    EXPECT_EQ(value.to_utf8(), "kept");
}

TEST_F(IniFile, ParsesOncePerReader) {
    write("[Main]\nShort=first.exe\n");
    HIniFileHelper ini;
    ini.setFile(path());
    EXPECT_EQ(read(ini, "Main", "Short"), "first.exe");
    write("[Main]\nShort=second.exe\nOrg=new.exe\n");
    EXPECT_EQ(read(ini, "Main", "Short"), "first.exe");  // served from the first parse
    int r = 0;
    read(ini, "Main", "Org", &r);
    EXPECT_EQ(r, -1);
    HIniFileHelper fresh;
    fresh.setFile(path());
    EXPECT_EQ(read(fresh, "Main", "Short"), "second.exe");  // a new reader sees the edit
}

TEST_F(IniFile, BackslashPathsNameTheSameFile) {
    write("[Main]\nInt=x\n");
    std::string windowsy = path_;
    for (char& c : windowsy)
        if (c == '/') c = '\\';
    HIniFileHelper ini;
    ini.setFile(HString::from_utf8(windowsy));
    EXPECT_EQ(read(ini, "Main", "Int"), "x");
}

// A file over the size limit holds no keys, and the log says why: once for each content refused,
// however many readers meet it.
TEST_F(IniFile, OversizedFileIsRefusedAndLoggedOncePerContent) {
    fakehost::Host& host = fakehost::Host::get();
    host.reset();
    auto refusals = [&] {
        int n = 0;
        for (const fakehost::LogLine& l : host.log_lines) {
            n += l.message.find(" is larger than 4194304 bytes (") != std::string::npos &&
                 l.message.find("refused") != std::string::npos;
        }
        return n;
    };
    const std::string big = "[Main]\nShort=a.exe\n" + std::string(4u << 20, '#');
    write(big);
    for (int i = 0; i < 3; ++i) {
        HIniFileHelper ini;
        ini.setFile(path());
        int r = 0;
        read(ini, "Main", "Short", &r);
        EXPECT_EQ(r, -1);
    }
    ASSERT_EQ(refusals(), 1);
    EXPECT_NE(host.log_lines.back().message.find(path_), std::string::npos) << host.log_lines.back().message;
    write(big + "#");  // another content
    HIniFileHelper again;
    again.setFile(path());
    read(again, "Main", "Short");
    EXPECT_EQ(refusals(), 2);
    write("[Main]\nShort=a.exe\n");  // within the limit: read, and nothing to report
    HIniFileHelper small;
    small.setFile(path());
    EXPECT_EQ(read(small, "Main", "Short"), "a.exe");
    EXPECT_EQ(refusals(), 2);
}

TEST(IniBytes, HostileContentIsBounded) {
    HIniFileHelper ini;
    ini.parse_bytes(std::string("[Main]\nShort=") + std::string(100000, 'x') + "\n" + std::string("\xFF\xFE\x00", 3));
    HString v;
    EXPECT_EQ(ini.read_string(L"Main", L"Short", v), 0);
    EXPECT_EQ(v.length(), 100000u);
    HIniFileHelper odd;
    odd.parse_bytes(std::string("\xFF\xFE[", 3));  // odd byte count after a UTF-16 BOM
    EXPECT_EQ(odd.read_string(L"Main", L"Short", v), -1);
}

}  // namespace
