#include "agent/win/path_win.h"

#include "agent/text/path.h"
#include "agent/win/grow_buffer.h"

namespace agent_win {

std::wstring module_path(HMODULE module) {
    std::wstring path;
    // A truncated path comes back as the buffer size itself, so 260 units grow to 520.
    fill_growing(path, MAX_PATH, kMaxPathChars, [module](wchar_t* data, std::size_t size) {
        return static_cast<std::size_t>(::GetModuleFileNameW(module, data, static_cast<DWORD>(size)));
    });
    return path;
}

std::wstring module_folder(HMODULE module) { return agent_text::folder_of(module_path(module)); }

HMODULE module_of(const void* address) {
    HMODULE module = nullptr;
    // The first flag makes the name argument an address inside the module; the second takes no
    // reference, so callers must not free the handle.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

std::wstring full_path(const std::wstring& path) {
    if (path.empty()) {
        return path;
    }
    std::wstring full;
    const bool ok = fill_growing(full, MAX_PATH, kMaxPathChars, [&path](wchar_t* data, std::size_t size) {
        return static_cast<std::size_t>(::GetFullPathNameW(path.c_str(), static_cast<DWORD>(size), data, nullptr));
    });
    return ok ? full : path;
}

}  // namespace agent_win
