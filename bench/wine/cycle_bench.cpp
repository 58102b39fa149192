// One real scan cycle of the watchdog, without its pauses, on the real agent libraries, over the
// processes of this wine prefix.
//
// The module's sources are compiled into this program with the watchdog's Sleep taken over
// (cycle_sleep.cpp): the pause after each walk marks the end of one cycle and the start of the
// next, and after the last measured cycle it throws, which leaves run() on this thread. The first
// cycle also holds run()'s start steps and is never counted (--warmup is at least 1). A
// second-chance wait (2000 ms) does not pause either and is counted apart: in a well-formed
// prefix there is none, since every controlled program has loaded the core module.
//
//   gold_cycle_bench [timing options, see bench_clock.h] [--attribute | --interleave]
// --attribute: instead of the module, make the same library calls in the same order, each kind
// timed on its own, to show where a cycle's time goes.
// --interleave: after every cycle of the module, one cycle of each floor (floor.h: the same-API
// floor and the physical floor, in turns first), so that the three are measured cycle by cycle on
// the same machine state; three RESULT lines (kind=cycle, kind=floor, kind=physical).
// Before the cycles it takes a census through the same libraries (processes, connections, and
// how many processes the policy controls and how many of those have the core module loaded),
// so the RESULT line says what the cycles walked over.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/wine/bench_clock.h"
#include "bench/wine/cycle_hook.h"
#include "bench/wine/floor.h"
#include "watchdog/exemption_list.h"
#include "watchdog/hthread_check_golden_safe.h"

namespace {

struct CyclesDone {};
struct NoPolicy {};

goldbench::CycleRecorder* g_recorder = nullptr;
int g_second_chance = 0;

// The connection snapshot's share of each cycle. Under wine the TCP owner table costs far more
// than anything else (the network driver looks for every socket's owner among the open files of
// every process), so the report gives it apart. HNetStat::snap is reached through this program's
// import slot for it; the slot is pointed at a wrapper that times the real call.
using SnapFn = int(__attribute__((thiscall)) *)(HNetStat*);
extern "C" SnapFn g_snap_import __asm__("__imp___ZN8HNetStat4snapEv");
SnapFn g_real_snap = nullptr;
double g_snap_seconds = 0;  // in the cycle under way
double g_snap_cpu = 0;
std::vector<double> g_snap_per_cycle;

int __attribute__((thiscall)) timed_snap(HNetStat* self) {
    const double t0 = goldbench::wall_seconds();
    const double c0 = goldbench::thread_cpu_seconds();
    const int r = g_real_snap(self);
    g_snap_seconds += goldbench::wall_seconds() - t0;
    g_snap_cpu += goldbench::thread_cpu_seconds() - c0;
    return r;
}

// The floors that --interleave runs between the module's cycles.
struct Interleaved {
    goldfloor::Floor floor{L"gold_bench_ctl.exe", false};
    goldfloor::Floor physical{L"gold_bench_ctl.exe", true};
    goldbench::CycleRecorder floor_rec;
    goldbench::CycleRecorder physical_rec;
    int turn = 0;
    explicit Interleaved(const goldbench::Options& o) : floor_rec(o), physical_rec(o) {}

