// The watch's soak: the watchdog's own code on the fake host, its decision trace recorded and
// compared from cycle to cycle as goldcheck --watch does, for thousands of cycles in which a
// program that would be terminated ends and another starts under a fresh id every cycle. What
// it checks: every cycle reports that program's start and the other's end, and the live heap at
// the last cycle is what it was at cycle 1,000 (nothing builds up over a long watch).
//
// Disabled in the unit run; its own CTest entry (label soak) runs it:
//   build/native/bin/gold_goldcheck_verdict_tests --gtest_also_run_disabled_tests --gtest_filter='WatchSoak.*'
// GOLD_SOAK_CYCLES sets the number of cycles (default 10,000; the first 1,000 warm up).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/goldcheck/verdict_recorder.h"
#include "agent/goldcheck/watch.h"
#include "fakehost.h"
#include "heap_measure.h"
#include "watchdog/hthread_check_golden_safe.h"
#include "watchdog/screening_trace.h"

namespace {

using fakehost::Host;

constexpr int kWarmUpCycles = 1000;
constexpr int kPlain = 40;
constexpr int kFlagged = 10;  // connected to a protected address; their termination fails

TEST(WatchSoak, DISABLED_ThousandsOfCyclesHoldNoMoreMemory) {
    Host& host = Host::get();
    host.reset();
    host.keep_journal = false;
    host.policies.push_back(fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 1, 65535)}}));
    std::uint32_t pid = 100;
    for (int i = 0; i < kPlain; ++i, ++pid) host.processes[pid].path = HString::from_utf8("C:\\Apps\\plain.exe");
    const std::uint32_t first_flagged = pid;
    for (int i = 0; i < kFlagged; ++i, ++pid) {
        host.processes[pid].path = HString::from_utf8("C:\\Apps\\leaky.exe");
        host.processes[pid].kill_status = HProcess::KILL_TERMINATE_FAILED;
        host.connections.push_back(fakehost::make_entry(pid, "10.1.0.7", 443));
    }
    const char* env = std::getenv("GOLD_SOAK_CYCLES");
    const int cycles = std::max(env != nullptr ? std::atoi(env) : 10000, kWarmUpCycles + 1);

    goldcheck::VerdictRecorder recorder;
    goldcheck::WatchState state;
    screening_trace::set_observer(&recorder);
    int cycle = 0, wrong = 0;
    long long heap_warm = 0, heap_end = 0;
    std::uint32_t next_pid = 100000;
    goldcheck::PolicyFileState file;
    file.state = goldcheck::PolicyFileState::State::readable;
    host.on_sleep = [&](unsigned long, int) {
        if (recorder.next_pause() != goldcheck::VerdictRecorder::Pause::cycle_end) return;
        ++cycle;
        goldcheck::Scan scan;
        recorder.finish(scan);
        std::vector<goldcheck::WatchedVerdict> watched;
        for (const goldcheck::Verdict& v : scan.verdicts) watched.push_back({&v, v.pid, std::to_string(v.pid)});
        const std::vector<goldcheck::WatchEvent> events = state.cycle({"u", "l"}, "P", file, 1, watched);
        // From the second cycle on: one program started (would-terminate), one ended.
        if (cycle > 1 && (events.size() != 2 || events[0].kind != goldcheck::WatchKind::would_terminate ||
                          events[1].kind != goldcheck::WatchKind::no_longer_terminated || state.flagged() != kFlagged)) {
            ++wrong;
        }
        // The oldest flagged program ends; another starts under a fresh id.
        auto it = host.processes.lower_bound(first_flagged);
        fakehost::Process p = it->second;
        const std::uint32_t gone = it->first;
        host.processes.erase(it);
        host.processes[next_pid] = p;
        for (HNetStatEntry& e : host.connections) {
            if (e.owner_pid == gone) e.owner_pid = next_pid;
        }
        ++next_pid;
        if (cycle == kWarmUpCycles) heap_warm = heap_measure::live_heap_bytes();
        if (cycle == cycles) {
            heap_end = heap_measure::live_heap_bytes();
            throw fakehost::StopRun{};
        }
    };
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    host.on_sleep = nullptr;
    screening_trace::set_observer(nullptr);

    EXPECT_EQ(cycle, cycles);
    EXPECT_EQ(wrong, 0) << "every cycle reports one start and one end";
    std::printf("[ soak ] %d watch cycles x %d processes: live heap %lld -> %lld bytes (cycle %d -> %d)\n", cycles,
                kPlain + kFlagged, heap_warm, heap_end, kWarmUpCycles, cycles);
    EXPECT_LE(heap_end - heap_warm, 4096) << "the live heap grew from cycle to cycle";
}

}  // namespace
