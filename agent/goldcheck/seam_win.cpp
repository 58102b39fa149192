// The dry run's seam: the watchdog's own sources, compiled into goldcheck.exe, with the real
// agent libraries answering every question and nothing acting.
//
// The module calls each library function through an import slot of this executable. Before the
// scan, goldcheck points the slots of the calls that act at observers that only record:
// HProcess::KillProcessByPID (returns success, terminates nothing), HDataCenter::pop_msg (shows
// nothing), HFileLog::log (writes nothing), and the watchdog's Sleep is goldcheck's own
// (sleep.cpp): the second-chance pause is recorded and returns at once, the pause that ends a
// cycle ends the scan. The slots of the questions the screening asks are pointed at observers
// that call the real function and write down its answer, so each verdict is what the module's
// code did with the real answers, and its reasons are the answers it acted on:
//   GetFullPathNameByPID     starts a process's record (and gives the iexplore parent's path);
//                            from here to the system test is the exemption test
//   HFileVersion::get        the version record was read: the process was not skipped
//   read_string, is_match_me the exemption key being read and the pattern that matched
//   is_equal, find           a refusal (devenv.exe / nlnotes.exe) before any key; the marker
//   is_system_process        ends the exemption test: the process was not exempt
//   check_process_in_mark    controlled or not, by which policy
//   is_load_dll_by_pid       the core-module test
//   get_parent_pid           the iexplore.exe parent
//   is_ip_port_in_vt         a connection in a protected range (which policy and group: by the list
//                            the module passes; which range: the same call on that range alone)
//   get_process_list, GetPolicy's fetch, GetMyExeFullFilePath (the agent's path, from --agent)
// Only this executable's slots change: the libraries' calls among themselves are untouched.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/goldcheck/dry_scan.h"
#include "agent/goldcheck/lint.h"
#include "agent/quenby/loader_list_win.h"
#include "agent/ostrel/explain.h"
#include "ostrel/ostrel.h"
#include "quenby/quenby.h"
#include "watchdog/hthread_check_golden_safe.h"

#define THISCALL __attribute__((thiscall))

