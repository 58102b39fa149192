// The policy store and the message channel of the data-centre library, on Win32.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "agent/ostrel/ostrel_log.h"
#include "agent/ostrel/policy_store.h"
#include "agent/quenby/win_handle.h"
#include "ostrel/ostrel.h"
#include "quenby/henvironment.h"

namespace {

const wchar_t kSource[] = L"HDataCenter";

// A policy file is a few kilobytes; anything near this is not one, and is refused rather
// than parsed into memory.
constexpr LONGLONG kMaxPolicyFileBytes = 4 * 1024 * 1024;
// Bound on the environment variable's value: a path, so MAX_PATH-sized in practice, with room
// for the \\?\ long form.
constexpr DWORD kMaxEnvChars = 32767;

// What is at the path. The size is refused before anything is read, and again if the file grows
// past the bound while it is read.
ostrel::FileRead read_policy_file(const HString& path) {
    ostrel::FileRead r;
    WinFileHandle file(::CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        r.error = ::GetLastError();
        r.state = (r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_PATH_NOT_FOUND) ? ostrel::FileState::missing
                                                                                     : ostrel::FileState::unreadable;
        return r;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        r.error = ::GetLastError();
        r.state = ostrel::FileState::unreadable;
        return r;
    }
    if (size.QuadPart > kMaxPolicyFileBytes) {
        r.size = static_cast<std::uint64_t>(size.QuadPart);
        r.state = ostrel::FileState::too_large;
        return r;
    }
    r.bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            r.error = ::GetLastError();
            r.state = ostrel::FileState::unreadable;
            r.bytes.clear();
            return r;
        }
        if (got == 0) break;
        r.bytes.append(chunk, got);
        if (static_cast<LONGLONG>(r.bytes.size()) > kMaxPolicyFileBytes) {
            r.size = r.bytes.size();
            r.bytes.clear();
            r.state = ostrel::FileState::too_large;
            return r;
        }
    }
    r.state = ostrel::FileState::read;
    return r;
}

std::u16string decode_ansi(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], n);
    return std::u16string(wide.begin(), wide.end());
}

HString env_policy_file() {
    std::wstring value(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = ::GetEnvironmentVariableW(L"GOLD_POLICY_FILE", &value[0], static_cast<DWORD>(value.size()));
        if (n == 0) return HString();  // unset (or empty)
        if (n < value.size()) return HString(value.c_str(), n);
        if (n > kMaxEnvChars) return HString();
        value.assign(n, L'\0');  // n counts the terminating NUL when the buffer was too small
    }
    return HString();
}

struct StoreState {
    std::mutex lock;  // one fetch at a time: the watchdog's and the plug-in's pushes may meet
    HString path_override;
    ostrel::PolicyStore policies{static_cast<std::uint64_t>(kMaxPolicyFileBytes)};
};

StoreState& store() {
    static StoreState s;
    return s;
}

struct ReportChannel {
    std::mutex lock;
    void (*handler)(const HString&, int, void*) = nullptr;
    void* context = nullptr;
};

ReportChannel& reports() {
    static ReportChannel c;
    return c;
}

struct MessageChannel {
    std::mutex lock;
    void (*handler)(const HString&, void*) = nullptr;
    void* context = nullptr;
};

MessageChannel& channel() {
    static MessageChannel c;
    return c;
}

HString current_policy_path() {
    {
        std::lock_guard<std::mutex> guard(store().lock);
        if (store().path_override.not_empty()) return store().path_override;
    }
    const HString env = env_policy_file();
    if (env.not_empty()) return env;
    HString path = HEnvironment::GetMyExeFullFilePath(false);
    path << HString(L"policy.ini");
    return path;
}

}  // namespace

int HDCPolicy::get_DBDataControlPolicy5_Local(HPolicyList& list) {
    const HString path = current_policy_path();
    const ostrel::FileRead read = read_policy_file(path);
    ostrel::FetchResult result;
    {
        StoreState& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        result = s.policies.fetch(path, read, &decode_ansi, list);
    }
    if (!result.lines.empty()) {
        std::lock_guard<std::mutex> guard(reports().lock);
        for (const HString& line : result.lines) {
            ostrel::log_parts(kSource, __LINE__, {line});
            if (reports().handler != nullptr) reports().handler(line, result.policies, reports().context);
        }
    }
    return result.rc;
}

HDCPolicy* HDataCenter::GetPolicy() {
    static HDCPolicy policy;
    return &policy;
}

void HDataCenter::set_policy_file(const HString& path) {
    std::lock_guard<std::mutex> guard(store().lock);
    store().path_override = path;
}

void HDataCenter::set_policy_report_handler(void (*handler)(const HString& line, int policies, void* context),
                                            void* context) {
    std::lock_guard<std::mutex> guard(reports().lock);
    reports().handler = handler;
    reports().context = context;
}

void HDataCenter::set_msg_handler(void (*handler)(const HString& message, void* context), void* context) {
    // Taking the lock waits for a handler call in progress, so the old context may be freed
    // as soon as this returns.
    std::lock_guard<std::mutex> guard(channel().lock);
    channel().handler = handler;
    channel().context = context;
}

int HDataCenter::pop_msg(const HString& message) {
    MessageChannel& c = channel();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.handler != nullptr) {
        c.handler(message, c.context);
        return 0;
    }
    ostrel::log_parts(kSource, __LINE__, {HString(L"message for the user (no handler): "), message});
    return 1;
}
