#include <windows.h>

#include "agent/win/env_win.h"
#include "agent/win/grow_buffer.h"

namespace agent_win {

std::wstring env_value(const wchar_t* name) {
    std::wstring value;
    fill_growing(value, 256, kMaxPathChars, [name](wchar_t* data, std::size_t size) {
        return static_cast<std::size_t>(::GetEnvironmentVariableW(name, data, static_cast<DWORD>(size)));
    });
    return value;
}

}  // namespace agent_win
