#include "ctl_options.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "agent/cli/cli_util.h"

namespace {

constexpr long long kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr long long kIntMax = std::numeric_limits<std::int32_t>::max();

bool parse_number(std::wstring_view text, const wchar_t* what, long long& out, std::wstring& error) {
    if (!gold_cli::parse_integer(text, kIntMin, kIntMax, out)) {
        error = std::wstring(what) + L" must be a whole number from " + std::to_wstring(kIntMin) + L" to " +
                std::to_wstring(kIntMax) + L", not \"" + std::wstring(text) + L"\"";
        return false;
    }
    return true;
}

}  // namespace

const std::wstring& ctl_usage() {
    static const std::wstring text =
        L"usage: goldctl [options] COMMAND ARGUMENTS\n"
           L"Sends a disk command to the gold plug-in over the agent's call channel.\n"
           L"\n"
           L"  get-phy-disk-by-gold-disk DISK   print the status of the physical disk behind DISK\n"
           L"                                   (a drive such as C: or a volume GUID path)\n"
           L"  adjust-gold-disk DISK SIZE       ask for the protected disk DISK to be resized to SIZE\n"
           L"  send COMMAND [TEXT [NUMBER]]     send any command as given and print the reply\n"
           L"\n"
           L"Options, before the command:\n"
           L"  --server NAME      call server (default QMZKAgentSMMCallServerMark)\n"
           L"  --target NAME      handler on that server (default gold)\n"
           L"  --timeout-ms N     longest wait for the answer, 1 to 600000 (default 15000); the\n"
           L"                     server's own limit per call applies when it is shorter\n"
           L"  --help             this text\n"
           L"\n" +
        gold_cli::widen_ascii(gold_cli::exit_codes_text(kCtlExitCodes));
    return text;
}

CtlCommand parse_ctl_options(int argc, const wchar_t* const* argv, CtlRequest& out, std::wstring& error) {
    CtlRequest r;
    int i = 1;
    for (; i < argc; ++i) {
        const std::wstring_view arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            return CtlCommand::help;
        }
        if (arg.substr(0, 2) != L"--") {
            break;  // the command
        }
        std::wstring_view name = arg;
        std::wstring_view value;
        if (!gold_cli::split_option(arg, name, value)) {
            if (i + 1 >= argc) {
                error = L"option " + std::wstring(name) + L" needs a value";
                return CtlCommand::usage_error;
            }
            value = argv[++i];
        }
        if (name == L"--server" || name == L"--target") {
            if (value.empty()) {
                error = L"option " + std::wstring(name) + L" needs a non-empty value";
                return CtlCommand::usage_error;
            }
            (name == L"--server" ? r.server : r.target) = std::wstring(value);
        } else if (name == L"--timeout-ms") {
            if (!gold_cli::parse_integer(value, 1, kMaxTimeoutMs, r.timeout_ms)) {
                error = L"--timeout-ms takes a whole number of milliseconds from 1 to " + std::to_wstring(kMaxTimeoutMs) +
                        L", not \"" + std::wstring(value) + L"\"";
                return CtlCommand::usage_error;
            }
        } else {
            error = L"unknown option " + std::wstring(name);
            return CtlCommand::usage_error;
        }
    }
    if (i >= argc) {
        error = L"no command given";
        return CtlCommand::usage_error;
    }
    const std::wstring_view verb = argv[i++];
    const int rest = argc - i;
    if (verb == L"get-phy-disk-by-gold-disk") {
        if (rest != 1) {
            error = L"get-phy-disk-by-gold-disk takes one argument: DISK";
            return CtlCommand::usage_error;
        }
        r.verb = CtlVerb::get_phy_disk;
        r.command = std::wstring(verb);
        r.text = argv[i];
    } else if (verb == L"adjust-gold-disk") {
        if (rest != 2) {
            error = L"adjust-gold-disk takes two arguments: DISK SIZE";
            return CtlCommand::usage_error;
        }
        r.verb = CtlVerb::adjust_disk;
        r.command = std::wstring(verb);
        r.text = argv[i];
        if (!parse_number(argv[i + 1], L"SIZE", r.number, error)) {
            return CtlCommand::usage_error;
        }
    } else if (verb == L"send") {
        if (rest < 1 || rest > 3) {
            error = L"send takes COMMAND [TEXT [NUMBER]]";
            return CtlCommand::usage_error;
        }
        r.verb = CtlVerb::send;
        r.command = argv[i];
        if (rest >= 2) {
            r.text = argv[i + 1];
        }
        if (rest == 3 && !parse_number(argv[i + 2], L"NUMBER", r.number, error)) {
            return CtlCommand::usage_error;
        }
    } else {
        error = L"unknown command \"" + std::wstring(verb) + L"\"";
        return CtlCommand::usage_error;
    }
    out = r;
    return CtlCommand::call;
}
