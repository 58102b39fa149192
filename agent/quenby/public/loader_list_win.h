// The loader-list test for a process of our own bitness (see loader_list.h), on Win32.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/quenby/public/loader_list.h"

namespace quenby {

// Tries of one question: a list torn by a load or unload under way links up again within
// moments; one that stays broken over these tries is not going to.
constexpr int kLoaderListTries = 3;
constexpr unsigned kLoaderListRetryMs = 10;
// The time one question may take over all its tries. A real process's list of a few hundred
// entries takes microseconds a read on Windows and about 0.12 ms a read under wine, where each
// read of another process's memory is a round trip to the server (11 modules: 3 to 4 ms; the
// cap's 8,192 entries with their names: about 2 s); a list made to be long would otherwise hold
// the caller for every entry up to the cap, on every try.
constexpr unsigned kLoaderListBudgetMs = 2000;

// The answer after at most `tries` walks of the list (a pause between them), each bounded by
// kMaxLoaderEntries entries, all of them by `budget_ms`. A walk that ran into the entry cap is
// not tried again. cannot_tell also when the process cannot be opened for reading or is of the
// other bitness, and when the time ran out.
QUENBY_API ModuleAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries = 1, unsigned budget_ms = kLoaderListBudgetMs);
// The same through a handle the caller holds, open for PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_VM_READ (the caller keeps it).
QUENBY_API ModuleAnswer loaded_in_loader_list(void* process, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries = 1, unsigned budget_ms = kLoaderListBudgetMs);

// Where the target's PEB lies, as the reader learns it: true and its address, false when that
// cannot be told. The reader asks the system (ProcessBasicInformation) unless it is given another
// query; it asks only about a target of its own bitness.
using PebQuery = std::function<bool(void* process, std::uint32_t& peb)>;

// The system's answer (ProcessBasicInformation), the query the functions above make. Inside the
// library only.
bool system_peb(void* process, std::uint32_t& peb);

// As above, with `peb_query` in place of the system's answer (a test that forges a loader list
// at an address it names). Not part of the library's interface.
QUENBY_API ModuleAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries, const PebQuery& peb_query, unsigned budget_ms = kLoaderListBudgetMs);
QUENBY_API ModuleAnswer loaded_in_loader_list(void* process, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries, const PebQuery& peb_query, unsigned budget_ms = kLoaderListBudgetMs);

// The full names of every module in `pid`'s loader list, by one walk within `budget_ms`; false
// (and no names) when the list does not link up or cannot be read, as above.
QUENBY_API bool loader_list_names(std::uint32_t pid, std::vector<std::u16string>& names,
                       unsigned budget_ms = kLoaderListBudgetMs);

}  // namespace quenby
