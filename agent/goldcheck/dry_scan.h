// One scan cycle of the watchdog's own code, observed through its decision trace; its actions
// are goldcheck's stand-ins (seam.cpp, sleep.cpp).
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

// How the watchdog's 2 s second chance is taken: returned from at once (one dry run), or waited
// for (the watch, which then sees what the watchdog would see after the wait). `wait` is called
// with the milliseconds and may throw to end the scan.
struct PauseTaker {
    bool wait_second_chance = false;
    void (*wait)(unsigned long milliseconds) = nullptr;
};

// Runs the watchdog's thread body on this thread for one cycle, with every action (termination,
// user message, pause, log line) observed instead of done. `agent` is the path that the watchdog
// takes for the agent's own executable.
ScanOutcome run_dry_scan(const HString& agent, Scan& scan, int& policy_status, const PauseTaker& pauses = {});

// The stand-ins' way in (sleep.cpp, seam.cpp).
void on_watchdog_sleep(unsigned long milliseconds);
void on_watchdog_message(const HString& message);
HString agent_path();

}  // namespace goldcheck
