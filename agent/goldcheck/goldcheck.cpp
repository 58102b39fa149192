// goldcheck: the administrator's dry run ("what would the watchdog do now, and why") and the
// policy check. See docs/running.md for options, output and exit codes.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "agent/cli/console_win.h"
#include "agent/cli/version.h"
#include "agent/goldcheck/dry_scan.h"
#include "agent/goldcheck/lint.h"
#include "agent/goldcheck/options.h"
#include "agent/goldcheck/process_probe_win.h"
#include "agent/goldcheck/report.h"
#include "agent/goldcheck/watch.h"
#include "agent/ostrel/public/explain.h"
#include "agent/text/ini_lines.h"
#include "agent/win/file.h"
#include "agent/win/handle_win.h"
#include "agent/win/path_win.h"
#include "ostrel/ostrel.h"
#include "quenby/hstring.h"

namespace {

using namespace goldcheck;

constexpr std::size_t kMaxReadBytes = agent_text::kMaxConfigFileBytes + 1;  // one more than any file the readers take

std::wstring wide(const std::string& utf8) { return HString::from_utf8(utf8).wc_str(); }
std::string narrow(const std::wstring& w) { return HString(w.c_str()).to_utf8(); }

void print(const std::string& text, bool to_error = false) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::wstring line = wide(text.substr(start, end - start));
        to_error ? gold_cli::err_line(line) : gold_cli::out_line(line);
        start = end + 1;
    }
}

void fail(const std::string& text) { print("goldcheck: " + text, true); }

std::wstring exe_folder() { return agent_win::module_folder(nullptr); }

// A file that a reader would open: exists and is not a folder. Says why not in `why`.
bool openable(const std::wstring& path, std::string& why) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        why = narrow(gold_cli::error_text(::GetLastError()));
        return false;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        why = "it is a folder, not a file";
        return false;
    }
    return true;
}

// Enough of the file to tell whether it is larger than the readers take.
bool read_bytes(const std::wstring& path, std::string& out, std::string& why) {
    agent_win::FileRead r = agent_win::read_whole_file(path, kMaxReadBytes, agent_win::Oversize::cut);
    if (r.state != agent_win::FileRead::State::read) {
        why = narrow(gold_cli::error_text(r.error));
        return false;
    }
    out = std::move(r.bytes);
    return true;
}

// The libraries log through the agent's file log. goldcheck gives them a folder of its own, new
// for every run, so that the agent's log holds only what the agent did; the policy store's lines
// come from the data centre's report handler, as they are written, never from a file that an
// earlier run could have filled. The folder goes at the end of the run (or, while the log is
// still open there, at a later run: every "goldcheck-<pid>-..." folder whose process has ended).
struct PrivateLog {
    std::wstring dir;
    std::vector<std::string> pending;

    PrivateLog() {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD n = ::GetTempPathW(MAX_PATH, temp);
        const std::wstring base(temp, n);
        remove_stale(base);
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        wchar_t stamp[24];
        std::swprintf(stamp, 24, L"%08lx%08lx", static_cast<unsigned long>(now.dwHighDateTime),
                      static_cast<unsigned long>(now.dwLowDateTime));
        dir = base + L"goldcheck-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + stamp;
        ::SetEnvironmentVariableW(L"GOLD_LOG_DIR", dir.c_str());
        HDataCenter::set_policy_report_handler(&on_report, this);
    }
    ~PrivateLog() {
        HDataCenter::set_policy_report_handler(nullptr, nullptr);
        remove(dir);
    }
    PrivateLog(const PrivateLog&) = delete;
    PrivateLog& operator=(const PrivateLog&) = delete;

