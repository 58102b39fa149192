// How the cycle benchmark and the floor time a cycle and print what they found, so that the two
// figures set side by side are measured the same way.
//
// A cycle is timed from begin() to end(): wall time by the performance counter, and the CPU time
// of the calling thread (user plus kernel) by GetThreadTimes. Under wine the thread times come
// from the kernel in clock ticks (10 ms), so the CPU figure is the sum over all measured cycles
// divided by their number, not a median; the wall figure is the median of the cycles. Work that
// a system call hands to another process (under wine: the wineserver and the network driver's
// host process) shows in the wall time only.
//
// Options (both programs):
//   --warmup N       cycles run first and not counted (default 2)
//   --cycles N       exactly N measured cycles; otherwise at least --min-cycles (default 10) and
//                    then more until --min-seconds (default 2) of measured wall time have passed,
//                    at most --max-cycles (default 500)
//   --memory         also sample the process's private bytes and working set after every cycle
// Output: one line "RESULT key=value ..." (wall: median, quartiles, minimum, maximum of the
// cycles; the same for the cycles without the part the caller names as wine's TCP owner lookup),
// one line "SAMPLES kind=... wall_ms=a,b,... rest_ms=a,b,..." with every measured cycle, and, with
// --memory, lines "MEM cycle=N ...".
#pragma once

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace goldbench {

struct Options {
    int warmup = 2;
    int cycles = 0;  // 0: adaptive
    int min_cycles = 10;
    int max_cycles = 500;
    double min_seconds = 2.0;
    bool memory = false;
};

// Parses the options above; leaves anything else in `rest`. Returns false on a malformed option.
inline bool parse_options(int argc, wchar_t** argv, Options& o, std::vector<std::wstring>& rest) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        auto number = [&](double& out) {
            if (i + 1 >= argc) return false;
            wchar_t* end = nullptr;
            out = std::wcstod(argv[++i], &end);
            return end != nullptr && *end == 0 && out >= 0;
        };
        double v = 0;
        if (a == L"--memory") {
            o.memory = true;
        } else if (a == L"--warmup" || a == L"--cycles" || a == L"--min-cycles" || a == L"--max-cycles" ||
                   a == L"--min-seconds") {
            if (!number(v)) return false;
            if (a == L"--warmup") o.warmup = static_cast<int>(v);
            if (a == L"--cycles") o.cycles = static_cast<int>(v);
            if (a == L"--min-cycles") o.min_cycles = static_cast<int>(v);
            if (a == L"--max-cycles") o.max_cycles = static_cast<int>(v);
            if (a == L"--min-seconds") o.min_seconds = v;
        } else {
            rest.push_back(a);
        }
    }
    return true;
}

inline double thread_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto secs = [](const FILETIME& f) {
        return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
    };
    return secs(kernel) + secs(user);
}

inline double wall_seconds() {
    static const double period = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * period;
}

struct MemorySample {
    int cycle;
    double private_kib;      // committed private memory: the heaps, stacks and other allocations
    double working_set_kib;  // under wine: the process's resident set (VmRSS)
};

// Private bytes as Windows counts them: the committed private regions of the address space.
// (Under wine the counter that GetProcessMemoryInfo gives for them stays 0.)
inline double committed_private_kib() {
    double total = 0;
    MEMORY_BASIC_INFORMATION mbi;
    const char* p = nullptr;
    while (::VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += static_cast<double>(mbi.RegionSize);
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;  // wrapped at the top of the address space
        p = next;
    }
    return total / 1024.0;
}

inline MemorySample sample_memory(int cycle) {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof m;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &m, sizeof m);
    return {cycle, committed_private_kib(), static_cast<double>(m.WorkingSetSize) / 1024.0};
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile (0..1) of sorted values, by linear interpolation between the nearest ranks.
inline double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const double pos = q * static_cast<double>(sorted.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = lo + 1 < sorted.size() ? lo + 1 : lo;
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

// " <name>_median=... <name>_min=... <name>_q1=... <name>_q3=... <name>_max=..." in milliseconds.
inline std::string spread(const char* name, std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::string s;
    char b[96];
    const double qs[] = {0.5, 0.0, 0.25, 0.75, 1.0};
    const char* const tags[] = {"median", "min", "q1", "q3", "max"};
    for (int i = 0; i < 5; ++i) {
        std::snprintf(b, sizeof b, " %s_%s=%.3f", name, tags[i], quantile(seconds, qs[i]) * 1e3);
        s += b;
    }
    return s;
}

class CycleRecorder {
public:
    explicit CycleRecorder(const Options& o) : o_(o) {
        wall_.reserve(1024);
        memory_.reserve(1024);
    }

    void begin() {
        cpu0_ = thread_cpu_seconds();
        wall0_ = wall_seconds();
    }

    // Ends the cycle begun last; true while more cycles are wanted. `tcp_wall` and `tcp_cpu`: the
    // share of the cycle that went to wine's TCP owner lookup, which the "rest" figures leave out.
    bool end(double tcp_wall = 0, double tcp_cpu = 0) {
        const double wall = wall_seconds() - wall0_;
        const double cpu = thread_cpu_seconds() - cpu0_;
        ++done_;
        if (done_ > o_.warmup) {
            wall_.push_back(wall);
            rest_.push_back(wall - tcp_wall);
            cpu_total_ += cpu;
            cpu_rest_total_ += cpu - tcp_cpu;
            wall_total_ += wall;
        }
        if (o_.memory) memory_.push_back(sample_memory(done_));
        const int measured = static_cast<int>(wall_.size());
        if (o_.cycles > 0) return measured < o_.cycles;
        return measured < o_.min_cycles || (wall_total_ < o_.min_seconds && measured < o_.max_cycles);
    }

    int measured() const { return static_cast<int>(wall_.size()); }
    // Whether the cycle that end() closed last is one of the measured ones.
    bool last_counted() const { return done_ > o_.warmup; }

    // One RESULT line: the caller's own key=value text first, then the timings in milliseconds.
    void report(const std::string& head) const {
        const int n = measured();
        std::printf(
            "RESULT %s cycles=%d wall_ms_mean=%.3f cpu_ms_mean=%.3f"
            " cpu_rest_ms_mean=%.3f%s%s\n",
            head.c_str(), n, n ? wall_total_ / n * 1e3 : 0.0, n ? cpu_total_ / n * 1e3 : 0.0,
            n ? cpu_rest_total_ / n * 1e3 : 0.0, spread("wall_ms", wall_).c_str(), spread("rest_ms", rest_).c_str());
        std::string samples = "SAMPLES " + head.substr(0, head.find(' ')) + " wall_ms=";
        char b[32];
        for (int i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, i ? ",%.3f" : "%.3f", wall_[i] * 1e3);
            samples += b;
        }
        samples += " rest_ms=";
        for (int i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, i ? ",%.3f" : "%.3f", rest_[i] * 1e3);
            samples += b;
        }
        std::printf("%s\n", samples.c_str());
        for (const MemorySample& m : memory_) {
            std::printf("MEM cycle=%d private_kib=%.0f working_set_kib=%.0f\n", m.cycle, m.private_kib, m.working_set_kib);
        }
        std::fflush(stdout);
    }

private:
    Options o_;
    double cpu0_ = 0, wall0_ = 0;
    int done_ = 0;
    std::vector<double> wall_, rest_;
    double cpu_total_ = 0, cpu_rest_total_ = 0, wall_total_ = 0;
    std::vector<MemorySample> memory_;
};

inline std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

}  // namespace goldbench
