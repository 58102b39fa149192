#include <windows.h>

#include <cstdint>
#include <vector>

#include "agent/quenby/version/version_buffer.h"
#include "agent/quenby/version/version_file_win.h"
#include "agent/win/handle_win.h"
#include "agent/win/system_dll_win.h"

namespace quenby {

namespace {

// The language that the loader's search for a resource of neutral language tries first, when
// every setting it consults names the same one; else kNoSingleLanguage.
std::uint32_t single_language() {
    const LANGID thread_ui = ::GetThreadUILanguage();
    const LANGID ids[] = {::GetUserDefaultUILanguage(), ::GetSystemDefaultUILanguage(), LANGIDFROMLCID(::GetThreadLocale()),
                          ::GetUserDefaultLangID(), ::GetSystemDefaultLangID()};
    for (LANGID id : ids) {
        if (id != thread_ui) {
            return kNoSingleLanguage;
        }
    }
    return thread_ui;
}

// Plain reads of the image, shared as every reader of an image file shares it (a running
// program's image is open for execution, which allows reading).
VersionRead plain_buffer(const wchar_t* path, std::vector<unsigned char>& buffer) {
    WinFileHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return VersionRead::undecided;  // the system may open what we cannot (or fail as we did)
    }
    // Each read names its offset: no seek between the reads.
    return read_version_buffer(
        [&](std::uint32_t offset, std::size_t bytes, unsigned char* to) -> std::size_t {
            OVERLAPPED at{};
            at.Offset = offset;
            DWORD got = 0;
            if (!::ReadFile(file.get(), to, static_cast<DWORD>(bytes), &got, &at)) {
                return 0;  // ERROR_HANDLE_EOF past the end, or a failed read
            }
            return got;
        },
        buffer, single_language());
}

// The system's version reader, from the system folder only: VERSION.dll is no known DLL, and
// imported by name it would be taken from beside the agent first.
struct VersionCalls {
    BOOL(WINAPI* info)(LPCWSTR, DWORD, DWORD, LPVOID) = nullptr;
    BOOL(WINAPI* query)(LPCVOID, LPCWSTR, LPVOID*, PUINT) = nullptr;
};

const VersionCalls& version_calls() {
    static const VersionCalls calls = [] {
        VersionCalls c;
        c.info = reinterpret_cast<decltype(c.info)>(
            reinterpret_cast<void*>(agent_win::system_dll_function(L"VERSION.dll", "GetFileVersionInfoW")));
        c.query = reinterpret_cast<decltype(c.query)>(
            reinterpret_cast<void*>(agent_win::system_dll_function(L"VERSION.dll", "VerQueryValueW")));
        return c;
    }();
    return calls;
}

// GetFileVersionInfoW copies as much of the block as the buffer holds; the block's own length,
// its first field, says whether a second read with a larger buffer is needed.
bool system_buffer(const wchar_t* path, std::vector<unsigned char>& bytes) {
    const VersionCalls& calls = version_calls();
    if (calls.info == nullptr || calls.query == nullptr) {
        return false;
    }
    bytes.assign(kFirstVersionBufferBytes, 0);
    for (;;) {
        if (!calls.info(path, 0, static_cast<DWORD>(bytes.size()), bytes.data())) {
            return false;
        }
        const std::size_t need =
            version_buffer_bytes(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8), kMaxVersionBufferBytes);
        if (need == 0) {
            return false;
        }
        if (need <= bytes.size()) {
            return true;
        }
        bytes.assign(need, 0);  // each pass asks for more than the last, up to the cap
    }
}

// The system's buffer may hold a converted 16-bit block, which only VerQueryValueW reads.
VersionTexts system_texts(std::vector<unsigned char>& bytes) {
    return version_texts(bytes.data(), bytes.size(), [&](const std::u16string& key, std::int64_t& o, std::uint32_t& l) {
        void* p = nullptr;
        UINT len = 0;
        const std::wstring k(key.begin(), key.end());
        if (!version_calls().query(bytes.data(), k.c_str(), &p, &len) || p == nullptr) {
            return false;
        }
        o = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)) -
            static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(bytes.data()));
        l = len;
        return true;
    });
}

}  // namespace

VersionRead read_version_texts(const wchar_t* path, VersionSource source, VersionTexts& out, VersionSource* used) {
    out = VersionTexts();
    std::vector<unsigned char> bytes;
    if (source != VersionSource::system) {
        VersionRead r = plain_buffer(path, bytes);
        if (r != VersionRead::undecided || source == VersionSource::plain) {
            if (used != nullptr) {
                *used = VersionSource::plain;
            }
            if (r == VersionRead::found) {
                out = version_texts_of_buffer(bytes);
            }
            // A malformed image has no version resource for us: the system's reader, which trusts
            // the image's offsets, is never handed one.
            return r == VersionRead::malformed ? VersionRead::none : r;
        }
    }
    if (used != nullptr) {
        *used = VersionSource::system;
    }
    if (!system_buffer(path, bytes)) {
        return VersionRead::none;
    }
    out = system_texts(bytes);
    return VersionRead::found;
}

}  // namespace quenby
