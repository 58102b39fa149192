// The exemption list, read through the real INI reader from a real file in the fake Windows
// directory.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fakehost.h"
#include "watchdog/exemption_list.h"

namespace {

using fakehost::Host;

// The tests write their list under this name, so it has to be the name the exemption code looks
// up. With another name, the cases that expect false would still pass, but for want of a file.
const char* const kFile = "DornikGloConfigSys.arc";

HString h(const std::string& s) { return HString::from_utf8(s); }

// Narrow text, so that cases can join it to other strings, as in "pre" + m.
std::string marker() { return HString(kExemptionMarker).to_utf8(); }

// The version texts that the exemption keys read; missing ones are empty.
struct Texts {
    // Every parameter has a default, so a case lists texts by position and stops at the last one
    // it needs: {"", "Acme Software"} sets only the company, {"", "", "", "", m} only the internal
    // name.
    Texts(std::string org_ = "", std::string com_ = "", std::string product_ = "", std::string desc_ = "",
          std::string internal_ = "")
        : org(std::move(org_)), com(std::move(com_)), product(std::move(product_)), desc(std::move(desc_)),
          internal(std::move(internal_)) {}
    std::string org, com, product, desc, internal;
};

HFileVersion2 record(const Texts& t) {
    HFileVersion2 v;
    v.original_filename = h(t.org);
    v.company_name = h(t.com);
    v.product_name = h(t.product);
    v.file_description = h(t.desc);
    v.internal_name = h(t.internal);
    return v;
}

// The path and the record are given separately because a file name and the original name in its
// version record can differ, and the refusals tested below depend on which of the two carries the
// name.
bool exempt(const std::string& path, const Texts& t) {
    const HFileVersion2 v = record(t);
    return is_exempt_process(h(path), &v);
}

class Exemption : public ::testing::Test {
protected:
    // The host is one object shared by all tests; without the reset, a list written by one test
    // would still exempt processes in the next.
    void SetUp() override { Host::get().reset(); }
    void write(const std::string& content) { Host::get().write_windows_file(kFile, content); }
};

// The shape is 8-4-4-4-12: 32 hex digits and hyphens at indexes 8, 13, 18 and 23 make 36
// characters. A lower-case digit fails.
TEST(ExemptionMarker, IsAnUpperCaseGuidText) {
    const std::string m = marker();
    ASSERT_EQ(m.size(), 36u);
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(m[i], '-') << i;
        } else {
            EXPECT_TRUE((m[i] >= '0' && m[i] <= '9') || (m[i] >= 'A' && m[i] <= 'F')) << i;
        }
    }
}

