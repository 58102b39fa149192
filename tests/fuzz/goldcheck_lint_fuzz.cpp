// goldcheck's checks over arbitrary file content, read as an exemption file and as a policy file
// (through the policy store's own decoding and parser, as goldcheck.exe reads it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/goldcheck/lint.h"
#include "agent/ostrel/policy_file.h"
#include "agent/text/config_text.h"

namespace {

// Every finding names a line of the file (or none) and quotes a bounded text.
void check(const goldcheck::LintResult& r, std::size_t lines) {
    for (const goldcheck::Finding& f : r.findings) {
        if (f.line < 0 || static_cast<std::size_t>(f.line) > lines) __builtin_trap();
        if (f.text.size() > 3 * 120 + 3) __builtin_trap();
        if (f.text.find('\n') != std::string::npos || f.text.find('\r') != std::string::npos) __builtin_trap();
    }
    const int code = r.exit_code();
    if (code != 0 && code != 1 && code != 3) __builtin_trap();
    (void)goldcheck::render_lint("f", r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check(goldcheck::lint_exemptions(bytes), bytes.size() + 2);

    std::u16string text;
    const bool unicode = agent_text::decode_unicode_text(bytes, text);
    if (!unicode) text.assign(data, data + size);  // a stand-in for the ANSI code page
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(text);
    std::vector<goldcheck::ParserIssue> issues;
    for (const ostrel::PolicyIssue& i : parsed.issues) issues.push_back({i.line, i.message});
    check(goldcheck::lint_policy(HString::from_u16(text), unicode, parsed.policies, issues),
          goldcheck::split_lines(text).size());
    return 0;
}
