// The protection watchdog: the module's only thread of its own. Created once by pins(),
// started once by toviInit2 (start(0), then detach the control exactly once), never stopped
// and never freed; it ends with the host process.
#pragma once

#include <cstdint>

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

    // The thread's second connection snapshot, which confirms a connection of the cycle's
    // snapshot before the first reaction to a process (defined in the .cpp).
    class Recheck;
    // What the confirmation found out about one process.
    enum class Confirmed { not_yet, yes, spared };

    // One process id of a scan cycle: screening, then the core-module rule for a controlled
    // process or the protected-address rule for any other. An empty `agent_exe` (unknown) spares
    // no process.
    void screen_process(std::uint32_t pid, HPolicyList& policies, const HString& core_module, const HString& agent_exe,
                        const HNetStat& snapshot, Recheck& recheck);

    // The core-module rule for one controlled process; `path` is the one screening looked up. An
    // empty `core_module` (System32 unknown) terminates nothing. Its second chance pauses the
    // walk, which `recheck` is told.
    void check_core_module(std::uint32_t pid, const HString& path, const HString& core_module, Recheck& recheck);

    // The protected-address rule for one process that the policy does not control: every
    // matching combination of connection, policy and IP group gets the full reaction, once the
    // process has been confirmed.
    void check_exe_access_ip(std::uint32_t pid, const HString& path, const HPolicyList& policies, const HNetStat& snapshot,
                             Recheck& recheck);

    // Before the first reaction to a process: whether the id still holds the connection `entry`
    // and still runs `path`, with the reason logged when it is spared.
    Confirmed confirm_gold_access(std::uint32_t pid, const HString& path, const HNetStatEntry& entry, Recheck& recheck);

    // Log, terminate and report one match of the protected-address rule.
    void react_to_gold_access(std::uint32_t pid, const HString& path, const HNetStatEntry& entry);

    HIEUtil::RecMutex mutex_;  // part of the object's layout; nothing locks it
};
