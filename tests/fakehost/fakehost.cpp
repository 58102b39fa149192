// The fake host's script, journal and helpers. The fake library calls live in fake_*.cpp.
#include "fakehost.h"

#include "agent/quenby/public/restart_pause.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fakehost {

namespace fs = std::filesystem;

namespace {

fs::path native_path(const HString& path) {
#if defined(_WIN32)
    return fs::path(std::wstring(path.wc_str()));
#else
    return fs::path(path.to_utf8());
#endif
}

HString from_native(const fs::path& path) {
#if defined(_WIN32)
    return HString(path.wstring().c_str());
#else
    return HString::from_utf8(path.string());
#endif
}

}  // namespace

ScratchFolder::ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        // The clock value keeps runs apart and the counter keeps folders of one process apart,
        // even when two are made within the same tick.
        fs::path candidate = base / ("fakehost-" + std::to_string(ticks) + "-" + std::to_string(counter++));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists, and the
        // loop then tries the next counter value. A real error, such as a missing or read-only
        // temp folder, throws instead of looping forever.
        if (fs::create_directory(candidate, ec)) {
            path_ = from_native(candidate);
            return;
        }
        if (ec) {
            throw std::runtime_error("fakehost: cannot create " + candidate.string() + ": " + ec.message());
        }
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(native_path(path_), ec);  // best effort: a destructor reports nothing
}

namespace {

// The journal file named by FAKEHOST_JOURNAL; empty when there is none.
std::string g_journal_file;

#if defined(_WIN32)
// The process environment itself: the C runtime's getenv serves a copy made at start-up, which
// misses what a loading program set just before LoadLibrary.
extern "C" __declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* buffer,
                                                                                 unsigned long size);
std::string env(const char* name) {
    char buffer[1024];
    const unsigned long n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    // On success the count excludes the NUL; when the buffer is too small it is the size needed,
    // which is at least the buffer's. A value that does not fit is therefore treated as unset, not
    // cut short.
    return (n > 0 && n < sizeof buffer) ? std::string(buffer, n) : std::string();
}
#else
std::string env(const char* name) {
    const char* value = std::getenv(name);
    // Constructing a std::string from a null pointer is undefined, so an unset variable becomes an
    // empty string here.
    return value != nullptr ? std::string(value) : std::string();
}
#endif

// The thread base runs a body that ended by an exception again after a pause; the fake's
// scripts end the watchdog's endless loop by one (StopRun), which must end its thread.
bool end_the_thread(unsigned long) { return false; }

}  // namespace

Host& Host::get() {
    static Host host;
    // The comma expression runs reset() exactly once, on the first get(), and static
    // initialisation makes other threads wait for it. Nothing reset() calls may use Host::get(),
    // because that would re-enter this initialisation.
    static const bool ready = (host.reset(), true);
    (void)ready;
    return host;
}

void Host::reset() {
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    // Deletes the previous scratch folder, with any files tests wrote into it, before the new one
    // is created.
    windows_folder_.reset();
    windows_folder_ = std::make_unique<ScratchFolder>();
    windows_dir = windows_folder_->path();
    // Ends in a separator because GetWindowsSystem32Dir(true) returns this value as it stands.
    system32_dir = windows_dir + HString(L"\\system32\\");
    exe_path = HString(L"C:\\Program Files\\Agent\\agentsvc.exe");

    processes.clear();
    process_list_result = 0;
    versions.clear();

    policy_queue.clear();
    policies.clear();
    policy_result = 0;
    classify = nullptr;
    mark_calls.clear();
    disk_mgr_result = 0;
    pushed.clear();
    on_set_od_unlocked = nullptr;
    pop_msg_result = 0;

    connections.clear();
    range_answer = nullptr;
    netstat_init_result = 0;
    netstat_snap_result = 0;

    disk_status.clear();
    disk_status_result = 0;

    callbacks.clear();
    add_callback_result = 0;
    init_server_result = 0;

    pin_count = 0;
    pinned_at.clear();
    pin_result = true;

    messages.clear();
    log_lines.clear();
    log_result = 0;

    on_sleep = nullptr;
    on_sleep_unlocked = nullptr;
    stop_at_sleep = 0;
    sleep_count = 0;

    throw_on.clear();
    // Installed again on each reset, so a pause function set by one test does not carry over to
    // the next.
    quenby::set_restart_pause(&end_the_thread);

    keep_journal = true;
    journal.clear();

    g_journal_file = env("FAKEHOST_JOURNAL");
    const std::string stop = env("FAKEHOST_STOP_AT_SLEEP");
    if (!stop.empty()) {
        // Text that is no number gives 0, which Sleep takes as no stop. With "3" the third Sleep
        // since the reset throws StopRun.
        stop_at_sleep = std::atoi(stop.c_str());
    }
}

