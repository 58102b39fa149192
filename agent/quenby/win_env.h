// Environment lookups shared by the Win32 sources of the foundation library.
#pragma once

#include <string>

namespace quenby {

// The value of an environment variable of this process; empty when it is unset or empty.
std::wstring env_value(const wchar_t* name);

}  // namespace quenby
