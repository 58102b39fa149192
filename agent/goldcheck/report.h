// goldcheck's findings and how they are shown: the table for people and the JSON for tools.
// Portable: the Windows side fills the records from what the watchdog's own code did.
#pragma once

#include "agent/goldcheck/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace goldcheck {

// One connection of the process that fell in a protected range.
struct ProtectedHit {
    std::string policy;  // policy name
    std::string group;   // IP group name
    std::string range;   // the range as the policy file's syntax writes it
    std::string remote_address;
    int remote_port = 0;
};

// What happens to one process, and why. Text fields are UTF-8.
struct Verdict {
    enum class Kind { terminate, exempt, system, skip, leave };
    Kind kind = Kind::leave;
    std::uint32_t pid = 0;
    std::string path;  // the image path the watchdog looked up ("" when none)

    // skip: "id" (ids 0..8), "agent" (the agent itself), "no-image" (gone or closed to us)
    std::string skip_reason;
    // exempt: "file" (exempt_key / exempt_pattern matched exempt_text) or "marker".
    std::string exempt_by;
    std::string exempt_key, exempt_pattern, exempt_text;
    // Not exempt because a fixed refusal came first: "devenv.exe" or "nlnotes.exe".
    std::string refused_by;

    // controlled: by apps= (controlled_by "apps", entry = pattern) or identity= ("identity").
    bool controlled = false;
    std::string policy, controlled_by, entry;
    std::string core_module;                    // the path the rule asks for
    bool core_loaded = false;                   // loaded from that path
    std::vector<std::string> core_loaded_from;  // where a module of that name is loaded from
    // Why goldcheck cannot tell where the module is loaded from ("the 64-bit helper is missing");
    // empty when it can.
    std::string core_unknown;
    bool second_chance = false;                 // the rule would test again after the walk's 2 s wait
    bool core_loaded_later = false;             // loaded when tested again after the second chance
    bool second_chance_waited = false;          // the 2 s were waited for (the watch), not foretold

    // terminate: "core-module", "protected-address" or "iexplore-parent".
    std::string rule;
    std::vector<ProtectedHit> hits;
    // iexplore.exe: the parent iexplore.exe that would be terminated first (0: none).
    std::uint32_t parent_pid = 0;
    std::string parent_path;
    // The parent rule: this process goes first, for the child child_pid.
    std::uint32_t child_pid = 0;

    std::vector<std::string> messages;  // the user messages the watchdog would show

    // The run the scan saw, read when it screened the process (FILETIME values, 0: unknown): its
    // creation time and the moment it was seen.
    std::uint64_t created = 0;
    std::uint64_t seen = 0;

    // A rule chose to terminate but did not: "no-core-test" (System32 unknown), "id-reused" (the
    // id runs another program now).
    std::string spared;
};

struct Scan {
    std::string policy_file;
    std::string agent;  // the agent path that the watchdog skips
    int policies = 0;
    std::vector<Verdict> verdicts;  // in the order the watchdog met them
};

const char* kind_name(Verdict::Kind kind);  // the JSON "verdict" values
// The reason chain, one step per element, for people.
std::vector<std::string> reasons(const Verdict& v);

// Terminated first, then exempt, then the rest, each in the watchdog's order.
std::vector<const Verdict*> ordered(const Scan& scan, bool only_affected);

std::string render_table(const Scan& scan, bool only_affected);
std::string render_json(const Scan& scan, bool only_affected);
std::string summary_line(const Scan& scan);

}  // namespace goldcheck
