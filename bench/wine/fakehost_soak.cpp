// Memory soak of the watchdog on the fake host: 10,000 scan cycles over 200 processes, with the
// process's private bytes and working set (under wine: its resident set) sampled as it goes.
// Nothing of the module may outlive a cycle, so after the first cycles both must stay flat.
//
//   gold_fakehost_soak [cycles] [processes]     (defaults 10000 and 200)
// Prints "MEM cycle=N private_kib=... working_set_kib=..." at cycle 1, 10, 100 and every 1,000th,
// then "RESULT kind=soak ...". Exits 1 when the script was disturbed (a process was terminated or
// a message shown), since then the cycles did not do what the soak means.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/wine/bench_clock.h"
#include "fakehost.h"
#include "watchdog/hthread_check_golden_safe.h"

namespace {

using fakehost::Host;

const char kExemptionText[] =
    "[Main]\r\n"
    "Short=viewer*.exe|editor.exe\r\n"
    "Org=report.exe|setup.exe\r\n"
    "Com=Example Tools Ltd|Acme*\r\n"
    "Product=Example Office\r\n"
    "Desc=Example Viewer|Sample ?pp\r\n"
    "Int=exint|helper\r\n";

constexpr std::uint32_t kFirstPid = 100;
constexpr std::uint32_t kForeignPid = 1000000;  // owns connections but is not in the process list

HString h(const std::string& s) { return HString::from_utf8(s); }

// Every fifth process is controlled (and has the core module), one exempt by name, one a system
// process; the other two hold two connections each to addresses outside the protected ranges,
// so the address rule walks them all and reacts to none.
void script(int processes) {
    Host& host = Host::get();
    host.reset();
    host.keep_journal = false;
    host.write_windows_file("DornikGloConfigSys.arc", kExemptionText);
    host.policies.push_back(fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 1, 65535)},
                                                   {fakehost::make_range("192.168.7.10", "192.168.7.10", 443, 443)}}));
    const HString core = host.system32_dir + HString(L"MorvinCore.dll");
    for (int i = 0; i < processes; ++i) {
        const std::uint32_t pid = kFirstPid + static_cast<std::uint32_t>(i);
        const int kind = i % 5;
        const std::string name = kind == 0 ? "ctl" : kind == 1 ? "viewer" : kind == 2 ? "svc" : "app";
        const std::string path = (kind == 2 ? "C:\\Windows\\System32\\" : "C:\\Apps\\") + name + std::to_string(i) + ".exe";
        fakehost::Process& p = host.processes[pid];
        p.path = h(path);
        p.system = kind == 2;
        if (kind == 0) p.modules.push_back(core);
        fakehost::VersionInfo v;
        v.version_text_1 = h("1.0.0." + std::to_string(i));
        v.version_text_2 = h("1.0.0.0");
        v.file_description = h("Soak App");
        v.product_name = h("Soak Suite");
        v.company_name = h("Soak Corp");
        v.internal_name = h("soak" + std::to_string(i));
        v.original_filename = h(name + std::to_string(i) + ".exe");
        v.version_flag = 1;
        host.versions[h(path).to_u16()] = v;
        if (kind >= 3) {
            for (int c = 0; c < 2; ++c) {
                const std::string addr = "127.0.0." + std::to_string(c + 1);
                host.connections.push_back(fakehost::make_entry(pid, addr.c_str(), 5000 + i));
            }
        }
    }
    for (int i = 0; i < 2 * processes; ++i) {
        host.connections.push_back(fakehost::make_entry(kForeignPid + static_cast<std::uint32_t>(i), "10.1.0.1", 443));
    }
    host.classify = [](const HString& path, const HFileVersion2*) {
        return std::make_pair(path.find(HString(L"\\ctl"), 0) >= 0, false);
    };
}

bool sampled(int cycle) { return cycle == 1 || cycle == 10 || cycle == 100 || cycle % 1000 == 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int cycles = argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 10000;
    const int processes = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : 200;
    if (cycles < 1 || processes < 1) return 2;
    script(processes);
    Host& host = Host::get();
    std::vector<goldbench::MemorySample> samples;
    samples.reserve(64);
    int second_chance = 0;
    host.on_sleep = [&](unsigned long ms, int) {
        if (ms == 2000) {
            ++second_chance;
            return;
        }
        static int cycle = 0;
        ++cycle;
        if (sampled(cycle)) samples.push_back(goldbench::sample_memory(cycle));
        if (cycle == cycles) throw fakehost::StopRun{};
    };
    const double t0 = goldbench::wall_seconds();
    try {
        HThreadCheckGoldenSafe::pins()->run();
    } catch (const fakehost::StopRun&) {
    }
    const double seconds = goldbench::wall_seconds() - t0;
    for (const goldbench::MemorySample& m : samples) {
        std::printf("MEM cycle=%d private_kib=%.0f working_set_kib=%.0f\n", m.cycle, m.private_kib, m.working_set_kib);
    }
    const bool undisturbed = host.processes.size() == static_cast<std::size_t>(processes) && second_chance == 0;
    std::printf("RESULT kind=soak processes=%d entries=%zu cycles=%d seconds=%.1f undisturbed=%d\n", processes,
                host.connections.size(), cycles, seconds, undisturbed ? 1 : 0);
    return undisturbed ? 0 : 1;
}
