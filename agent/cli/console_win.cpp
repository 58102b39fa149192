#include <windows.h>

#include "agent/cli/console_win.h"

#include "agent/win/handle_win.h"
#include "agent/win/text.h"

#include <cwchar>
#include <string>

namespace gold_cli {

namespace {

// Never destroyed: a thread of the plug-in may still print while the process ends.
CRITICAL_SECTION& output_lock() {
    // The initializer of a local static runs once even if two threads print their first line
    // together, so the lock is ready before either enters it.
    static CRITICAL_SECTION* const lock = [] {
        auto* cs = new CRITICAL_SECTION;
        ::InitializeCriticalSection(cs);
        return cs;
    }();
    return *lock;
}

void write_line(DWORD which, const std::wstring& text) {
    const HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return;
    }
    // The line break joins the text before the write, so both go out in one call.
    const std::wstring line = text + L"\r\n";
    ::EnterCriticalSection(&output_lock());
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file, which is how redirected output is told from a
    // real console.
    if (::GetConsoleMode(h, &mode)) {
        DWORD written = 0;
        ::WriteConsoleW(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        const std::string bytes = agent_win::to_utf8(line);
        if (!bytes.empty()) {
            DWORD written = 0;
            ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
    }
    ::LeaveCriticalSection(&output_lock());
}

}  // namespace

void out_line(const std::wstring& text) { write_line(STD_OUTPUT_HANDLE, text); }

void err_line(const std::wstring& text) { write_line(STD_ERROR_HANDLE, text); }

std::wstring error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The system allocated this buffer, so it gets an owner before the string work below, which
    // can throw.
    const LocalMemory owner(buffer);
    std::wstring text;
    if (n > 0 && buffer != nullptr) {
        text.assign(buffer, n);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // A code without a system text leaves nothing here, and the result is then just "(error 2)"
    // with no blank in front.
    if (!text.empty()) {
        text += L' ';
    }
    text += L"(error " + std::to_wstring(code) + L")";
    return text;
}

std::wstring local_time_text() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    wchar_t buffer[32];
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return buffer;
}

}  // namespace gold_cli
