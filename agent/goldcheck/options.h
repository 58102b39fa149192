// goldcheck's command line (see docs/running.md).
#pragma once

#include <string>
#include <vector>

namespace goldcheck {

// Exit codes, documented in docs/running.md.
enum ExitCode : int {
    kExitNothing = 0,    // scan: nothing would be terminated; lint: clean
    kExitSomething = 1,  // scan: something would be terminated; lint: warnings only
    kExitBadArguments = 2,
    kExitLintErrors = 3,        // lint: lines that cannot be used
    kExitFailure = 4,           // the scan itself could not run
    kExitPolicyUnreadable = 5,  // the policy (or, for --lint-exemptions, the exemption) file cannot be read
    kExitCrashed = 6,           // a fault inside goldcheck itself (an access violation, say): no answer
};

struct Options {
    enum class Mode { scan, lint, lint_exemptions, help };
    Mode mode = Mode::scan;
    std::string policy;  // scan: --policy (empty: the library's default)
    std::string agent;   // scan: --agent (empty: goldhost.exe beside goldcheck.exe)
    std::string file;    // lint modes: the file to check
    bool json = false;
    bool only_affected = false;
};

// Arguments without the program name, UTF-8. Returns false with `error` set on a bad command line.
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error);

extern const char kUsage[];

}  // namespace goldcheck
