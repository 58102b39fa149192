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
//   gold_cycle_bench [timing options, see bench_clock.h] [--attribute | --interleave | --react K [--bystanders B]]
// --attribute: instead of the module, make the same library calls in the same order, each kind
// timed on its own, to show where a cycle's time goes; and for each kind the calls into the
// system it made (call_count.h), per process of the list and cycle: under wine the round trips to
// the server, the figure that predicts a cycle's cost on a loaded machine better than its time.
// --interleave: after every cycle of the module, one cycle of each floor (floor.h: the same-API
// floor, the physical floor and the cached floor, in turns first), so that they are measured cycle
// by cycle on the same machine state; four RESULT lines (kind=cycle, kind=floor, kind=physical,
// kind=cached).
// --react K: before every cycle, start K uncontrolled programs (gold_bench_react.exe, a copy of
// gold_bench_app.exe under a name of its own) that each
// hold a connection to this program at 127.0.0.3, which the policy protects; the watchdog
// terminates them in that cycle. One RESULT line (kind=react): the cycle's time, and the time
// from the cycle's start to the last termination (each program's exit time, as the system
// recorded it), over the measured cycles; "survivors" counts programs still running 30 s after
// their cycle ended (then ended by this program). Our end of each connection is reset once its
// program has ended, so that no closing connection is left in the table for the next cycle.
// --bystanders B: also B programs (gold_bench_app.exe) connected to 127.0.0.4, which no policy
// names, for the whole run: with K = B, a quiet cycle over the same TCP rows as the reaction
// case has (wine's table reads cost twice as much past 64 rows, see tcp_table_bench.cpp).
// Before the cycles it takes a census through the same libraries (processes, connections, and
// how many processes the policy controls and how many of those have the core module loaded),
// so the RESULT line says what the cycles walked over.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/win/path_win.h"
#include "bench/wine/bench_clock.h"
#include "bench/wine/call_count.h"
#include "bench/wine/cycle_hook.h"
#include "bench/wine/floor.h"
#include "bench/wine/loopback.h"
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
    goldfloor::Floor cached{L"gold_bench_ctl.exe", true, true};
    goldbench::CycleRecorder floor_rec;
    goldbench::CycleRecorder physical_rec;
    goldbench::CycleRecorder cached_rec;
    int turn = 0;
    explicit Interleaved(const goldbench::Options& o) : floor_rec(o), physical_rec(o), cached_rec(o) {}

    static void one(goldfloor::Floor& f, goldbench::CycleRecorder& rec, bool counted) {
        rec.begin();
        f.cycle();
        rec.end(f.last_tcp_wall(), f.last_tcp_cpu());
        if (!counted) f.reset_counts();  // the phases cover the measured cycles only
    }
    // The floors in turns: each one goes first, second and third in every three cycles.
    void after_cycle(bool counted) {
        goldfloor::Floor* const floors[3] = {&floor, &physical, &cached};
        goldbench::CycleRecorder* const recs[3] = {&floor_rec, &physical_rec, &cached_rec};
        const int first = turn++ % 3;
        for (int i = 0; i < 3; ++i) one(*floors[(first + i) % 3], *recs[(first + i) % 3], counted);
    }
};
Interleaved* g_interleaved = nullptr;

// A listener of --react at one loopback address: it answers each program's byte and keeps the
// connection until reset() closes our ends with a reset. An orderly close would leave each
// connection in the TCP table for a while (ours half-closed, theirs waiting out the close), and
// under wine every row makes the owner lookups of the next cycles dearer.
class Peer {
public:
    explicit Peer(u_long address) : address_(address) { ::InitializeCriticalSection(&lock_); }

    bool listen() {
        listener_ = goldbench::loopback_listener(address_, port_);
        if (listener_ == INVALID_SOCKET) return false;
        ::CloseHandle(::CreateThread(nullptr, 0, &Peer::serve, this, 0, nullptr));
        return true;
    }

