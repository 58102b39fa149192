// What goldcheck reads about a running process itself, beside what the watchdog asks the
// libraries: the identity of its run, and why its module list cannot be read.
#pragma once

#include <cstdint>
#include <string>

namespace goldcheck {

// The process's creation time (FILETIME value, 0 when it cannot be opened) and the moment now.
void run_of_process(std::uint32_t pid, std::uint64_t& created, std::uint64_t& seen);

// Why the module list of `pid` cannot be read for the reason text: "the 64-bit helper is
// missing" for a 64-bit process while modhelper64.exe is not beside the agent's libraries;
// empty otherwise.
std::string core_module_unknown(std::uint32_t pid);

// The current time as a FILETIME value.
std::uint64_t filetime_now();

}  // namespace goldcheck
