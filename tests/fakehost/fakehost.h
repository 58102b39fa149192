// The fake host: every system-facing call of the agent's libraries, answered from a script and
// recorded in a journal, in call order. Unit tests link the module's sources against it instead
// of the real libraries; the value types (HString, HList, the INI reader, the records, address
// range matching) are the real ones, except that a script can give the range test's answers.
//
// Journal format: one entry per call, "name(arg, arg, ...)", texts in UTF-8, numbers in decimal.
//   add_callback(<name>)                 init_server(<name>, a, b, c, d)
//   call(<server>, <target>, <command>)  (the client side of the call channel)
//   get_DBDataControlPolicy5_Local       set_od(<number of records>)        unload
//   man_adjust_size(<disk>, <value>)     ts_disk_status(<disk>)
//   pop_msg(<message>)                   lan_get(<key>, <name>, <value>)
//   log(<message part after the prefix>)
//   Sleep(<ms>)
//   NetStat::init                        NetStat::snap
//   GetWindowsDir(<0|1>)  GetWindowsSystem32Dir(<0|1>)  GetMyExeFullFilePath(<0|1>)
//   get_process_list                     GetFullPathNameByPID(<pid>)
//   HFileVersion::get(<path>)            is_system_process(<path>)
//   check_process_in_mark(<path>)        is_load_dll_by_pid(<pid>, <module>)
//   KillProcessByPID(<pid>)              get_parent_pid(<pid>)
// The log prefix that HFileLog::get returns is "[<level> <source>:<line>] ".
// The message that HLanMgrStr::get returns is "<key>(<name>=<value>)".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/ostrel.h"
#include "pelinor/hnetstat.h"
#include "quenby/quenby.h"
#include "vantrel/htsgetstatus.h"

namespace fakehost {

// Thrown by the fake Sleep when the script says so: it leaves the watchdog's run() as any
// exception would, which ends an otherwise endless loop in a test.
struct StopRun {};

// Thrown by a call named in Host::throw_on.
struct InjectedFault : std::runtime_error {
    explicit InjectedFault(const std::string& call) : std::runtime_error("injected fault in " + call) {}
};

struct VersionInfo {
    HString version_text_1, version_text_2, file_description, product_name, company_name, internal_name, original_filename;
    std::uint8_t version_flag = 0;
    int result = 0;  // what HFileVersion::get returns
};

// One entry of the fake process table. A pid that is not in the table has no path, no parent
// and no modules, and KillProcessByPID on it returns HProcess::KILL_OPEN_FAILED.
struct Process {
    HString path;              // what GetFullPathNameByPID answers
    std::uint32_t parent = 0;  // 0: get_parent_pid finds none
    // What get_parent_pid returns; it writes `parent` (when not 0) whatever it returns. Unset:
    // 0 when there is a parent, -1 when there is none.
    std::optional<int> parent_result;
    bool system = false;           // what is_system_process answers for this path (give
                                   // processes that share a path the same flag)
    std::vector<HString> modules;  // loaded modules (full paths, compared case-insensitively)
    int kill_status = 0;           // what KillProcessByPID returns
    bool dies_when_killed = true;  // a successful kill (status 0) removes it from the process table
};

struct LogLine {
    int level = 0;
    std::string source;
    int line = 0;
    std::string message;  // the text after the prefix
};

// A fresh folder in the temp folder, removed with everything in it when the object goes (also
// when a test fails or throws). The name is one that no other test program running at the same
// time picks.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const HString& path() const { return path_; }  // no trailing separator

private:
    HString path_;
};

class Host {
public:
    static Host& get();

    // Back to a clean script: no processes, no policies, empty journal; the fake Windows
    // directory is a fresh real folder (so the exemption file can be a real file). The folder
    // of the previous script is removed, whatever the test did to windows_dir; the last one goes
    // with the host at exit.
    // For programs that load the plug-in DLL built with the fake, two environment variables
    // then apply: FAKEHOST_JOURNAL names a file to which every journal entry is also appended,
    // one line each, flushed at once; FAKEHOST_STOP_AT_SLEEP sets stop_at_sleep.
    void reset();

    // Writes (or replaces) / removes a file in the fake Windows directory.
    void write_windows_file(const std::string& name, const std::string& bytes);
    void remove_windows_file(const std::string& name);

    // --- environment ---
    HString windows_dir;   // no trailing separator; a real folder on disk
    HString system32_dir;  // windows_dir + "\system32\" (with trailing separator)
    HString exe_path;      // the agent's executable