    static void one(goldfloor::Floor& f, goldbench::CycleRecorder& rec, bool counted) {
        rec.begin();
        f.cycle();
        rec.end(f.last_tcp_wall(), f.last_tcp_cpu());
        if (!counted) f.reset_counts();  // the phases cover the measured cycles only
    }
    void after_cycle(bool counted) {
        if (turn++ % 2 == 0) {
            one(floor, floor_rec, counted);
            one(physical, physical_rec, counted);
        } else {
            one(physical, physical_rec, counted);
            one(floor, floor_rec, counted);
        }
    }
};
Interleaved* g_interleaved = nullptr;

bool time_snaps() {
    DWORD old = 0;
    if (!::VirtualProtect(&g_snap_import, sizeof g_snap_import, PAGE_READWRITE, &old)) return false;
    g_real_snap = g_snap_import;
    g_snap_import = &timed_snap;
    ::VirtualProtect(&g_snap_import, sizeof g_snap_import, old, &old);
    return true;
}

struct Census {
    std::size_t processes = 0, entries = 0, controlled = 0, with_core = 0;
};

// What the cycles will walk over, seen through the same libraries, outside the timed part.
Census take_census() {
    Census c;
    HList<std::uint32_t> pids;
    HProcess::get_process_list(pids);
    c.processes = pids.size();
    HNetStat snapshot;
    snapshot.init();
    snapshot.snap();
    c.entries = snapshot.entries.size();
    HPolicyList policies;
    HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(policies);
    const HString core = HEnvironment::GetWindowsSystem32Dir(true) + HString(L"MorvinCore.dll");
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const HString path = HProcess::GetFullPathNameByPID(pids[i]);
        if (!path.not_empty()) continue;
        HFileVersion reader;
        reader.get(path);
        HFileVersion2 version;
        version.original_filename = reader.original_filename;
        version.company_name = reader.company_name;
        version.product_name = reader.product_name;
        version.file_description = reader.file_description;
        version.internal_name = reader.internal_name;
        HAppClassNode node;
        int index = 0, kind = 0;
        bool by_name = false, by_identity = false;
        check_process_in_mark(policies, path, &version, node, index, kind, false, by_name, by_identity);
        if (by_name || by_identity) {
            ++c.controlled;
            if (HProcess::is_load_dll_by_pid(pids[i], core)) ++c.with_core;
        }
    }
    return c;
}

// The library calls of one cycle, in the module's order, each kind timed on its own: where the
// cycle's time goes. Not the module (its logic between the calls is left out), so the
// attribution runs apart from the measured cycles.
class Attribution {
public:
    enum Call { POLICY, PROCESSES, SNAP, PATH, VERSION, EXEMPTION, SYSTEM, MARK, MODULES, ADDRESS, CALLS };

    Attribution() { snapshot_.init(); }

    void cycle() {
        HPolicyList policies;
        time(POLICY, [&] { HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(policies); });
        HList<std::uint32_t> pids;
        time(PROCESSES, [&] { HProcess::get_process_list(pids); });
        time(SNAP, [&] { snapshot_.snap(); });
        const HString core = HEnvironment::GetWindowsSystem32Dir(true) + HString(L"MorvinCore.dll");
        const HString agent = HEnvironment::GetMyExeFullFilePath(true);
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const std::uint32_t pid = pids[i];
            if (pid <= 8) continue;
            HString path;
            time(PATH, [&] { path = HProcess::GetFullPathNameByPID(pid); });
            if (path.is_begin_by(agent, false) || !path.not_empty()) continue;
            HFileVersion reader;
            HFileVersion2 version;
            time(VERSION, [&] {
                reader.get(path);
                version.file_description = reader.file_description;
                version.product_name = reader.product_name;
                version.company_name = reader.company_name;
                version.internal_name = reader.internal_name;
                version.original_filename = reader.original_filename;
            });
            bool exempt = false;
            time(EXEMPTION, [&] { exempt = is_exempt_process(path, &version); });
            if (exempt) continue;
            bool system = false;
            time(SYSTEM, [&] { system = HProcess::is_system_process(path); });
            if (system) continue;
            bool by_name = false, by_identity = false;
            time(MARK, [&] {
                HAppClassNode node;
                int index = 0, kind = 0;
                check_process_in_mark(policies, path, &version, node, index, kind, false, by_name, by_identity);
            });
            if (by_name || by_identity) {
                time(MODULES, [&] { HProcess::is_load_dll_by_pid(pid, core); });
            } else {
                time(ADDRESS, [&] {
                    for (std::size_t e = 0; e < snapshot_.entries.size(); ++e) {
                        const HNetStatEntry& entry = snapshot_.entries[e];
                        if (entry.owner_pid != pid || !entry.remote_addr.not_empty() || entry.remote_port <= 0) continue;
                        for (std::size_t p = 0; p < policies.size(); ++p) {
                            for (std::size_t g = 0; g < policies[p].ip_groups.size(); ++g) {
                                is_ip_port_in_vt(policies[p].ip_groups[g].ip_ranges, entry.remote_addr, entry.remote_port);
                            }
                        }
                    }
                });
            }
        }
        ++cycles_;
    }

    std::string summary() const {
        static const char* const names[CALLS] = {"policy",    "processes", "snap", "path",    "version",
                                                 "exemption", "system",    "mark", "modules", "address"};
        std::string s;
        char b[64];
        for (int c = 0; c < CALLS; ++c) {
            std::snprintf(b, sizeof b, " %s_ms=%.3f", names[c], cycles_ ? total_[c] / cycles_ * 1e3 : 0.0);
            s += b;
        }
        return s;
    }

    void reset_counts() {
        for (double& t : total_) t = 0;
        cycles_ = 0;
    }