    int port() const { return port_; }
    std::wstring address_text() const {
        return std::to_wstring(address_ >> 24) + L"." + std::to_wstring((address_ >> 16) & 0xFF) + L"." +
               std::to_wstring((address_ >> 8) & 0xFF) + L"." + std::to_wstring(address_ & 0xFF);
    }

    // Closes our ends of every connection with a reset, then waits (up to 10 s) until the table
    // shows none of them.
    void reset() {
        ::EnterCriticalSection(&lock_);
        for (SOCKET c : accepted_) {
            const linger reset{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
            ::closesocket(c);
        }
        accepted_.clear();
        ::LeaveCriticalSection(&lock_);
        for (int i = 0; i < 1000 && tcp_rows(address_) > 0; ++i) ::Sleep(10);
    }

    // The rows of both families' TCP tables, listeners included; with an `address`, only the
    // rows of connections to or from it.
    static int tcp_rows(u_long address = 0) {
        static std::vector<DWORD> buf(1 << 16);
        const DWORD at = htonl(address);
        int n = 0;
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
        if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0) == NO_ERROR) {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const MIB_TCPROW& row = t->table[i];
                const bool ours = row.dwState != MIB_TCP_STATE_LISTEN && (row.dwRemoteAddr == at || row.dwLocalAddr == at);
                n += address == 0 || ours ? 1 : 0;
            }
        }
        size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
        if (address == 0 && ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET6, TCP_TABLE_BASIC_ALL, 0) == NO_ERROR) {
            n += static_cast<int>(reinterpret_cast<const MIB_TCP6TABLE*>(buf.data())->dwNumEntries);
        }
        return n;
    }

private:
    static DWORD WINAPI serve(void* self) {
        auto* p = static_cast<Peer*>(self);
        for (;;) {
            const SOCKET c = ::accept(p->listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return 0;
            char b = 0;
            if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, 0);
            ::EnterCriticalSection(&p->lock_);
            p->accepted_.push_back(c);
            ::LeaveCriticalSection(&p->lock_);
        }
    }

    u_long address_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    CRITICAL_SECTION lock_;
    std::vector<SOCKET> accepted_;
};

// --react: K programs connected to the protected peer at 127.0.0.3, started before each cycle,
// their exit times after it, and their connections reset; with bystanders, B programs connected
// to 127.0.0.4 (which no policy names) for the whole run.
class Reaction {
public:
    Reaction(int k, int bystanders) : k_(k), bystanders_(bystanders) {}
    ~Reaction() {
        for (HANDLE p : bystander_programs_) {
            ::TerminateProcess(p, 0);
            ::WaitForSingleObject(p, 30000);
            ::CloseHandle(p);
        }
        if (bystanders_ > 0) bystander_peer_.reset();  // the machine as quiet as it was for what runs next
    }

    bool listen() {
        WSADATA wsa;
        if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        ready_ = ::CreateSemaphoreW(&inherit, 0, 0x7FFFFFFF, nullptr);
        if (ready_ == nullptr || !peer_.listen()) return false;
        // Its listener is a row of the table too: only when there are bystanders.
        return bystanders_ == 0 ||
               (bystander_peer_.listen() &&
                start_programs(L"gold_bench_app.exe", bystander_peer_, bystanders_, bystander_programs_));
    }

    // The K programs, each connected and settled; false when one did not start or settle.
    bool prepare() {
        if (!start_programs(L"gold_bench_react.exe", peer_, k_, programs_)) return false;
        const int rows = Peer::tcp_rows();
        rows_min_ = rows_min_ < 0 || rows < rows_min_ ? rows : rows_min_;
        rows_max_ = rows > rows_max_ ? rows : rows_max_;
        return true;
    }

