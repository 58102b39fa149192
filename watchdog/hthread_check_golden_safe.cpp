// The protection watchdog's thread body: the endless scan cycle, the screening of each process,
// the core-module rule and the protected-address rule. Everything here runs on the watchdog
// thread alone and keeps nothing from one cycle to the next: a process is judged afresh every
// cycle, whatever happened to it before.
#include "watchdog/hthread_check_golden_safe.h"

#include "watchdog/exemption_list.h"
#include "watchdog/module_log.h"
#include "watchdog/screening_trace.h"
#include "win/sleep.h"

namespace {

// Set by the first pins(); never reset and never freed (the thread outlives every export).
HThreadCheckGoldenSafe* g_watchdog = nullptr;

const wchar_t* const kSource = L"HThreadCheckGoldenSafe";

// The agent's core module, which every controlled application must have loaded from System32.
const wchar_t* const kCoreModuleName = L"MorvinCore.dll";

// Image name of Internet Explorer, whose parent process is terminated with it.
const wchar_t* const kInternetExplorer = L"iexplore.exe";

// Keys of the agent's string table for the two messages shown to the user, and the name under
// which the program's path is put into them.
const wchar_t* const kMsgNoCoreModule = L"G_PROT_FIND_NO_DLL";
const wchar_t* const kMsgGoldAddress = L"G_PROT_EXE_ACCESS_IP";
const wchar_t* const kMsgProgramName = L"pro";

// The cycle's rhythm: a slow poll while no policy exists, a pause after every walk, and the
// second chance for a controlled application that may still be loading the core module.
constexpr unsigned long kNoPolicyPauseMs = 10000;
constexpr unsigned long kCyclePauseMs = 5000;
constexpr unsigned long kSecondChanceMs = 2000;

// Ids 0 to 8 belong to the idle and System processes (System is 4; 8 on the oldest systems)
// and are never examined.
constexpr std::uint32_t kHighestSkippedPid = 8;

constexpr int kDecimal = 10;

HString pid_text(std::uint32_t pid) { return HString(static_cast<unsigned int>(pid)); }

void show_user_message(const wchar_t* key, const HString& program_path) {
    HDataCenter::pop_msg(HLanMgrStr::ins().get(HString(key), HString(kMsgProgramName), program_path));
}

// The core module's full path, or an empty text while the System32 folder is unknown: the bare
// module name would equal no loaded module's path, and every controlled program would be
// terminated for lacking it.
HString core_module_path() {
    const HString system32 = HEnvironment::GetWindowsSystem32Dir(true);
    if (!system32.not_empty()) {
        return HString();
    }
    // The directory comes with its closing separator, so nothing goes between the two.
    return system32 + HString(kCoreModuleName);
}

}  // namespace

HThreadCheckGoldenSafe* HThreadCheckGoldenSafe::pins() {
    if (g_watchdog == nullptr) {
        g_watchdog = new HThreadCheckGoldenSafe();
    }
    return g_watchdog;
}

void HThreadCheckGoldenSafe::run() {
    write_log(LogLevel::info, kSource, __LINE__, L"HThreadCheckGoldenSafe start");

    HNetStat snapshot;
    const int init_ret = snapshot.init();
    // A failed init is only reported: every cycle still takes its snapshot.
    write_log(LogLevel::info, kSource, __LINE__, L"HNetStat init ret ", HString(init_ret, kDecimal));

    HString core_module = core_module_path();
    const HString agent_exe = HEnvironment::GetMyExeFullFilePath(true);
    if (!agent_exe.not_empty()) {
        // Every path begins with the empty text: as a prefix it would spare every process.
        write_log(LogLevel::info, kSource, __LINE__,
                  L"agent executable path unknown: no process is spared as the agent's own");
    }

    for (;;) {
        HPolicyList policies;
        [[maybe_unused]] const int fetch_status = HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(policies);
        SCREENING_TRACE(policies_fetched(fetch_status, policies));
        if (policies.empty()) {
            Sleep(kNoPolicyPauseMs);
            continue;
        }

        if (!core_module.not_empty()) {
            core_module = core_module_path();  // once known, it stays for the thread's life
            if (!core_module.not_empty()) {
                write_log(LogLevel::info, kSource, __LINE__,
                          L"System32 folder unknown: no controlled program is terminated for lacking the core "
                          L"module in this cycle");
            }
        }

        HList<std::uint32_t> pids;
        HProcess::get_process_list(pids);
        snapshot.snap();  // the connections that this cycle's address rule sees, its only snapshot
        SCREENING_TRACE(processes_listed(pids));

        SecondChances second_chances;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            screen_process(pids[i], policies, core_module, agent_exe, snapshot, second_chances);
        }
        finish_second_chances(second_chances, core_module);
        SCREENING_TRACE(walk_done());
        Sleep(kCyclePauseMs);
    }
}

