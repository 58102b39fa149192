// goldctl's command line. Pure text handling, so every rule about the arguments lives here.
#pragma once

#include <string>

#include "agent/cli/exit_codes.h"

// The server and handler names the plug-in registers (toviInit): the agent's call server and
// the gold plug-in's handler.
inline constexpr wchar_t kDefaultServer[] = L"QMZKAgentSMMCallServerMark";
inline constexpr wchar_t kDefaultTarget[] = L"gold";
// Long enough for the plug-in's own 10 s call limit to decide first; the channel takes the
// shorter of the two.
inline constexpr long long kDefaultTimeoutMs = 15000;
inline constexpr long long kMaxTimeoutMs = 600000;

enum class CtlVerb { get_phy_disk, adjust_disk, send };

struct CtlRequest {
    std::wstring server = kDefaultServer;
    std::wstring target = kDefaultTarget;
    long long timeout_ms = kDefaultTimeoutMs;
    CtlVerb verb = CtlVerb::send;
    std::wstring command;  // the command name that goes over the channel
    std::wstring text;     // the argument text (the disk)
    long long number = 0;  // the integer argument, a signed 32-bit value
    bool version = false;  // --version: print it, call nothing
};

enum class CtlCommand { call, help, version, usage_error };

// Options come before the command: "--server NAME", "--target NAME", "--timeout-ms N" (or with
// '='). Commands:
//   get-phy-disk-by-gold-disk DISK
//   adjust-gold-disk DISK SIZE
//   send COMMAND [TEXT [NUMBER]]   any command, sent as given
CtlCommand parse_ctl_options(int argc, const wchar_t* const* argv, CtlRequest& out, std::wstring& error);

// goldctl's exit codes: the enum and the usage text's list come from this table.
#define GOLDCTL_EXIT_CODES(X)                                                                  \
    X(kExitAnswered, 0, "answered")                                                            \
    X(kExitUsage, 2, "wrong arguments")                                                        \
    X(kExitNoServer, 3, "no server of that name is running")                                   \
    X(kExitNoAnswer, 4, "no answer in time (or every slot busy)")                              \
    X(kExitNoHandler, 5, "no handler of that name")                                            \
    X(kExitChannel, 6, "any other channel failure")                                            \
    X(kExitNoRights, 7, "no rights to the channel (it admits administrators and SYSTEM only)") \
    X(kExitNotTrusted, 8, "the channel's objects are not the agent's (nothing was sent)")

enum CtlExitCode : int { GOLDCTL_EXIT_CODES(GOLD_CLI_EXIT_ENUMERATOR) };
inline constexpr gold_cli::ExitCodeRow kCtlExitCodes[] = {GOLDCTL_EXIT_CODES(GOLD_CLI_EXIT_ROW)};

// The --help text, its exit codes from kCtlExitCodes.
const std::wstring& ctl_usage();
