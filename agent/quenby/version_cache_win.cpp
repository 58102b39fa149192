// The version-text cache on Win32: one process-wide cache, the file's stamp from its attributes
// (read by name, no open), the reader on a miss.
#include <windows.h>
#include <winternl.h>

#include <mutex>
#include <string>

#include "version_cache.h"
#include "version_file.h"

namespace quenby {

namespace {

// Far above the images one machine runs; a few MiB of texts at most.
constexpr std::size_t kMaxCachedImages = 2048;
constexpr std::size_t kMaxCachedChars = 2u << 20;

struct Shared {
    std::mutex lock;
    VersionCache cache{kMaxCachedImages, kMaxCachedChars};
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: a thread may still ask while the process ends
    return *s;
}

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

// The file's size, last-write, change and creation times, read by name without opening it (the
// attributes query that GetFileAttributesExW makes, which also gives the change time: the time
// of the last write or change of the file's record, which a file put in place by a rename or a
// new file gets, whatever last-write time it carries), and the languages that the reader's
// lookup order follows.
bool stamp_of(const wchar_t* path, FileStamp& out) {
    const NtCalls& nt = nt_calls();
    if (nt.query == nullptr || nt.to_nt == nullptr || nt.free == nullptr) {
        return false;
    }
    UNICODE_STRING name{};
    if (!nt.to_nt(path, &name, nullptr, nullptr)) {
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
    out.language = {::GetThreadUILanguage(), ::GetUserDefaultUILanguage(), ::GetSystemDefaultUILanguage(),
                    LANGIDFROMLCID(::GetThreadLocale()), ::GetUserDefaultLangID()};
    return true;
}

}  // namespace

VersionRead cached_version_texts(const wchar_t* path, VersionTexts& out) {
    FileStamp before;
    if (!stamp_of(path, before)) {
        return read_version_texts(path, VersionSource::kAny, out);
    }
    const std::u16string key(path, path + std::char_traits<wchar_t>::length(path));
    {
        std::lock_guard<std::mutex> guard(shared().lock);
        if (shared().cache.find(key, before, out)) {
            return VersionRead::kFound;
        }
    }
    VersionSource used = VersionSource::kAny;
    const VersionRead r = read_version_texts(path, VersionSource::kAny, out, &used);
    // Kept only when the file was the same before and after the read: the texts are of that stamp.
    FileStamp after;
    if (r == VersionRead::kFound && used == VersionSource::kPlain && stamp_of(path, after) && after == before) {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().cache.store(key, before, out);
    }
    return r;
}

}  // namespace quenby
