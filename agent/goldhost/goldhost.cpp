// goldhost: a host program that loads the gold plug-in and drives it in the agent's calling
// order. It shows every user message the plug-in raises and keeps them in a messages log, tells
// the plug-in whenever the policy file changes, and stops in order on request.
//
// The plug-in is never unloaded: its watchdog thread runs inside it until the process ends, so
// FreeLibrary would pull the code from under that thread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "agent/cli/cli_util.h"
#include "agent/cli/console_win.h"
#include "agent/cli/version.h"
#include "agent/goldhost/host_options.h"
#include "agent/goldhost/one_agent_win.h"
#include "agent/goldhost/write_access_win.h"
#include "agent/quenby/log_file_win.h"
#include "agent/quenby/log_rotation.h"
#include "agent/text/log_escape.h"
#include "agent/text/path.h"
#include "agent/win/env.h"
#include "agent/win/handle.h"
#include "agent/win/helper64.h"
#include "agent/win/path.h"
#include "agent/win/text.h"
#include "ostrel/ostrel.h"
#include "plugin/tovi_exports.h"
#include "quenby/hieutil.h"
#include "quenby/hprocess.h"
#include "quenby/hsharememcall.h"
#include "quenby/hstring.h"

namespace {

using gold_cli::err_line;
using gold_cli::error_text;
using gold_cli::out_line;

constexpr wchar_t kPluginFileName[] = L"tovi070Gold.dll";
constexpr wchar_t kMessagesFileName[] = L"messages.log";
constexpr wchar_t kLogDirVariable[] = L"GOLD_LOG_DIR";  // read by Quenby's file log
constexpr wchar_t kConfigItem[] = L"DBDataControl5";

// How often the policy file, the stop file and the time limit are looked at.
constexpr DWORD kPollMs = 1000;
// Windows ends a process this long after a console close event; the orderly stop must finish
// within it.
constexpr DWORD kCloseGraceMs = 4000;
// The plug-in writes its 5-character name ("Gold" and NUL); the buffers leave ample room for a
// plug-in that reports a longer one, and the last character is forced to NUL afterwards.
constexpr std::size_t kNameBufferChars = 64;

using agent_win::env_value;
using agent_win::full_path;

bool is_folder(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// --- messages ---------------------------------------------------------------------------------

// Shows each user message on the console and appends it to the messages log. Ostrel calls it on
// the watchdog's thread, one message at a time.
// The messages log is a file of the agent log's kind: one line per message with its local time,
// shortened, escaped, capped and rotated as agent.log is.
class MessageSink {
public:
    explicit MessageSink(const std::wstring& path) : file_(path, &note_line) {}

    static void on_message(const HString& message, void* context) { static_cast<MessageSink*>(context)->show(message); }

private:
    static std::u16string timed(std::u16string_view text) {
        const std::wstring time = gold_cli::local_time_text();
        return std::u16string(time.begin(), time.end()) + u" " + std::u16string(text);
    }
    static std::u16string note_line(int, std::u16string_view text) { return timed(u"goldhost: " + std::u16string(text)); }

public:
    bool can_write(DWORD& error) const { return file_.can_write(error); }

private:
    void show(const HString& message) {
        out_line(L"message: " + agent_text::escape_log_text(message.wc_str()));
        if (!file_.write_line(timed(message.to_u16()))) {
            err_line(L"goldhost: could not write the messages log: " + error_text(::GetLastError()));
        }
    }

    quenby::RotatingLogFile file_;
};

// Detaches the handler on every way out of main, before the sink goes away: once
// set_msg_handler returns, the old handler is not running and is never called again.
class MessageHandlerScope {
public:
    explicit MessageHandlerScope(MessageSink& sink) { HDataCenter::set_msg_handler(&MessageSink::on_message, &sink); }
    ~MessageHandlerScope() { HDataCenter::set_msg_handler(nullptr, nullptr); }
    MessageHandlerScope(const MessageHandlerScope&) = delete;
    MessageHandlerScope& operator=(const MessageHandlerScope&) = delete;
};

// --- policy problems --------------------------------------------------------------------------

// Shows on the console what Ostrel's policy store says about the policy file as it says it (a
// file refused or unreadable and which policy stays in force, lines it could not use), so that
// nobody has to read agent.log to learn that enforcement runs on an old policy or on none.
std::atomic<int> g_policies_in_force{0};
// Set once goldhost has said at start whether a policy is in force; from then on, each time none
// is any longer, it says so again.
std::atomic<bool> g_started{false};

void warn_unprotected(const wchar_t* when) {
    err_line(std::wstring(L"goldhost: warning: ") + when +
             L" no policy is in force: nothing is enforced, no program is terminated (goldcheck --lint shows why)");
}

void on_policy_report(const HString& line, int policies, void*) {
    const int before = g_policies_in_force.exchange(policies);
    out_line(L"goldhost: " + agent_text::escape_log_text(line.wc_str()));
    if (g_started && before > 0 && policies == 0) warn_unprotected(L"from now on");
}

class PolicyReportScope {
public:
    PolicyReportScope() { HDataCenter::set_policy_report_handler(&on_policy_report, nullptr); }
    ~PolicyReportScope() { HDataCenter::set_policy_report_handler(nullptr, nullptr); }
    PolicyReportScope(const PolicyReportScope&) = delete;
    PolicyReportScope& operator=(const PolicyReportScope&) = delete;
};

// --- threads that fail ----------------------------------------------------------------------

// Shows on the console when a thread body of the agent (the plug-in's watchdog) ended by an
// exception and when the thread base runs it again: until then that thread protects nothing.
void on_thread_failure(const HString& line, void*) {
    err_line(L"goldhost: agent thread: " + agent_text::escape_log_text(line.wc_str()));
}

class ThreadFailureScope {
public:
    ThreadFailureScope() { HIEUtil::set_thread_failure_handler(&on_thread_failure, nullptr); }
    ~ThreadFailureScope() { HIEUtil::set_thread_failure_handler(nullptr, nullptr); }
    ThreadFailureScope(const ThreadFailureScope&) = delete;
    ThreadFailureScope& operator=(const ThreadFailureScope&) = delete;
};

std::wstring policy_state_text() {
    const int n = g_policies_in_force;
    return n > 0 ? std::to_wstring(n) + L" policies handed to the disk manager" : L"no policy to hand to the disk manager";
}

// --- stopping ---------------------------------------------------------------------------------

// The console control handler runs on a thread of its own; it only reaches these two events,
// which main owns and which outlive the handler's registration.
HANDLE g_stop_requested = nullptr;
HANDLE g_stopped = nullptr;

BOOL WINAPI on_console_ctrl(DWORD type) {
    ::SetEvent(g_stop_requested);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give main the time for toviUninstall.
        ::WaitForSingleObject(g_stopped, kCloseGraceMs);
    }
    return TRUE;
}

class ConsoleCtrlScope {
public:
    ConsoleCtrlScope(HANDLE stop_requested, HANDLE stopped) {
        g_stop_requested = stop_requested;
        g_stopped = stopped;
        installed_ = ::SetConsoleCtrlHandler(&on_console_ctrl, TRUE) != FALSE;
    }
    ~ConsoleCtrlScope() {
        if (installed_) {
            ::SetConsoleCtrlHandler(&on_console_ctrl, FALSE);
        }
    }
    bool installed() const { return installed_; }
    ConsoleCtrlScope(const ConsoleCtrlScope&) = delete;
    ConsoleCtrlScope& operator=(const ConsoleCtrlScope&) = delete;

private:
    bool installed_ = false;
};

// --- the policy file --------------------------------------------------------------------------

// Empty when the file can be opened for reading; otherwise why not. `held` tells whether another
// program holds it open without sharing it, which ends when that program lets go.
std::wstring policy_problem(const std::wstring& path, bool& held) {
    held = false;
    if (is_folder(path)) {
        return L"is a folder";
    }
    WinFileHandle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        const DWORD error = ::GetLastError();
        held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        return L"cannot be opened: " + error_text(error);
    }
    return std::wstring();
}

