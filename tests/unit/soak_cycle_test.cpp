// The soak: the watchdog's scan cycle run thousands of times over 200 processes of every kind
// (skipped, exempt, system, controlled with and without the core module, on gold addresses, an
// Internet Explorer pair), with processes that end and come back under new ids between cycles.
// What it checks: the live heap at the last cycle is what it was at cycle 1,000 (nothing builds
// up from cycle to cycle), every cycle still reaches every rule, and, in the sanitizer build,
// no leak at exit. The resident set size is printed beside it.
//
// Disabled in the unit run; its own CTest entry (label soak) runs it:
//   build/native-asan/bin/gold_unit_tests --gtest_also_run_disabled_tests --gtest_filter='Soak.*'
// GOLD_SOAK_CYCLES sets the number of cycles (default 10,000; the first 1,000 warm up).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "heap_measure.h"
#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using heap_measure::live_heap_bytes;
using heap_measure::rss_kib;

constexpr int kProcesses = 200;
constexpr int kWarmUpCycles = 1000;
// Processes that lack the core module and survive their termination: each costs one
// second-chance wait in every cycle, which is how the test sees every cycle reach that rule.
constexpr int kStubborn = 5;

class Soak : public WatchdogTest {
protected:
    // 200 processes from pid 100 on:
    //   10 the agent itself, 10 without a path, 20 exempt by file, 20 system processes,
    //   40 controlled with the core module, kStubborn controlled without it (termination fails),
    //   10 on gold addresses (termination fails), 2 Internet Explorer (parent and child, the
    //   child on a gold address), the rest not controlled with connections elsewhere.
    void script() {
        host().write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=viewer*.exe|editor.exe\r\nOrg=report.exe\r\n");
        host().policies.push_back(
            fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 1, 65535)},
                                   {fakehost::make_range("::ffff:10.9.0.0", "10.9.0.255", 443, 443)}}));
        host().policies.push_back(fakehost::make_policy({{fakehost::make_range("fe80::1", "fe80::ff", 1, 65535)}}));
        std::vector<std::string> controlled;
        std::uint32_t pid = 100;
        auto add = [&](const std::string& path) -> fakehost::Process& { return add_process(pid++, path); };
        for (int i = 0; i < 10; ++i) add(host().exe_path.to_utf8());
        for (int i = 0; i < 10; ++i) add("");
        for (int i = 0; i < 20; ++i) add("C:\\Apps\\viewer" + std::to_string(i) + ".exe");
        for (int i = 0; i < 20; ++i) add("C:\\Windows\\system32\\svc" + std::to_string(i) + ".exe").system = true;
        for (int i = 0; i < 40; ++i) {
            const std::string path = "C:\\Apps\\ctl" + std::to_string(i) + ".exe";
            add(path).modules.push_back(core_module());
            controlled.push_back(path);
            fakehost::VersionInfo v;
            v.company_name = h("Control Corp");
            v.original_filename = h("ctl" + std::to_string(i) + ".exe");
            host().versions[h(path).to_u16()] = v;
        }
        for (int i = 0; i < kStubborn; ++i) {
            const std::string path = "C:\\Apps\\stubborn" + std::to_string(i) + ".exe";
            add(path).kill_status = HProcess::KILL_TERMINATE_FAILED;
            controlled.push_back(path);
        }
        for (int i = 0; i < 10; ++i) {
            fakehost::Process& p = add("C:\\Apps\\leaky" + std::to_string(i) + ".exe");
            p.kill_status = HProcess::KILL_TERMINATE_FAILED;
            host().connections.push_back(fakehost::make_entry(pid - 1, "10.1.0.7", 443));
            host().connections.push_back(fakehost::make_entry(pid - 1, "10.9.0.1", 443));
        }
        const std::string ie = "C:\\Program Files\\Internet Explorer\\iexplore.exe";
        const std::uint32_t ie_parent = pid;
        add(ie).kill_status = HProcess::KILL_TERMINATE_FAILED;
        fakehost::Process& child = add(ie);
        child.parent = ie_parent;
        child.kill_status = HProcess::KILL_TERMINATE_FAILED;
        host().connections.push_back(fakehost::make_entry(pid - 1, "fe80::5", 8080));
        first_plain_ = pid;
        while (host().processes.size() < static_cast<std::size_t>(kProcesses)) {
            add("C:\\Apps\\plain" + std::to_string(pid) + ".exe");
            host().connections.push_back(fakehost::make_entry(pid - 1, "192.168.1.1", 80));
        }
        // A set, not control(): its linear walk would cost the soak more than the module does.
        std::set<std::u16string> paths;
        for (const std::string& p : controlled) paths.insert(h(p).to_u16());
        host().classify = [paths](const HString& path, const HFileVersion2*) {
            return std::make_pair(paths.count(path.to_u16()) != 0, false);
        };
    }

    std::uint32_t first_plain_ = 0;  // every pid from here on is a plain process
};

