// goldcheck's policy and exemption checks on small fixtures: which line, how severe, why, and the
// exit code. The policy side runs the library's own parser, as goldcheck.exe does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/goldcheck/lint.h"
#include "agent/ostrel/policy_file.h"
#include "agent/text/config_text.h"

namespace {

using goldcheck::Finding;
using goldcheck::LintResult;

// Takes raw bytes rather than text, so the encoding is part of what a case tests. The bytes go
// through decoding, then the parser, then the linter, and the result is what expect_findings
// compares.
goldcheck::LintResult lint_policy_text(const std::string& bytes) {
    std::u16string text;
    // The flag goes on to lint_policy as well: the "not UTF-8" case gets its whole-file warning
    // from the failed decoding, not from a parser issue.
    const bool unicode = agent_text::decode_unicode_text(bytes, text);
    // Widens byte by byte, which leaves ASCII as it is. Headers and keys of an undecodable file
    // therefore still parse, and the caf\xe9 fixture yields the encoding warning alone.
    if (!unicode) text.assign(bytes.begin(), bytes.end());
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(text);
    std::vector<goldcheck::ParserIssue> issues;
    for (const ostrel::PolicyIssue& i : parsed.issues) issues.push_back({i.line, i.message});
    // The parsed policies go in beside the issues because some findings have no bad line behind
    // them: a policy without groups parses cleanly and still gets a warning.
    return goldcheck::lint_policy(HString::from_u16(text), unicode, parsed.policies, issues);
}

// "E3 text|why-part" or "W0 |why-part" per finding, in order.
struct Expected {
    // 'E' for an error; expect_findings turns any other severity into 'W'.
    char severity;
    int line;
    std::string text;  // exact line text ("" for the file as a whole)
    std::string why;   // a part of the reason
};

struct Case {
    const char* name;
    std::string file;
    std::vector<Expected> findings;
    // In these tables 0 goes with no findings, 1 with warnings alone, and 3 as soon as one finding
    // is an error.
    int exit_code;
};

// exit_code -1: only the first findings are checked (the parser's own errors follow).
void expect_findings(const Case& c, const LintResult& r) {
    SCOPED_TRACE(c.name);
    if (c.exit_code < 0) {
        ASSERT_GE(r.findings.size(), c.findings.size()) << goldcheck::render_lint("f", r);
    } else {
        ASSERT_EQ(r.findings.size(), c.findings.size()) << goldcheck::render_lint("f", r);
    }
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
        const Finding& f = r.findings[i];
        const Expected& e = c.findings[i];
        EXPECT_EQ(f.severity == Finding::Severity::error ? 'E' : 'W', e.severity) << f.why;
        EXPECT_EQ(f.line, e.line) << f.why;
        EXPECT_EQ(f.text, e.text) << f.why;
        EXPECT_NE(f.why.find(e.why), std::string::npos) << f.why;
    }
    if (c.exit_code >= 0) {
        EXPECT_EQ(r.exit_code(), c.exit_code);
    }
}

