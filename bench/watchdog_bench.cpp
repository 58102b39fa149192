// Cost of the watchdog's scan cycle on the fake host, and of its exemption check.
//
//   ScanCycle/P/E            run() up to its first cycle pause: the start steps and one walk
//                            over P uncontrolled processes, with E connection entries that all
//                            belong to other processes, and a six-key exemption file present.
//   CycleWithoutExemption/P  one cycle with no connections, less its P exemption checks timed
//                            right after it: the per-process cost besides the exemption check,
//                            at P = 100, 1,000 and 10,000.
//   FakeHostAnswers/P        the fake host's own share of that (its answers to screening).
//   ExemptionCheck           one is_exempt_process call that reads all six keys, matching none.
//   ExemptionCheckNewFile    the same on an exemption file newer than 2 s, read at every check.
//   IniReadSixKeys           the INI reader's share of that: bind, read and parse, six lookups.
//   FileOpenReadClose        one fopen/fread/fclose of the same exemption file: the floor of
//                            any check that reads the file afresh.
//
// After the runs a summary sets the figures against their targets:
//   exemption check          <= 1.5 x one open-read-close of the file
//   per process, the rest    CycleWithoutExemption per process <= 2 us at P = 1,000 (an upper
//                            bound of the module's own cost: it includes the fake host's answers)
//   flat in P                that per-process cost at P = 10,000 <= 1.2 x the one at P = 100
//   per foreign entry        <= 5 ns, the c of a fit ScanCycle(P, E) = a + b*P + c*P*E + d*E
//                            over the grid (d: the fake copying E entries at every snap)
//   linearity                the largest deviation of a grid point from that fit
// The journal is switched off so that bookkeeping is not measured.
//
// Run: build/native/bin/gold_watchdog_bench --benchmark_repetitions=5   (the fastest repetition
// of each case goes into the summary; the slower ones measure the neighbours)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakehost.h"
#include "watchdog/exemption_list.h"
#include "watchdog/hthread_check_golden_safe.h"

namespace {

using fakehost::Host;

const char* const kExemptionFile = "DornikGloConfigSys.arc";
const char* const kExemptionText =
    "[Main]\r\n"
    "Short=viewer.exe|editor.exe|tool*.exe\r\n"
    "Org=report.exe|setup.exe\r\n"
    "Com=Example Tools Ltd|Acme*\r\n"
    "Product=Example Office\r\n"
    "Desc=Example Viewer|Sample ?pp\r\n"
    "Int=exint|helper\r\n";

constexpr std::uint32_t kFirstPid = 100;            // above the ids the watchdog skips
constexpr std::uint32_t kForeignPidBase = 1000000;  // owners of the entries: none is scanned

HString h(const std::string& s) { return HString::from_utf8(s); }

fakehost::VersionInfo version_of(int i) {
    fakehost::VersionInfo v;
    v.version_text_1 = h("1.0.0." + std::to_string(i));
    v.version_text_2 = h("1.0.0.0");
    v.file_description = h("Bench App");
    v.product_name = h("Bench Suite");
    v.company_name = h("Bench Corp");
    v.internal_name = h("benchapp" + std::to_string(i));
    v.original_filename = h("app" + std::to_string(i) + ".exe");
    v.version_flag = 1;
    v.result = 0;
    return v;
}

// The Windows folder of every script: one folder for the whole run, whose exemption file is
// written once and then left for longer than the 2 s after which the library keeps a file's
// content (a newer file is read at every check). A workstation's exemption file is that old.
void write_exemption_file(const fakehost::ScratchFolder& folder) {
    std::ofstream(folder.path().to_utf8() + "/" + kExemptionFile, std::ios::binary) << kExemptionText;
}

const HString& settled_windows_dir() {
    static const fakehost::ScratchFolder* const folder = [] {
        auto* f = new fakehost::ScratchFolder;
        write_exemption_file(*f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        return f;
    }();
    return folder->path();
}

void script(int processes, int entries) {
    Host& host = Host::get();
    host.reset();
    host.keep_journal = false;
    host.windows_dir = settled_windows_dir();
    host.system32_dir = host.windows_dir + HString(L"\\system32\\");
    host.policies.push_back(fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 1, 65535)}}));
    for (int i = 0; i < processes; ++i) {
        const std::string path = "C:\\Apps\\app" + std::to_string(i) + ".exe";
        host.processes[kFirstPid + static_cast<std::uint32_t>(i)].path = h(path);
        host.versions[h(path).to_u16()] = version_of(i);
    }
    host.connections.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        // Protected addresses: only the owner test keeps these entries from a reaction.
        const std::string addr = "10.1." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250 + 1);
        host.connections.push_back(fakehost::make_entry(kForeignPidBase + static_cast<std::uint32_t>(i), addr.c_str(), 443));
    }
}