    static void on_report(const HString& line, int, void* context) {
        static_cast<PrivateLog*>(context)->pending.push_back(line.to_utf8());
    }
    static void remove(const std::wstring& folder) {
        for (const wchar_t* name : {L"\\agent.log", L"\\agent.log.1"}) ::DeleteFileW((folder + name).c_str());
        ::RemoveDirectoryW(folder.c_str());
    }
    static void remove_stale(const std::wstring& base) {
        WIN32_FIND_DATAW found{};
        const WinFindHandle find(::FindFirstFileW((base + L"goldcheck-*").c_str(), &found));
        if (!find) return;
        do {
            const std::wstring name = found.cFileName;
            const std::wstring digits = name.substr(10, name.find(L'-', 10) == std::wstring::npos
                                                            ? std::wstring::npos
                                                            : name.find(L'-', 10) - 10);
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || digits.empty() ||
                digits.find_first_not_of(L"0123456789") != std::wstring::npos || digits.size() > 9) {
                continue;
            }
            const WinHandle owner(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(digits))));
            if (owner && ::WaitForSingleObject(owner.get(), 0) == WAIT_TIMEOUT) continue;  // still running
            remove(base + name);
        } while (::FindNextFileW(find.get(), &found));
    }
    // The policy store's lines since the last call.
    std::vector<std::string> store_lines() {
        std::vector<std::string> out;
        out.swap(pending);
        return out;
    }
};

int lint_policy_file(const std::string& file, bool json, PrivateLog& log) {
    const std::wstring path = wide(file);
    std::string why, bytes;
    if (!openable(path, why) || !read_bytes(path, bytes, why)) {
        fail("the policy file " + file + " cannot be read: " + why);
        return kExitPolicyUnreadable;
    }
    // Whether the library takes the file at all is its own call, made as the watchdog makes it.
    HDataCenter::set_policy_file(HString(path.c_str()));
    HPolicyList fetched;
    if (HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(fetched) < 0) {
        LintResult refused;
        Finding f;
        f.why = "the policy store refuses the file, so the watchdog would have no policy";
        for (const std::string& l : log.store_lines()) f.why += ": " + l;
        refused.findings.push_back(f);
        print(json ? render_lint_json(file, refused) : render_lint(file, refused));
        return refused.exit_code();
    }
    HString text;
    HPolicyList policies;
    std::vector<ParserIssue> issues;
    const bool unicode = explain_policy_bytes(
        bytes.data(), bytes.size(), text, policies,
        [](int line, const HString& message, void* context) {
            static_cast<std::vector<ParserIssue>*>(context)->push_back(ParserIssue{line, message});
        },
        &issues);
    const LintResult result = lint_policy(text, unicode, policies, issues);
    print(json ? render_lint_json(file, result) : render_lint(file, result));
    return result.exit_code();
}

int lint_exemption_file(const std::string& file) {
    const std::wstring path = wide(file);
    std::string why, bytes;
    if (!openable(path, why) || !read_bytes(path, bytes, why)) {
        fail("the exemption file " + file + " cannot be read: " + why);
        return kExitPolicyUnreadable;
    }
    const LintResult result = lint_exemptions(bytes);
    print(render_lint(file, result));
    return result.exit_code();
}

// The policy file as the library finds it (for goldhost beside this program, the same).
std::wstring policy_path(const Options& o) {
    if (!o.policy.empty()) HDataCenter::set_policy_file(HString(wide(o.policy).c_str()));
    return HDataCenter::policy_file().wc_str();
}

// The policy file the library reads, when it is one a reader would open; says why not otherwise.
bool use_policy_file(const Options& o, std::wstring& policy) {
    policy = policy_path(o);
    std::string why;
    if (!openable(policy, why)) {
        fail("the policy file " + narrow(policy) + " cannot be read: " + why);
        return false;
    }
    return true;
}

std::wstring agent_path(const Options& o) { return o.agent.empty() ? exe_folder() + L"goldhost.exe" : wide(o.agent); }

