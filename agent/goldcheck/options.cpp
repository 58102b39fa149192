#include "agent/goldcheck/options.h"

#include "agent/cli/cli_util.h"

namespace goldcheck {

namespace {

// A week: longer than any audit run needs, short enough for the milliseconds to fit anywhere.
constexpr long long kMaxRunSeconds = 7LL * 24 * 3600;

}  // namespace

const std::string& usage() {
    static const std::string text =
        "usage: goldcheck [--policy PATH] [--agent PATH] [--json] [--only-affected]\n"
        "       goldcheck --watch [--policy PATH] [--agent PATH] [--json]\n"
        "                         [--stop-file PATH] [--run-seconds N]\n"
        "       goldcheck --lint POLICY\n"
        "       goldcheck --lint-exemptions FILE\n"
        "One scan over the running processes as the watchdog would make it with the policy file and the\n"
        "exemption file; terminates nothing. --watch: the same scan once per watchdog cycle until Ctrl+C,\n"
        "the stop file or the time limit, printing what changes (--json: one JSON object per line).\n" +
        gold_cli::exit_codes_text(kExitCodes) + "\n";
    return text;
}

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    bool lint_seen = false;
    bool watch_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool has_value = false;
        const std::size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        auto take = [&](std::string& into) {
            if (!has_value) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            if (value.empty()) {
                error = name + " needs a non-empty value";
                return false;
            }
            into = value;
            return true;
        };
        if (name == "--help" || name == "-h" || name == "/?") {
            out.mode = Options::Mode::help;
            return true;
        } else if (name == "--json" || name == "--only-affected" || name == "--watch") {
            if (has_value) {
                error = name + " takes no value";
                return false;
            }
            if (name == "--watch") {
                watch_seen = true;
            } else {
                (name == "--json" ? out.json : out.only_affected) = true;
            }
        } else if (name == "--stop-file") {
            if (!take(out.stop_file)) return false;
        } else if (name == "--run-seconds") {
            std::string text;
            if (!take(text)) return false;
            long long seconds = 0;
            if (!gold_cli::parse_integer(std::wstring(text.begin(), text.end()), 1, kMaxRunSeconds, seconds)) {
                error = "--run-seconds takes a whole number of seconds from 1 to " + std::to_string(kMaxRunSeconds);
                return false;
            }
            out.run_seconds = seconds;
        } else if (name == "--policy") {
            if (!take(out.policy)) return false;
        } else if (name == "--agent") {
            if (!take(out.agent)) return false;
        } else if (name == "--lint" || name == "--lint-exemptions") {
            if (lint_seen) {
                error = "only one of --lint and --lint-exemptions, once";
                return false;
            }
            lint_seen = true;
            out.mode = name == "--lint" ? Options::Mode::lint : Options::Mode::lint_exemptions;
            if (!take(out.file)) return false;
        } else {
            error = "unknown argument '" + args[i] + "'";
            return false;
        }
    }
    const bool watch_options = !out.stop_file.empty() || out.run_seconds != 0;
    if (lint_seen && (out.json || out.only_affected || !out.policy.empty() || !out.agent.empty() || watch_seen ||
                      watch_options)) {
        error = "--lint and --lint-exemptions take no other option";
        return false;
    }
    if (watch_seen && out.only_affected) {
        error = "--watch reports only what would be terminated; --only-affected is for one scan";
        return false;
    }
    if (!watch_seen && watch_options) {
        error = "--stop-file and --run-seconds go with --watch";
        return false;
    }
    if (watch_seen) out.mode = Options::Mode::watch;
    return true;
}

}  // namespace goldcheck
