#include "agent/goldcheck/dry_scan.h"

#include "agent/goldcheck/loaded_from_win.h"
#include "agent/goldcheck/process_probe_win.h"
#include "agent/goldcheck/verdict_recorder.h"
#include "watchdog/hthread_check_golden_safe.h"
#include "watchdog/screening_trace.h"

namespace goldcheck {

namespace {

struct CycleDone {};
struct NoPolicy {};

// The scan under way (null between scans): the stand-ins answer from it.
struct Active {
    VerdictRecorder* recorder = nullptr;
    HString agent;
    PauseTaker pauses;
} g_active;

}  // namespace

void on_watchdog_sleep(unsigned long milliseconds) {
    if (g_active.recorder == nullptr) return;
    switch (g_active.recorder->next_pause()) {
        case VerdictRecorder::Pause::second_chance:
            if (g_active.pauses.wait_second_chance && g_active.pauses.wait != nullptr) g_active.pauses.wait(milliseconds);
            return;
        case VerdictRecorder::Pause::cycle_end: throw CycleDone{};
        case VerdictRecorder::Pause::no_policy: throw NoPolicy{};
    }
}

void on_watchdog_message(const HString& message) {
    if (g_active.recorder != nullptr) g_active.recorder->message(message.to_utf8());
}

HString agent_path() { return g_active.agent; }

ScanOutcome run_dry_scan(const HString& agent, Scan& scan, int& policy_status, const PauseTaker& pauses) {
    VerdictRecorder recorder(&core_module_loaded_from, VerdictRecorder::Probes{&core_module_unknown, &run_of_process});
    g_active = Active{&recorder, agent, pauses};
    screening_trace::set_observer(&recorder);
    struct Disarm {
        ~Disarm() {
            screening_trace::set_observer(nullptr);
            g_active = Active{};
        }
    } disarm;
    ScanOutcome outcome = ScanOutcome::walked;
    try {
        HThreadCheckGoldenSafe::pins()->run();
    } catch (const CycleDone&) {
        outcome = ScanOutcome::walked;
    } catch (const NoPolicy&) {
        outcome = recorder.fetch_status() < 0 ? ScanOutcome::policy_unreadable : ScanOutcome::no_policy;
    }
    policy_status = recorder.fetch_status();
    scan.agent = agent.to_utf8();
    recorder.finish(scan);
    for (Verdict& v : scan.verdicts) v.second_chance_waited = pauses.wait_second_chance;
    if (outcome != ScanOutcome::walked) scan.verdicts.clear();
    return outcome;
}

}  // namespace goldcheck
