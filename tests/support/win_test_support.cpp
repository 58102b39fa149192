#include "win_test_support.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "agent/win/file.h"
#include "agent/win/path_win.h"

namespace win_test {

std::wstring exe_dir() {
    const std::wstring dir = agent_win::module_folder(nullptr);
    return dir.empty() ? std::wstring(L".\\") : dir;
}

void remove_tree(const std::wstring& dir) {
    // The error_code overload reports failure without throwing, which matters because ~ScratchDir
    // calls this and a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir), ec);
}

std::string read_file(const std::wstring& path) {
    // The agent's own reader; the bound only keeps a runaway file from filling the test's memory
    // (the logs and outputs that tests read are far smaller).
    constexpr std::uint64_t kMaxBytes = 256ull << 20;
    agent_win::FileRead read = agent_win::read_whole_file(path, kMaxBytes, agent_win::Oversize::cut);
    return read.state == agent_win::FileRead::State::read ? std::move(read.bytes) : std::string();
}

ScratchDir::ScratchDir(const std::wstring& name) {
    static std::atomic<unsigned> made{0};  // two folders of one name within one tick
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp, n) + name + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(::GetTickCount()) + L"_" + std::to_wstring(made++);
    ::CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

ChildProcess::ChildProcess(const std::wstring& exe, const std::wstring& args, const ChildOptions& options) {
    // CreateProcessW may write into the command line, so it needs this writable copy.
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    for (const auto& [name, value] : options.env) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    if (options.output != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = options.output;
        si.hStdError = options.output;
    }
    // STARTF_USESTDHANDLES takes effect only with handle inheritance on.
    const BOOL inherit = options.inherit_handles || options.output != nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL ok = options.token != nullptr
                        ? ::CreateProcessAsUserW(options.token, exe.c_str(), &cmd[0], nullptr, nullptr, inherit, 0, nullptr,
                                                 nullptr, &si, &pi)
                        : ::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &pi);
    // Taken before the variables are removed, since those calls can overwrite the last error.
    start_error_ = ok ? 0 : ::GetLastError();
    for (const auto& entry : options.env) ::SetEnvironmentVariableW(entry.first.c_str(), nullptr);
    if (ok) {
        WinHandle thread(pi.hThread);
        process_.reset(pi.hProcess);
        pid_ = pi.dwProcessId;
    }
}

ChildProcess::~ChildProcess() { kill(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::move(other.process_)), pid_(std::exchange(other.pid_, 0)),
      start_error_(std::exchange(other.start_error_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Once the handle is replaced, nothing here could end the old child.
        kill();
        process_ = std::move(other.process_);
        pid_ = std::exchange(other.pid_, 0);
        start_error_ = std::exchange(other.start_error_, 0);
    }
    return *this;
}

bool ChildProcess::alive() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

DWORD ChildProcess::wait_exit(DWORD ms) const {
    // Also the answer when no child was started; a child that exits with 259 (STILL_ACTIVE) looks
    // the same.
    DWORD code = STILL_ACTIVE;
    if (process_ && ::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process_.get(), &code);
    }
    return code;
}

void ChildProcess::kill() {
    if (alive()) {
        ::TerminateProcess(process_.get(), 99);
        ::WaitForSingleObject(process_.get(), 5000);
    }
}

}  // namespace win_test
