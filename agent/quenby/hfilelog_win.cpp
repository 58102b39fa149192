// The agent's file log on Win32: one UTF-8 file, appended line by line, with older generations
// kept beside it when it grows past its bound. goldhost and goldctl both write it, so every
// write happens under a machine-wide mutex named after the file, and the rotation decision is
// made on the file at the path, never on a handle another process may already have rotated away.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "log_escape.h"
#include "quenby/henvironment.h"
#include "quenby/hfilelog.h"
#include "agent/text/decimal.h"
#include "agent/win/env.h"
#include "agent/win/handle.h"
#include "agent/win/path.h"

namespace {

constexpr wchar_t kLogDirVariable[] = L"GOLD_LOG_DIR";
constexpr wchar_t kGenerationsVariable[] = L"GOLD_LOG_GENERATIONS";
constexpr wchar_t kLogFileName[] = L"agent.log";

// A writer waits this long for another process's write or rotation. A holder that keeps the
// mutex longer (hung, or a squatter that made it first) is given up on for kMutexPauseMs, and the
// log goes on without it: the decisions are then made on the file at the path all the same.
constexpr DWORD kMutexWaitMs = 2000;
constexpr ULONGLONG kMutexPauseMs = 30000;
// After a failed rotation, the next try waits this long: each try is several renames.
constexpr ULONGLONG kRotationBackoffMs = 1000;

// Everything the log keeps between calls. Made once and never destroyed: threads and the
// destructors of other static objects may still log while the process ends.
struct LogSink {
    SRWLOCK lock = SRWLOCK_INIT;
    bool resolved = false;
    std::wstring path;
    int generations = quenby::kLogDefaultGenerations;
    WinHandle mutex;
    ULONGLONG mutex_paused_until = 0;
    ULONGLONG next_rotation_try = 0;
    DWORD rotation_error = 0;
    std::uint64_t dropped = 0;  // lines this process could not write since the last rotation
};

LogSink& sink() {
    static LogSink* const s = new LogSink;
    return *s;
}

// GOLD_LOG_DIR when it is set, otherwise the folder of the host executable.
std::wstring resolve_log_path() {
    std::wstring dir = agent_win::env_value(kLogDirVariable);
    if (!dir.empty()) {
        ::CreateDirectoryW(dir.c_str(), nullptr);  // one level; an existing folder is fine
        if (dir.back() != L'\\' && dir.back() != L'/') {
            dir.push_back(L'\\');
        }
    } else {
        dir = HEnvironment::GetMyExeFullFilePath(false).wc_str();
    }
    return agent_win::full_path(dir + kLogFileName);
}

// One mutex per log file for every process of the machine: the name carries a hash of the
// upper-cased full path (a path itself may hold characters a name may not).
WinHandle open_log_mutex(const std::wstring& path) {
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
    // Global so that a service in session 0 and a tool in a user session meet; Local when this
    // process may not create global objects.
    for (const wchar_t* scope : {L"Global\\", L"Local\\"}) {
        const std::wstring name = std::wstring(scope) + L"GoldAgentLog-" + hex;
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
    explicit CrossProcessGuard(LogSink& s) {
        if (!s.mutex || ::GetTickCount64() < s.mutex_paused_until) {
            return;
        }
        const DWORD r = ::WaitForSingleObject(s.mutex.get(), kMutexWaitMs);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {  // abandoned: a writer died; the file is whole
            held_ = s.mutex.get();
        } else {
            s.mutex_paused_until = ::GetTickCount64() + kMutexPauseMs;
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

std::string log_bytes(const std::u16string& text) {
    std::string bytes = HString::from_u16(quenby::escape_log_text(text)).to_utf8();
    bytes += "\r\n";
    return bytes;
}

quenby::LogTime local_log_time() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    quenby::LogTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millis = st.wMilliseconds;
    return t;
}

// A line of the log's own, with the prefix the callers' lines have.
std::string own_line(int level, const std::u16string& text) {
    return log_bytes(quenby::format_log_prefix(local_log_time(), level, u"HFileLog", __LINE__) + text);
}

std::u16string u16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& l) : l_(l) { ::AcquireSRWLockExclusive(&l_); }
    ~SrwGuard() { ::ReleaseSRWLockExclusive(&l_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK& l_;
};

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace

HFileLog& HFileLog::ins() {
    static HFileLog log;
    return log;
}

HString HFileLog::get(int level, const HString& source, int line) {
    return HString::from_u16(quenby::format_log_prefix(local_log_time(), level, source.to_u16(), line));
}

int HFileLog::log(const HString& text) {
    const std::string bytes = log_bytes(quenby::cap_log_text(text.to_u16(), quenby::kLogLineMaxUnits));

    LogSink& s = sink();
    SrwGuard guard(s.lock);
    if (!s.resolved) {
        s.path = resolve_log_path();
        s.generations = quenby::log_generations_from(u16(agent_win::env_value(kGenerationsVariable)));
        s.mutex = open_log_mutex(s.path);
        s.resolved = true;
    }
    CrossProcessGuard across(s);
    // Opened afresh for every line: after another process rotated, a kept handle would write
    // into an older generation.
    WinFileHandle file = open_log(s.path);
    if (!file) {
        return -1;
    }
    std::uint64_t size = size_of(file.get());
    if (quenby::log_needs_rotation(size, bytes.size(), quenby::kLogMaxBytes) && ::GetTickCount64() >= s.next_rotation_try) {
        file.reset();
        DWORD error = 0;
        const bool rotated = rotate(s.path, s.generations, error);
        file = open_log(s.path);
        if (!file) {
            return -1;
        }
        size = size_of(file.get());
        if (rotated) {
            s.next_rotation_try = 0;
            if (s.dropped > 0) {
                const std::string note =
                    own_line(3, agent_text::decimal(s.dropped) +
                                    u" lines of this process were dropped while the log could not be rotated");
                s.dropped = 0;
                write_all(file.get(), note);
                size += note.size();
            }
        } else {
            s.next_rotation_try = ::GetTickCount64() + kRotationBackoffMs;
            s.rotation_error = error;
        }
    }
    if (quenby::log_over_cap(size, bytes.size(), quenby::kLogMaxBytes, quenby::kLogOverflowBytes)) {
        // Full and not rotatable: the first dropped line leaves a note (past the cap by one short
        // line at most), the rest are only counted.
        if (s.dropped++ == 0) {
            write_all(file.get(), own_line(4, u"log full and its older generation cannot be renamed (error " +
                                                  agent_text::decimal(s.rotation_error) +
                                                  u"): lines are dropped until it can be rotated"));
        }
        return -1;
    }
    if (!write_all(file.get(), bytes)) {
        return -1;
    }
    return 0;
}
