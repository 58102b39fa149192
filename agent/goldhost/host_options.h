// goldhost's command line. Pure text handling, so every rule about the options lives here.
#pragma once

#include <string>

struct HostOptions {
    std::wstring plugin;        // empty: tovi070Gold.dll beside goldhost.exe
    std::wstring policy;        // empty: GOLD_POLICY_FILE, else policy.ini beside goldhost.exe
    std::wstring log_dir;       // empty: GOLD_LOG_DIR, else the folder of goldhost.exe
    std::wstring stop_file;     // empty: no stop file
    long long run_seconds = 0;  // 0: run until stopped
};

enum class HostCommand { run, help, usage_error };

// Reads argv[1..argc-1]. Options take their value as the next argument or after '=':
// "--plugin X" or "--plugin=X". On usage_error, `error` says what is wrong.
HostCommand parse_host_options(int argc, const wchar_t* const* argv, HostOptions& out, std::wstring& error);

// The --help text.
const wchar_t* host_usage();

// The longest run time --run-seconds takes: one year, which is "until stopped" for any real use.
inline constexpr long long kMaxRunSeconds = 366LL * 24 * 60 * 60;
