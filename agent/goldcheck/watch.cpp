#include "agent/goldcheck/watch.h"

#include <cstdio>

namespace goldcheck {

namespace {

WatchEvent make(WatchKind kind, const WatchTime& time, long long cycle) {
    WatchEvent e;
    e.kind = kind;
    e.time = time;
    e.cycle = cycle;
    return e;
}

const char* state_name(PolicyFileState::State s) {
    switch (s) {
        case PolicyFileState::State::readable: return "readable";
        case PolicyFileState::State::missing: return "missing";
        case PolicyFileState::State::unreadable: return "unreadable";
    }
    return "unreadable";
}

// Two creation times of one run: equal, or one of them unknown.
bool same_time(std::uint64_t a, std::uint64_t b) { return a == b || a == 0 || b == 0; }

void fleet_fields(const Verdict& v, WatchEvent& e) {
    if (v.rule == "protected-address" && !v.hits.empty()) {
        e.policy = v.hits.front().policy;
        e.group = v.hits.front().group;
        e.range = v.hits.front().range;
    } else if (v.rule == "core-module") {
        e.policy = v.policy;
        e.entry = v.entry;
    }
}

// Joins the reasons in order: "a", "b", "c" become "a -> b -> c", and an empty list gives an empty
// text.
std::string chain(const std::vector<std::string>& steps) {
    std::string out;
    for (const std::string& s : steps) out += (out.empty() ? "" : " -> ") + s;
    return out;
}

}  // namespace

const char* watch_kind_name(WatchKind kind) {
    switch (kind) {
        case WatchKind::start: return "start";
        case WatchKind::would_terminate: return "would-terminate";
        case WatchKind::no_longer_terminated: return "no-longer-terminated";
        case WatchKind::policy_changed: return "policy-changed";
        case WatchKind::policy_unreadable: return "policy-unreadable";
        case WatchKind::policy_readable: return "policy-readable";
        case WatchKind::stop: return "stop";
    }
    return "stop";
}

namespace {

WatchEvent policy_unreadable(const WatchTime& time, long long cycle, const std::string& policy_file,
                             const PolicyFileState& policy) {
    WatchEvent e = make(WatchKind::policy_unreadable, time, cycle);
    e.policy_file = policy_file;
    e.why = std::string(state_name(policy.state)) + ": " + policy.why;
    return e;
}

WatchEvent policy_readable(WatchKind kind, const WatchTime& time, long long cycle, const std::string& policy_file,
                           int policies) {
    WatchEvent e = make(kind, time, cycle);
    e.policy_file = policy_file;
    e.policies = policies;
    return e;
}

}  // namespace

void WatchState::policy_events(const WatchTime& time, const std::string& policy_file, const PolicyFileState& policy,
                               int policies, std::vector<WatchEvent>& out) {
    if (policy_known_) {
        const bool was_readable = policy_.state == PolicyFileState::State::readable;
        const bool readable = policy.state == PolicyFileState::State::readable;
        if (was_readable && !readable) {
            out.push_back(policy_unreadable(time, cycles_, policy_file, policy));
        } else if (!was_readable && readable) {
            out.push_back(policy_readable(WatchKind::policy_readable, time, cycles_, policy_file, policies));
        } else if (readable && policy.generation != policy_.generation) {
            out.push_back(policy_readable(WatchKind::policy_changed, time, cycles_, policy_file, policies));
        } else if (!readable && policy.state != policy_.state) {
            out.push_back(policy_unreadable(time, cycles_, policy_file, policy));
        }
    }
    policy_known_ = true;
    // The last readable content stays the one to compare with while the file cannot be read.
    if (policy.state == PolicyFileState::State::readable || policy_.state == PolicyFileState::State::readable) {
        const std::uint64_t keep = policy.state == PolicyFileState::State::readable ? policy.generation : policy_.generation;
        policy_ = policy;
        policy_.generation = keep;
    } else {
        policy_ = policy;
    }
}

void WatchState::newly_flagged(const WatchTime& time, const std::vector<WatchedVerdict>& verdicts,
                               std::map<std::uint32_t, const WatchedVerdict*>& by_pid, std::vector<WatchEvent>& out) {
    for (auto& f : flagged_) f.second.seen = false;
    for (const WatchedVerdict& w : verdicts) {
        by_pid[w.verdict->pid] = &w;
        if (w.verdict->kind != Verdict::Kind::terminate) continue;
        const auto key = std::make_pair(w.verdict->pid, w.created);
        auto it = flagged_.find(key);
        if (it == flagged_.end()) it = same_run(w);
        if (it != flagged_.end()) {
            it->second.seen = true;
            if (it->first.second == 0 && w.created != 0) {  // the time known now: kept under it
                Flagged known = it->second;
                known.created_text = w.created_text;
                flagged_.erase(it);
                flagged_[key] = known;
            }
            continue;
        }
        flagged_[key] = Flagged{w.verdict->path, w.created_text, true};
        WatchEvent e = make(WatchKind::would_terminate, w.seen.utc.empty() ? time : w.seen, cycles_);
        e.pid = w.verdict->pid;
        e.created = w.created_text;
        e.path = w.verdict->path;
        e.rule = w.verdict->rule;
        fleet_fields(*w.verdict, e);
        e.reasons = reasons(*w.verdict);
        out.push_back(std::move(e));
    }
}

void WatchState::no_longer_flagged(const WatchTime& time, const std::vector<WatchedVerdict>& verdicts,
                                   const std::map<std::uint32_t, const WatchedVerdict*>& by_pid,
                                   std::vector<WatchEvent>& out) {
    for (auto it = flagged_.begin(); it != flagged_.end();) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        WatchEvent e = make(WatchKind::no_longer_terminated, time, cycles_);
        e.pid = it->first.first;
        e.path = it->second.path;
        e.created = it->second.created_text;
        const auto now = by_pid.find(e.pid);
        // The same run with another verdict, or the run has ended (its id gone or reused).
        if (now != by_pid.end() && same_time(now->second->created, it->first.second) &&
            now->second->verdict->path == it->second.path) {
            e.now = kind_name(now->second->verdict->kind);
            e.reasons = reasons(*now->second->verdict);
        } else {
            e.now = verdicts.empty() ? "not-scanned" : "ended";
            if (verdicts.empty()) e.reasons.push_back("the watchdog would scan nothing: no policy");
        }
        out.push_back(std::move(e));
        it = flagged_.erase(it);
    }
}

