// The loader-list test for a process of our own bitness (see loader_list.h), on Win32.
#pragma once

#include "loader_list.h"

namespace quenby {

// Tries of one question: a list torn by a load or unload under way links up again within
// moments; one that stays broken over these tries is not going to.
constexpr int kLoaderListTries = 3;
constexpr unsigned kLoaderListRetryMs = 10;

// The answer after at most `tries` walks of the list (a pause between them), each bounded by
// kMaxLoaderEntries entries. kUndecided also when the process cannot be opened for reading or is
// of the other bitness.
LoaderAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries = 1);

}  // namespace quenby