namespace {

// --- the slots --------------------------------------------------------------------------------
using ProcessListFn = int (*)(HList<std::uint32_t>&);
using PathFn = HString (*)(std::uint32_t);
using SystemFn = bool (*)(const HString&);
using LoadedFn = bool (*)(std::uint32_t, const HString&);
using KillFn = int (*)(std::uint32_t);
using ParentFn = int (*)(std::uint32_t, std::uint32_t&);
using ExeFn = HString (*)(bool);
using LogFn = int(THISCALL*)(HFileLog*, const HString&);
using VersionFn = int(THISCALL*)(HFileVersion*, const HString&);
using ReadStringFn = int(THISCALL*)(HIniFileHelper*, const HString&, const HString&, HString&);
using MatchFn = bool(THISCALL*)(const HString*, const HString&, bool);
using FindFn = int(THISCALL*)(const HString*, const HString&, int);
using FetchFn = int(THISCALL*)(HDCPolicy*, HPolicyList&);
using PopFn = int (*)(const HString&);
using MarkFn = void (*)(HPolicyList&, const HString&, HFileVersion2*, HAppClassNode&, int&, int&, bool, bool&, bool&);
using InRangeFn = bool (*)(const HList<HIPPortFromTo_Local>&, const HString&, int);

extern "C" ProcessListFn slot_process_list __asm__("__imp___ZN8HProcess16get_process_listER5HListIjE");
extern "C" PathFn slot_path __asm__("__imp___ZN8HProcess20GetFullPathNameByPIDEj");
extern "C" SystemFn slot_system __asm__("__imp___ZN8HProcess17is_system_processERK7HString");
extern "C" LoadedFn slot_loaded __asm__("__imp___ZN8HProcess18is_load_dll_by_pidEjRK7HString");
extern "C" KillFn slot_kill __asm__("__imp___ZN8HProcess16KillProcessByPIDEj");
extern "C" ParentFn slot_parent __asm__("__imp___ZN8HProcess14get_parent_pidEjRj");
extern "C" ExeFn slot_exe __asm__("__imp___ZN12HEnvironment20GetMyExeFullFilePathEb");
extern "C" LogFn slot_log __asm__("__imp___ZN8HFileLog3logERK7HString");
extern "C" VersionFn slot_version __asm__("__imp___ZN12HFileVersion3getERK7HString");
extern "C" ReadStringFn slot_read_string __asm__("__imp___ZN14HIniFileHelper11read_stringERK7HStringS2_RS0_");
extern "C" MatchFn slot_match __asm__("__imp___ZNK7HString11is_match_meERKS_b");
extern "C" MatchFn slot_equal __asm__("__imp___ZNK7HString8is_equalERKS_b");
extern "C" FindFn slot_find __asm__("__imp___ZNK7HString4findERKS_i");
extern "C" FetchFn slot_fetch __asm__(
    "__imp___ZN9HDCPolicy30get_DBDataControlPolicy5_LocalER5HListI26DBDataControlPolicy5_LocalE");
extern "C" PopFn slot_pop __asm__("__imp___ZN11HDataCenter7pop_msgERK7HString");
extern "C" MarkFn slot_mark __asm__(
    "__imp___Z21check_process_in_markR5HListI26DBDataControlPolicy5_LocalERK7HStringP13HFileVersion2R13HAppClassNodeRiSA_bRbSB_");
extern "C" InRangeFn slot_in_range __asm__("__imp___Z16is_ip_port_in_vtRK5HListI19HIPPortFromTo_LocalERK7HStringi");

// The real functions, as the slots held them.
struct Real {
    ProcessListFn process_list;
    PathFn path;
    SystemFn system;
    LoadedFn loaded;
    KillFn kill;
    ParentFn parent;
    ExeFn exe;
    LogFn log;
    VersionFn version;
    ReadStringFn read_string;
    MatchFn match;
    MatchFn equal;
    FindFn find;
    FetchFn fetch;
    PopFn pop;
    MarkFn mark;
    InRangeFn in_range;
} real;

// --- what the walk did -----------------------------------------------------------------------
struct Seen {
    std::uint32_t pid = 0;
    HString path;
    bool version_read = false;
    bool in_exemption_test = false;
    bool key_read = false;
    std::string current_key;
    std::string ex_key, ex_pattern, ex_text, refused;
    bool marker = false;
    bool system_tested = false, system = false;
    bool mark_tested = false, by_name = false, by_identity = false;
    int policy_index = -1;
    std::string name_pattern, identity_entry;
    int name_policy = -1, identity_policy = -1;
    std::vector<bool> core_tests;
    HString core_module;
    bool second_chance = false;
    bool killed = false;
    std::uint32_t parent_pid = 0;
    bool parent_window = false;  // between finding the parent and terminating this process
    HString parent_path;
    bool parent_killed = false;
    std::vector<goldcheck::ProtectedHit> hits;
    std::vector<std::string> messages;
};

struct PolicyNames {
    std::string name;
    std::vector<std::string> groups;
};

struct CycleDone {};
struct NoPolicy {};

struct State {
    bool armed = false;
    HString agent;
    bool listed = false;
    std::vector<std::uint32_t> pids;
    std::vector<Seen> walk;
    const HPolicyList* policies = nullptr;  // the module's list, alive while the cycle runs
    std::vector<PolicyNames> names;
    int fetch_status = 0;
    std::vector<std::string> log_lines;
} st;

Seen* current() { return (st.armed && !st.walk.empty()) ? &st.walk.back() : nullptr; }

// --- observers ---------------------------------------------------------------------------------
int obs_process_list(HList<std::uint32_t>& pids) {
    const int r = real.process_list(pids);
    if (st.armed) {
        st.listed = true;
        st.pids.assign(pids.begin(), pids.end());
    }
    return r;
}

HString obs_path(std::uint32_t pid) {
    HString r = real.path(pid);
    if (!st.armed) return r;
    Seen* s = current();
    if (s != nullptr && s->pid == pid) return r;  // the same process, looked up again
    if (s != nullptr && s->parent_window && s->parent_pid == pid) {
        s->parent_path = r;
        return r;
    }
    if (s != nullptr) s->in_exemption_test = false;
    Seen next;
    next.pid = pid;
    next.path = r;
    // The exemption test lies between here and the system test; nothing before it in the
    // screening compares texts, so its observers may listen from the start.
    next.in_exemption_test = true;
    st.walk.push_back(std::move(next));
    return r;
}

bool obs_system(const HString& path) {
    const bool r = real.system(path);
    if (Seen* s = current()) {
        s->in_exemption_test = false;
        s->system_tested = true;
        s->system = r;
    }
    return r;
}

bool obs_loaded(std::uint32_t pid, const HString& module) {
    const bool r = real.loaded(pid, module);
    if (Seen* s = current()) {
        s->core_tests.push_back(r);
        s->core_module = module;
    }
    return r;
}

int obs_kill(std::uint32_t pid) {
    if (!st.armed) return HProcess::KILL_OPEN_FAILED;  // goldcheck itself never terminates anything
    if (Seen* s = current()) {
        if (pid == s->pid) {
            s->killed = true;
            s->parent_window = false;
        } else if (pid == s->parent_pid) s->parent_killed = true;
    }
    return HProcess::KILL_OK;
}

int obs_parent(std::uint32_t pid, std::uint32_t& parent) {
    const int r = real.parent(pid, parent);
    Seen* s = current();
    if (s != nullptr && pid == s->pid && r == 0 && parent != 0) {
        s->parent_pid = parent;
        s->parent_window = true;
    }
    return r;
}

HString obs_exe(bool full_path) {
    if (st.armed && full_path) return st.agent;
    return real.exe(full_path);
}

int THISCALL obs_log(HFileLog* self, const HString& text) {
    if (!st.armed) return real.log(self, text);
    st.log_lines.push_back(text.to_utf8());
    return 0;
}

int THISCALL obs_version(HFileVersion* self, const HString& path) {
    const int r = real.version(self, path);
    if (Seen* s = current()) {
        s->version_read = true;
        s->in_exemption_test = true;
    }
    return r;
}

int THISCALL obs_read_string(HIniFileHelper* self, const HString& section, const HString& key, HString& value) {
    const int r = real.read_string(self, section, key, value);
    Seen* s = current();
    if (s != nullptr && s->in_exemption_test) {
        s->key_read = true;
        s->current_key = key.to_utf8();
    }
    return r;
}

bool THISCALL obs_match(const HString* self, const HString& text, bool case_sensitive) {
    const bool r = real.match(self, text, case_sensitive);
    Seen* s = current();
    if (r && s != nullptr && s->in_exemption_test && s->ex_key.empty()) {
        s->ex_key = s->current_key;
        s->ex_pattern = self->to_utf8();
        s->ex_text = text.to_utf8();
    }
    return r;
}

bool THISCALL obs_equal(const HString* self, const HString& other, bool case_sensitive) {
    const bool r = real.equal(self, other, case_sensitive);
    Seen* s = current();
    if (r && s != nullptr && s->in_exemption_test && !s->key_read && s->refused.empty()) {
        // Only the two fixed refusals compare whole texts before the keys are read.
        // (The real call: this observer sits in the slot that other.is_equal would go through.)
        if (real.equal(&other, HString(L"devenv.exe"), false) || real.equal(&other, HString(L"nlnotes.exe"), false)) {
            s->refused = other.to_utf8();
        }
    }
    return r;
}

int THISCALL obs_find(const HString* self, const HString& sub, int start) {
    const int r = real.find(self, sub, start);
    Seen* s = current();
    if (r >= 0 && s != nullptr && s->in_exemption_test) s->marker = true;
    return r;
}

int THISCALL obs_fetch(HDCPolicy* self, HPolicyList& list) {
    const int r = real.fetch(self, list);
    if (st.armed) {
        st.fetch_status = r;
        st.policies = &list;
        st.names.clear();
        for (const DBDataControlPolicy5_Local& p : list) {
            PolicyNames n{p.name.to_utf8(), {}};
            for (const HIPGroup_Local& g : p.ip_groups) n.groups.push_back(g.name.to_utf8());
            st.names.push_back(std::move(n));
        }
    }
    return r;
}

int obs_pop(const HString& message) {
    if (!st.armed) return real.pop(message);
    if (Seen* s = current()) s->messages.push_back(message.to_utf8());
    return 0;
}

void obs_mark(HPolicyList& policies, const HString& path, HFileVersion2* version, HAppClassNode& node, int& policy_index,
              int& match_kind, bool include_disabled, bool& by_name, bool& by_identity) {
    real.mark(policies, path, version, node, policy_index, match_kind, include_disabled, by_name, by_identity);
    if (Seen* s = current()) {
        s->in_exemption_test = false;
        s->mark_tested = true;
        s->by_name = by_name;
        s->by_identity = by_identity;
        s->policy_index = policy_index;
        HString name_pattern, identity_entry;
        explain_application(policies, path, version, s->name_policy, name_pattern, s->identity_policy, identity_entry);
        s->name_pattern = name_pattern.to_utf8();
        s->identity_entry = identity_entry.to_utf8();
    }
}

bool obs_in_range(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port) {
    const bool r = real.in_range(ranges, addr, port);
    Seen* s = current();
    if (!r || s == nullptr || st.policies == nullptr) return r;
    goldcheck::ProtectedHit hit;
    hit.remote_address = addr.to_utf8();
    hit.remote_port = port;
    const HPolicyList& policies = *st.policies;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        for (std::size_t g = 0; g < policies[p].ip_groups.size(); ++g) {
            if (&policies[p].ip_groups[g].ip_ranges == &ranges) {
                hit.policy = policies[p].name.to_utf8();
                hit.group = policies[p].ip_groups[g].name.to_utf8();
            }
        }
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        HList<HIPPortFromTo_Local> one;
        one.push_back(ranges[k]);
        if (real.in_range(one, addr, port)) {
            hit.range = goldcheck::format_range(ranges[k]);
            break;
        }
    }
    s->hits.push_back(std::move(hit));
    return r;
}

