#include "ctl_options.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "agent/cli/cli_util.h"

namespace {

// The number argument is a signed 32-bit value, while parsing goes through long long; these limits
// keep a larger number from getting through, so 2147483648 is refused and not cut down.
constexpr long long kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr long long kIntMax = std::numeric_limits<std::int32_t>::max();

// `what` is the argument's name as the usage text writes it, so the message tells which one was
// wrong.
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
        L"                                   (MiB, above 0); the handler always answers 0: the\n"
        L"                                   agent log says what the disk manager did\n"
        L"  send COMMAND [TEXT [NUMBER]]     send any command as given and print the reply\n"
        L"\n"
        L"Options, before the command:\n"
        L"  --server NAME      call server (default QMZKAgentSMMCallServerMark)\n"
        L"  --target NAME      handler on that server (default gold)\n"
        L"  --timeout-ms N     longest wait for the answer, 1 to 600000 (default 15000); the\n"
        L"                     server's own limit per call applies when it is shorter\n"
        L"  --help             this text\n"
        L"  --version          the version\n"
        L"\n" +
        gold_cli::widen_ascii(gold_cli::exit_codes_text(kCtlExitCodes));
    return text;
}

namespace {

bool is_option(std::wstring_view name) { return name == L"--server" || name == L"--target" || name == L"--timeout-ms"; }

// The options before the command, from argv[i] on; `i` ends at the command (or argc). Returns
// false with `error` set on a wrong option; `help` tells a request for the usage text.
bool parse_leading_options(int argc, const wchar_t* const* argv, int& i, CtlRequest& r, bool& help, std::wstring& error) {
    for (; i < argc; ++i) {
        const std::wstring_view arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            help = true;
            return true;
        }
        if (arg.substr(0, 2) != L"--") {
            return true;  // the command
        }
        if (arg == L"--version") {
            r.version = true;
            return true;
        }
        std::wstring_view name = arg;
        std::wstring_view value;
        const bool inline_value = gold_cli::split_option(arg, name, value);
        if (!is_option(name)) {
            error = L"unknown option " + std::wstring(name);
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = L"option " + std::wstring(name) + L" needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (name == L"--server" || name == L"--target") {
            if (value.empty()) {
                error = L"option " + std::wstring(name) + L" needs a non-empty value";
                return false;
            }
            (name == L"--server" ? r.server : r.target) = std::wstring(value);
        } else if (name == L"--timeout-ms") {
            if (!gold_cli::parse_integer(value, 1, kMaxTimeoutMs, r.timeout_ms)) {
                error = L"--timeout-ms takes a whole number of milliseconds from 1 to " + std::to_wstring(kMaxTimeoutMs) +
                        L", not \"" + std::wstring(value) + L"\"";
                return false;
            }
        }
    }
    return true;
}

// An option among the command's arguments: goldctl reads options before the command only, so
// it would go out as an argument.
bool option_after_command(const std::wstring_view verb, const wchar_t* const* args, int rest, std::wstring& error) {
    for (int k = 0; k < rest; ++k) {
        std::wstring_view name = args[k];
        std::wstring_view value;
        gold_cli::split_option(name, name, value);
        if (is_option(name) || name == L"--help" || name == L"--version") {
            error = L"option " + std::wstring(name) + L" after the command \"" + std::wstring(verb) +
                    L"\": options come before the command (goldctl " + std::wstring(name) + L" ... " +
                    std::wstring(verb) + L" ...)";
            return true;
        }
    }
    return false;
}

// The command `verb` and its `rest` arguments (args[0..rest-1]). Returns false with `error` set
// when they do not fit.
bool parse_command(std::wstring_view verb, const wchar_t* const* args, int rest, CtlRequest& r, std::wstring& error) {
    if (verb == L"get-phy-disk-by-gold-disk") {
        if (rest != 1) {
            error = L"get-phy-disk-by-gold-disk takes one argument: DISK";
            return false;
        }
        r.verb = CtlVerb::get_phy_disk;
        r.command = std::wstring(verb);
        r.text = args[0];
        return true;
    }
    if (verb == L"adjust-gold-disk") {
        if (rest != 2) {
            error = L"adjust-gold-disk takes two arguments: DISK SIZE";
            return false;
        }
        r.verb = CtlVerb::adjust_disk;
        r.command = std::wstring(verb);
        r.text = args[0];
        if (!parse_number(args[1], L"SIZE", r.number, error)) {
            return false;
        }
        if (r.number <= 0) {
            // The disk manager takes a size in MiB above 0 and refuses any other; the handler
            // answers 0 either way, so such a call would look done.
            error = L"SIZE must be above 0 (a size in MiB; the disk manager refuses zero and negative sizes), not " +
                    std::to_wstring(r.number);
            return false;
        }
        return true;
    }
    if (verb == L"send") {
        if (rest < 1 || rest > 3) {
            error = L"send takes COMMAND [TEXT [NUMBER]]";
            return false;
        }
        r.verb = CtlVerb::send;
        r.command = args[0];
        if (rest >= 2) {
            r.text = args[1];
        }
        return rest < 3 || parse_number(args[2], L"NUMBER", r.number, error);
    }
    error = L"unknown command \"" + std::wstring(verb) + L"\"";
    return false;
}

}  // namespace

CtlCommand parse_ctl_options(int argc, const wchar_t* const* argv, CtlRequest& out, std::wstring& error) {
    CtlRequest r;
    int i = 1;
    bool help = false;
    if (!parse_leading_options(argc, argv, i, r, help, error)) {
        return CtlCommand::usage_error;
    }
    if (help) {
        return CtlCommand::help;
    }
    if (r.version) {
        return CtlCommand::version;
    }
    if (i >= argc) {
        error = L"no command given";
        return CtlCommand::usage_error;
    }
    const std::wstring_view verb = argv[i];
    if (option_after_command(verb, argv + i + 1, argc - i - 1, error)) {
        return CtlCommand::usage_error;
    }
    if (!parse_command(verb, argv + i + 1, argc - i - 1, r, error)) {
        return CtlCommand::usage_error;
    }
    out = r;
    return CtlCommand::call;
}