    // After the cycle that began at `start` (system time): waits for each program's end and
    // records the last exit after the start.
    void collect(const FILETIME& start, bool counted) {
        double last = 0;
        for (HANDLE p : programs_) {
            if (::WaitForSingleObject(p, 30000) != WAIT_OBJECT_0) {
                ++survivors_;
                ::TerminateProcess(p, 1);
                ::WaitForSingleObject(p, 30000);
            } else {
                FILETIME created, exited, kernel, user;
                if (::GetProcessTimes(p, &created, &exited, &kernel, &user)) {
                    const double s = static_cast<double>(ticks(exited) - ticks(start)) * 1e-7;
                    last = s > last ? s : last;
                }
            }
            ::CloseHandle(p);
        }
        if (counted && k_ > 0) last_kill_.push_back(last);
        programs_.clear();
        peer_.reset();  // every cycle starts from the quiet machine plus its own k programs
    }

    std::string summary() const {
        return "k=" + std::to_string(k_) + " bystanders=" + std::to_string(bystanders_) +
               " survivors=" + std::to_string(survivors_) + " tcp_rows_min=" + std::to_string(rows_min_) +
               " tcp_rows_max=" + std::to_string(rows_max_) +
               (k_ > 0 ? goldbench::spread("last_kill_ms", last_kill_) : std::string());
    }

private:
    static long long ticks(const FILETIME& f) {
        return static_cast<long long>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    }

    // `count` copies of the test program `image` (beside this one), each connected to `peer` and
    // settled (it has said so through the semaphore).
    bool start_programs(const wchar_t* image, const Peer& peer, int count, std::vector<HANDLE>& out) {
        const std::wstring app = agent_win::module_folder(nullptr) + image;
        const std::wstring args = std::to_wstring(reinterpret_cast<ULONG_PTR>(ready_)) + L" net 600 " +
                                  std::to_wstring(peer.port()) + L" " + peer.address_text();
        for (int i = 0; i < count; ++i) {
            std::wstring line = L"\"" + app + L"\" " + args;
            STARTUPINFOW si{};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi{};
            if (!::CreateProcessW(app.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
                return false;
            ::CloseHandle(pi.hThread);
            out.push_back(pi.hProcess);
        }
        for (int i = 0; i < count; ++i) {
            if (::WaitForSingleObject(ready_, 120000) != WAIT_OBJECT_0) return false;
        }
        return true;
    }

    int k_;
    int bystanders_;
    Peer peer_{0x7f000003};
    Peer bystander_peer_{0x7f000004};
    HANDLE ready_ = nullptr;
    std::vector<HANDLE> programs_;
    std::vector<HANDLE> bystander_programs_;
    std::vector<double> last_kill_;
    int survivors_ = 0;
    int rows_min_ = -1, rows_max_ = 0;
};
Reaction* g_reaction = nullptr;
FILETIME g_cycle_start{};

// The start of a cycle: the reaction's programs first (outside the timing), then the clock.
void begin_cycle() {
    if (g_reaction != nullptr && !g_reaction->prepare()) {
        std::printf("ERROR the reaction's programs did not start\n");
        std::exit(1);
    }
    ::GetSystemTimeAsFileTime(&g_cycle_start);
    g_recorder->begin();
}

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
        HFileVersion2 version = policy_record(reader);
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
        processes_ += pids.size();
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
                version = policy_record(reader);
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
            // Per process of the lists, per cycle: calls into the system and attribute queries.
            const double per = processes_ ? 1.0 / static_cast<double>(processes_) : 0.0;
            std::snprintf(b, sizeof b, " %s_rt=%.3f %s_attr=%.3f", names[c], static_cast<double>(round_trips_[c]) * per,
                          names[c], static_cast<double>(attributes_[c]) * per);
            s += b;
        }
        return s;
    }

    void reset_counts() {
        for (double& t : total_) t = 0;
        for (std::uint64_t& n : round_trips_) n = 0;
        for (std::uint64_t& n : attributes_) n = 0;
        cycles_ = 0;
        processes_ = 0;
    }