// --- the plug-in ------------------------------------------------------------------------------

struct Exports {
    toviInit_fn init = nullptr;
    toviInit2_fn init2 = nullptr;
    toviSetConfig_fn set_config = nullptr;
    toviUninstall_fn uninstall = nullptr;
};

// One export, resolved by its ordinal (as the agent does) and checked against its name: a DLL
// whose ordinals are shuffled would otherwise be called with the wrong arguments.
template <class Fn>
bool resolve(HMODULE module, const char* name, WORD ordinal, Fn& out, std::wstring& why) {
    const FARPROC by_ordinal = ::GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    const FARPROC by_name = ::GetProcAddress(module, name);
    const std::wstring wname(name, name + std::char_traits<char>::length(name));
    const std::wstring which = wname + L" (ordinal " + std::to_wstring(ordinal) + L")";
    if (by_ordinal == nullptr && by_name == nullptr) {
        why = L"has no export " + which;
    } else if (by_ordinal == nullptr) {
        why = L"exports " + wname + L" but has no ordinal " + std::to_wstring(ordinal);
    } else if (by_name == nullptr) {
        why = L"has ordinal " + std::to_wstring(ordinal) + L" but no export named " + wname;
    } else if (by_ordinal != by_name) {
        why = L"exports ordinal " + std::to_wstring(ordinal) + L" and " + wname + L" as two different functions";
    } else {
        // Through a generic function pointer: GetProcAddress knows no signatures.
        out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(by_ordinal));
        return true;
    }
    return false;
}

