// What the integration tests under wine share: the folder of the running test program, scratch
// folders that go when the test program is done with them, child processes that end with their
// object, and the call record of the call channel.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/win/handle_win.h"
#include "quenby/hsharememcall.h"

namespace win_test {

// The folder of this program's executable, with a closing backslash: the helper programs and
// fixtures are built beside it.
std::wstring exe_dir();

// The whole content of a file, read with every sharing mode (a file that another process writes
// or rotates meanwhile); empty when it cannot be opened.
std::string read_file(const std::wstring& path);

// Removes `dir` and everything in it; best effort (what cannot be removed stays).
void remove_tree(const std::wstring& dir);

// A folder of its own under %TEMP%, "<name>_<pid>_<ticks>_<n>", made by the constructor and removed
// with everything in it by the destructor, so also when a test fails or throws. The time in the
// name keeps a folder that an earlier run left (wine gives out small process ids again after a
// restart) from passing for this one's.
class ScratchDir {
public:
    explicit ScratchDir(const std::wstring& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::wstring& path() const { return path_; }  // no closing backslash
    // The path of `name` (a file or folder name, or a relative path) in this folder.
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

struct ChildOptions {
    // Environment variables set for the child only (this process's are set, the child started,
    // then removed again).
    std::vector<std::pair<std::wstring, std::wstring>> env;
    bool inherit_handles = false;  // for handles (events, files) passed to the child by number
    // When not null: the child's standard output and error (its standard input is none);
    // implies inherit_handles.
    HANDLE output = nullptr;
    // When not null: a primary token whose principal the child runs as.
    HANDLE token = nullptr;
};

// A child process: `exe` (a full path) started with the command line "exe" args. Ended, if it
// still runs, and waited for when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::wstring& exe, const std::wstring& args, const ChildOptions& options = ChildOptions());
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    bool started() const { return static_cast<bool>(process_); }
    // The system's error code when the start failed, else 0.
    DWORD start_error() const { return start_error_; }
    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_.get(); }
    bool alive() const;
    // The exit code, or STILL_ACTIVE when the child runs on after `ms`.
    DWORD wait_exit(DWORD ms) const;
    // Terminates the child if it still runs, and waits for it (at most 5 s).
    void kill();

private:
    WinHandle process_;
    DWORD pid_ = 0;
    DWORD start_error_ = 0;
};

// A call record for the call channel. The caller defaults to "test".
HSMCallParam make_call(const HString& target, const HString& command, const HString& text = HString(), int value = 0,
                       const HString& caller = HString(L"test"));

}  // namespace win_test