    // --- processes ---
    std::map<std::uint32_t, Process> processes;  // the process table
    // get_process_list appends the table's pids in ascending order, or nothing when this is negative.
    int process_list_result = 0;
    // Version resources by path (exact text); a path without an entry reads as empty, result -1.
    // Hashed: a scan's version reads then cost the same per process at every table size.
    std::unordered_map<std::u16string, VersionInfo> versions;

    // --- data centre ---
    // Each fetch takes the front of policy_queue when it is not empty, else a copy of policies.
    // A negative policy_result is a store that cannot be read: the list stays empty and the
    // queue is left as it is.
    std::deque<HPolicyList> policy_queue;
    HPolicyList policies;
    int policy_result = 0;
    // The classification answer for a path (both false when unset).
    std::function<std::pair<bool, bool>(const HString& path, const HFileVersion2* version)> classify;
    // What each check_process_in_mark call received (the record copied, the rest as passed in).
    struct MarkCall {
        HString path;
        HFileVersion2 version;
        const HPolicyList* policies = nullptr;
        int policy_index_in = 0;
        int match_kind_in = 0;
        bool include_disabled = false;
    };
    std::vector<MarkCall> mark_calls;
    int disk_mgr_result = 0;
    std::vector<HPolicyList> pushed;  // every list that set_od received, copied
    // Runs at the start of set_od, before the call is journaled, with the script unlocked: a
    // test can wait there for a thread of the module without holding that thread up.
    std::function<void()> on_set_od_unlocked;
    int pop_msg_result = 0;

    // --- network ---
    HList<HNetStatEntry> connections;  // what every snap() copies into the snapshot
    // What is_ip_port_in_vt answers, when set; unset, the real matcher answers (which refuses
    // port 0 and addresses that do not parse, whatever the ranges).
    std::function<bool(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port)> range_answer;
    int netstat_init_result = 0;
    int netstat_snap_result = 0;

    // --- disk status ---
    std::map<std::u16string, HString> disk_status;  // disk -> status text ("" when absent)
    int disk_status_result = 0;

    // --- call server ---
    std::vector<HSMCallCallBack*> callbacks;
    int add_callback_result = 0;
    int init_server_result = 0;

    // --- the module's pin (not journaled: it is no library call) ---
    int pin_count = 0;
    std::vector<std::size_t> pinned_at;  // for each pin, how many journal entries came before it
    bool pin_result = true;              // what pin_module_for_process answers

    // --- messages and log ---
    std::vector<std::string> messages;  // pop_msg texts, UTF-8
    std::vector<LogLine> log_lines;
    int log_result = 0;

    // --- time ---
    // Runs after each Sleep is recorded, with its duration and 1-based count.
    std::function<void(unsigned long ms, int count)> on_sleep;
    // Runs after on_sleep, with the script unlocked (see on_set_od_unlocked).
    std::function<void(unsigned long ms, int count)> on_sleep_unlocked;
    // When > 0: the Sleep with this count throws StopRun (after on_sleep ran).
    int stop_at_sleep = 0;
    int sleep_count = 0;

    // --- faults ---
    std::set<std::string> throw_on;  // call names (as in the journal, without arguments)
    // reset() also tells the real thread base not to run a thread body again after an
    // exception (StopRun ends a thread for good); a test of the thread base sets its own pause.

    // --- threads ---
    // Every fake call holds this while it reads or changes the script, so a thread that the
    // module starts (the watchdog inside the plug-in DLL) and the caller's thread can both use
    // the fake. Tests that drive the module from their own thread alone need not take it.
    std::recursive_mutex mutex;

    // --- journal ---
    // false: calls are answered as usual but neither journaled nor their details kept
    // (mark_calls, log_lines, messages), so that benchmarks measure the module, not the bookkeeping.
    bool keep_journal = true;
    std::vector<std::string> journal;
    // Appends to the journal, and to the journal file when one is set (see reset()).
    void record(const std::string& entry);
    // Throws InjectedFault when `call` is in throw_on.
    void maybe_throw(const std::string& call);
    // Journal entries that begin with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) const;
    // Log messages (after the prefix), in order.
    std::vector<std::string> log_messages() const;

private:
    Host() = default;

    std::unique_ptr<ScratchFolder> windows_folder_;  // the real folder behind windows_dir
};

// Small helpers for building scripts.
DBDataControlPolicy5_Local make_policy(const std::vector<std::vector<HIPPortFromTo_Local>>& groups);
HIPPortFromTo_Local make_range(const char* from, const char* to, int port_from, int port_to);
HNetStatEntry make_entry(std::uint32_t pid, const char* remote_addr, int remote_port);
std::string utf8(const HString& s);

}  // namespace fakehost
