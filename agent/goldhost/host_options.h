// goldhost's command line. Pure text handling, so every rule about the options lives here.
#pragma once

#include <string>

#include "agent/cli/exit_codes.h"

struct HostOptions {
    std::wstring plugin;        // empty: tovi070Gold.dll beside goldhost.exe
    std::wstring policy;        // empty: GOLD_POLICY_FILE, else policy.ini beside goldhost.exe
    std::wstring log_dir;       // empty: GOLD_LOG_DIR, else the folder of goldhost.exe
    std::wstring stop_file;     // empty: no stop file
    long long run_seconds = 0;  // 0: run until stopped
};

enum class HostCommand { run, help, version, usage_error };

// Reads argv[1..argc-1]. Options take their value as the next argument or after '=':
// "--plugin X" or "--plugin=X". On usage_error, `error` says what is wrong.
HostCommand parse_host_options(int argc, const wchar_t* const* argv, HostOptions& out, std::wstring& error);

// goldhost's exit codes: the enum and the usage text's list come from this table.
#define GOLDHOST_EXIT_CODES(X)                                                    \
    X(kExitStopped, 0, "stopped in order")                                        \
    X(kExitFailure, 1, "unexpected failure")                                      \
    X(kExitUsage, 2, "wrong arguments")                                           \
    X(kExitPluginNotLoadable, 3, "plug-in not loadable")                          \
    X(kExitPluginExport, 4, "plug-in export missing or not matching its ordinal") \
    X(kExitPolicyUnreadable, 5, "policy file unusable, not just held open")       \
    X(kExitLogNotWritable, 6, "log folder or messages log not writable")          \
    X(kExitPluginException, 7, "an export of the plug-in ended with an exception") \
    X(kExitHelper64Missing, 8, "64-bit Windows, and modhelper64.exe is not beside the agent's libraries") \
    X(kExitAnotherAgent, 9, "another goldhost runs on this machine (its process id is named)")

enum HostExitCode : int { GOLDHOST_EXIT_CODES(GOLD_CLI_EXIT_ENUMERATOR) };
inline constexpr gold_cli::ExitCodeRow kHostExitCodes[] = {GOLDHOST_EXIT_CODES(GOLD_CLI_EXIT_ROW)};

// The --help text, its exit codes from kHostExitCodes.
const std::wstring& host_usage();

// The longest run time --run-seconds takes: one year, which is "until stopped" for any real use.
inline constexpr long long kMaxRunSeconds = 366LL * 24 * 60 * 60;