TEST(GoldcheckLint, PolicyFindings) {
    const std::vector<Case> cases = {
        {"clean", "[Policy:A]\napps=ledger.exe\ngroup.s=10.0.0.1:80\n", {}, 0},
        {"a line the parser cannot use",
         "[Policy:A]\napps=ledger.exe\nthis is nonsense\ngroup.s=10.0.0.1:80\n",
         {{'E', 3, "this is nonsense", "expected key=value"}},
         3},
        {"a range out of order",
         "[Policy:A]\napps=ledger.exe\r\ngroup.s=10.0.0.9-10.0.0.1:80\r\n",
         {{'E', 3, "group.s=10.0.0.9-10.0.0.1:80", "range is not"},
          {'W', 3, "group.s=10.0.0.9-10.0.0.1:80", "group 's' of policy 'A' has no usable range"}},
         3},
        {"a policy with no groups", "[Policy:A]\napps=ledger.exe\n", {{'W', 1, "", "has no IP groups"}}, 1},
        {"ranges that cover everything",
         "[Policy:A]\napps=l.exe\ngroup.all=0.0.0.0-255.255.255.255:*\ngroup.v6=[::]-[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:0-65535\n"
         "group.some=10.0.0.0-10.255.255.255:*\n",
         {{'W', 3, "group.all=0.0.0.0-255.255.255.255:*", "range 0.0.0.0-255.255.255.255:1-65535 of group 'all', policy 'A' covers every address"},
          {'W', 4, "group.v6=[::]-[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:0-65535", "group 'v6', policy 'A' covers every address"}},
         1},
        {"duplicate ranges, in a group and across policies",
         "[Policy:A]\napps=l.exe\ngroup.s=10.0.0.1:80; 10.0.0.1:80\n[Policy:B]\napps=m.exe\ngroup.t=10.0.0.1:80\n",
         {{'W', 3, "group.s=10.0.0.1:80; 10.0.0.1:80", "duplicates the one in group 's', policy 'A'"},
          {'W', 6, "group.t=10.0.0.1:80", "range 10.0.0.1:80 of group 't', policy 'B' duplicates the one in group 's', policy 'A'"}},
         1},
        {"apps and identity patterns that match every program",
         "[Policy:A]\napps=*|*.exe|ledger*.exe|C:\\*\nidentity=Com:*|Org:report.exe\ngroup.s=10.0.0.1:80\n",
         {{'W', 2, "apps=*|*.exe|ledger*.exe|C:\\*", "apps pattern '*' of policy 'A' matches every program"},
          {'W', 2, "apps=*|*.exe|ledger*.exe|C:\\*", "apps pattern '*.exe' of policy 'A' matches every program"},
          {'W', 3, "identity=Com:*|Org:report.exe", "identity entry 'Com=*' of policy 'A' matches every program that has a Com text"}},
         1},
        {"a group under a section that is no policy",
         "[Group:x]\ngroup.s=10.0.0.1:80\n[Policy:A]\napps=l.exe\ngroup.t=10.0.0.2:80\n",
         {{'E', 1, "[Group:x]", "is not [Policy:<name>]"},
          {'W', 2, "group.s=10.0.0.1:80", "group 's' is in no policy: the section at line 1"}},
         3},
        {"an empty file", "", {{'W', 0, "", "no policy"}}, 1},
        {"control characters in a quoted line",
         "[Policy:A]\napps=l.exe\ngroup.s=10.0.0.1:80\nodd\x01\rline\n",
         {{'E', 4, "odd??line", "expected key=value"}},
         3},
        {"not UTF-8", "# caf\xe9\n[Policy:A]\napps=l.exe\ngroup.s=10.0.0.1:80\n", {{'W', 0, "", "ANSI code page"}}, 1},
        // Read as the store reads them (two policies, the last id, nothing from an empty list),
        // each named at its own line.
        {"a policy named twice, an id given twice, empty lists",
         "[Policy:A]\nid=3\napps=\nidentity= |\ngroup.s=10.0.0.1:80\nid=4\n[policy:a]\napps=m.exe\ngroup.t=10.0.0.2:80\n",
         {{'W', 3, "apps=", "apps= of policy 'A' lists nothing"},
          {'W', 4, "identity= |", "identity= of policy 'A' lists nothing"},
          {'W', 6, "id=4", "id given twice in policy 'A' (first at line 2): the last one is used"},
          {'W', 7, "[policy:a]", "policy 'a' is named twice (first at line 1)"}},
         1},
        {"UTF-16 without a byte-order mark",
         std::string("[\0P\0o\0l\0i\0c\0y\0:\0A\0]\0\n\0a\0p\0p\0s\0=\0l\0.\0e\0x\0e\0\n\0", 40),
         {{'W', 0, "", "looks like UTF-16 without a byte-order mark"}},
         -1},
    };
    for (const Case& c : cases) expect_findings(c, lint_policy_text(c.file));
}