int scan(const Options& o, PrivateLog& log) {
    std::wstring policy;
    if (!use_policy_file(o, policy)) return kExitPolicyUnreadable;
    const std::wstring agent = agent_path(o);

    Scan result;
    result.policy_file = narrow(policy);
    int status = 0;
    const ScanOutcome outcome = run_dry_scan(HString(agent.c_str()), result, status);
    for (const std::string& l : log.store_lines()) fail("policy store: " + l);
    if (outcome == ScanOutcome::policy_unreadable) {
        fail("the policy file " + result.policy_file + " cannot be used (status " + std::to_string(status) +
             "): the watchdog would have no policy");
        return kExitPolicyUnreadable;
    }
    if (outcome == ScanOutcome::no_policy) {
        fail("the policy file " + result.policy_file +
             " holds no policy: the watchdog would scan nothing and look again in 10 s (goldcheck --lint shows why)");
    }
    print(o.json ? render_json(result, o.only_affected) : render_table(result, o.only_affected));
    for (const Verdict& v : result.verdicts) {
        if (v.kind == Verdict::Kind::terminate) return kExitSomething;
    }
    return kExitNothing;
}

// --- goldcheck --watch ----------------------------------------------------------------------------

// The watchdog's rhythm: the pause after a walk, and the rest while there is no policy.
constexpr unsigned long kCyclePauseMs = 5000;
constexpr unsigned long kNoPolicyPauseMs = 10000;
// How often a wait looks at the stop file and the time limit.
constexpr unsigned long kStopPollMs = 250;

struct StopWatch {};

// What ends the watch: Ctrl+C (or the console closing), the stop file, the time limit.
struct Stopper {
    WinHandle ctrl_c{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::wstring stop_file;
    ULONGLONG deadline = 0;  // GetTickCount64; 0: none
    std::string why;

    bool stopped() {
        if (!why.empty()) return true;
        if (ctrl_c && ::WaitForSingleObject(ctrl_c.get(), 0) == WAIT_OBJECT_0) why = "ctrl-c";
        else if (!stop_file.empty() && ::GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) why = "stop-file";
        else if (deadline != 0 && ::GetTickCount64() >= deadline) why = "time-limit";
        return !why.empty();
    }
    // Waits `ms`, or throws StopWatch as soon as the watch is to end.
    void wait(unsigned long ms) {
        const ULONGLONG end = ::GetTickCount64() + ms;
        for (;;) {
            if (stopped()) throw StopWatch{};
            const ULONGLONG now = ::GetTickCount64();
            if (now >= end) return;
            const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(end - now, kStopPollMs));
            if (ctrl_c) ::WaitForSingleObject(ctrl_c.get(), step);
            else ::Sleep(step);
        }
    }
} g_stopper;

BOOL WINAPI on_console_ctrl(DWORD) {
    ::SetEvent(g_stopper.ctrl_c.get());
    return TRUE;
}

void wait_second_chance(unsigned long ms) { g_stopper.wait(ms); }

// A moment (FILETIME value) in both forms: UTC for JSON, local time as the agent's log writes it.
WatchTime time_of(std::uint64_t filetime) {
    FILETIME utc{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)}, local{};
    SYSTEMTIME t{};
    char text[32] = "";
    if (::FileTimeToLocalFileTime(&utc, &local) && ::FileTimeToSystemTime(&local, &t)) {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
    }
    return WatchTime{utc_text(filetime), text};
}

WatchTime now_time() { return time_of(filetime_now()); }

// The computer's name, for a fleet's collector to tell one machine's lines from another's.
std::string computer_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &size) ? narrow(std::wstring(name, size)) : std::string();
}

PolicyFileState probe_policy(const std::wstring& path) {
    PolicyFileState s;
    agent_win::FileRead r = agent_win::read_whole_file(path, kMaxReadBytes, agent_win::Oversize::cut);
    if (r.state != agent_win::FileRead::State::read) {
        const bool missing = r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_PATH_NOT_FOUND;
        s.state = missing ? PolicyFileState::State::missing : PolicyFileState::State::unreadable;
        s.why = narrow(gold_cli::error_text(r.error));
    } else if (r.bytes.size() >= kMaxReadBytes) {
        s.state = PolicyFileState::State::unreadable;
        s.why = "larger than the policy store takes";
    } else {
        s.state = PolicyFileState::State::readable;
    }
    return s;
}

