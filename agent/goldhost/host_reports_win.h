// What goldhost shows on its console and keeps in its messages log while the plug-in runs: the
// user messages, what the policy store says of the policy file (and when no policy is in force),
// agent threads that fail; and the console's stop requests. Each handler is installed by a scope
// object that detaches it on every way out of main.
#pragma once

#include <windows.h>

#include <string>

#include "agent/quenby/public/log_file_win.h"
#include "quenby/hstring.h"

namespace gold_host {

// Shows each user message on the console and appends it to the messages log. Ostrel calls it on
// the watchdog's thread, one message at a time.
// The messages log is a file of the agent log's kind: one line per message with its local time,
// shortened, escaped, capped and rotated as agent.log is.
class MessageSink {
public:
    explicit MessageSink(const std::wstring& path);

    static void on_message(const HString& message, void* context);
    bool can_write(DWORD& error) const { return file_.can_write(error); }

private:
    void show(const HString& message);

    quenby::RotatingLogFile file_;
};

// Detaches the handler on every way out of main, before the sink goes away: once
// set_msg_handler returns, the old handler is not running and is never called again.
class MessageHandlerScope {
public:
    explicit MessageHandlerScope(MessageSink& sink);
    ~MessageHandlerScope();
    MessageHandlerScope(const MessageHandlerScope&) = delete;
    MessageHandlerScope& operator=(const MessageHandlerScope&) = delete;
};

// Shows on the console what Ostrel's policy store says about the policy file as it says it (a
// file refused or unreadable and which policy stays in force, lines it could not use), so that
// nobody has to read agent.log to learn that enforcement runs on an old policy or on none. Once
// started() is called, each time no policy is in force any longer it warns so.
class PolicyReportScope {
public:
    PolicyReportScope();
    ~PolicyReportScope();
    PolicyReportScope(const PolicyReportScope&) = delete;
    PolicyReportScope& operator=(const PolicyReportScope&) = delete;

    // The policies in force after the last fetch the store reported.
    static int policies_in_force();
    // "N policies handed to the disk manager", or that there is none.
    static std::wstring state_text();
    // goldhost has said at start whether a policy is in force (warning when none is).
    static void started();
};

// Shows on the console when a thread body of the agent (the plug-in's watchdog) ended by an
// exception and when the thread base runs it again: until then that thread protects nothing.
class ThreadFailureScope {
public:
    ThreadFailureScope();
    ~ThreadFailureScope();
    ThreadFailureScope(const ThreadFailureScope&) = delete;
    ThreadFailureScope& operator=(const ThreadFailureScope&) = delete;
};

// Ctrl+C, the console closing, logoff and shutdown set `stop_requested`; for the last three the
// handler then waits (at most the few seconds Windows grants) for `stopped`, so that main can
// call toviUninstall first. Both events are main's and outlive the scope.
class ConsoleCtrlScope {
public:
    ConsoleCtrlScope(HANDLE stop_requested, HANDLE stopped);
    ~ConsoleCtrlScope();
    bool installed() const { return installed_; }
    ConsoleCtrlScope(const ConsoleCtrlScope&) = delete;
    ConsoleCtrlScope& operator=(const ConsoleCtrlScope&) = delete;

private:
    bool installed_ = false;
};

}  // namespace gold_host
