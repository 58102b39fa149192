// The agent's file log on Win32: agent.log, a RotatingLogFile (log_file_win.h) that goldhost and
// goldctl both write.
#include <windows.h>

#include <string>

#include "agent/quenby/log/log_prefix.h"
#include "agent/quenby/public/log_file_win.h"
#include "agent/win/env_win.h"
#include "agent/win/path_win.h"
#include "quenby/henvironment.h"
#include "quenby/hfilelog.h"

namespace {

constexpr wchar_t kLogDirVariable[] = L"GOLD_LOG_DIR";
constexpr wchar_t kLogFileName[] = L"agent.log";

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
std::u16string own_line(int level, std::u16string_view text) {
    return quenby::format_log_prefix(local_log_time(), level, u"HFileLog", __LINE__) + std::u16string(text);
}

// Made by the first log() of the process and never destroyed: threads and the destructors of
// other static objects may still log while the process ends.
quenby::RotatingLogFile& log_file() {
    static quenby::RotatingLogFile* const file = new quenby::RotatingLogFile(resolve_log_path(), &own_line);
    return *file;
}

}  // namespace

HFileLog& HFileLog::ins() {
    static HFileLog log;
    return log;
}

HString HFileLog::get(int level, const HString& source, int line) {
    return HString::from_u16(quenby::format_log_prefix(local_log_time(), level, source.to_u16(), line));
}

int HFileLog::log(const HString& text) { return log_file().write_line(text.to_u16()) ? 0 : -1; }