private:
    template <class F>
    void time(Call c, F f) {
        const goldbench::SystemCalls before = goldbench::system_calls();
        const double t0 = goldbench::wall_seconds();
        f();
        total_[c] += goldbench::wall_seconds() - t0;
        const goldbench::SystemCalls after = goldbench::system_calls();
        round_trips_[c] += after.round_trips - before.round_trips;
        attributes_[c] += after.attribute_queries - before.attribute_queries;
    }

    HNetStat snapshot_;
    double total_[CALLS] = {};
    std::uint64_t round_trips_[CALLS] = {};
    std::uint64_t attributes_[CALLS] = {};
    int cycles_ = 0;
    std::size_t processes_ = 0;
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
    if (g_reaction != nullptr) g_reaction->collect(g_cycle_start, counted);
    if (g_interleaved != nullptr) g_interleaved->after_cycle(counted);
    if (!more) {
        throw CyclesDone{};
    }
    g_snap_seconds = 0;
    g_snap_cpu = 0;
    begin_cycle();
}

}  // namespace goldbench

int wmain(int argc, wchar_t** argv) {
    goldbench::Options o;
    std::vector<std::wstring> rest;
    auto count = [](const std::wstring& t) {
        return !t.empty() && t.size() <= 4 && t.find_first_not_of(L"0123456789") == std::wstring::npos;
    };
    if (!goldbench::parse_options(argc, argv, o, rest) || rest.size() > 4 || rest.size() == 3 ||
        (rest.size() == 1 && rest[0] != L"--attribute" && rest[0] != L"--interleave") ||
        (rest.size() >= 2 && (rest[0] != L"--react" || !count(rest[1]))) ||
        (rest.size() == 4 && (rest[2] != L"--bystanders" || !count(rest[3])))) {
        std::fprintf(stderr, "gold_cycle_bench: bad option\n");
        return 2;
    }
    const bool interleave = rest.size() == 1 && rest[0] == L"--interleave";
    std::unique_ptr<Reaction> reaction;
    if (rest.size() >= 2) {
        const int bystanders = rest.size() == 4 ? static_cast<int>(std::wcstoul(rest[3].c_str(), nullptr, 10)) : 0;
        reaction = std::make_unique<Reaction>(static_cast<int>(std::wcstoul(rest[1].c_str(), nullptr, 10)), bystanders);
        if (!reaction->listen()) {
            std::printf("ERROR no listening socket at 127.0.0.3\n");
            return 1;
        }
        g_reaction = reaction.get();
    }
    if (rest.size() == 1 && !interleave) {
        // The library calls alone, timed kind by kind, in cycles timed like the real ones.
        if (!goldbench::count_system_calls()) {
            std::printf("ERROR cannot count the libraries' calls into the system\n");
            return 1;
        }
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
    begin_cycle();
    try {
        HThreadCheckGoldenSafe::pins()->run();
    } catch (const CyclesDone&) {
    } catch (const NoPolicy&) {
        std::printf("ERROR the watchdog found no policy: set GOLD_POLICY_FILE to a policy file\n");
        return 1;
    }
    const std::string seen = "processes=" + std::to_string(census.processes) + " entries=" + std::to_string(census.entries) +
                             " controlled=" + std::to_string(census.controlled) +
                             " with_core=" + std::to_string(census.with_core) +
                             " second_chance_waits=" + std::to_string(g_second_chance) + " snap_ms=" + snap_ms();
    if (reaction) {
        recorder.report("kind=react " + reaction->summary() + " " + seen);
        return 0;
    }
    recorder.report("kind=cycle " + seen);
    if (interleave) {
        floors.floor_rec.report("kind=floor " + floors.floor.summary());
        floors.physical_rec.report("kind=physical " + floors.physical.summary());
        floors.cached_rec.report("kind=cached " + floors.cached.summary());
    }
    return 0;
}