bool resolve_all(HMODULE module, Exports& e, std::wstring& why) {
    // Ordinals of tovi070Gold.def.
    return resolve(module, "toviInit2", 1, e.init2, why) && resolve(module, "toviInit", 2, e.init, why) &&
           resolve(module, "toviSetConfig", 3, e.set_config, why) && resolve(module, "toviUninstall", 4, e.uninstall, why);
}

// Whether the plug-in's call server answers, on the console either way: when it could not start
// (another program holds its names, or goldhost is not elevated) goldctl cannot reach the
// plug-in, and only agent.log would say why. The server that answers under the name must be this
// process's own: the process id in the channel's header is compared with goldhost's first (a
// program that holds the names with the agent's exact security passes every other check, and
// nothing is sent to it), then the random mark that goldhost's own server drew (such a program
// can write goldhost's process id into its header, but cannot know the mark). Then a call to
// goldhost's own callback, so the plug-in's handler is not involved; it goes through the same
// client code goldctl uses, so the objects' owner and DACL are checked as goldctl checks them.
constexpr wchar_t kCallServer[] = L"QMZKAgentSMMCallServerMark";  // the name toviInit serves
constexpr wchar_t kCheckTarget[] = L"goldhost-check";               // goldhost's own callback
constexpr int kServedElsewhere = -1;                              // answers, but from another process
constexpr int kForgedServer = -2;  // carries goldhost's process id, but not its server's random mark

// The self-check's own callback on the plug-in's server (the server is the library's, one per
// process): the check's call is answered like any other, without a warning in agent.log about a
// target that nobody serves.
class CheckCallback : public HSMCallCallBack {
public:
    CheckCallback() { name = kCheckTarget; }
    int on_call(HSMCallParam*, HSMCallParam* reply) override {
        reply->param_text = L"goldhost";
        return 0;
    }
};

int own_call_server_status(std::uint32_t& other_pid) {
    std::uint32_t pid = 0;
    const int found = HShareMemCall::server_pid(HString(kCallServer), pid);
    if (found != HSMCALL_OK) {
        return found;
    }
    if (pid != ::GetCurrentProcessId()) {
        other_pid = pid;
        return kServedElsewhere;
    }
    // Whoever holds the names writes what process id they like; the mark only our server has.
    if (HShareMemCall::server_is_own(HString(kCallServer)) != HSMCALL_OK) {
        return kForgedServer;
    }
    HSMCallParam call;
    call.command = kCheckTarget;
    call.target = kCheckTarget;
    call.caller = L"goldhost";
    HSMCallParam reply;
    return HShareMemCall::call(HString(kCallServer), call, reply, 3000);
}

