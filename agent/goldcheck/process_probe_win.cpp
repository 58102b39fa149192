/*
 * Identifies one run of a process by its creation time and the moment it was looked at, and
 * explains an unreadable module list.
 */
#include "agent/goldcheck/process_probe_win.h"

#include <windows.h>

#include "agent/quenby/public/wow64_modules_win.h"
#include "agent/win/handle_win.h"
#include "agent/win/helper64_win.h"

namespace goldcheck {

namespace {

// Joins the halves into one comparable number: high 1 and low 2 give 4294967298.
std::uint64_t value_of(const FILETIME& ft) { return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

}  // namespace

std::uint64_t filetime_now() {
    FILETIME ft{};
    ::GetSystemTimeAsFileTime(&ft);
    return value_of(ft);
}

void run_of_process(std::uint32_t pid, std::uint64_t& created, std::uint64_t& seen) {
    seen = filetime_now();
    // Stays 0 when the open or the time query fails, meaning unknown.
    created = 0;
    const WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME start{}, exited{}, kernel{}, user{};
    if (process && ::GetProcessTimes(process.get(), &start, &exited, &kernel, &user)) created = value_of(start);
}

std::string core_module_unknown(std::uint32_t pid) {
    // A missing helper matters only for a 64-bit target.
    if (!quenby::wow64::is_native64_target(pid) || agent_win::missing_helper64().empty()) return std::string();
    return "the 64-bit helper is missing";
}

}  // namespace goldcheck