void emit(WatchEvent e, bool json) {
    static const std::string host = computer_name();
    e.host = host;
    e.schema = kWatchSchema;
    print(json ? render_event_json(e) : render_event_text(e));
}

int watch(const Options& o, PrivateLog& log) {
    std::wstring policy;
    if (!use_policy_file(o, policy)) return kExitPolicyUnreadable;
    const std::wstring agent = agent_path(o);
    g_stopper.stop_file = wide(o.stop_file);
    g_stopper.deadline = o.run_seconds > 0 ? ::GetTickCount64() + static_cast<ULONGLONG>(o.run_seconds) * 1000 : 0;
    ::SetConsoleCtrlHandler(&on_console_ctrl, TRUE);

    WatchEvent start;
    start.kind = WatchKind::start;
    start.time = now_time();
    start.policy_file = narrow(policy);
    start.agent = narrow(agent);
    emit(start, o.json);

    WatchState state;
    const PauseTaker pauses{true, &wait_second_chance};
    try {
        for (;;) {
            const WatchTime time = now_time();
            PolicyFileState file = probe_policy(policy);
            Scan scan;
            int status = 0;
            const ScanOutcome outcome = run_dry_scan(HString(agent.c_str()), scan, status, pauses);
            // Whether the policy changed is the store's to say: the scan's fetch compared the bytes.
            file.generation = HDataCenter::policy_generation();
            for (const std::string& l : log.store_lines()) fail("policy store: " + l);
            std::vector<WatchedVerdict> watched;
            watched.reserve(scan.verdicts.size());
            for (const Verdict& v : scan.verdicts) {
                WatchedVerdict w{&v, v.created, v.created != 0 ? utc_text(v.created) : ""};
                if (v.seen != 0) w.seen = time_of(v.seen);
                watched.push_back(std::move(w));
            }
            const WatchTime done = now_time();
            for (const WatchEvent& e : state.cycle(time, narrow(policy), file, scan.policies, watched, &done)) emit(e, o.json);
            g_stopper.wait(outcome == ScanOutcome::walked ? kCyclePauseMs : kNoPolicyPauseMs);
        }
    } catch (const StopWatch&) {
    }
    WatchEvent stop;
    stop.kind = WatchKind::stop;
    stop.time = now_time();
    stop.cycle = state.cycles();
    stop.why = g_stopper.why;
    emit(stop, o.json);
    return kExitNothing;
}

// A fault inside goldcheck (a hardware exception no code of ours catches) ends it with its own
// exit code, never with one that means an answer: Windows would report the exception's code,
// whose low byte (5 for an access violation) is all that a Unix parent under wine sees.
LONG WINAPI crashed(EXCEPTION_POINTERS* info) {
    char line[96];
    std::snprintf(line, sizeof line, "goldcheck: crashed: exception 0x%08lX; no answer\n",
                  info && info->ExceptionRecord ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode) : 0ul);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    ::ExitProcess(kExitCrashed);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::SetUnhandledExceptionFilter(crashed);
    std::set_terminate([] { crashed(nullptr); });
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
        Options o;
        std::string error;
        if (!parse_options(args, o, error)) {
            fail(error);
            fail("see goldcheck --help");
            return kExitBadArguments;
        }
        if (o.mode == Options::Mode::help) {
            print(usage());
            return kExitNothing;
        }
        if (o.mode == Options::Mode::version) {
            print(std::string("goldcheck ") + gold_cli::kVersion);
            return kExitNothing;
        }
        PrivateLog log;
        switch (o.mode) {
            case Options::Mode::lint: return lint_policy_file(o.file, o.json, log);
            case Options::Mode::lint_exemptions: return lint_exemption_file(o.file);
            case Options::Mode::watch: return watch(o, log);
            default: return scan(o, log);
        }
    } catch (const std::exception& e) {
        fail(std::string("failed: ") + e.what());
    } catch (...) {
        fail("failed: unexpected exception");
    }
    return kExitFailure;
}