// Says on the console whether the call server answers; true when it does.
bool report_call_server() {
    std::uint32_t other_pid = 0;
    const int status = own_call_server_status(other_pid);
    const std::wstring server = std::wstring(L"goldhost: call server \"") + kCallServer + L"\"";
    switch (status) {
        case HSMCALL_OK: out_line(server + L" answers: goldctl can reach the plug-in"); return true;
        case kServedElsewhere:
            err_line(server + L" is not answering: process " + std::to_wstring(other_pid) +
                     L", not this goldhost, holds its names; the plug-in serves once they are free (agent.log "
                     L"names the taken object)");
            return false;
        case kForgedServer:
            err_line(server + L" is not answering: another process holds its names and gives this goldhost's process "
                              L"id; it is not this goldhost's own server (the plug-in serves once the names are free)");
            return false;
        case HSMCALL_NO_SERVER:
            err_line(server + L" is not running: goldctl cannot reach the plug-in (agent.log says why)");
            return false;
        case HSMCALL_NOT_TRUSTED:
            err_line(server +
                     L" is not answering: its objects belong to another program, not the agent "
                     L"(agent.log names the taken object); goldctl refuses them");
            return false;
        case HSMCALL_ACCESS_DENIED:
            err_line(server +
                     L" is not answering: the channel admits administrators only, and goldhost does "
                     L"not run as one");
            return false;
        default: err_line(server + L" is not answering (channel status " + std::to_wstring(status) + L")"); return false;
    }
}

// While the call server does not answer, whether it does now (its names were taken and are free
// again, and the plug-in's server has started): said on the console once it does.
void recheck_call_server(bool& answers) {
    std::uint32_t other_pid = 0;
    if (answers || own_call_server_status(other_pid) != HSMCALL_OK) {
        return;
    }
    answers = true;
    out_line(std::wstring(L"goldhost: call server \"") + kCallServer +
             L"\" answers now (its names are free again): goldctl can reach the plug-in");
}

// An exception that left an export: the plug-in, or a library it called, failed in a way the
// plug-in did not handle. The host names the export and ends instead of going on with a plug-in
// in an unknown state.
struct ExportFailed {
    const wchar_t* export_name;
    std::wstring what;
};

template <class Call>
void call_export(const wchar_t* export_name, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        std::wstring what = L"an exception of unknown text";
        try {
            what = HString::from_utf8(e.what()).wc_str();
        } catch (...) {
        }
        throw ExportFailed{export_name, what};
    } catch (...) {
        throw ExportFailed{export_name, L"an exception that is no std::exception"};
    }
}

std::wstring describe_limit(const HostOptions& o, const std::wstring& stop_file) {
    std::wstring s = L"Ctrl+C";
    if (!stop_file.empty()) {
        s += L", the stop file " + stop_file;
    }
    if (o.run_seconds > 0) {
        s += L" or " + std::to_wstring(o.run_seconds) + L" s";
    }
    return s;
}

int drive(const HostOptions& options, const Exports& exports, const std::wstring& policy, bool policy_held,
          const std::wstring& stop_file, HANDLE stopped, HANDLE stop_requested);

// The steps of run(). Each returns false, with the exit code in `exit_code` and the reason on
// the console, when goldhost cannot go on.

