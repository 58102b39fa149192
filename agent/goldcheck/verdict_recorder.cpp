#include "agent/goldcheck/verdict_recorder.h"

#include "agent/goldcheck/lint.h"
#include "agent/ostrel/public/explain.h"

namespace goldcheck {

namespace {

// no-image doubles as the answer for a value outside the enum; finish gives the same text to a
// listed process that has no record.
const char* skip_text(screening_trace::Skip why) {
    switch (why) {
        case screening_trace::Skip::id: return "id";
        case screening_trace::Skip::agent: return "agent";
        case screening_trace::Skip::no_image: return "no-image";
    }
    return "no-image";
}

const char* spared_text(screening_trace::Spared why) {
    switch (why) {
        case screening_trace::Spared::no_core_test: return "no-core-test";
        case screening_trace::Spared::id_reused: return "id-reused";
    }
    return "";
}

}  // namespace

// Reads the two flags in the order a cycle sets them: after the fetch both are false (no_policy),
// after the process list listed_ is true (second_chance), after the walk walk_done_ is true too
// (cycle_end). walk_done_ has to be tested first because listed_ stays true until the next fetch.
VerdictRecorder::Pause VerdictRecorder::next_pause() const {
    if (walk_done_) return Pause::cycle_end;
    if (!listed_) return Pause::no_policy;
    return Pause::second_chance;
}

Verdict* VerdictRecorder::current() { return current_ < walk_.size() ? &walk_[current_] : nullptr; }

void VerdictRecorder::message(const std::string& text) {
    if (Verdict* v = current()) v->messages.push_back(text);
}

void VerdictRecorder::policies_fetched(int status, const HPolicyList& policies) {
    // A fetch begins a cycle: what the cycle before recorded is over.
    listed_ = false;
    walk_done_ = false;
    pids_.clear();
    walk_.clear();
    current_ = 0;
    fetch_status_ = status;
    policy_count_ = static_cast<int>(policies.size());
    fetched_empty_ = policies.empty();
}

void VerdictRecorder::processes_listed(const HList<std::uint32_t>& pids) {
    listed_ = true;
    pids_.assign(pids.begin(), pids.end());
    walk_.clear();
    current_ = 0;
    walk_.reserve(pids_.size());
}

void VerdictRecorder::walk_done() { walk_done_ = true; }

void VerdictRecorder::begin_process(std::uint32_t pid) {
    Verdict v;
    v.pid = pid;
    v.kind = Verdict::Kind::leave;
    walk_.push_back(std::move(v));
    current_ = walk_.size() - 1;
}

void VerdictRecorder::resume_process(std::uint32_t pid) {
    current_ = walk_.size();
    for (std::size_t i = 0; i < walk_.size(); ++i) {
        if (walk_[i].pid == pid) current_ = i;
    }
}

void VerdictRecorder::skipped(screening_trace::Skip why, const HString& path) {
    if (Verdict* v = current()) {
        v->kind = Verdict::Kind::skip;
        v->skip_reason = skip_text(why);
        v->path = path.to_utf8();
    }
}

void VerdictRecorder::screened(const HString& path, const HFileVersion2&) {
    Verdict* v = current();
    if (v == nullptr) return;
    v->path = path.to_utf8();
    // Now, while the run is being screened: read after the walk, a run that ended meanwhile
    // would have no time, and another run under its id a time that is not its own.
    // The first look stands: a process screened again later in the cycle may have ended by then.
    if (probes_.run_of && v->seen == 0) probes_.run_of(v->pid, v->created, v->seen);
}

void VerdictRecorder::refused(screening_trace::Refusal which) {
    if (Verdict* v = current()) v->refused_by = which == screening_trace::Refusal::devenv ? "devenv.exe" : "nlnotes.exe";
}

void VerdictRecorder::exempt_by_entry(const wchar_t* key, const HString& pattern, const HString& text) {
    if (Verdict* v = current()) {
        v->kind = Verdict::Kind::exempt;
        v->exempt_by = "file";
        v->exempt_key = HString(key).to_utf8();
        v->exempt_pattern = pattern.to_utf8();
        v->exempt_text = text.to_utf8();
    }
}

void VerdictRecorder::exempt_by_marker() {
    if (Verdict* v = current()) {
        v->kind = Verdict::Kind::exempt;
        v->exempt_by = "marker";
    }
}

void VerdictRecorder::not_exempt() {}

void VerdictRecorder::system_process(bool system) {
    // A false answer must not touch kind, which may already hold another verdict.
    if (Verdict* v = current(); v != nullptr && system) v->kind = Verdict::Kind::system;
}

void VerdictRecorder::classified(const HPolicyList& policies, const HString& path, const HFileVersion2& version,
                                 int policy_index, bool by_name, bool by_identity) {
    Verdict* v = current();
    // With neither match the program is not controlled, and the policy fields keep their defaults.
    if (v == nullptr || !(by_name || by_identity)) return;
    v->controlled = true;
    // The index is signed and may be negative, so it is checked before the cast; outside the list
    // the policy name stays unset.
    if (policy_index >= 0 && static_cast<std::size_t>(policy_index) < policies.size()) {
        v->policy = policies[static_cast<std::size_t>(policy_index)].name.to_utf8();
    }
    // A match by name wins when both hold, and the entry below is chosen by the same test so that
    // the two fields agree.
    v->controlled_by = by_name ? "apps" : "identity";
    int name_policy = -1, identity_policy = -1;
    HString name_pattern, identity_entry;
    // The event tells only which kind of match was made, so the matching pattern or entry is
    // looked up again here for the report.
    explain_application(policies, path, &version, name_policy, name_pattern, identity_policy, identity_entry);
    v->entry = (by_name ? name_pattern : identity_entry).to_utf8();
}

void VerdictRecorder::core_module_tested(const HString& module, bool loaded, bool second) {
    Verdict* v = current();
    if (v == nullptr) return;
    v->core_module = module.to_utf8();
    if (second) {
        v->core_loaded_later = loaded;
        return;
    }
    v->core_loaded = loaded;
    v->second_chance = !loaded;
    if (loaded_from_) v->core_loaded_from = loaded_from_(v->pid, module);
    if (probes_.core_unknown) v->core_unknown = probes_.core_unknown(v->pid);
}

void VerdictRecorder::protected_connection(const HPolicyList& policies, std::size_t policy, std::size_t group,
                                           const HNetStatEntry& entry) {
    Verdict* v = current();
    if (v == nullptr || policy >= policies.size() || group >= policies[policy].ip_groups.size()) return;
    const HIPGroup_Local& g = policies[policy].ip_groups[group];
    ProtectedHit hit;
    hit.policy = policies[policy].name.to_utf8();
    hit.group = g.name.to_utf8();
    hit.remote_address = entry.remote_addr.to_utf8();
    hit.remote_port = entry.remote_port;
    // Each range is tested alone in a list of one, since a test of the whole group would not tell
    // which range matched. The first match wins: if the second of three ranges fits, two calls are
    // made and the third range is not tried.
    for (const HIPPortFromTo_Local& range : g.ip_ranges) {
        HList<HIPPortFromTo_Local> one;
        one.push_back(range);
        if (is_ip_port_in_vt(one, entry.remote_addr, entry.remote_port)) {
            hit.range = format_range(range);
            break;
        }
    }
    v->hits.push_back(std::move(hit));
}

void VerdictRecorder::parent_found(std::uint32_t parent, const HString& parent_path, bool is_iexplore) {
    Verdict* v = current();
    // Only an iexplore.exe parent is stored, so finish can take a parent_pid of 0 to mean that the
    // parent rule has nothing to do.
    if (v == nullptr || !is_iexplore) return;
    v->parent_pid = parent;
    v->parent_path = parent_path.to_utf8();
}

void VerdictRecorder::spared(screening_trace::Spared why) {
    if (Verdict* v = current()) v->spared = spared_text(why);
}

void VerdictRecorder::terminate(std::uint32_t pid, screening_trace::Rule rule) {
    Verdict* v = current();
    if (v == nullptr || rule == screening_trace::Rule::iexplore_parent || pid != v->pid) return;  // parent: see finish
    v->kind = Verdict::Kind::terminate;
    v->rule = rule == screening_trace::Rule::core_module ? "core-module" : "protected-address";
    v->spared.clear();  // an earlier connection of the same walk may have been spared
}

// Builds the list from copies, so the recorder is unchanged and a second call gives the same
// verdicts.
void VerdictRecorder::finish(Scan& scan) const {
    scan.policies = policy_count_;
    scan.verdicts.clear();
    std::size_t w = 0;
    for (std::uint32_t pid : pids_) {
        // The walk follows the list's order, so one index is enough. With ids 4, 8, 12 and records
        // for 4 and 8, w stops at 2 and 12 gets the no-image skip below.
        if (w < walk_.size() && walk_[w].pid == pid) {
            scan.verdicts.push_back(walk_[w++]);
            continue;
        }
        Verdict v;  // listed but never screened: the walk ended early
        v.pid = pid;
        v.kind = Verdict::Kind::skip;
        v.skip_reason = "no-image";
        scan.verdicts.push_back(std::move(v));
    }
    // The iexplore.exe parent rule: the parent goes first, whatever its own screening said.
    for (std::size_t c = 0; c < scan.verdicts.size(); ++c) {
        const Verdict& child = scan.verdicts[c];
        if (child.parent_pid == 0 || child.kind != Verdict::Kind::terminate) continue;
        // Copied out before the inner loop, which writes to elements of the same vector that child
        // refers to.
        const std::uint32_t parent = child.parent_pid, child_pid = child.pid;
        for (Verdict& v : scan.verdicts) {
            // A parent already marked terminate keeps its own rule; a parent that is not in the
            // list changes nothing.
            if (v.pid == parent && v.kind != Verdict::Kind::terminate) {
                v.kind = Verdict::Kind::terminate;
                v.rule = "iexplore-parent";
                v.child_pid = child_pid;
            }
        }
    }
}

}  // namespace goldcheck