void ScanCycle(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const int entries = static_cast<int>(state.range(1));
    script(processes, entries);
    Host& host = Host::get();
    HThreadCheckGoldenSafe* watchdog = HThreadCheckGoldenSafe::pins();
    for (auto _ : state) {
        host.sleep_count = 0;
        host.stop_at_sleep = 1;  // the pause after the walk ends run()
        try {
            watchdog->run();
        } catch (const fakehost::StopRun&) {
        }
    }
    if (host.processes.size() != static_cast<std::size_t>(processes)) {
        state.SkipWithError("a process was terminated: the script is not what the benchmark means");
    }
    state.counters["P"] = processes;
    state.counters["E"] = entries;
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(processes),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ScanCycle)->ArgsProduct({{50, 200, 1000}, {100, 1000, 10000}})->Unit(benchmark::kMicrosecond);

// One cycle over P processes and no connections, less the P exemption checks it makes, timed
// back to back in the same iteration so that both halves see the same machine: what the module
// does per process besides the exemption check (the address rule's entry walk aside).
void CycleWithoutExemption(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int processes = static_cast<int>(state.range(0));
    script(processes, 0);
    Host& host = Host::get();
    std::vector<HString> paths;
    std::vector<HFileVersion2> records(static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        paths.push_back(h("C:\\Apps\\app" + std::to_string(i) + ".exe"));
        HFileVersion reader;
        reader.get(paths.back());  // the fake's answer for the scripted process
        records[static_cast<std::size_t>(i)] = policy_record(reader);
    }
    HThreadCheckGoldenSafe* watchdog = HThreadCheckGoldenSafe::pins();
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        host.sleep_count = 0;
        host.stop_at_sleep = 1;
        try {
            watchdog->run();
        } catch (const fakehost::StopRun&) {
        }
        const Clock::time_point t1 = Clock::now();
        for (int i = 0; i < processes; ++i) {
            benchmark::DoNotOptimize(
                is_exempt_process(paths[static_cast<std::size_t>(i)], &records[static_cast<std::size_t>(i)]));
        }
        const Clock::time_point t2 = Clock::now();
        const double cycle = std::chrono::duration<double>(t1 - t0).count();
        const double checks = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(cycle > checks ? cycle - checks : 0.0);
    }
    state.counters["P"] = processes;
}
BENCHMARK(CycleWithoutExemption)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// is_exempt_process for the one scripted process, once per iteration.
void time_exemption_checks(benchmark::State& state) {
    const HString path = h("C:\\Apps\\app0.exe");
    HFileVersion reader;
    reader.get(path);
    const HFileVersion2 record = policy_record(reader);
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_exempt_process(path, &record));
    }
}

void ExemptionCheck(benchmark::State& state) {
    script(1, 0);
    time_exemption_checks(state);
}
BENCHMARK(ExemptionCheck)->Unit(benchmark::kMicrosecond);

// The same on an exemption file written just now, which the library reads and parses at every
// check until it is 2 s old (each run of this case takes less than that).
void ExemptionCheckNewFile(benchmark::State& state) {
    script(1, 0);
    const fakehost::ScratchFolder folder;
    write_exemption_file(folder);
    Host& host = Host::get();
    const HString settled = host.windows_dir;
    host.windows_dir = folder.path();
    time_exemption_checks(state);
    host.windows_dir = settled;
}
BENCHMARK(ExemptionCheckNewFile)->Unit(benchmark::kMicrosecond);

