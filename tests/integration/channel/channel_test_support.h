// What the call channel's tests share: the folder of the running test program, and the SIDs
// that the channel's objects may grant access to, for the tests that read their DACLs back.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/quenby/win_handle.h"

// The folder of this program's executable (where the helper programs are built beside it).
inline std::wstring exe_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path.substr(0, path.find_last_of(L"\\/"));
        }
        path.resize(path.size() * 2);
    }
    return L".";
}

struct Sid {
    std::vector<unsigned char> bytes;
    PSID get() { return bytes.data(); }
};

inline Sid well_known(WELL_KNOWN_SID_TYPE type) {
    Sid s;
    DWORD size = SECURITY_MAX_SID_SIZE;
    s.bytes.resize(size);
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, s.get(), &size));
    return s;
}

// The user this process runs as: the creating user whom the channel admits besides SYSTEM and
// the Administrators.
inline Sid process_user() {
    Sid s;
    HANDLE raw = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
    WinHandle token(raw);
    std::vector<unsigned char> info(512);
    DWORD need = 0;
    EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, info.data(), static_cast<DWORD>(info.size()), &need));
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    s.bytes.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
    return s;
}