// The log folder, first: Quenby's file log reads GOLD_LOG_DIR when it writes its first line.
// `log_dir` gets the folder with its closing separator.
bool settle_log_folder(const HostOptions& options, const std::wstring& exe_dir, std::wstring& log_dir, int& exit_code) {
    if (!options.log_dir.empty()) {
        log_dir = full_path(options.log_dir);
        if (!::SetEnvironmentVariableW(kLogDirVariable, log_dir.c_str())) {
            err_line(L"goldhost: cannot set " + std::wstring(kLogDirVariable) + L": " + error_text(::GetLastError()));
            exit_code = kExitFailure;
            return false;
        }
    } else {
        log_dir = env_value(kLogDirVariable);
        log_dir = log_dir.empty() ? exe_dir : full_path(log_dir);
    }
    if (!is_folder(log_dir) && !::CreateDirectoryW(log_dir.c_str(), nullptr)) {
        err_line(L"goldhost: cannot create the log folder " + log_dir + L": " + error_text(::GetLastError()));
        exit_code = kExitLogNotWritable;
        return false;
    }
    log_dir = agent_text::set_closing_separator(log_dir, true);
    return true;
}

// The policy file: a named one (option or GOLD_POLICY_FILE) must be readable now, or held open
// by another program (`held`: no policy until it lets go, and then the file is read); the
// default policy.ini may be missing, which means no policy until it appears. An option's file
// is handed to Ostrel; GOLD_POLICY_FILE Ostrel reads itself.
// Ostrel resolves the path (HDataCenter::policy_file); this checks the file it will read.
bool settle_policy_file(const HostOptions& options, std::wstring& policy, bool& held, int& exit_code) {
    if (!options.policy.empty()) {
        HDataCenter::set_policy_file(HString(full_path(options.policy).c_str()));
    }
    bool policy_named = false;
    policy = full_path(HDataCenter::policy_file(&policy_named).wc_str());
    held = false;
    if (policy_named || exists(policy)) {
        const std::wstring problem = policy_problem(policy, held);
        if (held) {
            // An agent that does not start protects nothing: start, and read it once it can be.
            err_line(L"goldhost: the policy file " + policy + L" cannot be read yet: it " + problem +
                     L" (another program holds it); no policy until it can be read");
        } else if (!problem.empty()) {
            err_line(L"goldhost: the policy file " + policy + L" " + problem);
            exit_code = kExitPolicyUnreadable;
            return false;
        }
    }
    return true;
}

// Loads the plug-in (never to be unloaded) and resolves its exports. Before it runs, a warning
// about who could have replaced it, its policy or its logs must come first.
bool load_plugin(const std::wstring& plugin, const std::wstring& policy, const std::wstring& log_dir, Exports& exports,
                 int& exit_code) {
    gold_host::warn_if_writable_by_others(plugin, policy, log_dir);
    // Altered search path: the plug-in's own folder is searched for the libraries it imports.
    const HMODULE module = ::LoadLibraryExW(plugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        err_line(L"goldhost: cannot load the plug-in " + plugin + L": " + error_text(::GetLastError()));
        exit_code = kExitPluginNotLoadable;
        return false;
    }
    std::wstring why;
    if (!resolve_all(module, exports, why)) {
        err_line(L"goldhost: the plug-in " + plugin + L" " + why);
        exit_code = kExitPluginExport;
        return false;
    }
    return true;
}

// GOLD_LOG_GENERATIONS that the file log cannot use: it keeps its default then, which nobody
// would learn from the logs themselves.
void warn_if_bad_generations() {
    const std::wstring text = env_value(L"GOLD_LOG_GENERATIONS");
    const std::u16string u(text.begin(), text.end());
    const int kept = quenby::log_generations_from(u);
    if (text.empty() || kept != quenby::kLogDefaultGenerations || u == u"5" || u == u"05") {
        return;
    }
    err_line(L"goldhost: warning: GOLD_LOG_GENERATIONS=\"" + agent_text::escape_log_text(text) + L"\" is not a number from 1 to " +
             std::to_wstring(quenby::kLogMaxGenerations) + L": " + std::to_wstring(kept) +
             L" older files of each log are kept");
}