template <class F>
bool point(F& slot, F observer, F& saved) {
    DWORD old = 0;
    if (!::VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &old)) return false;
    saved = slot;
    slot = observer;
    ::VirtualProtect(&slot, sizeof slot, old, &old);
    return slot == observer;
}

bool point_all() {
    return point(slot_process_list, &obs_process_list, real.process_list) && point(slot_path, &obs_path, real.path) &&
           point(slot_system, &obs_system, real.system) && point(slot_loaded, &obs_loaded, real.loaded) &&
           point(slot_kill, &obs_kill, real.kill) && point(slot_parent, &obs_parent, real.parent) &&
           point(slot_exe, &obs_exe, real.exe) && point(slot_log, &obs_log, real.log) &&
           point(slot_version, &obs_version, real.version) && point(slot_read_string, &obs_read_string, real.read_string) &&
           point(slot_match, &obs_match, real.match) && point(slot_equal, &obs_equal, real.equal) &&
           point(slot_find, &obs_find, real.find) && point(slot_fetch, &obs_fetch, real.fetch) &&
           point(slot_pop, &obs_pop, real.pop) && point(slot_mark, &obs_mark, real.mark) &&
           point(slot_in_range, &obs_in_range, real.in_range);
}

// Where a module named like `module_path`'s file is loaded from in the process: for the reason
// only (the rule itself asked the library). Read as the library reads the list, bounded in
// entries and time: the list is the process's own data, and a toolhelp walk follows whatever
// links it holds.
std::vector<std::string> loaded_from(std::uint32_t pid, const HString& module_path) {
    std::vector<std::string> out;
    const HString name = module_path.get_short_name();
    std::vector<std::u16string> names;
    if (!quenby::loader_list_names(pid, names)) return out;
    for (const std::u16string& n : names) {
        const HString full = HString::from_u16(n);
        if (full.get_short_name().is_equal(name, false)) out.push_back(full.to_utf8());
    }
    return out;
}

