// The agent's file log on Win32: one UTF-8 file, appended line by line, with one older
// generation kept when the file grows past its bound.
#include <windows.h>

#include <algorithm>
#include <string>

#include "log_escape.h"
#include "quenby/henvironment.h"
#include "quenby/hfilelog.h"
#include "win_env.h"
#include "win_handle.h"

namespace {

constexpr wchar_t kLogDirVariable[] = L"GOLD_LOG_DIR";
constexpr wchar_t kLogFileName[] = L"agent.log";
constexpr wchar_t kOldGenerationSuffix[] = L".1";

// Everything the log keeps between calls. Made once and never destroyed: threads and the
// destructors of other static objects may still log while the process ends.
struct LogSink {
    SRWLOCK lock = SRWLOCK_INIT;
    bool resolved = false;
    std::wstring path;
    WinFileHandle file;
};

LogSink& sink() {
    static LogSink* const s = new LogSink;
    return *s;
}

// GOLD_LOG_DIR when it is set, otherwise the folder of the host executable.
std::wstring resolve_log_path() {
    std::wstring dir = quenby::env_value(kLogDirVariable);
    if (!dir.empty()) {
        ::CreateDirectoryW(dir.c_str(), nullptr);  // one level; an existing folder is fine
        if (dir.back() != L'\\' && dir.back() != L'/') {
            dir.push_back(L'\\');
        }
    } else {
        dir = HEnvironment::GetMyExeFullFilePath(false).wc_str();
    }
    return dir + kLogFileName;
}

WinFileHandle open_log(const std::wstring& path) {
    // Append access makes every write land at the current end, also when another process of the
    // agent writes the same file; sharing delete lets either of them rotate it.
    return WinFileHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void rotate(LogSink& s) {
    s.file.reset();
    const std::wstring old = s.path + kOldGenerationSuffix;
    // When the rename fails (the old generation is held open without delete sharing) the log
    // carries on in the current file: an oversized log beats a lost line.
    ::MoveFileExW(s.path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    s.file = open_log(s.path);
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

class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& l) : l_(l) { ::AcquireSRWLockExclusive(&l_); }
    ~SrwGuard() { ::ReleaseSRWLockExclusive(&l_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK& l_;
};

}  // namespace

HFileLog& HFileLog::ins() {
    static HFileLog log;
    return log;
}

HString HFileLog::get(int level, const HString& source, int line) {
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
    return HString::from_u16(quenby::format_log_prefix(t, level, source.to_u16(), line));
}

int HFileLog::log(const HString& text) {
    std::string bytes = HString::from_u16(quenby::escape_log_text(text.to_u16())).to_utf8();
    bytes += "\r\n";

    LogSink& s = sink();
    SrwGuard guard(s.lock);
    if (!s.resolved) {
        s.path = resolve_log_path();
        s.resolved = true;
    }
    if (!s.file) {
        s.file = open_log(s.path);  // also retried on every later call until it works
        if (!s.file) {
            return -1;
        }
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(s.file.get(), &size) && size.QuadPart > 0 &&
        quenby::log_needs_rotation(static_cast<std::uint64_t>(size.QuadPart), bytes.size(), quenby::kLogMaxBytes)) {
        rotate(s);
        if (!s.file) {
            return -1;
        }
    }
    if (!write_all(s.file.get(), bytes)) {
        s.file.reset();  // reopen on the next call: the file may have been removed under us
        return -1;
    }
    return 0;
}
