// Cost of the watchdog's scan cycle on the fake host, and of its exemption check.
//
//   ScanCycle/P/E       run() up to its first cycle pause: the start steps and one walk over P
//                       uncontrolled processes, with E connection entries that all belong to
//                       other processes, and a six-key exemption file present.
//   ExemptionCheck      one is_exempt_process call that reads all six keys and matches nothing.
//   FileOpenReadClose   one fopen/fread/fclose of the same exemption file: the floor of any
//                       check that reads the file afresh.
//
// After the runs a summary fits ScanCycle(P, E) = a + b*P + c*P*E over the grid and sets the
// figures against their targets:
//   exemption check          <= 1.5 x one open-read-close of the file
//   per process, the rest    (b minus the exemption check) <= 2 us
//   per foreign entry        c <= 5 ns
//   linearity                largest deviation of a grid point from the fit
// The per-process figure includes the fake host's own lookups, so it bounds the module's cost
// from above. The journal is switched off so that bookkeeping is not measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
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

HString h(const std::string& s) {
    return HString::from_utf8(s);
}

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

void script(int processes, int entries) {
    Host& host = Host::get();
    host.reset();
    host.keep_journal = false;
    host.write_windows_file(kExemptionFile, kExemptionText);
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
        benchmark::Counter(static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(ScanCycle)
    ->ArgsProduct({{50, 200, 1000}, {100, 1000, 10000}})
    ->Unit(benchmark::kMicrosecond);

void ExemptionCheck(benchmark::State& state) {
    script(1, 0);
    const fakehost::VersionInfo v = version_of(0);
    HFileVersion2 record;
    record.file_description = v.file_description;
    record.product_name = v.product_name;
    record.company_name = v.company_name;
    record.internal_name = v.internal_name;
    record.original_filename = v.original_filename;
    const HString path = h("C:\\Apps\\app0.exe");
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_exempt_process(path, &record));
    }
}
BENCHMARK(ExemptionCheck)->Unit(benchmark::kMicrosecond);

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
            const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
            const std::string family = r.run_name.function_name;
            if (family == "ScanCycle") {
                cycles.push_back({r.counters.at("P").value, r.counters.at("E").value, seconds});
            } else {
                single[family] = seconds;
            }
        }
    }

    std::vector<Cycle> cycles;
    std::map<std::string, double> single;
};

// Least squares for t = a + b*P + c*P*E (normal equations, 3x3, Cramer's rule).
bool fit(const std::vector<SummaryReporter::Cycle>& cycles, double& a, double& b, double& c) {
    double s[3][3] = {};
    double r[3] = {};
    for (const auto& cy : cycles) {
        const double x[3] = {1.0, cy.p, cy.p * cy.e};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                s[i][j] += x[i] * x[j];
            }
            r[i] += x[i] * cy.seconds;
        }
    }
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(s);
    if (cycles.size() < 3 || std::fabs(d) < 1e-300) {
        return false;
    }
    double out[3];
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] = (j == k) ? r[i] : s[i][j];
            }
        }
        out[k] = det(m) / d;
    }
    a = out[0];
    b = out[1];
    c = out[2];
    return true;
}

void print_summary(const SummaryReporter& rep) {
    std::printf("\nTargets\n");
    const auto exempt = rep.single.find("ExemptionCheck");
    const auto file = rep.single.find("FileOpenReadClose");
    double exempt_s = -1;
    if (exempt != rep.single.end() && file != rep.single.end()) {
        exempt_s = exempt->second;
        const double ratio = exempt->second / file->second;
        std::printf("  exemption check         %8.2f us = %.2f x open-read-close (%.2f us)   target <= 1.5 x  %s\n",
                    exempt->second * 1e6, ratio, file->second * 1e6, ratio <= 1.5 ? "met" : "MISSED");
    }
    double a = 0, b = 0, c = 0;
    if (!fit(rep.cycles, a, b, c)) {
        std::printf("  (the scan-cycle grid did not run in full: no fit)\n");
        return;
    }
    if (exempt_s >= 0) {
        const double rest = b - exempt_s;
        std::printf("  per process, the rest   %8.3f us (per process %.3f us minus the exemption check)   target <= 2 us  %s\n",
                    rest * 1e6, b * 1e6, rest <= 2e-6 ? "met" : "MISSED");
    }
    std::printf("  per foreign entry       %8.3f ns   target <= 5 ns  %s\n", c * 1e9, c <= 5e-9 ? "met" : "MISSED");
    double worst = 0;
    for (const auto& cy : rep.cycles) {
        const double model = a + b * cy.p + c * cy.p * cy.e;
        const double dev = std::fabs(cy.seconds - model) / cy.seconds;
        worst = dev > worst ? dev : worst;
    }
    std::printf("  linearity               largest deviation from a + b*P + c*P*E: %.1f %% (a = %.1f us)\n",
                worst * 100.0, a * 1e6);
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
