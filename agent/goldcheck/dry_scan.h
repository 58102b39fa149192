// One scan cycle of the watchdog's own code, observed: see seam_win.cpp.
#pragma once

#include <string>
#include <vector>

#include "agent/goldcheck/report.h"
#include "quenby/hstring.h"

namespace goldcheck {

enum class ScanOutcome {
    walked,             // one cycle walked every process; scan.verdicts holds them
    no_policy,          // the policy list was empty: the watchdog would rest and scan nothing
    policy_unreadable,  // the library could not read the policy file (status in policy_status)
};

// Runs the watchdog's thread body on this thread for one cycle, with every action (termination,
// user message, pause, log line) observed instead of done. `agent` is the path that the watchdog
// takes for the agent's own executable.
ScanOutcome run_dry_scan(const HString& agent, Scan& scan, int& policy_status);

// The pauses the watchdog asks for, from its Sleep (sleep.cpp).
void on_watchdog_sleep(unsigned long milliseconds);

}  // namespace goldcheck