// The fake host's share of the per-process cost: the answers that screening one process asks
// of it (path, version resource, Windows directory, system test, policy test), for P processes.
// HFileVersion is built here as the module builds it, since the fake's get() fills that reader.
void FakeHostAnswers(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    script(processes, 0);
    HPolicyList policies = Host::get().policies;
    for (auto _ : state) {
        for (int i = 0; i < processes; ++i) {
            const HString path = HProcess::GetFullPathNameByPID(kFirstPid + static_cast<std::uint32_t>(i));
            HFileVersion reader;
            benchmark::DoNotOptimize(reader.get(path));
            benchmark::DoNotOptimize(HEnvironment::GetWindowsDir(false));
            benchmark::DoNotOptimize(HProcess::is_system_process(path));
            HFileVersion2 version;
            HAppClassNode node;
            int index = 0;
            int kind = 0;
            bool by_name = false;
            bool by_identity = false;
            check_process_in_mark(policies, path, &version, node, index, kind, false, by_name, by_identity);
        }
    }
    state.counters["P"] = processes;
}
BENCHMARK(FakeHostAnswers)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The INI reader's share of the exemption check: bind, parse once, read the six keys.
void IniReadSixKeys(benchmark::State& state) {
    script(1, 0);
    const HString file = Host::get().windows_dir + HString(L"\\") + HString(kExemptionFileName);
    const HString section(L"Main");
    const HString keys[] = {HString(L"Short"),   HString(L"Org"),  HString(L"Com"),
                            HString(L"Product"), HString(L"Desc"), HString(L"Int")};
    for (auto _ : state) {
        HIniFileHelper ini;
        ini.setFile(file);
        HString value;
        for (const HString& key : keys) {
            value.clear();
            benchmark::DoNotOptimize(ini.read_string(section, key, value));
        }
    }
}
BENCHMARK(IniReadSixKeys)->Unit(benchmark::kMicrosecond);

void FileOpenReadClose(benchmark::State& state) {
    script(1, 0);
    std::string native = Host::get().windows_dir.to_utf8() + "/" + kExemptionFile;
    char buffer[8192];
    for (auto _ : state) {
        std::FILE* f = std::fopen(native.c_str(), "rb");
        if (f == nullptr) {
            state.SkipWithError("cannot open the exemption file");
            break;
        }
        benchmark::DoNotOptimize(std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
}
BENCHMARK(FileOpenReadClose)->Unit(benchmark::kMicrosecond);

// Keeps what the console shows and remembers seconds per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Cycle {
        double p, e, seconds;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) {
                continue;
            }
            // With --benchmark_repetitions the fastest repetition counts: on a shared machine the
            // slower ones measure the neighbours.
            const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
            const std::string family = r.run_name.function_name;
            if (family == "ScanCycle") {
                keep_min(cycles, {r.counters.at("P").value, r.counters.at("E").value, seconds});
            } else if (family == "FakeHostAnswers" || family == "CycleWithoutExemption") {
                const double p = r.counters.at("P").value;
                double& known = family == "FakeHostAnswers" ? fake_per_process : rest_per_process[p];
                const double per = seconds / p;
                known = known <= 0 || per < known ? per : known;
            } else if (single.count(family) == 0 || seconds < single[family]) {
                single[family] = seconds;
            }
        }
    }

    static void keep_min(std::vector<Cycle>& all, const Cycle& c) {
        for (Cycle& known : all) {
            if (known.p == c.p && known.e == c.e) {
                known.seconds = c.seconds < known.seconds ? c.seconds : known.seconds;
                return;
            }
        }
        all.push_back(c);
    }

    std::vector<Cycle> cycles;
    std::map<std::string, double> single;
    double fake_per_process = -1;
    std::map<double, double> rest_per_process;  // by P
};

// Least squares for t = a + b*P + c*P*E + d*E over the grid. a is the start of run(); d is the
// fake's own copy of the E entries into the snapshot at every snap(), once per cycle.
struct Fit {
    double a = 0, b = 0, c = 0, d = 0;
    double at(double p, double e) const { return a + b * p + c * p * e + d * e; }
};

bool fit(const std::vector<SummaryReporter::Cycle>& cycles, Fit& out) {
    constexpr int n = 4;
    if (cycles.size() < static_cast<std::size_t>(n)) {
        return false;
    }
    double m[n][n + 1] = {};  // normal equations, right-hand side in the last column
    for (const auto& cy : cycles) {
        const double x[n] = {1.0, cy.p, cy.p * cy.e, cy.e};
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                m[i][j] += x[i] * x[j];
            }
            m[i][n] += x[i] * cy.seconds;
        }
    }
    for (int col = 0; col < n; ++col) {  // Gauss-Jordan with partial pivoting
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        if (std::fabs(m[pivot][col]) < 1e-300) {
            return false;
        }
        for (int j = 0; j <= n; ++j) {
            std::swap(m[col][j], m[pivot][j]);
        }
        for (int r = 0; r < n; ++r) {
            if (r != col) {
                const double f = m[r][col] / m[col][col];
                for (int j = col; j <= n; ++j) {
                    m[r][j] -= f * m[col][j];
                }
            }
        }
    }
    out.a = m[0][n] / m[0][0];
    out.b = m[1][n] / m[1][1];
    out.c = m[2][n] / m[2][2];
    out.d = m[3][n] / m[3][3];
    return true;
}

