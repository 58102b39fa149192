// The policy check: what in a policy file or an exemption file cannot be used, and what is legal
// but suspicious. The policy file is read by the data-centre library's own parser (the caller
// hands over its results); the exemption file's lines are walked with the INI reader's rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ostrel/policy_types.h"

namespace goldcheck {

struct Finding {
    enum class Severity { error, warning };
    Severity severity = Severity::error;
    int line = 0;      // 1-based; 0 for the file as a whole
    std::string text;  // the line as written (UTF-8, bounded), "" for the file as a whole
    std::string why;
};

struct LintResult {
    std::vector<Finding> findings;
    // 0 clean, 1 warnings only, 3 errors.
    int exit_code() const;
};

struct ParserIssue {
    int line = 0;
    HString message;
};

// `text`: the decoded file; `unicode`: false when it was read in the ANSI code page;
// `policies` and `issues`: what the library's parser made of it.
LintResult lint_policy(const HString& text, bool unicode, const HPolicyList& policies,
                       const std::vector<ParserIssue>& issues);

// The exemption file's bytes as they are on disk.
LintResult lint_exemptions(const std::string& bytes);

// "FILE:LINE: error: WHY: 'TEXT'" per finding, then a count line.
std::string render_lint(const std::string& file, const LintResult& result);

// The same as one JSON document: {"file", "errors", "warnings", "findings": [{"severity", "line"
// (null for the file as a whole), "why", "text" (null when none)}]}.
std::string render_lint_json(const std::string& file, const LintResult& result);

// A range in the policy file's syntax: "10.0.0.1-10.0.0.9:80-443", "[::1]:7000".
std::string format_range(const HIPPortFromTo_Local& range);

// The lines of a text as the parsers count them (split at LF, a CR before it dropped).
std::vector<std::u16string> split_lines(const std::u16string& text);

}  // namespace goldcheck
