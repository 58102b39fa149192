// modhelper64.exe: answers, for the 32-bit agent under WOW64, whether a 64-bit process has a
// module loaded. A 32-bit process cannot read a 64-bit process's module list (the toolhelp call
// fails with ERROR_PARTIAL_COPY, and the loader list lies above its 4 GiB view); this program,
// being 64-bit, can.
//
//   modhelper64.exe --pipe HANDLE
//
// HANDLE is the value of a pipe handle inherited from the agent, the only way in: the program
// opens nothing by name and listens to nobody else. It serves one question at a time and ends
// when the pipe breaks (the agent closed it, stopped or died) or a record is malformed.
//
// Like every program that works with the agent, it loads the core module from System32 (the
// 64-bit one there): a policy whose applications also match this program (a pattern over the
// agent's folder, say) finds it loaded, and the watchdog leaves the agent's own helper alone
// under the same rule as any other program.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/quenby/public/wow64_modules_proto.h"

namespace {

namespace mh = quenby::modhelper;

// A snapshot fails with ERROR_BAD_LENGTH while the target is loading or unloading a DLL; a few
// tries ride over a burst without spinning on a process that never settles.
constexpr int kSnapshotTries = 8;
// A module list longer than this is not a real process's; stop rather than walk forever.
constexpr int kMaxModules = 65536;

enum Exit : int { kDone = 0, kBadArguments = 2, kBadRecord = 3 };

bool read_all(HANDLE pipe, void* buf, DWORD size) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(pipe, p, size, &got, nullptr) || got == 0) {
            return false;
        }
        p += got;
        size -= got;
    }
    return true;
}

bool write_all(HANDLE pipe, const void* buf, DWORD size) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        DWORD put = 0;
        if (!::WriteFile(pipe, p, size, &put, nullptr) || put == 0) {
            return false;
        }
        p += put;
        size -= put;
    }
    return true;
}

// The module snapshot of `pid`, or INVALID_HANDLE_VALUE with `error` set.
HANDLE module_snapshot(std::uint32_t pid, DWORD& error) {
    if (pid == 0) {
        error = ERROR_INVALID_PARAMETER;  // a snapshot of 0 would be the helper's own list
        return INVALID_HANDLE_VALUE;
    }
    HANDLE snap = INVALID_HANDLE_VALUE;
    for (int i = 0; i < kSnapshotTries && snap == INVALID_HANDLE_VALUE; ++i) {
        snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
        if (snap == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_BAD_LENGTH) {
            break;
        }
    }
    if (snap == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
    }
    return snap;
}

// Whether `pid` has the module with exactly this full path loaded, compared as the agent's
// same-bitness path does (whole path, letter case ignored).
mh::Answer answer(std::uint32_t pid, const std::wstring& path, DWORD& error) {
    const HANDLE snap = module_snapshot(pid, error);
    if (snap == INVALID_HANDLE_VALUE) {
        return mh::kCannotTell;
    }
    MODULEENTRY32W me{};
    me.dwSize = sizeof(me);
    mh::Answer result = mh::kNotLoaded;
    int seen = 0;
    for (BOOL ok = ::Module32FirstW(snap, &me); ok && seen < kMaxModules; ok = ::Module32NextW(snap, &me), ++seen) {
        const std::size_t n = ::wcsnlen(me.szExePath, MAX_PATH);
        // A path that fills the field may have been cut short, and a cut path could equal a
        // shorter one that is not loaded: never count it as a match.
        if (n >= MAX_PATH - 1) {
            continue;
        }
        if (n == path.size() && ::CompareStringOrdinal(me.szExePath, static_cast<int>(n), path.data(), static_cast<int>(n),
                                                       TRUE) == CSTR_EQUAL) {
            result = mh::kLoaded;
            break;
        }
    }
    ::CloseHandle(snap);
    return result;
}

// The core module from System32 by its full path, never by a search that a file beside us could
// answer. Without it (not installed) the helper still answers; the watchdog then judges it as
// it judges any program without the core module.
void load_core_module() {
    wchar_t dir[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return;
    }
    const std::wstring path = std::wstring(dir, n) + L"\\MorvinCore.dll";
    ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Where modules with the file name `name` are loaded from in `pid`: at most kMaxWherePaths full
// paths, none that fills the field (it may have been cut short).
mh::Answer where(std::uint32_t pid, const std::wstring& name, std::vector<std::wstring>& paths, DWORD& error) {
    const HANDLE snap = module_snapshot(pid, error);
    if (snap == INVALID_HANDLE_VALUE) {
        return mh::kCannotTell;
    }
    MODULEENTRY32W me{};
    me.dwSize = sizeof(me);
    int seen = 0;
    for (BOOL ok = ::Module32FirstW(snap, &me); ok && seen < kMaxModules && paths.size() < mh::kMaxWherePaths;
         ok = ::Module32NextW(snap, &me), ++seen) {
        const std::size_t n = ::wcsnlen(me.szExePath, MAX_PATH);
        const std::size_t m = ::wcsnlen(me.szModule, MAX_MODULE_NAME32 + 1);
        if (n == 0 || n >= MAX_PATH - 1 || m != name.size() ||
            ::CompareStringOrdinal(me.szModule, static_cast<int>(m), name.data(), static_cast<int>(m), TRUE) != CSTR_EQUAL) {
            continue;
        }
        paths.emplace_back(me.szExePath, n);
    }
    ::CloseHandle(snap);
    return paths.empty() ? mh::kNotLoaded : mh::kLoaded;
}

bool write_paths(HANDLE pipe, const std::vector<std::wstring>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const mh::PathHead head{static_cast<std::uint32_t>(paths[i].size()), i + 1 < paths.size() ? 1u : 0u};
        if (!write_all(pipe, &head, sizeof head) ||
            !write_all(pipe, paths[i].data(), static_cast<DWORD>(paths[i].size() * sizeof(wchar_t)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    load_core_module();
    if (argc != 3 || std::wcscmp(argv[1], L"--pipe") != 0) {
        return kBadArguments;
    }
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(argv[2], &end, 10);
    if (end == argv[2] || *end != L'\0' || value == 0) {
        return kBadArguments;
    }
    const HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    if (::GetFileType(pipe) != FILE_TYPE_PIPE) {
        return kBadArguments;
    }

    const mh::Hello hello{mh::kMagic, mh::kVersion, static_cast<std::uint32_t>(::GetCurrentProcessId())};
    if (!write_all(pipe, &hello, sizeof hello)) {
        return kDone;
    }
    std::wstring path;
    for (;;) {
        mh::Request req{};
        if (!read_all(pipe, &req, sizeof req)) {
            return kDone;  // the agent closed the pipe
        }
        if ((req.magic != mh::kMagic && req.magic != mh::kWhereMagic) || req.path_chars == 0 || req.path_chars > mh::kMaxPathChars) {
            return kBadRecord;
        }
        path.assign(req.path_chars, L'\0');
        if (!read_all(pipe, &path[0], req.path_chars * sizeof(wchar_t))) {
            return kDone;
        }
        DWORD error = 0;
        std::vector<std::wstring> paths;
        const mh::Answer a = req.magic == mh::kWhereMagic ? where(req.pid, path, paths, error) : answer(req.pid, path, error);
        const mh::Reply reply{req.magic, req.seq, a, a == mh::kCannotTell ? error : 0};
        if (!write_all(pipe, &reply, sizeof reply) || !write_paths(pipe, paths)) {
            return kDone;
        }
    }
}
