#include "host_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "agent/cli/cli_util.h"

namespace {

struct ValueOption {
    const wchar_t* name;
    std::wstring HostOptions::*field;
};

// takes_value and store_option both walk this table, so a new row is recognised and stored without
// further code; the usage text has to be extended by hand.
constexpr ValueOption kPathOptions[] = {
    {L"--plugin", &HostOptions::plugin},
    {L"--policy", &HostOptions::policy},
    {L"--log-dir", &HostOptions::log_dir},
    {L"--stop-file", &HostOptions::stop_file},
};

}  // namespace

const std::wstring& host_usage() {
    static const std::wstring text =
        L"usage: goldhost [options]\n"
        L"Loads the gold plug-in and drives it as the agent does: toviInit, toviInit2, toviSetConfig\n"
        L"(\"DBDataControl5\") whenever the policy file changes, toviUninstall(0) when stopped. User\n"
        L"messages are shown here and kept in messages.log beside the agent log.\n"
        L"\n"
        L"  --plugin PATH       the plug-in DLL (default: tovi070Gold.dll beside goldhost.exe)\n"
        L"  --policy PATH       the policy file (default: %GOLD_POLICY_FILE%, else policy.ini beside\n"
        L"                      goldhost.exe); watched once a second\n"
        L"  --log-dir DIR       folder for agent.log and messages.log (default: %GOLD_LOG_DIR%, else the\n"
        L"                      folder of goldhost.exe); created when missing\n"
        L"  --run-seconds N     stop by itself after N seconds (1 to 31622400)\n"
        L"  --stop-file PATH    stop as soon as this file exists\n"
        L"  --help              this text\n"
        L"  --version           the version\n"
        L"\n"
        L"One goldhost per machine: a second one does not start. On 64-bit Windows modhelper64.exe must\n"
        L"be beside the agent's libraries.\n"
        L"Stops on Ctrl+C, Ctrl+Break, closing the console, the stop file or the time limit.\n" +
        gold_cli::widen_ascii(gold_cli::exit_codes_text(kHostExitCodes));
    return text;
}

namespace {

bool takes_value(std::wstring_view name) {
    return name == L"--run-seconds" || std::any_of(std::begin(kPathOptions), std::end(kPathOptions),
                                                   [&](const ValueOption& o) { return name == o.name; });
}

// Stores the value of option `name` (one that takes_value). Returns false with `error` set when
// the value is wrong or the option was given before.
bool store_option(std::wstring_view name, std::wstring_view value, HostOptions& result, bool& have_run_seconds,
                  std::wstring& error) {
    // A name that matches no row falls through to the --run-seconds code, so takes_value must have
    // accepted it beforehand.
    for (const ValueOption& o : kPathOptions) {
        if (name == o.name) {
            if (value.empty()) {
                error = L"option " + std::wstring(name) + L" needs a non-empty value";
                return false;
            }
            // An empty field means "not given yet", which holds only because empty values were
            // refused just above.
            if (!(result.*o.field).empty()) {
                error = L"option " + std::wstring(name) + L" given twice";
                return false;
            }
            result.*o.field = std::wstring(value);
            return true;
        }
    }
    // --run-seconds
    if (have_run_seconds) {
        error = L"option --run-seconds given twice";
        return false;
    }
    // The limit is 366 * 86400 = 31622400, a figure the usage text spells out separately, so
    // change both together. Since 0 is out of range, it keeps its meaning of no limit.
    if (!gold_cli::parse_integer(value, 1, kMaxRunSeconds, result.run_seconds)) {
        error = L"--run-seconds takes a whole number of seconds from 1 to " + std::to_wstring(kMaxRunSeconds) + L", not \"" +
                std::wstring(value) + L"\"";
        return false;
    }
    have_run_seconds = true;
    return true;
}

}  // namespace

HostCommand parse_host_options(int argc, const wchar_t* const* argv, HostOptions& out, std::wstring& error) {
    HostOptions result;
    bool have_run_seconds = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            return HostCommand::help;
        }
        if (arg == L"--version") {
            return HostCommand::version;
        }
        std::wstring_view name = arg;
        std::wstring_view value;
        const bool inline_value = gold_cli::split_option(arg, name, value);
        if (name.substr(0, 2) != L"--") {
            error = L"unexpected argument \"" + std::wstring(arg) + L"\"";
            return HostCommand::usage_error;
        }
        if (!takes_value(name)) {
            error = L"unknown option " + std::wstring(name);
            return HostCommand::usage_error;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = L"option " + std::wstring(name) + L" needs a value";
                return HostCommand::usage_error;
            }
            value = argv[++i];
        }
        if (!store_option(name, value, result, have_run_seconds, error)) {
            return HostCommand::usage_error;
        }
    }
    out = result;
    return HostCommand::run;
}
