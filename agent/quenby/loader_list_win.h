// The loader-list test for a process of our own bitness (see loader_list.h), on Win32.
#pragma once

#include "loader_list.h"

namespace quenby {

// kUndecided also when the process cannot be opened for reading or is of the other bitness.
LoaderAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal);

}  // namespace quenby