private:
    template <class F>
    void time(Call c, F f) {
        const double t0 = goldbench::wall_seconds();
        f();
        total_[c] += goldbench::wall_seconds() - t0;
    }

    HNetStat snapshot_;
    double total_[CALLS] = {};
    int cycles_ = 0;
};

// Mean milliseconds per counted cycle.
std::string snap_ms() {
    double total = 0;
    for (double s : g_snap_per_cycle) total += s;
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", g_snap_per_cycle.empty() ? 0.0 : total / g_snap_per_cycle.size() * 1e3);
    return b;
}

}  // namespace

namespace goldbench {

void on_watchdog_sleep(unsigned long milliseconds) {
    if (milliseconds == 2000) {
        ++g_second_chance;  // not a cycle boundary, and not waited for
        return;
    }
    if (milliseconds != 5000) {
        throw NoPolicy{};  // the 10 s rest of a cycle that found no policy
    }
    const bool more = g_recorder->end(g_snap_seconds, g_snap_cpu);
    const bool counted = g_recorder->last_counted();
    if (counted) g_snap_per_cycle.push_back(g_snap_seconds);
    if (g_interleaved != nullptr) g_interleaved->after_cycle(counted);
    if (!more) {
        throw CyclesDone{};
    }
    g_snap_seconds = 0;
    g_snap_cpu = 0;
    g_recorder->begin();
}

}  // namespace goldbench

int wmain(int argc, wchar_t** argv) {
    goldbench::Options o;
    std::vector<std::wstring> rest;
    if (!goldbench::parse_options(argc, argv, o, rest) || rest.size() > 1 ||
        (rest.size() == 1 && rest[0] != L"--attribute" && rest[0] != L"--interleave")) {
        std::fprintf(stderr, "gold_cycle_bench: bad option\n");
        return 2;
    }
    const bool interleave = rest.size() == 1 && rest[0] == L"--interleave";
    if (!rest.empty() && !interleave) {
        // The library calls alone, timed kind by kind, in cycles timed like the real ones.
        Attribution a;
        goldbench::CycleRecorder rec(o);
        int n = 0;
        bool more = true;
        while (more) {
            if (n++ == o.warmup) a.reset_counts();
            rec.begin();
            a.cycle();
            more = rec.end();
        }
        rec.report("kind=attribution" + a.summary());
        return 0;
    }
    if (o.warmup < 1) o.warmup = 1;  // the first cycle carries run()'s start steps

    const Census census = take_census();
    if (!time_snaps()) {
        std::printf("ERROR cannot time the connection snapshot\n");
        return 1;
    }
    g_snap_per_cycle.reserve(1024);
    goldbench::CycleRecorder recorder(o);
    g_recorder = &recorder;
    Interleaved floors(o);
    if (interleave) g_interleaved = &floors;
    recorder.begin();
    try {
        HThreadCheckGoldenSafe::pins()->run();
    } catch (const CyclesDone&) {
    } catch (const NoPolicy&) {
        std::printf("ERROR the watchdog found no policy: set GOLD_POLICY_FILE to a policy file\n");
        return 1;
    }
    recorder.report("kind=cycle processes=" + std::to_string(census.processes) +
                    " entries=" + std::to_string(census.entries) + " controlled=" + std::to_string(census.controlled) +
                    " with_core=" + std::to_string(census.with_core) +
                    " second_chance_waits=" + std::to_string(g_second_chance) + " snap_ms=" + snap_ms());
    if (interleave) {
        floors.floor_rec.report("kind=floor " + floors.floor.summary());
        floors.physical_rec.report("kind=physical " + floors.physical.summary());
    }
    return 0;
}
