// goldcheck's command line (see docs/running.md).
#pragma once

#include <string>
#include <vector>

#include "agent/cli/exit_codes.h"

namespace goldcheck {

// goldcheck's exit codes: the enum and the usage text's list come from this table.
#define GOLDCHECK_EXIT_CODES(X)                                                                     \
    X(kExitNothing, 0, "nothing would be terminated (--lint*: clean; --watch: stopped as asked)")   \
    X(kExitSomething, 1, "something would be terminated (--lint*: warnings only)")                 \
    X(kExitBadArguments, 2, "bad arguments")                                                       \
    X(kExitLintErrors, 3, "--lint*: lines that cannot be used")                                    \
    X(kExitFailure, 4, "the scan itself failed")                                                   \
    X(kExitPolicyUnreadable, 5, "the policy file (--lint-exemptions: the exemption file) cannot be read") \
    X(kExitCrashed, 6, "goldcheck itself crashed (any mode): no answer")

enum ExitCode : int { GOLDCHECK_EXIT_CODES(GOLD_CLI_EXIT_ENUMERATOR) };
inline constexpr gold_cli::ExitCodeRow kExitCodes[] = {GOLDCHECK_EXIT_CODES(GOLD_CLI_EXIT_ROW)};

struct Options {
    enum class Mode { scan, watch, lint, lint_exemptions, help, version };
    Mode mode = Mode::scan;
    std::string policy;  // scan, watch: --policy (empty: the library's default)
    std::string agent;   // scan, watch: --agent (empty: goldhost.exe beside goldcheck.exe)
    std::string file;    // lint modes: the file to check
    bool json = false;  // scan, watch, --lint
    bool only_affected = false;  // scan only
    // watch only: stop when this file exists (empty: none), or after this many seconds (0: never).
    std::string stop_file;
    long long run_seconds = 0;
};

// Arguments without the program name, UTF-8. Returns false with `error` set on a bad command line.
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error);

// The --help text, its exit codes from kExitCodes.
const std::string& usage();

}  // namespace goldcheck
