// Module queries about 64-bit processes for the 32-bit library under WOW64, answered by a 64-bit
// helper program of ours (modhelper64.exe, beside Quenby.dll). Windows code only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/quenby/public/module_answer.h"
#include "agent/win/handle_win.h"
#include "quenby/api.h"

namespace quenby::wow64 {

// True when this process runs under WOW64 and `pid` is a native 64-bit process: the one case
// where our own module snapshot cannot see the target's list. False when the target cannot be
// opened; the same-bitness path then answers as it always has.
QUENBY_API bool is_native64_target(std::uint32_t pid);

// The shared helper's answer for `pid` (a 64-bit process) and the full path `module_path`.
QUENBY_API ModuleAnswer is_loaded_in_native64(std::uint32_t pid, const std::wstring& module_path);

// The shared helper's list of where modules with the file name `name` are loaded from in `pid`
// (a 64-bit process): loaded with `paths` filled, not_loaded, or cannot_tell.
QUENBY_API ModuleAnswer loaded_from_in_native64(std::uint32_t pid, const std::wstring& name, std::vector<std::wstring>& paths);

// The security descriptor of the helper's pipe: a protected DACL that lets in SYSTEM and this
// process's user only. Null when it cannot be made (no helper is started then).
QUENBY_API LocalMemory helper_pipe_security();

// One helper process and the pipe to it. Started on the first question, asked one question at
// a time; a helper that does not answer in time, answers out of turn or dies is terminated and
// the question answered cannot_tell; the next question starts a new one. The pipe is believed
// only while the helper that was started runs: it is looked at before every question and after
// every answer, so an answer that another process gives on the helper's pipe (one that copied
// the helper's end of it and then ended the helper) is never taken; the helper is started again,
// which the log says.
class QUENBY_API ModuleHelper {
public:
    struct Options {
        std::wstring exe;         // full path of the helper program
        std::wstring extra_args;  // appended to its command line (tests only)
        DWORD start_timeout_ms;   // for the helper's hello after it was started
        DWORD call_timeout_ms;    // for one question and its answer
        // Told the process id of a helper found ended while its pipe was open (null: nobody).
        void (*helper_ended)(std::uint32_t pid) = nullptr;
    };

    explicit ModuleHelper(Options options);
    ~ModuleHelper();
    ModuleHelper(const ModuleHelper&) = delete;
    ModuleHelper& operator=(const ModuleHelper&) = delete;

    ModuleAnswer ask(std::uint32_t pid, const std::wstring& module_path);
    // Where modules named `name` are loaded from (at most modhelper::kMaxWherePaths paths).
    ModuleAnswer where(std::uint32_t pid, const std::wstring& name, std::vector<std::wstring>& paths);

    // For tests and the benchmark: the running helper's id (0 when none) and how often one was started.
    std::uint32_t helper_pid();
    unsigned starts();

private:
    bool start_locked();
    void stop_locked();
    // Whether the helper that was started still runs; when it does not, the pipe is dropped,
    // Options::helper_ended told, and false returned.
    bool helper_still_runs_locked();
    // A helper that runs (started again when the last one ended); false when none can be had.
    bool running_helper_locked();
    // `question` put to the helper that runs (it fills the raw answer; false: the helper stopped),
    // put again to a new helper when the one that answered is found ended after its answer, whose
    // answer is then not taken; cannot_tell when no helper answers.
    ModuleAnswer answer_from_running_helper_locked(const std::function<bool(std::uint32_t&)>& question);
    bool transfer_locked(bool write, void* buf, DWORD size, DWORD deadline_tick);
    // Sends one question and reads its reply record; false (the helper stopped) when that fails.
    bool question_locked(std::uint32_t magic, std::uint32_t pid, const std::wstring& text, std::uint32_t& answer,
                         DWORD deadline_tick);
    // One where question with its paths; false (the helper stopped, `paths` empty) when that fails.
    bool where_locked(std::uint32_t pid, const std::wstring& name, std::uint32_t& answer,
                      std::vector<std::wstring>& paths);

    Options options_;
    std::mutex mutex_;
    WinHandle process_;
    WinFileHandle pipe_;
    WinHandle event_;
    std::uint32_t helper_pid_ = 0;
    std::uint32_t seq_ = 0;
    unsigned starts_ = 0;
};

}  // namespace quenby::wow64
