// Environment queries on Win32. Every call that fills a buffer is asked again with a larger one
// while it reports "too small", up to the longest path Windows knows (agent_win::fill_growing).
#include <windows.h>

#include <string>

#include "agent/text/path.h"
#include "agent/win/grow_buffer.h"
#include "agent/win/path_win.h"
#include "quenby/henvironment.h"

namespace {

// GetWindowsDirectoryW and GetSystemDirectoryW share one shape: they return the length written,
// or, when the buffer is too small, the size needed including the NUL; 0 on failure.
std::u16string directory_from(UINT(WINAPI* query)(LPWSTR, UINT)) {
    std::wstring buf;
    agent_win::fill_growing(buf, MAX_PATH, agent_win::kMaxPathChars, [query](wchar_t* data, std::size_t size) {
        return static_cast<std::size_t>(query(data, static_cast<UINT>(size)));
    });
    return std::u16string(buf.begin(), buf.end());
}

HString to_hstring(const std::u16string& s) { return HString::from_u16(s); }

}  // namespace

HString HEnvironment::GetWindowsDir(bool with_separator) {
    const std::u16string dir = directory_from(&::GetWindowsDirectoryW);
    return to_hstring(dir.empty() ? dir : agent_text::set_closing_separator(dir, with_separator));
}

HString HEnvironment::GetWindowsSystem32Dir(bool with_separator) {
    const std::u16string dir = directory_from(&::GetSystemDirectoryW);
    return to_hstring(dir.empty() ? dir : agent_text::set_closing_separator(dir, with_separator));
}

HString HEnvironment::GetMyExeFullFilePath(bool full_path) {
    const std::wstring exe = agent_win::module_path(nullptr);
    if (exe.empty()) {
        return HString();
    }
    const std::u16string path(exe.begin(), exe.end());
    return to_hstring(full_path ? path : agent_text::folder_of(path));
}
