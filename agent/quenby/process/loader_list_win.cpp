// The loader-list test of HProcess::is_load_dll_by_pid on Win32: one process-information query
// and a few memory reads, where a toolhelp module snapshot reads every entry and its name and,
// under wine, maps and unmaps the snapshot for every module.
#include <windows.h>
#include <winternl.h>

#include <cstdint>

#include "agent/quenby/public/loader_list_win.h"
#include "agent/win/handle_win.h"

namespace quenby {

namespace {

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformationProcess query_information_process() {
    static const auto query = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return query;
}

}  // namespace

bool system_peb(void* process, std::uint32_t& peb) {
    const QueryInformationProcess query = query_information_process();
    if (query == nullptr) {
        return false;
    }
    PROCESS_BASIC_INFORMATION info{};
    ULONG got = 0;
    if (query(static_cast<HANDLE>(process), ProcessBasicInformation, &info, sizeof info, &got) < 0) {
        return false;
    }
    peb = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.PebBaseAddress));
    return true;
}

namespace {

const PebQuery& system_peb_query() {
    static const PebQuery query = system_peb;
    return query;
}

bool is_wow64(HANDLE process, bool& wow64) {
    BOOL w = FALSE;
    if (!::IsWow64Process(process, &w)) {
        return false;
    }
    wow64 = w != FALSE;
    return true;
}

}  // namespace

namespace {

// Another 32-bit process's memory as the walk reads it: opened once, every read counted and
// refused once the time budget is spent.
class LoaderMemory {
public:
    LoaderMemory(unsigned budget_ms, const PebQuery& peb_query)
        : budget_ms_(budget_ms), start_(::GetTickCount()), peb_query_(peb_query) {}

    // False when the process cannot be opened for reading, is of the other bitness, or its PEB
    // cannot be told.
    bool open(std::uint32_t pid) {
        static_assert(sizeof(void*) == 4, "the 32-bit loader layouts are read: this is the 32-bit agent's path");
        if (!peb_query_) {
            return false;
        }
        owned_.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
        return owned_ && open(owned_.get());
    }

    // The same through a handle the caller holds (and keeps).
    bool open(HANDLE process) {
        if (!peb_query_ || process == nullptr) {
            return false;
        }
        process_ = process;
        // Same bitness only: a 32-bit target of a 32-bit caller, both native or both under WOW64.
        // Our own bitness never changes; on a 32-bit system every process is 32-bit, so only a
        // caller under WOW64 asks about the target.
        static const int self_wow64 = [] {
            bool w = false;
            return is_wow64(::GetCurrentProcess(), w) ? (w ? 1 : 0) : -1;
        }();
        bool target_wow64 = false;
        if (self_wow64 < 0 || (self_wow64 == 1 && (!is_wow64(process_, target_wow64) || !target_wow64))) {
            return false;
        }
        // Only now, for a target of our own bitness, is its PEB asked for.
        return peb_query_(process_, peb_);
    }

    std::uint32_t peb() const { return peb_; }
    const ReadProcess& read() const { return read_; }
    // Whether another walk is worth its time: the last one was neither cut by the budget nor as
    // long as the cap (a list that long will be as long again).
    bool worth_another_walk() const { return !out_of_time_ && reads_ <= kMaxLoaderEntries; }
    void new_walk() {
        reads_ = 0;
        paged_.clear();  // a walk tried again reads the list afresh
    }

private:
    unsigned budget_ms_;
    DWORD start_;
    const PebQuery& peb_query_;  // the caller's, which outlives this object
    WinHandle owned_;           // opened by open(pid)
    HANDLE process_ = nullptr;  // the handle read through
    std::uint32_t peb_ = 0;
    std::size_t reads_ = 0;
    bool out_of_time_ = false;
    // The walk's reads, counted and timed one by one, answered a page at a time (each
    // ReadProcessMemory is a round trip to the server under wine).
    PagedRead paged_{[this](std::uint32_t address, void* to, std::size_t bytes) {
        SIZE_T got_bytes = 0;
        return ::ReadProcessMemory(process_, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), to, bytes,
                                   &got_bytes) &&
               got_bytes == bytes;
    }};
    ReadProcess read_ = [this](std::uint32_t address, void* to, std::size_t bytes) {
        ++reads_;
        if (::GetTickCount() - start_ >= budget_ms_) {
            out_of_time_ = true;
            return false;
        }
        return paged_(address, to, bytes);
    };
};

}  // namespace

namespace {

ModuleAnswer walk_tries(LoaderMemory& memory, const std::vector<std::u16string>& wanted,
                        const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries) {
    ModuleAnswer answer = ModuleAnswer::cannot_tell;
    for (int attempt = 0; attempt < tries && answer == ModuleAnswer::cannot_tell; ++attempt) {
        if (attempt > 0) {
            if (!memory.worth_another_walk()) {
                break;
            }
            ::Sleep(kLoaderListRetryMs);
        }
        memory.new_walk();
        answer = find_in_loader_list32(memory.read(), memory.peb(), wanted, equal);
    }
    return answer;
}

}  // namespace

ModuleAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                                   unsigned budget_ms) {
    return loaded_in_loader_list(pid, wanted, equal, tries, system_peb_query(), budget_ms);
}

ModuleAnswer loaded_in_loader_list(void* process, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                                   unsigned budget_ms) {
    return loaded_in_loader_list(process, wanted, equal, tries, system_peb_query(), budget_ms);
}

ModuleAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                                   const PebQuery& peb_query, unsigned budget_ms) {
    LoaderMemory memory(budget_ms, peb_query);
    return memory.open(pid) ? walk_tries(memory, wanted, equal, tries) : ModuleAnswer::cannot_tell;
}

ModuleAnswer loaded_in_loader_list(void* process, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                                   const PebQuery& peb_query, unsigned budget_ms) {
    LoaderMemory memory(budget_ms, peb_query);
    return memory.open(static_cast<HANDLE>(process)) ? walk_tries(memory, wanted, equal, tries) : ModuleAnswer::cannot_tell;
}

bool loader_list_names(std::uint32_t pid, std::vector<std::u16string>& names, unsigned budget_ms) {
    names.clear();
    LoaderMemory memory(budget_ms, system_peb_query());
    return memory.open(pid) && loader_list_names32(memory.read(), memory.peb(), names);
}

}  // namespace quenby
