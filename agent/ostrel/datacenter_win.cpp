// The policy store and the message channel of the data-centre library, on Win32.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>

#include "agent/ostrel/ostrel_log.h"
#include "agent/ostrel/policy_file.h"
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

enum class ReadOutcome { ok, missing, failed, too_large };

ReadOutcome read_file_bytes(const HString& path, std::string& out, DWORD& error) {
    WinFileHandle file(::CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = ::GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ReadOutcome::missing
                                                                               : ReadOutcome::failed;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        error = ::GetLastError();
        return ReadOutcome::failed;
    }
    if (size.QuadPart > kMaxPolicyFileBytes) {
        return ReadOutcome::too_large;
    }
    // The file may grow while it is read: read to its end, within the same bound.
    out.clear();
    char chunk[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            error = ::GetLastError();
            return ReadOutcome::failed;
        }
        if (got == 0) break;
        out.append(chunk, got);
        if (static_cast<LONGLONG>(out.size()) > kMaxPolicyFileBytes) return ReadOutcome::too_large;
    }
    return ReadOutcome::ok;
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
    std::mutex lock;
    HString path_override;
    // What was last reported, so that an unchanged file is not re-reported every scan cycle.
    HString reported_path;
    int reported_outcome = -1;
    std::size_t reported_hash = 0;
};

StoreState& store() {
    static StoreState s;
    return s;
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

// True when this outcome for this path (and content) has not been reported yet.
bool first_report(const HString& path, ReadOutcome outcome, std::size_t hash) {
    StoreState& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    const int o = static_cast<int>(outcome);
    if (s.reported_outcome == o && s.reported_hash == hash && s.reported_path == path) return false;
    s.reported_outcome = o;
    s.reported_hash = hash;
    s.reported_path = path;
    return true;
}

}  // namespace

int HDCPolicy::get_DBDataControlPolicy5_Local(HPolicyList& list) {
    const HString path = current_policy_path();
    std::string bytes;
    DWORD error = 0;
    const ReadOutcome outcome = read_file_bytes(path, bytes, error);
    const std::size_t hash = std::hash<std::string>()(bytes);
    switch (outcome) {
    case ReadOutcome::missing:
        if (first_report(path, outcome, 0)) {
            ostrel::log_parts(kSource, __LINE__, {HString(L"no policy file "), path, HString(L": no policy")});
        }
        return 0;
    case ReadOutcome::failed:
        if (first_report(path, outcome, error)) {
            ostrel::log_parts(kSource, __LINE__,
                              {HString(L"policy file "), path, HString(L" cannot be read, error "),
                               HString(static_cast<unsigned>(error)), HString(L": no policy")});
        }
        return -1;
    case ReadOutcome::too_large:
        if (first_report(path, outcome, 0)) {
            ostrel::log_parts(kSource, __LINE__,
                              {HString(L"policy file "), path, HString(L" is larger than "),
                               HString(static_cast<unsigned>(kMaxPolicyFileBytes)), HString(L" bytes: no policy")});
        }
        return -1;
    case ReadOutcome::ok:
        break;
    }

    std::u16string text;
    if (!ostrel::decode_policy_bytes(bytes, text)) {
        text = decode_ansi(bytes);
    }
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(text);
    if (first_report(path, outcome, hash)) {
        for (const ostrel::PolicyIssue& issue : parsed.issues) {
            ostrel::log_parts(kSource, __LINE__,
                              {HString(L"policy file "), path, HString(L" line "), HString(issue.line, 10),
                               HString(L": "), issue.message, HString(L" (left out)")});
        }
        std::size_t groups = 0;
        std::size_t ranges = 0;
        for (const DBDataControlPolicy5_Local& p : parsed.policies) {
            groups += p.ip_groups.size();
            for (const HIPGroup_Local& g : p.ip_groups) ranges += g.ip_ranges.size();
        }
        ostrel::log_parts(kSource, __LINE__,
                          {HString(L"policy file "), path, HString(L": "),
                           HString(static_cast<unsigned>(parsed.policies.size())), HString(L" policies, "),
                           HString(static_cast<unsigned>(groups)), HString(L" IP groups, "),
                           HString(static_cast<unsigned>(ranges)), HString(L" ranges, "),
                           HString(static_cast<unsigned>(parsed.issues.size())), HString(L" problems")});
    }
    for (DBDataControlPolicy5_Local& p : parsed.policies) {
        list.push_back(std::move(p));
    }
    return 0;
}

HDCPolicy* HDataCenter::GetPolicy() {
    static HDCPolicy policy;
    return &policy;
}

void HDataCenter::set_policy_file(const HString& path) {
    std::lock_guard<std::mutex> guard(store().lock);
    store().path_override = path;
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
