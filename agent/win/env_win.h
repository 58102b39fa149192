// Environment values of this process.
#pragma once

#include <string>

namespace agent_win {

// The value of an environment variable; empty when it is unset or empty, or longer than the
// longest path (kMaxPathChars). A value that grows while it is read is read again in a larger
// buffer (fill_growing's rule).
std::wstring env_value(const wchar_t* name);

}  // namespace agent_win
