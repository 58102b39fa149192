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
#include "agent/goldhost/host_reports_win.h"
#include "agent/goldhost/one_agent_win.h"
#include "agent/goldhost/plugin_exports_win.h"
#include "agent/goldhost/self_check_win.h"
#include "agent/quenby/public/log_rotation.h"
#include "agent/text/log_escape.h"
#include "agent/text/path.h"
#include "agent/win/env_win.h"
#include "agent/win/handle_win.h"
#include "agent/win/helper64_win.h"
#include "agent/win/path_win.h"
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
using namespace gold_host;

constexpr wchar_t kPluginFileName[] = L"tovi070Gold.dll";
constexpr wchar_t kMessagesFileName[] = L"messages.log";
constexpr wchar_t kLogDirVariable[] = L"GOLD_LOG_DIR";  // read by Quenby's file log
constexpr wchar_t kConfigItem[] = L"DBDataControl5";

// How often the policy store's changes, the stop file and the time limit are looked at.
constexpr DWORD kPollMs = 1000;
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
    out_line(L"goldhost: toviInit2 done: watchdog started, " + PolicyReportScope::state_text());
    PolicyReportScope::started();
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