std::string policy_name(int index) {
    return (index >= 0 && static_cast<std::size_t>(index) < st.names.size()) ? st.names[index].name : std::string();
}

goldcheck::Verdict verdict_of(const Seen& s) {
    using K = goldcheck::Verdict::Kind;
    goldcheck::Verdict v;
    v.pid = s.pid;
    v.path = s.path.to_utf8();
    v.messages = s.messages;
    v.refused_by = s.refused;
    const bool screened = s.version_read || s.key_read || s.system_tested || s.mark_tested;
    if (!screened) {
        v.kind = K::skip;
        v.skip_reason = s.path.not_empty() ? "agent" : "no-image";
        return v;
    }
    if (!s.system_tested) {
        v.kind = K::exempt;
        v.exempt_by = s.ex_key.empty() && s.marker ? "marker" : "file";
        v.exempt_key = s.ex_key;
        v.exempt_pattern = s.ex_pattern;
        v.exempt_text = s.ex_text;
        return v;
    }
    if (s.system) {
        v.kind = K::system;
        return v;
    }
    v.controlled = s.by_name || s.by_identity;
    if (v.controlled) {
        v.policy = policy_name(s.policy_index);
        v.controlled_by = s.by_name ? "apps" : "identity";
        v.entry = s.by_name ? s.name_pattern : s.identity_entry;
        v.core_module = s.core_module.to_utf8();
        v.core_loaded = !s.core_tests.empty() && s.core_tests.front();
        v.core_loaded_from = loaded_from(s.pid, s.core_module);
        v.second_chance = s.second_chance;
    }
    v.hits = s.hits;
    if (s.parent_killed) {
        v.parent_pid = s.parent_pid;
        v.parent_path = s.parent_path.to_utf8();
    }
    v.kind = s.killed ? K::terminate : K::leave;
    if (s.killed) v.rule = v.controlled ? "core-module" : "protected-address";
    return v;
}

}  // namespace

