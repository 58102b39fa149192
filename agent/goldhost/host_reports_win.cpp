#include "agent/goldhost/host_reports_win.h"

#include <atomic>

#include "agent/cli/console_win.h"
#include "agent/text/log_escape.h"
#include "ostrel/ostrel.h"
#include "quenby/hieutil.h"

namespace gold_host {

using gold_cli::err_line;
using gold_cli::error_text;
using gold_cli::out_line;

namespace {

// Windows ends a process this long after a console close event; the orderly stop must finish
// within it.
constexpr DWORD kCloseGraceMs = 4000;

std::u16string timed(std::u16string_view text) {
    const std::wstring time = gold_cli::local_time_text();
    return std::u16string(time.begin(), time.end()) + u" " + std::u16string(text);
}

std::u16string note_line(int, std::u16string_view text) { return timed(u"goldhost: " + std::u16string(text)); }

std::atomic<int> g_policies_in_force{0};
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

void on_thread_failure(const HString& line, void*) {
    err_line(L"goldhost: agent thread: " + agent_text::escape_log_text(line.wc_str()));
}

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

}  // namespace

MessageSink::MessageSink(const std::wstring& path) : file_(path, &note_line) {}

void MessageSink::on_message(const HString& message, void* context) { static_cast<MessageSink*>(context)->show(message); }

void MessageSink::show(const HString& message) {
    out_line(L"message: " + agent_text::escape_log_text(message.wc_str()));
    if (!file_.write_line(timed(message.to_u16()))) {
        err_line(L"goldhost: could not write the messages log: " + error_text(::GetLastError()));
    }
}

MessageHandlerScope::MessageHandlerScope(MessageSink& sink) { HDataCenter::set_msg_handler(&MessageSink::on_message, &sink); }
MessageHandlerScope::~MessageHandlerScope() { HDataCenter::set_msg_handler(nullptr, nullptr); }

PolicyReportScope::PolicyReportScope() { HDataCenter::set_policy_report_handler(&on_policy_report, nullptr); }
PolicyReportScope::~PolicyReportScope() { HDataCenter::set_policy_report_handler(nullptr, nullptr); }

int PolicyReportScope::policies_in_force() { return g_policies_in_force; }

std::wstring PolicyReportScope::state_text() {
    const int n = g_policies_in_force;
    return n > 0 ? std::to_wstring(n) + L" policies handed to the disk manager" : L"no policy to hand to the disk manager";
}

void PolicyReportScope::started() {
    if (g_policies_in_force == 0) warn_unprotected(L"at start");
    g_started = true;
}

ThreadFailureScope::ThreadFailureScope() { HIEUtil::set_thread_failure_handler(&on_thread_failure, nullptr); }
ThreadFailureScope::~ThreadFailureScope() { HIEUtil::set_thread_failure_handler(nullptr, nullptr); }

ConsoleCtrlScope::ConsoleCtrlScope(HANDLE stop_requested, HANDLE stopped) {
    g_stop_requested = stop_requested;
    g_stopped = stopped;
    installed_ = ::SetConsoleCtrlHandler(&on_console_ctrl, TRUE) != FALSE;
}

ConsoleCtrlScope::~ConsoleCtrlScope() {
    if (installed_) {
        ::SetConsoleCtrlHandler(&on_console_ctrl, FALSE);
    }
}

}  // namespace gold_host
