#include "agent/quenby/public/log_file_win.h"

#include <algorithm>
#include <utility>

#include "agent/quenby/log/log_line_cap.h"
#include "agent/quenby/public/log_rotation.h"
#include "agent/text/decimal.h"
#include "agent/text/log_escape.h"
#include "agent/win/env_win.h"
#include "agent/win/text.h"

namespace quenby {

std::wstring log_mutex_name(const std::wstring& path, const wchar_t* scope) {
    std::wstring upper = path;
    if (!upper.empty()) {
        ::CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
    }
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (wchar_t c : upper) {
        h = (h ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
    }
    wchar_t hex[17];
    for (int i = 0; i < 16; ++i) {
        hex[i] = L"0123456789ABCDEF"[(h >> (60 - 4 * i)) & 0xF];
    }
    hex[16] = 0;
    return std::wstring(scope) + L"GoldAgentLog-" + hex;
}

namespace {

constexpr wchar_t kGenerationsVariable[] = L"GOLD_LOG_GENERATIONS";

// A writer waits this long for another process's write or rotation. A holder that keeps the
// mutex longer (hung, or a squatter that made it first) is given up on for kMutexPauseMs, and the
// log goes on without it: the decisions are then made on the file at the path all the same.
constexpr DWORD kMutexWaitMs = 2000;
constexpr ULONGLONG kMutexPauseMs = 30000;
// After a failed rotation, the next try waits this long: each try is several renames.
constexpr ULONGLONG kRotationBackoffMs = 1000;

std::u16string u16(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }

int generations_from_environment() { return log_generations_from(u16(agent_win::env_value(kGenerationsVariable))); }

// One mutex per log file for every process of the machine.
WinHandle open_log_mutex(const std::wstring& path) {
    // Global so that a service in session 0 and a tool in a user session meet; Local when this
    // process may not create global objects.
    for (const wchar_t* scope : {L"Global\\", L"Local\\"}) {
        const std::wstring name = log_mutex_name(path, scope);
        WinHandle m(::CreateMutexW(nullptr, FALSE, name.c_str()));
        if (!m) {
            m = WinHandle(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        }
        if (m) {
            return m;
        }
    }
    return WinHandle();
}

class CrossProcessGuard {
public:
    CrossProcessGuard(const WinHandle& mutex, ULONGLONG& paused_until) {
        if (!mutex || ::GetTickCount64() < paused_until) {
            return;
        }
        const DWORD r = ::WaitForSingleObject(mutex.get(), kMutexWaitMs);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {  // abandoned: a writer died; the file is whole
            held_ = mutex.get();
        } else {
            paused_until = ::GetTickCount64() + kMutexPauseMs;
        }
    }
    ~CrossProcessGuard() {
        if (held_ != nullptr) {
            ::ReleaseMutex(held_);
        }
    }
    CrossProcessGuard(const CrossProcessGuard&) = delete;
    CrossProcessGuard& operator=(const CrossProcessGuard&) = delete;

private:
    HANDLE held_ = nullptr;
};

WinFileHandle open_log(const std::wstring& path) {
    // Append access makes every write land at the current end; sharing delete lets any writer
    // rotate the file while others have it open.
    return WinFileHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::wstring generation(const std::wstring& path, int n) { return path + L"." + std::to_wstring(n); }

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Moves the live file to ".1" and each older generation one up, dropping the oldest. Only the
// generations below the first gap move, so a rotation that failed half-way and is tried again
// drops nothing extra. Nothing is renamed over a file that is still wanted: on any failure the
// rest stays where it is and false comes back.
bool rotate(const std::wstring& path, int generations, DWORD& error) {
    int top = 1;
    while (top < generations && exists(generation(path, top))) {
        ++top;
    }
    for (int k = top - 1; k >= 1; --k) {
        if (!::MoveFileExW(generation(path, k).c_str(), generation(path, k + 1).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            error = ::GetLastError();
            return false;
        }
    }
    // With more than one generation ".1" has just moved up; with one it is the oldest and goes.
    const DWORD flags = generations == 1 ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!::MoveFileExW(path.c_str(), generation(path, 1).c_str(), flags)) {
        error = ::GetLastError();
        return false;
    }
    return true;
}

bool write_all(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!::WriteFile(file, bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::string line_bytes(std::u16string_view text) {
    const std::u16string escaped = log_line_as_written(text);
    std::string bytes = agent_win::to_utf8(std::wstring(escaped.begin(), escaped.end()));
    bytes += "\r\n";
    return bytes;
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::wstring path, NoteLine note_line)
    : path_(std::move(path)), note_line_(note_line), generations_(generations_from_environment()) {
    mutex_ = open_log_mutex(path_);
}

bool RotatingLogFile::can_write(DWORD& error) const {
    const WinFileHandle file = open_log(path_);
    error = file ? 0 : ::GetLastError();
    return static_cast<bool>(file);
}

bool RotatingLogFile::write_line(std::u16string_view text) {
    const std::string bytes = line_bytes(text);
    SrwExclusive guard(lock_);
    CrossProcessGuard across(mutex_, mutex_paused_until_);
    return write_locked(bytes);
}

bool RotatingLogFile::write_locked(const std::string& bytes) {
    // Opened afresh for every line: after another process rotated, a kept handle would write
    // into an older generation.
    WinFileHandle file = open_log(path_);
    if (!file) {
        return false;
    }
    std::uint64_t size = size_of(file.get());
    if (log_needs_rotation(size, bytes.size(), kLogMaxBytes) && ::GetTickCount64() >= next_rotation_try_) {
        file.reset();
        DWORD error = 0;
        const bool rotated = rotate(path_, generations_, error);
        file = open_log(path_);
        if (!file) {
            return false;
        }
        size = size_of(file.get());
        if (rotated) {
            next_rotation_try_ = 0;
            if (dropped_ > 0) {
                const std::string note =
                    line_bytes(note_line_(3, agent_text::decimal(dropped_) +
                                                 u" lines of this process were dropped while the log could not be rotated"));
                dropped_ = 0;
                write_all(file.get(), note);
                size += note.size();
            }
        } else {
            next_rotation_try_ = ::GetTickCount64() + kRotationBackoffMs;
            rotation_error_ = error;
        }
    }
    if (log_over_cap(size, bytes.size(), kLogMaxBytes, kLogOverflowBytes)) {
        // Full and not rotatable: the first dropped line leaves a note (past the cap by one short
        // line at most), the rest are only counted.
        if (dropped_++ == 0) {
            write_all(file.get(), line_bytes(note_line_(4, u"log full and its older generation cannot be renamed (error " +
                                                               agent_text::decimal(rotation_error_) +
                                                               u"): lines are dropped until it can be rotated")));
        }
        return false;
    }
    return write_all(file.get(), bytes);
}

}  // namespace quenby