namespace goldcheck {

void on_watchdog_sleep(unsigned long milliseconds) {
    constexpr unsigned long kSecondChanceMs = 2000;
    if (st.listed && milliseconds == kSecondChanceMs) {
        if (Seen* s = current()) s->second_chance = true;
        return;
    }
    if (st.listed) throw CycleDone{};  // the pause after the walk
    throw NoPolicy{};                  // the rest while there is no policy
}

ScanOutcome run_dry_scan(const HString& agent, Scan& scan, int& policy_status) {
    if (!point_all()) throw std::runtime_error("cannot redirect the import slots of the watchdog's calls");
    st = State{};
    st.agent = agent;
    st.armed = true;
    ScanOutcome outcome = ScanOutcome::walked;
    try {
        HThreadCheckGoldenSafe::pins()->run();
    } catch (const CycleDone&) {
        outcome = ScanOutcome::walked;
    } catch (const NoPolicy&) {
        outcome = st.fetch_status < 0 ? ScanOutcome::policy_unreadable : ScanOutcome::no_policy;
    } catch (...) {
        st.armed = false;
        throw;
    }
    st.armed = false;
    policy_status = st.fetch_status;
    scan.agent = agent.to_utf8();
    scan.policies = static_cast<int>(st.names.size());
    if (outcome != ScanOutcome::walked) return outcome;

    constexpr std::uint32_t kHighestSkippedPid = 8;
    std::size_t w = 0;
    for (std::uint32_t pid : st.pids) {
        if (w < st.walk.size() && st.walk[w].pid == pid) {
            scan.verdicts.push_back(verdict_of(st.walk[w++]));
            continue;
        }
        Verdict v;
        v.pid = pid;
        v.kind = Verdict::Kind::skip;
        v.skip_reason = pid <= kHighestSkippedPid ? "id" : "no-image";
        scan.verdicts.push_back(std::move(v));
    }
    // The iexplore.exe parent rule: the parent goes first, whatever its own screening said.
    for (const Verdict& child : std::vector<Verdict>(scan.verdicts)) {
        if (child.parent_pid == 0) continue;
        for (Verdict& v : scan.verdicts) {
            if (v.pid == child.parent_pid && v.kind != Verdict::Kind::terminate) {
                v.kind = Verdict::Kind::terminate;
                v.rule = "iexplore-parent";
                v.child_pid = child.pid;
            }
        }
    }
    return outcome;
}

}  // namespace goldcheck
