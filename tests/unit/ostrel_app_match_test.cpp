// Which applications the policies control: by image name or path, and by version identity.
#include <gtest/gtest.h>

#include "agent/ostrel/app_match.h"

namespace {

// Checks application matching through policy lists built in memory: this helper fills one policy's
// patterns and identity entries from UTF-8 literals, and the tests pass such lists with a path and
// optional version data to match_application. The name result and the identity result are
// separate, and each carries the index of a policy in the list, so the order of the push_back
// calls decides the expected values.
DBDataControlPolicy5_Local policy(std::initializer_list<const char*> apps, std::initializer_list<const char*> ids) {
    DBDataControlPolicy5_Local p;
    for (const char* a : apps) p.app_patterns.push_back(HString::from_utf8(a));
    for (const char* i : ids) p.app_identities.push_back(HString::from_utf8(i));
    return p;
}

TEST(OstrelAppMatch, ByNameOrPathPattern) {
    HPolicyList policies;
    // This policy matches none of the paths below; it takes index 0 so that a hit must report
    // index 1 and cannot be confused with a default of zero.
    policies.push_back(policy({"other.exe"}, {}));
    policies.push_back(policy({"Ledger.EXE", "C:\\Program Files\\Tools\\*.exe", "rep?rt.exe"}, {}));
    struct Case {
        const char* path;
        bool expected;
    };
    // The * also crosses backslashes, so Tools\*.exe covers Tools\sub\x.exe, while Tools.exe
    // beside the folder lacks the backslash that the pattern demands.
    const Case cases[] = {
        {"C:\\Apps\\ledger.exe", true},                  // short name, case-insensitive
        {"c:\\program files\\tools\\sub\\x.exe", true},  // full path pattern
        {"C:\\Apps\\report.exe", true},
        {"C:\\Apps\\ledger.exe.bak", false},  // patterns cover the whole text
        {"C:\\Apps\\xledger.exe", false},
        {"C:\\Program Files\\Tools.exe", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const ostrel::AppMatch m = ostrel::match_application(policies, HString::from_utf8(c.path), nullptr);
        EXPECT_EQ(m.by_name, c.expected) << c.path;
        EXPECT_FALSE(m.by_identity) << c.path;
        EXPECT_EQ(m.name_policy, c.expected ? 1 : -1) << c.path;
    }
    // "*" takes in every program, but not an empty path.
    HPolicyList all;
    all.push_back(policy({"*"}, {}));
    EXPECT_TRUE(ostrel::match_application(all, HString(L"C:\\a.exe"), nullptr).by_name);
    EXPECT_FALSE(ostrel::match_application(all, HString(), nullptr).by_name);
}

TEST(OstrelAppMatch, ByVersionIdentity) {
    HFileVersion2 v;
    v.original_filename = HString(L"REPORT.EXE");
    v.company_name = HString(L"Example Corp");
    v.product_name = HString(L"Ledger");
    v.file_description = HString(L"Ledger tool");
    v.internal_name = HString(L"");
    struct Case {
        const char* entry;
        bool expected;
    };
    // Either = or : parts the field key from the pattern; an unknown key, a missing separator or
    // an empty pattern matches nothing.
    const Case cases[] = {
        {"Org=report.exe", true}, {"Org:report.exe", true}, {"org=REPORT.*", true},
        {"Com=Example*", true},   {"Com=Other*", false},    {"Product=Ledger", true},
        {"Desc=*tool", true},     {"Int=*", false},  // an empty field never matches
        {"Owner=*", false},       {"Org", false},           {"Org=", false},
        {"Com=Example", false},  // whole text only
    };
    for (const Case& c : cases) {
        HPolicyList policies;
        policies.push_back(policy({}, {c.entry}));
        const ostrel::AppMatch m = ostrel::match_application(policies, HString(L"C:\\x\\renamed.exe"), &v);
        EXPECT_EQ(m.by_identity, c.expected) << c.entry;
        EXPECT_FALSE(m.by_name) << c.entry;
    }
    HPolicyList policies;
    policies.push_back(policy({}, {"Org=report.exe"}));
    // Without version data an identity entry cannot match, even though the file name in the path
    // equals the wanted original name.
    EXPECT_FALSE(ostrel::match_application(policies, HString(L"C:\\report.exe"), nullptr).by_identity);
}

TEST(OstrelAppMatch, BothResultsAndTheirPolicies) {
    HFileVersion2 v;
    v.company_name = HString(L"Example");
    HPolicyList policies;
    policies.push_back(policy({}, {"Com=Example"}));
    policies.push_back(policy({"a.exe"}, {}));
    // The identity hit in policy 0 must not end the search, because the name hit lies in policy 1.
    const ostrel::AppMatch m = ostrel::match_application(policies, HString(L"D:\\a.exe"), &v);
    EXPECT_TRUE(m.by_name);
    EXPECT_TRUE(m.by_identity);
    EXPECT_EQ(m.name_policy, 1);
    EXPECT_EQ(m.identity_policy, 0);
    EXPECT_FALSE(ostrel::match_application(HPolicyList(), HString(L"D:\\a.exe"), &v).by_name);
}

}  // namespace
