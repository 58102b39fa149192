#include <windows.h>
#include <winternl.h>

#include "agent/win/file.h"
#include "agent/win/handle_win.h"

namespace agent_win {

namespace {

std::uint64_t as_64(const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

using QueryFullAttributes = LONG(NTAPI*)(POBJECT_ATTRIBUTES, PFILE_NETWORK_OPEN_INFORMATION);
using DosPathToNtPath = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, void*);
using FreeUnicodeString = void(NTAPI*)(PUNICODE_STRING);

struct NtCalls {
    QueryFullAttributes query = nullptr;
    DosPathToNtPath to_nt = nullptr;
    FreeUnicodeString free = nullptr;
};

const NtCalls& nt_calls() {
    static const NtCalls calls = [] {
        NtCalls c;
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll != nullptr) {
            c.query = reinterpret_cast<QueryFullAttributes>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryFullAttributesFile")));
            c.to_nt = reinterpret_cast<DosPathToNtPath>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
            c.free = reinterpret_cast<FreeUnicodeString>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlFreeUnicodeString")));
        }
        return c;
    }();
    return calls;
}

std::uint64_t value_of(const LARGE_INTEGER& v) { return static_cast<std::uint64_t>(v.QuadPart); }

}  // namespace

// The attributes query that GetFileAttributesExW makes, which also gives the change time.
bool file_attributes(const std::wstring& path, FileAttributes& out) {
    const NtCalls& nt = nt_calls();
    if (nt.query == nullptr || nt.to_nt == nullptr || nt.free == nullptr) {
        return false;
    }
    UNICODE_STRING name{};
    if (!nt.to_nt(path.c_str(), &name, nullptr, nullptr)) {
        return false;
    }
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    FILE_NETWORK_OPEN_INFORMATION info{};
    const LONG status = nt.query(&attributes, &info);
    nt.free(&name);
    if (status < 0 || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    out.size = value_of(info.EndOfFile);
    out.last_write = value_of(info.LastWriteTime);
    out.changed = value_of(info.ChangeTime);
    out.created = value_of(info.CreationTime);
    return true;
}

bool file_attributes(std::u16string_view path, FileAttributes& out) {
    return file_attributes(std::wstring(path.begin(), path.end()), out);  // wchar_t is UTF-16 here
}

std::uint64_t file_time_now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return as_64(now);
}

FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize) {
    FileRead r;
    WinFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        r.error = ::GetLastError();
        // A missing folder on the path counts as missing too; other errors, such as a sharing
        // violation, mean the file is unreadable.
        r.state = (r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_PATH_NOT_FOUND) ? FileRead::State::missing
                                                                                       : FileRead::State::unreadable;
        return r;
    }
    const HANDLE h = file.get();
    return read_open_file(
        max_bytes, oversize,
        [h](std::uint64_t& found, unsigned long& error) {
            LARGE_INTEGER size{};
            if (!::GetFileSizeEx(h, &size) || size.QuadPart < 0) {
                error = ::GetLastError();
                return false;
            }
            found = static_cast<std::uint64_t>(size.QuadPart);
            return true;
        },
        [h](char* to, std::size_t bytes, unsigned long& error) -> long long {
            DWORD got = 0;
            // The cast cannot truncate, since read_open_file asks for at most 64 KiB at a time. At
            // the end of the file ReadFile succeeds with got at 0, which read_open_file takes as a
            // short read.
            if (!::ReadFile(h, to, static_cast<DWORD>(bytes), &got, nullptr)) {
                error = ::GetLastError();
                return -1;
            }
            return got;
        },
        [h] {
            FILETIME written{};
            ::GetFileTime(h, nullptr, nullptr, &written);
            return as_64(written);
        });
}

FileRead read_whole_file(std::u16string_view path, std::uint64_t max_bytes, Oversize oversize) {
    return read_whole_file(std::wstring(path.begin(), path.end()), max_bytes, oversize);  // wchar_t is UTF-16 here
}

}  // namespace agent_win
