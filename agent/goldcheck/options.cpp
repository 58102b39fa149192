#include "agent/goldcheck/options.h"

namespace goldcheck {

const char kUsage[] =
    "usage: goldcheck [--policy PATH] [--agent PATH] [--json] [--only-affected]\n"
    "       goldcheck --lint POLICY\n"
    "       goldcheck --lint-exemptions FILE\n"
    "One scan over the running processes as the watchdog would make it with the policy file and the\n"
    "exemption file; terminates nothing. Exit codes: 0 nothing would be terminated, 1 something would,\n"
    "2 bad arguments, 4 the scan failed, 5 policy file unreadable. --lint*: 0 clean, 1 warnings, 3 errors,\n"
    "5 unreadable. 6 (any mode): goldcheck itself crashed, no answer.\n";

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    bool lint_seen = false;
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
        } else if (name == "--json" || name == "--only-affected") {
            if (has_value) {
                error = name + " takes no value";
                return false;
            }
            (name == "--json" ? out.json : out.only_affected) = true;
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
    if (lint_seen && (out.json || out.only_affected || !out.policy.empty() || !out.agent.empty())) {
        error = "--lint and --lint-exemptions take no other option";
        return false;
    }
    return true;
}

}  // namespace goldcheck