void HThreadCheckGoldenSafe::screen_process(std::uint32_t pid, HPolicyList& policies, const HString& core_module,
                                            const HString& agent_exe, const HNetStat& snapshot,
                                            SecondChances& second_chances) {
    SCREENING_TRACE(begin_process(pid));
    if (pid <= kHighestSkippedPid) {
        SCREENING_TRACE(skipped(screening_trace::Skip::id, HString()));
        return;
    }
    const HString path = HProcess::GetFullPathNameByPID(pid);
    if (agent_exe.not_empty() && path.is_begin_by(agent_exe, false)) {
        SCREENING_TRACE(skipped(screening_trace::Skip::agent, path));
        return;  // the agent itself, and anything whose path starts with the agent's
    }
    if (!path.not_empty()) {
        SCREENING_TRACE(skipped(screening_trace::Skip::no_image, path));
        return;  // gone, or its image cannot be read
    }

    HFileVersion reader;
    reader.get(path);  // without a resource the texts stay empty, and the tests below still run
    HFileVersion2 version = policy_record(reader);
    SCREENING_TRACE(screened(path, version));

    if (is_exempt_process(path, &version)) {
        return;
    }
    const bool system = HProcess::is_system_process(path);
    SCREENING_TRACE(system_process(system));
    if (system) {
        return;
    }

    HAppClassNode node;
    int policy_index = 0;
    int match_kind = 0;
    bool by_name = false;
    bool by_identity = false;
    check_process_in_mark(policies, path, &version, node, policy_index, match_kind, false, by_name, by_identity);
    SCREENING_TRACE(classified(policies, path, version, policy_index, by_name, by_identity));

    if (by_name || by_identity) {
        test_core_module(pid, path, core_module, second_chances);
    } else {
        check_exe_access_ip(pid, path, policies, snapshot);
    }
}

void HThreadCheckGoldenSafe::test_core_module(std::uint32_t pid, const HString& path, const HString& core_module,
                                              SecondChances& second_chances) {
    if (!core_module.not_empty()) {
        SCREENING_TRACE(spared(screening_trace::Spared::no_core_test));
        return;  // System32 unknown: nothing to test for (the cycle has logged it)
    }
    const bool loaded = HProcess::is_load_dll_by_pid(pid, core_module);
    SCREENING_TRACE(core_module_tested(core_module, loaded, false));
    if (!loaded) {
        // A process caught while it is still starting may not have loaded the module yet. Its
        // second chance runs after the walk, so that it holds up no other process's screening.
        second_chances.push_back(SecondChance{pid, path});
    }
}

void HThreadCheckGoldenSafe::finish_second_chances(SecondChances& second_chances, const HString& core_module) {
    if (second_chances.empty()) {
        return;
    }
    // One wait for all: every process put aside had its first test during the walk, so each has
    // had at least this long since its own when the walk's end has waited it out.
    Sleep(kSecondChanceMs);
    for (const SecondChance& waited : second_chances) {
        SCREENING_TRACE(resume_process(waited.pid));
        test_core_module_again(waited.pid, waited.path, core_module);
    }
    second_chances.clear();
}

void HThreadCheckGoldenSafe::test_core_module_again(std::uint32_t pid, const HString& path, const HString& core_module) {
    const bool loaded_later = HProcess::is_load_dll_by_pid(pid, core_module);
    SCREENING_TRACE(core_module_tested(core_module, loaded_later, true));
    if (loaded_later) {
        return;
    }
    // The process may have ended during the wait and its id gone to another program.
    const HString path_now = HProcess::GetFullPathNameByPID(pid);
    if (!path_now.is_equal(path, false)) {
        SCREENING_TRACE(spared(screening_trace::Spared::id_reused));
        return;
    }
    SCREENING_TRACE(terminate(pid, screening_trace::Rule::core_module));

    write_log(LogLevel::info, kSource, __LINE__, L"find gold exe ", path, L", pid ", pid_text(pid), L" not load core dll");
    const int ret = HProcess::KillProcessByPID(pid);
    write_log(LogLevel::info, kSource, __LINE__, L"KillProcessByPID ", path, L", pid ", pid_text(pid), L" ret ",
              HString(ret, kDecimal));
    show_user_message(kMsgNoCoreModule, path);  // also when the termination failed
}

