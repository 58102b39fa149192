// Where a module is loaded from in another process, for goldcheck's reasons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenby/hstring.h"

namespace goldcheck {

// Every full path (UTF-8) from which process `pid` has a module of the file name of
// `module_path` loaded; empty when none is, or when its list cannot be read. A 64-bit process
// is asked through the library's 64-bit helper, as the core-module test itself is.
std::vector<std::string> core_module_loaded_from(std::uint32_t pid, const HString& module_path);

}  // namespace goldcheck