// Holds the machine-wide agent name; false, with the running agent named on the console, when
// another holds it.
bool claim_agent_name(gold_host::AgentName& name) {
    std::uint32_t other = 0;
    std::wstring why;
    if (name.claim(other, why) == gold_host::AgentName::Claim::held) {
        return true;
    }
    if (other != 0) {
        const std::wstring path = HProcess::GetFullPathNameByPID(other).wc_str();
        err_line(L"goldhost: another goldhost runs on this machine: process " + std::to_wstring(other) +
                 (path.empty() ? L"" : L" (" + agent_text::escape_log_text(path) + L")") +
                 L"; one agent per machine, so this one does not start");
    } else {
        err_line(std::wstring(L"goldhost: the agent's machine-wide name ") + gold_host::kAgentName +
                 L" is held by another program: " + why + L"; this goldhost does not start");
    }
    return false;
}

int run(const HostOptions& options) {
    const std::wstring exe_dir = agent_win::module_folder(nullptr);
    int exit_code = kExitFailure;

    std::wstring log_dir;
    std::wstring policy;
    bool policy_held = false;
    if (!settle_log_folder(options, exe_dir, log_dir, exit_code) ||
        !settle_policy_file(options, policy, policy_held, exit_code)) {
        return exit_code;
    }

    // Under WOW64 (64-bit Windows) without its 64-bit helper the library cannot read a 64-bit
    // program's modules and answers "not loaded": every compliant 64-bit program that the policy
    // controls would be terminated. Such an installation does not start.
    const std::wstring missing_helper = agent_win::missing_helper64();
    if (!missing_helper.empty()) {
        err_line(L"goldhost: this is 64-bit Windows and the agent's 64-bit helper " + missing_helper +
                 L" is missing: without it every 64-bit program that a policy controls would be terminated as "
                 L"lacking the core module; copy modhelper64.exe beside the agent's libraries");
        return kExitHelper64Missing;
    }
    warn_if_bad_generations();

    const std::wstring messages_path = log_dir + kMessagesFileName;
    MessageSink sink(messages_path);
    DWORD error = 0;
    if (!sink.can_write(error)) {
        err_line(L"goldhost: cannot open the messages log " + messages_path + L": " + error_text(error));
        return kExitLogNotWritable;
    }
    MessageHandlerScope handler_scope(sink);
    PolicyReportScope policy_report_scope;
    ThreadFailureScope thread_failure_scope;

    WinHandle stop_requested(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    WinHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_requested || !stopped) {
        err_line(L"goldhost: cannot create an event: " + error_text(::GetLastError()));
        return kExitFailure;
    }
    ConsoleCtrlScope ctrl_scope(stop_requested.get(), stopped.get());
    if (!ctrl_scope.installed()) {
        err_line(L"goldhost: Ctrl+C will not stop in order: " + error_text(::GetLastError()));
    }

    const std::wstring plugin = options.plugin.empty() ? exe_dir + kPluginFileName : full_path(options.plugin);
    Exports exports;
    if (!load_plugin(plugin, policy, log_dir, exports, exit_code)) {
        return exit_code;
    }

    // Before the plug-in starts anything: a second agent would run a second watchdog.
    gold_host::AgentName agent_name;
    if (!claim_agent_name(agent_name)) {
        return kExitAnotherAgent;
    }
    CheckCallback check_callback;
    HShareMemCall::pins()->add_callback(&check_callback);

    const std::wstring stop_file = options.stop_file.empty() ? std::wstring() : full_path(options.stop_file);
    out_line(L"goldhost: plug-in " + plugin);
    out_line(L"goldhost: policy file " + policy +
             (policy_held      ? L" (cannot be read yet: no policy)"
              : exists(policy) ? L""
                               : L" (not there yet: no policy)"));
    out_line(L"goldhost: agent log " + log_dir + L"agent.log, user messages " + messages_path);

    try {
        return drive(options, exports, policy, policy_held, stop_file, stopped.get(), stop_requested.get());
    } catch (const ExportFailed& f) {
        err_line(std::wstring(L"goldhost: ") + f.export_name + L" ended with an exception: " +
                 agent_text::escape_log_text(f.what));
        err_line(L"goldhost: stopped without toviUninstall; the plug-in's state is unknown");
        ::SetEvent(stopped.get());
        return kExitPluginException;
    }
}