void HThreadCheckGoldenSafe::check_exe_access_ip(std::uint32_t pid, const HString& path, const HPolicyList& policies,
                                                 const HNetStat& snapshot) {
    // Every matching combination of connection, policy and IP group gets its own reaction; the
    // walk never stops early. The id is checked once, before its first reaction: after that every
    // combination reacts in full, also when an earlier one has terminated the process.
    enum class Id { unchecked, runs_path, reused } id = Id::unchecked;
    const HList<HNetStatEntry>& entries = snapshot.entries;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const HNetStatEntry& entry = entries[e];
        if (entry.owner_pid != pid || !entry.remote_addr.not_empty() || entry.remote_port <= 0) {
            continue;
        }
        for (std::size_t p = 0; p < policies.size(); ++p) {
            const HList<HIPGroup_Local>& groups = policies[p].ip_groups;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (!is_ip_port_in_vt(groups[g].ip_ranges, entry.remote_addr, entry.remote_port)) {
                    continue;
                }
                SCREENING_TRACE(protected_connection(policies, p, g, entry));
                if (id == Id::unchecked) {
                    id = still_runs(pid, path) ? Id::runs_path : Id::reused;
                }
                if (id == Id::runs_path) {
                    react_to_gold_access(pid, path, entry);
                }
            }
        }
    }
}

bool HThreadCheckGoldenSafe::still_runs(std::uint32_t pid, const HString& path) {
    // The snapshot decides what the process did; this only makes sure that the id still names the
    // program screened (also before the parent rule: the parent is found through this id, and a
    // reused id would lead to the new program's parent).
    const HString path_now = HProcess::GetFullPathNameByPID(pid);
    if (path_now.is_equal(path, false)) {
        return true;
    }
    SCREENING_TRACE(spared(screening_trace::Spared::id_reused));
    HString runs_now;
    if (path_now.not_empty()) {
        runs_now << L" (now " << path_now << L")";
    } else {
        runs_now << L" (the process has ended)";
    }
    write_log(LogLevel::info, kSource, __LINE__, L"pid ", pid_text(pid), L" no longer runs ", path, runs_now,
              L": not terminated");
    return false;
}

void HThreadCheckGoldenSafe::react_to_gold_access(std::uint32_t pid, const HString& path, const HNetStatEntry& entry) {
    write_log(LogLevel::info, kSource, __LINE__, L"find NOT gold exe ", path, L", pid ", pid_text(pid), L" access gold ip ",
              entry.remote_addr, L", ", HString(entry.remote_port, kDecimal));

    // An Internet Explorer tab process is restarted by its parent frame process, so a parent
    // that is Internet Explorer too goes first.
    if (path.get_short_name().is_equal(HString(kInternetExplorer), false)) {
        std::uint32_t parent = 0;
        HProcess::get_parent_pid(pid, parent);
        if (parent != 0) {
            // Read right before the termination: the parent may have ended and its id been reused.
            const HString parent_path = HProcess::GetFullPathNameByPID(parent);
            const bool parent_is_iexplore = parent_path.get_short_name().is_equal(HString(kInternetExplorer), false);
            SCREENING_TRACE(parent_found(parent, parent_path, parent_is_iexplore));
            if (parent_is_iexplore) {
                SCREENING_TRACE(terminate(parent, screening_trace::Rule::iexplore_parent));
                const int parent_ret = HProcess::KillProcessByPID(parent);
                write_log(LogLevel::info, kSource, __LINE__, L"KillProcessByPID ", path, L"'s parent pid ",
                          pid_text(parent), L" ret ", HString(parent_ret, kDecimal));
                show_user_message(kMsgGoldAddress, parent_path);
            }
        }
    }

    SCREENING_TRACE(terminate(pid, screening_trace::Rule::protected_address));
    const int ret = HProcess::KillProcessByPID(pid);
    write_log(LogLevel::info, kSource, __LINE__, L"KillProcessByPID ", path, L", pid ", pid_text(pid), L" ret ",
              HString(ret, kDecimal));
    show_user_message(kMsgGoldAddress, path);
}
