// The loader-list test of HProcess::is_load_dll_by_pid on Win32: one process-information query
// and a few memory reads, where a toolhelp module snapshot reads every entry and its name and,
// under wine, maps and unmaps the snapshot for every module.
#include <windows.h>
#include <winternl.h>

#include <cstdint>

#include "loader_list_win.h"
#include "agent/win/handle.h"

namespace quenby {

namespace {

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformationProcess query_information_process() {
    static const auto query = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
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

LoaderAnswer loaded_in_loader_list(std::uint32_t pid, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   int tries) {
    static_assert(sizeof(void*) == 4, "the 32-bit loader layouts are read: this is the 32-bit agent's path");
    const QueryInformationProcess query = query_information_process();
    if (query == nullptr) {
        return LoaderAnswer::kUndecided;
    }
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process) {
        return LoaderAnswer::kUndecided;  // the snapshot tells gone from closed to us
    }
    // Same bitness only: a 32-bit target of a 32-bit caller, both native or both under WOW64.
    // Our own bitness never changes; on a 32-bit system every process is 32-bit, so only a caller
    // under WOW64 asks about the target.
    static const int self_wow64 = [] {
        bool w = false;
        return is_wow64(::GetCurrentProcess(), w) ? (w ? 1 : 0) : -1;
    }();
    bool target_wow64 = false;
    if (self_wow64 < 0 || (self_wow64 == 1 && (!is_wow64(process.get(), target_wow64) || !target_wow64))) {
        return LoaderAnswer::kUndecided;
    }
    PROCESS_BASIC_INFORMATION info{};
    ULONG got = 0;
    if (query(process.get(), ProcessBasicInformation, &info, sizeof info, &got) < 0) {
        return LoaderAnswer::kUndecided;
    }
    const auto peb = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.PebBaseAddress));
    const ReadProcess read = [&](std::uint32_t address, void* to, std::size_t bytes) {
        SIZE_T got_bytes = 0;
        return ::ReadProcessMemory(process.get(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), to,
                                   bytes, &got_bytes) &&
               got_bytes == bytes;
    };
    LoaderAnswer answer = LoaderAnswer::kUndecided;
    for (int attempt = 0; attempt < tries && answer == LoaderAnswer::kUndecided; ++attempt) {
        if (attempt > 0) {
            ::Sleep(kLoaderListRetryMs);
        }
        answer = find_in_loader_list32(read, peb, wanted, equal);
    }
    return answer;
}

}  // namespace quenby
