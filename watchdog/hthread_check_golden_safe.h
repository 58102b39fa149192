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

    // The protected-address rule for one process that the policy does not control.
    void check_exe_access_ip(std::uint32_t pid, const HString& path, const HPolicyList& policies,
                             const HNetStat& snapshot);

    HIEUtil::RecMutex mutex_;  // part of the object's layout; nothing locks it
};
