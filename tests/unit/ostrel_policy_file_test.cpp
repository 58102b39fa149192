// The policy-file parser: what a file yields, and what happens to lines it cannot understand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ostrel/policy_file.h"
#include "agent/text/config_text.h"
#include "ostrel/ostrel.h"

namespace {

// Runs policy texts and single range items through the parser and compares the policies and issues
// that come out with literals. Text takes two stages here, bytes decoded to UTF-16 and then UTF-16
// parsed, and the decoder is also tested alone with other encodings and malformed bytes. Small
// helpers flatten lists of patterns, ranges and issues into strings and line numbers, so one
// comparison covers the content, the order and the count.
ostrel::PolicyParse parse(const std::string& utf8) {
    std::u16string text;
    EXPECT_TRUE(agent_text::decode_unicode_text(utf8, text));
    return ostrel::parse_policy_text(text);
}

std::vector<std::string> texts(const HList<HString>& list) {
    std::vector<std::string> out;
    for (const HString& s : list) out.push_back(s.to_utf8());
    return out;
}

std::string describe(const HList<HIPPortFromTo_Local>& ranges) {
    std::string out;
    for (const HIPPortFromTo_Local& r : ranges) {
        out += r.ip_from.to_utf8() + "-" + r.ip_to.to_utf8() + ":" + std::to_string(r.port_from) + "-" +
               std::to_string(r.port_to) + ";";
    }
    return out;
}

// Gives one entry per issue, not per line, so a line with two bad items appears twice.
std::vector<int> issue_lines(const ostrel::PolicyParse& p) {
    std::vector<int> out;
    for (const ostrel::PolicyIssue& i : p.issues) out.push_back(i.line);
    return out;
}

TEST(OstrelPolicyFile, ReadsTheDocumentedExample) {
    // The first section ends its lines with CR LF and the second with LF alone. A CR left on a
    // value would break the comparisons below.
    const auto p = parse(
        "# Accounting\r\n"
        "[Policy:Finance]\r\n"
        "id=7\r\n"
        "apps=ledger.exe|C:\\Program Files\\Ledger\\*.exe\r\n"
        "identity=Org:report.exe|Com:Example*\r\n"
        "group.servers=10.0.0.1-10.0.0.255:80-443; 127.0.0.1:5000\r\n"
        "group.servers=192.168.7.10:*\r\n"
        "group.v6=::1:7000-7010; [fe80::1]-[fe80::ff]:1-65535\r\n"
        "\r\n"
        "[ policy: Second ]\n"
        "APPS = a.exe\n"
        "Id=4294967295\n"
        "Group.G = 10.0.0.1:80\n");
    EXPECT_TRUE(p.issues.empty());
    ASSERT_EQ(p.policies.size(), 2u);
    const DBDataControlPolicy5_Local& f = p.policies[0];
    EXPECT_EQ(f.policy_id, 7u);
    EXPECT_EQ(f.name.to_utf8(), "Finance");
    EXPECT_EQ(texts(f.app_patterns), (std::vector<std::string>{"ledger.exe", "C:\\Program Files\\Ledger\\*.exe"}));
    // The file separates kind and pattern with a colon, while the stored pattern joins them with
    // an equals sign.
    EXPECT_EQ(texts(f.app_identities), (std::vector<std::string>{"Org=report.exe", "Com=Example*"}));
    // Two groups from three group lines: a repeated group name adds to the existing group instead
    // of starting another or replacing it.
    ASSERT_EQ(f.ip_groups.size(), 2u);
    EXPECT_EQ(f.ip_groups[0].name.to_utf8(), "servers");
    // The ranges keep the order of the file across both lines. A port of * means 1-65535, so it
    // leaves out port 0, although RangeItems shows that 0 may be written explicitly.
    EXPECT_EQ(describe(f.ip_groups[0].ip_ranges),
              "10.0.0.1-10.0.0.255:80-443;127.0.0.1-127.0.0.1:5000-5000;192.168.7.10-192.168.7.10:1-65535;");
    EXPECT_EQ(describe(f.ip_groups[1].ip_ranges), "::1-::1:7000-7010;fe80::1-fe80::ff:1-65535;");
    // The header was written with inner spaces and a lower-case keyword; neither changes the name.
    EXPECT_EQ(p.policies[1].name.to_utf8(), "Second");
    EXPECT_EQ(p.policies[1].policy_id, 4294967295u);  // ten digits, the largest id
    EXPECT_EQ(texts(p.policies[1].app_patterns), (std::vector<std::string>{"a.exe"}));
    ASSERT_EQ(p.policies[1].ip_groups.size(), 1u);  // keys are case-insensitive, "group." too
    EXPECT_EQ(describe(p.policies[1].ip_groups[0].ip_ranges), "10.0.0.1-10.0.0.1:80-80;");
}

TEST(OstrelPolicyFile, RangeItems) {
    struct Case {
        const char* item;
        const char* expected;  // "" when malformed
    };
    const Case cases[] = {
        {"10.0.0.1:80", "10.0.0.1-10.0.0.1:80-80;"},
        {" 10.0.0.1 - 10.0.0.9 : 80 - 90 ", "10.0.0.1-10.0.0.9:80-90;"},
        {"[::1]:443", "::1-::1:443-443;"},
        {"::1:443", "::1-::1:443-443;"},                                  // the port is after the last ':'
        {"::ffff:10.0.0.1-10.0.0.9:1", "::ffff:10.0.0.1-10.0.0.9:1-1;"},  // mapped counts as IPv4
        {"10.0.0.1:0-65535", "10.0.0.1-10.0.0.1:0-65535;"},
        {"10.0.0.1:80-80", "10.0.0.1-10.0.0.1:80-80;"},  // one port written as a range
        {"10.0.0.1", ""},                                // no port
        {"[::1]", ""},                                   // no port after the bracket
        {"fe80::1", ""},                                 // read as fe80: port 1, and fe80: is no address
        {"10.0.0.1:65536", ""},
        {"10.0.0.1:-1", ""},
        {"10.0.0.1:90-80", ""},
        {"10.0.0.1:8o", ""},
        {"10.0.0.9-10.0.0.1:80", ""},  // reversed
        {"10.0.0.1-::1:80", ""},       // two families
        {"10.0.0.1-10.0.0.2-10.0.0.3:80", ""},
        {"[10.0.0.1:80", ""},
        {"10.0.0.1]:80", ""},
        {"host.example:80", ""},
        {":80", ""},
    };
    for (const Case& c : cases) {
        HIPPortFromTo_Local r;
        std::u16string item = HString::from_utf8(c.item).to_u16();
        const bool ok = ostrel::parse_range_item(item, r);
        // Holds the parsed range or nothing, so a refused item is described as an empty string,
        // which is what the table expects for malformed ones.
        HList<HIPPortFromTo_Local> one;
        if (ok) one.push_back(r);
        EXPECT_EQ(describe(one), c.expected) << c.item;
        EXPECT_EQ(ok, *c.expected != '\0') << c.item;
    }
}

TEST(OstrelPolicyFile, BadLinesAreReportedByNumberAndTheRestApplies) {
    const auto p = parse(
        "apps=outside.exe\n"                            // 1: before any section
        "[Policy:A]\n"                                  // 2
        "apps=a.exe\n"                                  // 3
        "this is not an entry\n"                        // 4
        "colour=blue\n"                                 // 5: unknown key
        "id=-3\n"                                       // 6
        "identity=Org:x.exe|Owner:me|Com:|Desc:Tool\n"  // 7: two bad items of four
        "group.g=10.0.0.1:80; nonsense; 10.0.0.2:81\n"  // 8: one bad item of three
        "group.=10.0.0.3:80\n"                          // 9: no group name
        "[Rules]\n"                                     // 10: not a policy header
        "apps=ignored.exe\n"                            // 11: under it, not reported again
        "[Policy:\n"                                    // 12: unclosed
        "[Policy:]\n"                                   // 13: no name
        "[Policy:B]\n"                                  // 14
        "group.g=::1:80\n"                              // 15
        "id=4294967296\n");                             // 16: one past the largest id
    EXPECT_EQ(issue_lines(p), (std::vector<int>{1, 4, 5, 6, 7, 7, 8, 9, 10, 12, 13, 16}));
    ASSERT_EQ(p.policies.size(), 2u);
    const DBDataControlPolicy5_Local& a = p.policies[0];
    // Neither outside.exe nor ignored.exe is here: a refused header still ends the section before
    // it, so its entries do not fall to A.
    EXPECT_EQ(texts(a.app_patterns), (std::vector<std::string>{"a.exe"}));
    // The id -3 was refused, so the policy takes its position in the file, counted from 1.
    EXPECT_EQ(a.policy_id, 1u);
    EXPECT_EQ(texts(a.app_identities), (std::vector<std::string>{"Org=x.exe", "Desc=Tool"}));
    ASSERT_EQ(a.ip_groups.size(), 1u);
    EXPECT_EQ(describe(a.ip_groups[0].ip_ranges), "10.0.0.1-10.0.0.1:80-80;10.0.0.2-10.0.0.2:81-81;");
    EXPECT_EQ(p.policies[1].name.to_utf8(), "B");
    EXPECT_EQ(p.policies[1].policy_id, 2u);  // its position: the id line was refused
    EXPECT_EQ(p.policies[1].ip_groups.size(), 1u);
    // Messages quote what was wrong.
    EXPECT_NE(p.issues[2].message.to_utf8().find("'colour'"), std::string::npos);
    EXPECT_NE(p.issues[6].message.to_utf8().find("'nonsense'"), std::string::npos);
}

TEST(OstrelPolicyFile, GarbageIsBoundedInIssuesAndQuotes) {
    std::string text = "[Policy:A]\n";
    // No line holds an equals sign, so each of the 500 is one issue.
    for (int i = 0; i < 500; ++i) text += std::string(300, 'x') + "\n";
    const auto p = parse(text);
    ASSERT_EQ(p.issues.size(), 51u);  // fifty listed, one saying how many more
    EXPECT_EQ(p.issues.back().line, 52);
    EXPECT_NE(p.issues.back().message.to_utf8().find("450 more"), std::string::npos);
    // The offending line is 300 characters long, so a message this short shows that the quote is
    // cut.
    EXPECT_LT(p.issues[0].message.length(), 200u);
    // Control characters in a quoted text cannot reach the log as such.
    const auto q = parse(std::string("[Policy:A]\nbad\x1b[2Jline\n"));
    ASSERT_EQ(q.issues.size(), 1u);
    EXPECT_EQ(q.issues[0].message.to_utf8().find('\x1b'), std::string::npos);
}

TEST(OstrelPolicyFile, DecodesEncodings) {
    const std::string body = "[Policy:\xC3\xA4]\napps=\xF0\x9F\x98\x80.exe\n";
    // The same text as the UTF-8 bytes above. U+1F600 lies outside the basic plane and takes two
    // UTF-16 units, so surrogate pairs are covered too.
    std::u16string want = u"[Policy:\u00e4]\napps=\U0001F600.exe\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool utf;
    };
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    // Goes by code unit, not by character: U+00E4 is written as E4 00 in little-endian and 00 E4
    // in big-endian.
    for (char16_t c : want) {
        le += static_cast<char>(c & 0xff), le += static_cast<char>(c >> 8);
        be += static_cast<char>(c >> 8), be += static_cast<char>(c & 0xff);
    }
    const Case cases[] = {
        {"utf-8", body, true},  {"utf-8 with BOM", "\xEF\xBB\xBF" + body, true},    {"utf-16le", le, true},
        {"utf-16be", be, true}, {"utf-16le, odd trailing byte", le + "\x41", true},
    };
    for (const Case& c : cases) {
        std::u16string out;
        ASSERT_TRUE(agent_text::decode_unicode_text(c.bytes, out)) << c.name;
        // One expected text for all cases: the byte order mark is not part of the result, and a
        // last byte that is half a unit is dropped without failing the decode.
        EXPECT_EQ(out, want) << c.name;
    }
    // Not UTF-8: the caller falls back to the ANSI code page.
    const char* not_utf8[] = {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"};
    // In order: a lead byte with nothing after it, an overlong slash, an encoded surrogate, a code
    // point above U+10FFFF, and a three-byte sequence cut short.
    for (const char* b : not_utf8) {
        std::u16string out;
        EXPECT_FALSE(agent_text::decode_unicode_text(b, out)) << b;
    }
}

TEST(OstrelPolicyFile, EmptyTextIsNoPolicy) {
    const auto p = parse("");
    EXPECT_TRUE(p.policies.empty());
    EXPECT_TRUE(p.issues.empty());
    // Both # and ; start a comment. Such lines and blank ones are allowed before any section,
    // where an entry would be reported.
    const auto q = parse("# only comments\n; here\n\n");
    EXPECT_TRUE(q.policies.empty());
    EXPECT_TRUE(q.issues.empty());
}

}  // namespace