void Host::write_windows_file(const std::string& name, const std::string& bytes) {
    const fs::path file = native_path(windows_dir) / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check because buffered bytes may be written only now; a full disk would
    // otherwise go unnoticed.
    out.close();
    if (!out) {
        throw std::runtime_error("fakehost: cannot write " + file.string());
    }
}

void Host::remove_windows_file(const std::string& name) {
    std::error_code ec;
    // A file that is already absent is no error, and the error code form keeps other failures from
    // throwing.
    fs::remove(native_path(windows_dir) / name, ec);
}

void Host::record(const std::string& entry) {
    // Most fakes already hold this mutex when they record, so it has to be recursive. Locking here
    // as well covers callers that do not hold it.
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!keep_journal) {
        return;
    }
    journal.push_back(entry);
    if (!g_journal_file.empty()) {
        // Opened per entry so that a reader in another process sees every line as it is written.
        if (std::FILE* f = std::fopen(g_journal_file.c_str(), "ab")) {
            std::fputs(entry.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
}

void Host::maybe_throw(const std::string& call) {
    // `call` is the bare name, such as "set_od", not the journal text with its arguments. The
    // fault stays armed after it fires, so later calls of that name throw as well until the script
    // or reset() removes it.
    if (!throw_on.empty() && throw_on.count(call) != 0) {
        throw InjectedFault(call);
    }
}

// Reads the journal without locking, so call it when no other thread is recording. Entries match
// by their beginning: "set_od(" finds "set_od(2)", and an empty prefix returns the whole journal.
std::vector<std::string> Host::calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : journal) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> Host::log_messages() const {
    std::vector<std::string> out;
    out.reserve(log_lines.size());
    for (const LogLine& l : log_lines) {
        out.push_back(l.message);
    }
    return out;
}

// Each inner list becomes one IP group, in the order given: {{a, b}, {c}} gives a group of two
// ranges and a group of one. An empty inner list still adds an empty group. Other policy fields
// keep their defaults.
DBDataControlPolicy5_Local make_policy(const std::vector<std::vector<HIPPortFromTo_Local>>& groups) {
    DBDataControlPolicy5_Local policy;
    for (const auto& ranges : groups) {
        HIPGroup_Local group;
        for (const HIPPortFromTo_Local& r : ranges) {
            group.ip_ranges.push_back(r);
        }
        policy.ip_groups.push_back(group);
    }
    return policy;
}

HIPPortFromTo_Local make_range(const char* from, const char* to, int port_from, int port_to) {
    HIPPortFromTo_Local r;
    r.ip_from = HString::from_utf8(from);
    r.ip_to = HString::from_utf8(to);
    r.port_from = port_from;
    r.port_to = port_to;
    return r;
}

HNetStatEntry make_entry(std::uint32_t pid, const char* remote_addr, int remote_port) {
    constexpr std::uint32_t kTcpStateEstablished = 5;  // MIB_TCP_STATE_ESTAB
    HNetStatEntry e;
    const std::string addr(remote_addr);
    e.family = addr.find(':') != std::string::npos ? 6 : 4;
    // The local end uses the loopback address of the same family, so the two addresses of an entry
    // never mix families.
    e.local_addr = HString::from_utf8(e.family == 6 ? "::1" : "127.0.0.1");
    e.local_port = 49152;  // first port of the dynamic range
    e.remote_addr = HString::from_utf8(addr);
    e.remote_port = remote_port;
    e.state = kTcpStateEstablished;
    e.owner_pid = pid;
    return e;
}

std::string utf8(const HString& s) { return s.to_utf8(); }

}  // namespace fakehost