// The plug-in's life from toviInit to toviUninstall. Each export runs in call_export.
int drive(const HostOptions& options, const Exports& exports, const std::wstring& policy, bool policy_held,
          const std::wstring& stop_file, HANDLE stopped, HANDLE stop_requested) {
    tovi_wchar name[kNameBufferChars] = {};
    tovi_wchar second_name[kNameBufferChars] = {};
    call_export(L"toviInit", [&] { exports.init(name, second_name, 0); });
    name[kNameBufferChars - 1] = 0;
    second_name[kNameBufferChars - 1] = 0;
    out_line(L"goldhost: toviInit reported the plug-in name \"" + agent_text::escape_log_text(name) + L"\" (second buffer \"" +
             agent_text::escape_log_text(second_name) + L"\")");
    bool call_server_answers = report_call_server();

    call_export(L"toviInit2", [&] { exports.init2(); });
    // What the policy store had found when the plug-in pushed its first policy; every change
    // after it is the store's to see (it compares the file's bytes at every fetch), and the
    // plug-in is told of each one as the agent tells it: toviSetConfig.
    unsigned long long policy_generation = HDataCenter::policy_generation();
    out_line(L"goldhost: toviInit2 done: watchdog started, " + policy_state_text());
    if (g_policies_in_force == 0) warn_unprotected(L"at start");
    g_started = true;
    out_line(L"goldhost: running until " + describe_limit(options, stop_file));

    const ULONGLONG started = ::GetTickCount64();
    const ULONGLONG limit_ms = static_cast<ULONGLONG>(options.run_seconds) * 1000u;
    std::wstring reason;
    for (;;) {
        DWORD wait = kPollMs;
        if (limit_ms > 0) {
            const ULONGLONG elapsed = ::GetTickCount64() - started;
            if (elapsed >= limit_ms) {
                reason = L"time limit reached";
                break;
            }
            if (limit_ms - elapsed < wait) {
                wait = static_cast<DWORD>(limit_ms - elapsed);
            }
        }
        if (::WaitForSingleObject(stop_requested, wait) == WAIT_OBJECT_0) {
            reason = L"stop requested from the console";
            break;
        }
        if (!stop_file.empty() && exists(stop_file)) {
            reason = L"stop file " + stop_file + L" found";
            break;
        }
        recheck_call_server(call_server_answers);
        const unsigned long long now = HDataCenter::policy_generation();
        if (now != policy_generation) {
            policy_generation = now;
            const bool present = exists(policy);
            const bool let_go = policy_held && present;
            policy_held = false;
            call_export(L"toviSetConfig", [&] { exports.set_config(L"", kConfigItem, 0, 0, 0); });
            out_line(std::wstring(L"goldhost: policy file ") +
                     (let_go    ? L"can be read now"
                      : present ? L"changed"
                                : L"removed") +
                     L": toviSetConfig(\"" + kConfigItem + L"\") done");
        }
    }

    out_line(L"goldhost: stopping (" + reason + L")");
    call_export(L"toviUninstall", [&] { exports.uninstall(0); });
    out_line(L"goldhost: toviUninstall(0) done; stopped");
    ::SetEvent(stopped);
    return kExitStopped;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HostOptions options;
    std::wstring error;
    switch (parse_host_options(argc, argv, options, error)) {
        case HostCommand::help: out_line(host_usage()); return kExitStopped;
        case HostCommand::version: out_line(L"goldhost " + gold_cli::widen_ascii(gold_cli::kVersion)); return kExitStopped;
        case HostCommand::usage_error:
            err_line(L"goldhost: " + error);
            err_line(L"goldhost: see goldhost --help");
            return kExitUsage;
        case HostCommand::run: break;
    }
    return run(options);
}
