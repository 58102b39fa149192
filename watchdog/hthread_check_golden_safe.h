// The protection watchdog: the module's only thread of its own. Created once by pins(),
// started once by toviInit2 (start(0), then detach the control exactly once), never stopped
// and never freed; it ends with the host process.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/ostrel.h"
#include "pelinor/hnetstat.h"
#include "quenby/quenby.h"

class HThreadCheckGoldenSafe : public HIEUtil::Thread {
public:
    // The one watchdog object, made on the first call. Takes no lock: toviInit2 is its only caller.
    static HThreadCheckGoldenSafe* pins();

    // The thread body: start steps, then the scan cycle without end.
    void run() override;

private:
    HThreadCheckGoldenSafe() = default;

    // A controlled process that lacked the core module at its first test: its id and the path
    // that screening looked up.
    struct SecondChance {
        std::uint32_t pid;
        HString path;
    };
    // The cycle's second chances in walk order; they overlap, and one wait serves them all.
    using SecondChances = std::vector<SecondChance>;

    // One process id of a scan cycle: screening, then the core-module rule for a controlled
    // process or the protected-address rule for any other. An empty `agent_exe` (unknown) spares
    // no process.
    void screen_process(std::uint32_t pid, HPolicyList& policies, const HString& core_module, const HString& agent_exe,
                        const HNetStat& snapshot, SecondChances& second_chances);

    // The first test of the core-module rule for one controlled process; `path` is the one
    // screening looked up. A process without the module is put aside for its second chance,
    // nothing waits here. An empty `core_module` (System32 unknown) terminates nothing.
    void test_core_module(std::uint32_t pid, const HString& path, const HString& core_module,
                          SecondChances& second_chances);

    // After the walk: one 2 s wait for every process put aside, then for each in walk order the
    // rest of the rule (second test, path re-check, log, termination, message). Empties the list.
    void finish_second_chances(SecondChances& second_chances, const HString& core_module);
    void test_core_module_again(std::uint32_t pid, const HString& path, const HString& core_module);

    // The protected-address rule for one process that the policy does not control: every
    // matching combination of connection, policy and IP group of the cycle's snapshot gets the
    // full reaction, once the id is known to run `path` still.
    void check_exe_access_ip(std::uint32_t pid, const HString& path, const HPolicyList& policies, const HNetStat& snapshot);

    // Whether `pid` still runs `path` (read again now); the reason logged when it does not.
    bool still_runs(std::uint32_t pid, const HString& path);

    // Log, terminate and report one match of the protected-address rule.
    void react_to_gold_access(std::uint32_t pid, const HString& path, const HNetStatEntry& entry);

    HIEUtil::RecMutex mutex_;  // part of the object's layout; nothing locks it
};