int cycles_from_env() {
    const char* v = std::getenv("GOLD_SOAK_CYCLES");
    const int n = v != nullptr ? std::atoi(v) : 10000;
    return n > kWarmUpCycles ? n : kWarmUpCycles + 1;
}

TEST_F(Soak, DISABLED_ThousandsOfCyclesHoldNoMoreMemory) {
    script();
    ASSERT_EQ(host().processes.size(), static_cast<std::size_t>(kProcesses));

    // The first cycle with the journal on: it shows what every cycle does.
    // The stubborn ones share the one wait after the walk.
    host().stop_at_sleep = 2;
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    EXPECT_EQ(host().calls("Sleep(2000)").size(), 1u);
    // Stubborn ones twice (find, kill) and the address reactions: 10 processes x 2 entries,
    // and the Internet Explorer child with its parent.
    EXPECT_EQ(host().calls("KillProcessByPID").size(), static_cast<std::size_t>(kStubborn + 20 + 2));
    EXPECT_EQ(host().messages.size(), static_cast<std::size_t>(kStubborn + 20 + 2));

    // Then the soak, without the journal (it would grow by design).
    host().reset();
    script();
    host().keep_journal = false;
    const int cycles = cycles_from_env();
    int cycle = 0;
    int waits = 0;
    int waits_wrong = 0;
    long long heap_warm = 0, heap_end = 0, rss_warm = 0, rss_end = 0;
    std::uint32_t next_pid = 100000;
    host().on_sleep = [&](unsigned long ms, int) {
        if (ms == 2000) {
            ++waits;
            return;
        }
        ++cycle;
        if (waits != 1) ++waits_wrong;
        waits = 0;
        // Between cycles a process ends and another one starts under a fresh id: the table
        // keeps its size while its ids move on.
        auto it = host().processes.lower_bound(first_plain_);
        if (it != host().processes.end()) {
            fakehost::Process p = it->second;
            host().processes.erase(it);
            host().processes[next_pid++] = p;
        }
        if (cycle == kWarmUpCycles) {
            heap_warm = live_heap_bytes();
            rss_warm = rss_kib();
        }
        if (cycle == cycles) {
            heap_end = live_heap_bytes();
            rss_end = rss_kib();
            throw fakehost::StopRun{};
        }
    };
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    host().on_sleep = nullptr;

    EXPECT_EQ(cycle, cycles);
    EXPECT_EQ(waits_wrong, 0) << "every cycle waited once for the stubborn processes' second chances";
    std::printf(
        "[ soak ] %d cycles x %d processes: live heap %lld -> %lld bytes, RSS %lld -> %lld KiB "
        "(cycle %d -> %d)\n",
        cycles, kProcesses, heap_warm, heap_end, rss_warm, rss_end, kWarmUpCycles, cycles);
    // A leak of even one small allocation per cycle would add several KiB over the run.
    EXPECT_LE(heap_end - heap_warm, 4096) << "the live heap grew from cycle to cycle";
}

}  // namespace
}  // namespace watchdog_test