// Each value stands under one key only, so a key compared with the wrong text shows up as an
// unexpected true: "Example Tools Ltd" is listed under Com and must not match as a product,
// description or internal name. Only Org also accepts its entry with ".mui" added.
TEST_F(Exemption, EachKeyIsTestedAgainstItsOwnText) {
    write(
        "[Main]\r\n"
        "Short=viewer.exe|editor.exe|devenv.exe\r\n"
        "Org=report.exe|nlnotes.exe\r\n"
        "Com=Example Tools Ltd|Acme*\r\n"
        "Product=Example Office\r\n"
        "Desc=Example Viewer\r\n"
        "Int=exint\r\n");
    const std::string m = marker();
    struct Case {
        const char* name;
        std::string path;
        Texts texts;
        bool expected;
    };
    // The two refused programs are recognised differently. devenv.exe is refused by the original
    // name in its record, so an image merely named devenv.exe, with "other.exe" in its record, is
    // exempt through Short. nlnotes.exe is refused by the file name in its path, so notes2.exe
    // with "nlnotes.exe" in its record is exempt through Org. Either refusal outweighs the marker
    // and every list match.
    const Case cases[] = {
        {"short name", "C:\\Apps\\viewer.exe", {}, true},
        {"second short name, other case", "C:\\Apps\\EDITOR.EXE", {}, true},
        {"original file name", "C:\\Apps\\x.exe", {"report.exe"}, true},
        {"original file name of a language resource", "C:\\Apps\\x.exe", {"report.exe.mui"}, true},
        {"Org entry does not match the short name", "C:\\Apps\\report.exe", {}, false},
        {"Short entry does not match the original name", "C:\\Apps\\x.exe", {"viewer.exe"}, false},
        {"Short entry has no .mui form", "C:\\Apps\\viewer.exe.mui", {}, false},
        {"Com entry has no .mui form", "C:\\Apps\\x.exe", {"", "Example Tools Ltd.mui"}, false},
        {"Product entry has no .mui form", "C:\\Apps\\x.exe", {"", "", "Example Office.mui"}, false},
        {"Desc entry has no .mui form", "C:\\Apps\\x.exe", {"", "", "", "Example Viewer.mui"}, false},
        {"Int entry has no .mui form", "C:\\Apps\\x.exe", {"", "", "", "", "exint.mui"}, false},
        {"company", "C:\\Apps\\x.exe", {"", "Example Tools Ltd"}, true},
        {"company pattern is the entry", "C:\\Apps\\x.exe", {"", "Acme Software"}, true},
        {"company text as product", "C:\\Apps\\x.exe", {"", "", "Example Tools Ltd"}, false},
        {"company text as description", "C:\\Apps\\x.exe", {"", "", "", "Example Tools Ltd"}, false},
        {"company text as internal name", "C:\\Apps\\x.exe", {"", "", "", "", "Example Tools Ltd"}, false},
        {"product", "C:\\Apps\\x.exe", {"", "", "Example Office"}, true},
        {"description", "C:\\Apps\\x.exe", {"", "", "", "Example Viewer"}, true},
        {"internal name", "C:\\Apps\\x.exe", {"", "", "", "", "exint"}, true},
        {"nothing listed", "C:\\Apps\\x.exe", {"x.exe", "Other", "Other", "Other", "Other"}, false},
        {"empty version record", "C:\\Apps\\x.exe", {}, false},
        {"devenv.exe refused by its record, whatever else matches",
         "C:\\Apps\\viewer.exe",
         {"DEVENV.EXE", "Example Tools Ltd", "", "", "pre" + m},
         false},
        {"nlnotes.exe refused by its file name, whatever else matches",
         "C:\\Notes\\NLNotes.exe",
         {"report.exe", "Example Tools Ltd", "", "", m},
         false},
        {"an image named devenv.exe with another record can be exempt", "C:\\Apps\\devenv.exe", {"other.exe"}, true},
        {"a renamed nlnotes.exe can be exempt", "C:\\Apps\\notes2.exe", {"nlnotes.exe"}, true},
        {"marker inside a longer internal name", "C:\\Apps\\x.exe", {"", "", "", "", "build " + m + " x64"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exempt(c.path, c.texts), c.expected) << c.name;
    }
}

// Keys are read one after another into the same value and list: a key missing from the file must
// read as empty, not as what the key before it held.
TEST_F(Exemption, AMissingKeyDoesNotInheritTheKeyBeforeIt) {
    write("[Main]\r\nCom=Example*\r\n");
    // This shows that the pattern is in force. The three texts below would match Example* as well,
    // so a true there could only come from a value carried over from Com.
    EXPECT_TRUE(exempt("C:\\Apps\\x.exe", {"", "Example Tools Ltd"}));
    EXPECT_FALSE(exempt("C:\\Apps\\x.exe", {"", "", "Example Office"}));
    EXPECT_FALSE(exempt("C:\\Apps\\x.exe", {"", "", "", "Example viewer"}));
    EXPECT_FALSE(exempt("C:\\Apps\\x.exe", {"", "", "", "", "Example"}));
    write("[Main]\r\nShort=ex*.exe\r\n");
    // The path's x.exe does not fit ex*.exe, which leaves the original name as the one text that
    // could match.
    EXPECT_FALSE(exempt("C:\\Apps\\x.exe", {"example.exe"}));  // nor does "Org" inherit "Short"
}

// No list is written after the reset, so texts that could be listed exempt nothing. The marker
// still counts, also as part of a longer internal name, and the refusal of devenv.exe still comes
// before it.
TEST_F(Exemption, WithoutTheFileOnlyTheMarkerExempts) {
    const std::string m = marker();
    EXPECT_FALSE(exempt("C:\\Apps\\viewer.exe", {"viewer.exe", "Example Tools Ltd"}));
    EXPECT_TRUE(exempt("C:\\Apps\\viewer.exe", {"", "", "", "", m}));
    EXPECT_TRUE(exempt("C:\\Apps\\viewer.exe", {"", "", "", "", m + "-suffix"}));
    EXPECT_FALSE(exempt("C:\\Apps\\devenv.exe", {"devenv.exe", "", "", "", m}));
}

TEST_F(Exemption, OnlySectionMainCounts) {
    write("[Other]\r\nShort=viewer.exe\r\n[Main]\r\nCom=Example Tools Ltd\r\n");
    EXPECT_FALSE(exempt("C:\\Apps\\viewer.exe", {}));
    // A match from the later [Main] section proves that the file was read, so the false above is
    // due to the section and not to an unreadable file.
    EXPECT_TRUE(exempt("C:\\Apps\\x.exe", {"", "Example Tools Ltd"}));
}

// The list must be read anew for each decision: replacing the file both drops a.exe and adds
// b.exe, and removing it ends the exemption.
TEST_F(Exemption, AnEditAppliesToTheNextCall) {
    write("[Main]\nShort=a.exe\n");
    EXPECT_TRUE(exempt("C:\\Apps\\a.exe", {}));
    EXPECT_FALSE(exempt("C:\\Apps\\b.exe", {}));

    write("[Main]\nShort=b.exe\n");
    EXPECT_FALSE(exempt("C:\\Apps\\a.exe", {}));
    EXPECT_TRUE(exempt("C:\\Apps\\b.exe", {}));

    Host::get().remove_windows_file(kFile);
    EXPECT_FALSE(exempt("C:\\Apps\\b.exe", {}));
}

TEST_F(Exemption, TheFileIsTheOneInTheWindowsDirectory) {
    write("[Main]\nShort=a.exe\n");
    EXPECT_TRUE(exempt("C:\\Apps\\a.exe", {}));
    // One decision asks for the Windows directory exactly once, so this check has to follow a
    // single call of exempt.
    EXPECT_EQ(Host::get().calls("GetWindowsDir"), (std::vector<std::string>{"GetWindowsDir(0)"}));

    Host::get().reset();  // another Windows directory, without the file
    // A list kept from the first call would still exempt a.exe here.
    EXPECT_FALSE(exempt("C:\\Apps\\a.exe", {}));
}

}  // namespace