std::map<std::pair<std::uint32_t, std::uint64_t>, WatchState::Flagged>::iterator WatchState::same_run(
    const WatchedVerdict& w) {
    for (auto it = flagged_.lower_bound({w.verdict->pid, 0}); it != flagged_.end() && it->first.first == w.verdict->pid;
         ++it) {
        if (same_time(it->first.second, w.created) && it->second.path == w.verdict->path) return it;
    }
    return flagged_.end();
}

std::vector<WatchEvent> WatchState::cycle(const WatchTime& time, const std::string& policy_file,
                                          const PolicyFileState& policy, int policies,
                                          const std::vector<WatchedVerdict>& verdicts, const WatchTime* done) {
    ++cycles_;
    std::vector<WatchEvent> out;
    policy_events(time, policy_file, policy, policies, out);
    std::map<std::uint32_t, const WatchedVerdict*> by_pid;
    newly_flagged(time, verdicts, by_pid, out);
    no_longer_flagged(done != nullptr ? *done : time, verdicts, by_pid, out);
    return out;
}

std::string render_event_json(const WatchEvent& e) {
    JsonObject out;
    out.text("event", watch_kind_name(e.kind));
    if (e.schema != 0) out.number("schema", e.schema).text("host", e.host);
    out.text("time", e.time.utc).number("cycle", e.cycle);
    switch (e.kind) {
        case WatchKind::would_terminate:
        case WatchKind::no_longer_terminated:
            out.number("pid", e.pid).text_or_null("created", e.created).text_or_null("path", e.path);
            if (e.kind == WatchKind::would_terminate) {
                out.text("rule", e.rule);
                if (e.schema != 0) {
                    out.text_or_null("policy", e.policy)
                        .text_or_null("group", e.group)
                        .text_or_null("range", e.range)
                        .text_or_null("entry", e.entry);
                }
            } else {
                out.text("now", e.now);
            }
            out.texts("reasons", e.reasons);
            break;
        case WatchKind::start: out.text("policy_file", e.policy_file).text("agent", e.agent); break;
        case WatchKind::stop: out.text("why", e.why); break;
        case WatchKind::policy_unreadable: out.text("policy_file", e.policy_file).text("why", e.why); break;
        case WatchKind::policy_changed:
        case WatchKind::policy_readable: out.text("policy_file", e.policy_file).number("policies", e.policies); break;
    }
    return out.str();
}

std::string render_event_text(const WatchEvent& e) {
    std::string out = e.time.local + "  ";
    if (e.kind == WatchKind::would_terminate) {
        return out + "WOULD TERMINATE  pid " + std::to_string(e.pid) + "  " + e.path + "  " + chain(e.reasons);
    }
    if (e.kind == WatchKind::no_longer_terminated) {
        out += "NO LONGER  pid " + std::to_string(e.pid) + "  " + e.path + "  ";
        if (e.now == "ended") return out + "the program has ended";
        return out + "now " + e.now + ": " + chain(e.reasons);
    }
    if (e.kind == WatchKind::start) {
        return out + "WATCHING  policy file " + e.policy_file + ", agent " + e.agent +
               "; one scan per watchdog cycle, nothing is terminated";
    }
    if (e.kind == WatchKind::stop) return out + "STOPPED  " + e.why + ", after " + std::to_string(e.cycle) + " cycles";
    if (e.kind == WatchKind::policy_unreadable) return out + "POLICY UNREADABLE  " + e.policy_file + ": " + e.why;
    if (e.kind == WatchKind::policy_readable) {
        return out + "POLICY READABLE  " + e.policy_file + " (" + std::to_string(e.policies) + " policies)";
    }
    return out + "POLICY CHANGED  " + e.policy_file + " (" + std::to_string(e.policies) + " policies)";
}

std::string utc_text(std::uint64_t filetime) {
    // Days from 1601-01-01 to the civil date (Howard Hinnant's algorithm, from 1970 shifted).
    const std::uint64_t ms_total = filetime / 10000;
    const long long ms = static_cast<long long>(ms_total % 1000);
    long long secs = static_cast<long long>(ms_total / 1000) - 11644473600LL;  // to the Unix epoch
    // Rounds down for times before 1970, where plain division would round towards zero: -1 second
    // gives day -1, and rem becomes 86399, the last second of that day.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rem = secs - days * 86400;
    // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so it
    // does not shift the months before it.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Takes out the leap days before dividing by 365: one in 1460 days, less one per century, plus
    // one for the 400-year era. The result is 0 to 399.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). For filetime 0 the values are days 584694,
    // era 4, doe 306, yoe 0, doy 306, mp 10, so d is 1 and m is 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year that began before them, so the civil year is
    // one higher: 1600 becomes 1601 for filetime 0.
    if (m <= 2) ++y;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d, rem / 3600,
                  (rem % 3600) / 60, rem % 60, ms);
    return buf;
}

}  // namespace goldcheck
