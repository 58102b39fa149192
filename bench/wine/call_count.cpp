#include "bench/wine/call_count.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <new>

namespace goldbench {

namespace {

// The calls the libraries make that cross to the server under wine (wine 8: each of these asks
// the server at least once), by the name they import them under.
const char* const kRoundTrips[] = {
    "OpenProcess",     "CloseHandle",       "GetProcessTimes",          "GetExitCodeProcess",
    "QueryFullProcessImageNameW", "ReadProcessMemory", "IsWow64Process", "TerminateProcess",
    "CreateToolhelp32Snapshot", "Process32FirstW", "Process32NextW", "CreateFileW",
    "ReadFile",        "GetFileSizeEx",     "GetFileTime",              "CreateFileMappingW",
    "MapViewOfFile",   "GetFileVersionInfoW", "GetFileVersionInfoSizeW", "GetExtendedTcpTable",
    "GetTcp6Table",
    "NtQuerySystemInformation", "NtQueryInformationProcess", "NtReadVirtualMemory",
};
const char* const kAttributeQueries[] = {"NtQueryFullAttributesFile"};

volatile LONG g_round_trips = 0;
volatile LONG g_attribute_queries = 0;

bool listed(const char* name, const char* const* names, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strcmp(name, names[i]) == 0) return true;
    }
    return false;
}

// The counter a call of `name` adds to, or null for a call not counted.
volatile LONG* counter_of(const char* name) {
    if (listed(name, kRoundTrips, sizeof kRoundTrips / sizeof *kRoundTrips)) return &g_round_trips;
    if (listed(name, kAttributeQueries, 1)) return &g_attribute_queries;
    return nullptr;
}

// A thunk: "lock inc dword [counter]; jmp dword [target]", the target kept beside it. It keeps
// the caller's stack as it was, so it fits a function of any signature.
#pragma pack(push, 1)
struct Thunk {
    unsigned char lock = 0xF0, inc[2] = {0xFF, 0x05};
    volatile LONG* counter;
    unsigned char jmp[2] = {0xFF, 0x25};
    void* const* target_at;
    void* target;
};
#pragma pack(pop)

Thunk* g_thunks = nullptr;
std::size_t g_used = 0;
constexpr std::size_t kMaxThunks = 256;

void* thunk_for(volatile LONG* counter, void* target) {
    if (g_thunks == nullptr) {
        g_thunks = static_cast<Thunk*>(
            ::VirtualAlloc(nullptr, kMaxThunks * sizeof(Thunk), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    }
    if (g_thunks == nullptr || g_used == kMaxThunks) return nullptr;
    Thunk* t = new (&g_thunks[g_used++]) Thunk;
    t->counter = counter;
    t->target = target;
    t->target_at = &t->target;
    ::FlushInstructionCache(::GetCurrentProcess(), t, sizeof *t);
    return t;
}

using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
GetProcAddressFn g_real_get_proc_address = nullptr;

FARPROC WINAPI counting_get_proc_address(HMODULE module, LPCSTR name) {
    FARPROC found = g_real_get_proc_address(module, name);
    if (found == nullptr || reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF) return found;  // by ordinal
    volatile LONG* counter = counter_of(name);
    void* thunk = counter != nullptr ? thunk_for(counter, reinterpret_cast<void*>(found)) : nullptr;
    return thunk != nullptr ? reinterpret_cast<FARPROC>(thunk) : found;
}

bool set_slot(void** slot, void* value) {
    DWORD old = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = value;
    ::VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

bool patch(HMODULE m) {
    auto* base = reinterpret_cast<unsigned char*>(m);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return true;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            void** slot = reinterpret_cast<void**>(&slots->u1.Function);
            if (std::strcmp(name, "GetProcAddress") == 0) {
                g_real_get_proc_address = reinterpret_cast<GetProcAddressFn>(*slot);
                if (!set_slot(slot, reinterpret_cast<void*>(&counting_get_proc_address))) return false;
                continue;
            }
            volatile LONG* counter = counter_of(name);
            if (counter == nullptr) continue;
            void* thunk = thunk_for(counter, *slot);
            if (thunk == nullptr || !set_slot(slot, thunk)) return false;
        }
    }
    return true;
}

}  // namespace

bool count_system_calls() {
    if (::GetModuleHandleW(L"Quenby.dll") == nullptr) return false;
    for (const wchar_t* dll : {L"Quenby.dll", L"Ostrel.dll", L"Pelinor.dll", L"Vantrel.dll"}) {
        const HMODULE m = ::GetModuleHandleW(dll);
        if (m != nullptr && !patch(m)) return false;  // one this program does not load makes no calls
    }
    return true;
}

SystemCalls system_calls() {
    SystemCalls c;
    c.round_trips = static_cast<std::uint64_t>(static_cast<ULONG>(g_round_trips));
    c.attribute_queries = static_cast<std::uint64_t>(static_cast<ULONG>(g_attribute_queries));
    return c;
}

}  // namespace goldbench
