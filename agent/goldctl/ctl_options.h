// goldctl's command line. Pure text handling, so every rule about the arguments lives here.
#pragma once

#include <string>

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
};

enum class CtlCommand { call, help, usage_error };

// Options come before the command: "--server NAME", "--target NAME", "--timeout-ms N" (or with
// '='). Commands:
//   get-phy-disk-by-gold-disk DISK
//   adjust-gold-disk DISK SIZE
//   send COMMAND [TEXT [NUMBER]]   any command, sent as given
CtlCommand parse_ctl_options(int argc, const wchar_t* const* argv, CtlRequest& out, std::wstring& error);

const wchar_t* ctl_usage();