TEST(GoldcheckLint, ExemptionFindings) {
    // The UTF-16LE fixture passes its length because its zero bytes would otherwise end the
    // string: 2 bytes of byte order mark and 18 units of 2 bytes make 38, up to the last e of
    // v.exe.
    const std::vector<Case> cases = {
        {"clean", "[Main]\r\nShort=viewer.exe|editor.exe\r\nCom=Example Ltd\r\n; note\r\n", {}, 0},
        {"clean UTF-16LE", std::string("\xff\xfe[\0M\0a\0i\0n\0]\0\n\0S\0h\0o\0r\0t\0=\0v\0.\0e\0x\0e\0\n\0", 38), {}, 0},
        {"unknown key", "[Main]\nShrt=viewer.exe\n", {{'E', 2, "Shrt=viewer.exe", "unknown key 'Shrt'"}}, 3},
        {"a key twice: the first wins",
         "[main]\nShort=a.exe\nshort=b.exe\n",
         {{'E', 3, "short=b.exe", "the first one, at line 2, wins"}},
         3},
        {"a key before any section", "Short=a.exe\n[Main]\nCom=X\n", {{'E', 1, "Short=a.exe", "outside any section"}}, 3},
        {"a line that is no key", "[Main]\nviewer.exe\n", {{'E', 2, "viewer.exe", "not key=value"}}, 3},
        {"another section", "[Other]\nShort=x.exe\n[Main]\nShort=y.exe\n", {{'W', 1, "[Other]", "not [Main]"}}, 1},
        {"an unclosed header",
         "[Main\nShort=x.exe\n",
         {{'E', 1, "[Main", "unclosed section header"}, {'W', 0, "", "no [Main] section"}},
         3},
        {"patterns that exempt everything",
         "[Main]\nShort=viewer.exe|*\nCom=*\nOrg=report*.exe\n",
         {{'W', 2, "Short=viewer.exe|*", "pattern '*' of Short exempts every program"},
          {'W', 3, "Com=*", "pattern '*' of Com exempts every program that has this text"}},
         1},
        {"invalid UTF-8", "[Main]\r\nShort=caf\xe9.exe\r\n", {{'W', 0, "", "not valid UTF-8"}}, 1},
        {"no file content", "", {{'W', 0, "", "no [Main] section"}}, 1},
        {"a lone CR ends a line, as in the reader",
         "[Main]\rShort=a.exe\rCom=*\r",
         {{'W', 3, "Com=*", "pattern '*' of Com exempts every program"}},
         1},
    };
    // lint_exemptions takes the bytes as they are and judges the encoding itself, so no helper
    // like lint_policy_text stands in between.
    for (const Case& c : cases) expect_findings(c, goldcheck::lint_exemptions(c.file));
}

TEST(GoldcheckLint, ExemptionFileOverTheReadersBoundIsAnError) {
    // One byte over the bound: 4 * 1024 * 1024 + 1 = 4194305. The single finding expected below
    // also shows that the filler gets no findings of its own.
    const LintResult r = goldcheck::lint_exemptions(std::string(4 * 1024 * 1024 + 1, '#'));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_NE(r.findings[0].why.find("larger than 4 MiB"), std::string::npos);
    EXPECT_EQ(r.exit_code(), 3);
}

TEST(GoldcheckLint, RenderedFindingsNameFileLineTextAndWhy) {
    const LintResult r = lint_policy_text("[Policy:A]\napps=l.exe\nnonsense\n");
    const std::string out = goldcheck::render_lint("C:\\p.ini", r);
    // The text appears twice because the parser's message already quotes it and the renderer adds
    // the quoted line after the reason.
    EXPECT_NE(out.find("C:\\p.ini:3: error: expected key=value or [Policy:<name>], got 'nonsense': 'nonsense'\n"),
              std::string::npos)
        << out;
    // A finding without text ends after its reason, with no empty quotes behind it.
    EXPECT_NE(out.find("C:\\p.ini:1: warning: policy 'A' has no IP groups: it protects no address\n"), std::string::npos)
        << out;
    EXPECT_LT(out.find(":1: warning"), out.find(":3: error")) << "in line order";
    EXPECT_NE(out.find("C:\\p.ini: 1 errors, 1 warnings\n"), std::string::npos) << out;
}

// The same findings as one JSON document, in the same order: a policy as a whole has its header's
// line and no text, a line at fault its number and text.
TEST(GoldcheckLint, FindingsAsJson) {
    const LintResult r = lint_policy_text("[Policy:A]\napps=l.exe\nnon\"sense\n");
    EXPECT_EQ(goldcheck::render_lint_json("C:\\p.ini", r),
              "{\"file\": \"C:\\\\p.ini\", \"errors\": 1, \"warnings\": 1, \"findings\": ["
              "{\"severity\": \"warning\", \"line\": 1, \"why\": \"policy 'A' has no IP groups: it protects no address\", "
              "\"text\": null}, "
              "{\"severity\": \"error\", \"line\": 3, \"why\": \"expected key=value or [Policy:<name>], got 'non\\\"sense'\", "
              "\"text\": \"non\\\"sense\"}]}\n");
    const LintResult empty = lint_policy_text("");
    EXPECT_NE(goldcheck::render_lint_json("f", empty).find("{\"severity\": \"warning\", \"line\": null, \"why\": \"no policy"),
              std::string::npos);
}

}  // namespace
