/*
 * Reads the command line in one left-to-right pass, then judges the options against each other.
 * parse_options hands each argument to parse_argument, which takes a value from after the '=' or
 * from the next argument, moving the shared index past it. Seen remembers across the pass that a
 * lint option or --watch was met, for the combination test at the end. Help and version end the
 * pass at once, so nothing after them is looked at. The first error stops everything, and the
 * Options may then be partly filled.
 */
#include "agent/goldcheck/options.h"

#include "agent/cli/cli_util.h"

namespace goldcheck {

namespace {

// A week: longer than any audit run needs, short enough for the milliseconds to fit anywhere.
constexpr long long kMaxRunSeconds = 7LL * 24 * 3600;

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::string& usage() {
    static const std::string text =
        "usage: goldcheck [--policy PATH] [--agent PATH] [--json] [--only-affected]\n"
        "       goldcheck --watch [--policy PATH] [--agent PATH] [--json]\n"
        "                         [--stop-file PATH] [--run-seconds N]\n"
        "       goldcheck --lint POLICY [--json]\n"
        "       goldcheck --lint-exemptions FILE\n"
        "       goldcheck --version\n"
        "One scan over the running processes as the watchdog would make it with the policy file and the\n"
        "exemption file; terminates nothing. --watch: the same scan once per watchdog cycle until Ctrl+C,\n"
        "the stop file or the time limit, printing what changes (--json: one JSON object per line).\n" +
        gold_cli::exit_codes_text(kExitCodes) + "\n";
    return text;
}

namespace {

// One argument as given: "--name=value" is split at its first '='; anything else is a bare name.
struct Argument {
    std::string name;
    std::string value;
    // Tells "--policy=" (a value was given and is empty) from "--policy" (the value is the next
    // argument).
    bool has_value = false;
};

Argument split_argument(const std::string& text) {
    Argument a;
    a.name = text;
    const std::size_t eq = text.find('=');
    // Only the first '=' of a "--" argument splits: "--policy=a=b" gives the name "--policy" and
    // the value "a=b", while "a=b" alone stays whole and ends as an unknown argument.
    if (text.rfind("--", 0) == 0 && eq != std::string::npos) {
        a.value = text.substr(eq + 1);
        a.name = text.substr(0, eq);
        a.has_value = true;
    }
    return a;
}

// The option's value: after its '=', or else the next argument (which it then uses up).
bool take_value(const std::vector<std::string>& args, std::size_t& i, Argument& a, std::string& into,
                std::string& error) {
    if (!a.has_value) {
        if (i + 1 >= args.size()) {
            error = a.name + " needs a value";
            return false;
        }
        // Moving the caller's index keeps its loop from reading the value as an option. The next
        // argument is taken whatever it looks like: "--policy --json" names a policy file
        // "--json".
        a.value = args[++i];
    }
    // Holds for both forms. check_combination relies on it: an empty string in Options means the
    // option was not given.
    if (a.value.empty()) {
        error = a.name + " needs a non-empty value";
        return false;
    }
    into = a.value;
    return true;
}

struct Seen {
    bool lint = false;
    bool watch = false;
};

// help means the answer is complete and parsing succeeds, for --version as well; failed means
// error has been set.
enum class Parsed { more, help, failed };

bool parse_run_seconds(const std::vector<std::string>& args, std::size_t& i, Argument& a, Options& out,
                       std::string& error) {
    std::string text;
    if (!take_value(args, i, a, text, error)) return false;
    long long seconds = 0;
    // The lower bound of 1 keeps 0 free to mean "no limit"; the upper bound is 604800. Widening
    // byte by byte is enough, since only digits can make a valid number.
    if (!gold_cli::parse_integer(std::wstring(text.begin(), text.end()), 1, kMaxRunSeconds, seconds)) {
        error = "--run-seconds takes a whole number of seconds from 1 to " + std::to_string(kMaxRunSeconds);
        return false;
    }
    out.run_seconds = seconds;
    return true;
}

// The argument at i (and its value, when that is the next one).
Parsed parse_argument(const std::vector<std::string>& args, std::size_t& i, Options& out, Seen& seen,
                      std::string& error) {
    Argument a = split_argument(args[i]);
    const std::string& name = a.name;
    bool ok = true;
    // Tested before any look at has_value, so "--help=x" is help too. An earlier bad argument
    // still wins: "--bogus --help" fails, "--help --bogus" does not.
    if (name == "--help" || name == "-h" || name == "/?") {
        out.mode = Options::Mode::help;
        return Parsed::help;
    } else if (name == "--version") {
        out.mode = Options::Mode::version;
        return Parsed::help;
    } else if (name == "--json" || name == "--only-affected" || name == "--watch") {
        if (a.has_value) {
            error = name + " takes no value";
            return Parsed::failed;
        }
        if (name == "--watch") {
            seen.watch = true;
        } else {
            (name == "--json" ? out.json : out.only_affected) = true;
        }
    } else if (name == "--stop-file") {
        ok = take_value(args, i, a, out.stop_file, error);
    } else if (name == "--run-seconds") {
        ok = parse_run_seconds(args, i, a, out, error);
    } else if (name == "--policy") {
        ok = take_value(args, i, a, out.policy, error);
    } else if (name == "--agent") {
        ok = take_value(args, i, a, out.agent, error);
    } else if (name == "--lint" || name == "--lint-exemptions") {
        // One flag serves both options because both write out.mode and out.file; a second one
        // would silently replace the first.
        if (seen.lint) {
            error = "only one of --lint and --lint-exemptions, once";
            return Parsed::failed;
        }
        seen.lint = true;
        out.mode = name == "--lint" ? Options::Mode::lint : Options::Mode::lint_exemptions;
        ok = take_value(args, i, a, out.file, error);
    } else {
        // Quotes the argument as typed, and adds the bare name only for "--" forms: "--foo=1"
        // gives "unknown argument '--foo=1': goldcheck has no option --foo".
        error = "unknown argument '" + args[i] + "'" + (name.rfind("--", 0) == 0 ? ": goldcheck has no option " + name : "");
        return Parsed::failed;
    }
    return ok ? Parsed::more : Parsed::failed;
}

// The options that do not go together, once all are read.
bool check_combination(const Options& out, const Seen& seen, std::string& error) {
    // Both defaults reliably mean "not given", as parsing refuses an empty path and 0 seconds.
    const bool watch_options = !out.stop_file.empty() || out.run_seconds != 0;
    // Comes first, so a lint option combined with --watch gets this message and not one about
    // --watch.
    if (seen.lint && ((out.json && out.mode != Options::Mode::lint) || out.only_affected || !out.policy.empty() || !out.agent.empty() || seen.watch ||
                      watch_options)) {
        error = "--lint and --lint-exemptions take no other option (--lint takes --json)";
        return false;
    }
    if (seen.watch && out.only_affected) {
        error = "--watch reports only what would be terminated; --only-affected is for one scan";
        return false;
    }
    if (!seen.watch && watch_options) {
        error = "--stop-file and --run-seconds go with --watch";
        return false;
    }
    return true;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error) {
    // A record the caller used before carries nothing over into this parse.
    out = Options{};
    Seen seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Parsed p = parse_argument(args, i, out, seen, error);
        if (p == Parsed::help) return true;  // --help, --version
        if (p == Parsed::failed) return false;
    }
    if (!check_combination(out, seen, error)) return false;
    // Set only after the combination test, which has refused --watch beside a lint option, so no
    // lint mode is overwritten here.
    if (seen.watch) out.mode = Options::Mode::watch;
    return true;
}

}  // namespace goldcheck
