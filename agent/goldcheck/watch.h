// goldcheck --watch: the dry scan once per watchdog cycle, and what changed since the cycle
// before, as events (see docs/running.md, "goldcheck --watch"). Portable: the Windows side runs
// the scans, reads the policy file and the processes' creation times, and prints the lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/goldcheck/report.h"

namespace goldcheck {

// The policy file as goldcheck read it at the start of a cycle.
struct PolicyFileState {
    enum class State { readable, missing, unreadable };
    State state = State::missing;
    std::string why;               // missing, unreadable: the reason, for people
    // The policy store's count of the policy's changes after the cycle's fetch
    // (HDataCenter::policy_generation): the one rule for "the policy file changed".
    std::uint64_t generation = 0;
};

// The moment of a cycle, in both forms the output uses.
struct WatchTime {
    std::string utc;    // "2026-05-01T12:34:56.789Z" (JSON)
    std::string local;  // "2026-05-01 12:34:56.789" (the console, as the agent's log writes it)
};

// What an event tells.
enum class WatchKind {
    start,
    would_terminate,
    no_longer_terminated,
    policy_changed,
    policy_unreadable,
    policy_readable,
    stop
};

// The kind's name in the output: "would-terminate" for would_terminate.
const char* watch_kind_name(WatchKind kind);

// One change. Fields that an event does not use stay empty (see docs/running.md for each event).
struct WatchEvent {
    WatchKind kind = WatchKind::start;
    WatchTime time;
    long long cycle = 0;
    std::uint32_t pid = 0;
    std::string created;  // the program's creation time (UTC, as `time`), "" when it cannot be read
    std::string path;
    std::string rule;                  // would-terminate
    std::string now;                   // no-longer-terminated: "ended" or the verdict it has now
    std::vector<std::string> reasons;  // would-terminate, no-longer-terminated (the verdict now)
    std::string policy_file;           // start, policy-*
    int policies = -1;                 // start, policy-changed, policy-readable: policies the store hands out
    std::string why;                   // policy-unreadable, stop
    std::string agent;                 // start
    // would-terminate: the verdict's policy, and for a connection its group and range, for a
    // controlled program the apps pattern or identity entry that matched ("": null).
    std::string policy, group, range, entry;
    // Every event, for a fleet's collector: the computer's name and the format's version
    // (stamped by the program before it writes the line; 0: not stamped, left out).
    std::string host;
    int schema = 0;
};

// The version of the watch's JSON lines; raised whenever a field changes meaning or goes.
inline constexpr int kWatchSchema = 2;

// A verdict with the identity of the program's run: its id and creation time (0: unknown).
struct WatchedVerdict {
    const Verdict* verdict = nullptr;
    std::uint64_t created = 0;
    std::string created_text;
    WatchTime seen = {};  // when the scan saw it; empty: the cycle's time
};

class WatchState {
public:
    // Events for one cycle: the policy file's changes, then the programs that now would be
    // terminated (in the scan's order), then those that no longer would. Empty `verdicts` is a
    // cycle in which the watchdog would scan nothing (no policy): every run flagged before is then
    // reported as not scanned. A run whose creation time is unknown (0) is taken for the run
    // reported under its id and path, never for a new one. `time` is the cycle's start (the
    // policy file's events), `done` the end of its scan (the runs no longer to be terminated;
    // null: `time`).
    std::vector<WatchEvent> cycle(const WatchTime& time, const std::string& policy_file, const PolicyFileState& policy,
                                  int policies, const std::vector<WatchedVerdict>& verdicts,
                                  const WatchTime* done = nullptr);

    long long cycles() const { return cycles_; }
    std::size_t flagged() const { return flagged_.size(); }  // runs that would be terminated now

private:
    struct Flagged {
        std::string path;
        std::string created_text;
        bool seen = false;  // in the current cycle's scan
    };
    // The cycle's steps, in the order their events come.
    void policy_events(const WatchTime& time, const std::string& policy_file, const PolicyFileState& policy,
                       int policies, std::vector<WatchEvent>& out);
    void newly_flagged(const WatchTime& time, const std::vector<WatchedVerdict>& verdicts,
                       std::map<std::uint32_t, const WatchedVerdict*>& by_pid, std::vector<WatchEvent>& out);
    // The flagged run that `w` is when its creation time, or the one reported, is unknown.
    std::map<std::pair<std::uint32_t, std::uint64_t>, Flagged>::iterator same_run(const WatchedVerdict& w);
    void no_longer_flagged(const WatchTime& time, const std::vector<WatchedVerdict>& verdicts,
                           const std::map<std::uint32_t, const WatchedVerdict*>& by_pid, std::vector<WatchEvent>& out);

    long long cycles_ = 0;
    bool policy_known_ = false;
    PolicyFileState policy_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, Flagged> flagged_;
};

// One line per event: JSON (one object, fields in the documented order, no line break inside),
// or text for people.
std::string render_event_json(const WatchEvent& e);
std::string render_event_text(const WatchEvent& e);

// The UTC text of a Windows FILETIME value (100 ns since 1601-01-01), as WatchTime::utc.
std::string utc_text(std::uint64_t filetime);

}  // namespace goldcheck