void print_summary(const SummaryReporter& rep) {
    std::printf("\nTargets\n");
    const auto exempt = rep.single.find("ExemptionCheck");
    const auto file = rep.single.find("FileOpenReadClose");
    const auto ini = rep.single.find("IniReadSixKeys");
    double exempt_s = -1;
    if (exempt != rep.single.end() && file != rep.single.end()) {
        exempt_s = exempt->second;
        const double ratio = exempt->second / file->second;
        std::printf("  exemption check        %8.2f us = %.2f x open-read-close (%.2f us); target <= 1.5 x: %s\n",
                    exempt->second * 1e6, ratio, file->second * 1e6, ratio <= 1.5 ? "met" : "MISSED");
        if (ini != rep.single.end()) {
            std::printf("    of which the INI reader (read, parse, six lookups) %.2f us = %.2f x open-read-close\n",
                        ini->second * 1e6, ini->second / file->second);
        }
        const auto fresh = rep.single.find("ExemptionCheckNewFile");
        if (fresh != rep.single.end()) {
            std::printf("    on a file written just now (read and parsed at every check) %.2f us = %.2f x open-read-close\n",
                        fresh->second * 1e6, fresh->second / file->second);
        }
    }
    const auto rest_at = [&rep](double p) {
        const auto it = rep.rest_per_process.find(p);
        return it == rep.rest_per_process.end() ? -1.0 : it->second;
    };
    if (rest_at(1000) >= 0) {
        const double rest = rest_at(1000);
        std::printf(
            "  per process, the rest  %8.3f us (one cycle less its exemption checks, per process); "
            "target <= 2 us: %s\n",
            rest * 1e6, rest <= 2e-6 ? "met" : "MISSED");
        if (rep.fake_per_process >= 0) {
            std::printf("    of which the fake host's answers %.3f us; the module's own work %.3f us\n",
                        rep.fake_per_process * 1e6, (rest - rep.fake_per_process) * 1e6);
        }
    }
    const double small = rest_at(100);
    const double large = rest_at(10000);
    if (small > 0 && large > 0) {
        std::printf("  flat in P              %.3f us per process at P = 100, %.3f us at P = 10,000: %.2f x; "
                    "target <= 1.2 x: %s\n",
                    small * 1e6, large * 1e6, large / small, large <= 1.2 * small ? "met" : "MISSED");
    }
    Fit f;
    if (!fit(rep.cycles, f)) {
        std::printf("  (the scan-cycle grid did not run in full: no fit)\n");
        return;
    }
    if (exempt_s >= 0) {
        std::printf("    cross-check from the grid fit: %.3f us per process, minus the exemption check %.3f us\n", f.b * 1e6,
                    (f.b - exempt_s) * 1e6);
    }
    std::printf("  per foreign entry      %8.3f ns; target <= 5 ns: %s\n", f.c * 1e9, f.c <= 5e-9 ? "met" : "MISSED");
    double worst = 0;
    const SummaryReporter::Cycle* worst_at = nullptr;
    for (const auto& cy : rep.cycles) {
        const double dev = std::fabs(cy.seconds - f.at(cy.p, cy.e)) / cy.seconds;
        if (dev >= worst) {
            worst = dev;
            worst_at = &cy;
        }
    }
    std::printf("  linearity              largest deviation of a grid point from the fit: %.1f %% (P=%.0f, E=%.0f)\n",
                worst * 100.0, worst_at->p, worst_at->e);
    for (const auto& cy : rep.cycles) {
        std::printf("    P=%-5.0f E=%-6.0f %9.1f us  fit %9.1f us\n", cy.p, cy.e, cy.seconds * 1e6, f.at(cy.p, cy.e) * 1e6);
    }
    std::printf("    (fit: a = %.1f us per run, d = %.1f ns per entry per snap, the fake's copy)\n", f.a * 1e6, f.d * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary(reporter);
    return 0;
}
