// The policy store and the message channel of the data-centre library, on Win32.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "agent/ostrel/policy_store.h"
#include "agent/quenby/public/log_line.h"
#include "agent/text/ini_lines.h"
#include "agent/win/env_win.h"
#include "agent/win/file.h"
#include "agent/win/handler_slot.h"
#include "agent/win/text.h"
#include "ostrel/ostrel.h"
#include "quenby/henvironment.h"

namespace {

const wchar_t kSource[] = L"HDataCenter";

// A policy file is a few kilobytes; anything near the configuration files' bound is not one, and
// is refused rather than parsed into memory.
constexpr std::uint64_t kMaxPolicyFileBytes = agent_text::kMaxConfigFileBytes;

struct StoreState {
    std::mutex lock;  // one fetch at a time: the watchdog's and the plug-in's pushes may meet
    HString path_override;
    ostrel::PolicyStore policies{kMaxPolicyFileBytes};
};

StoreState& store() {
    static StoreState s;
    return s;
}

agent_win::HandlerSlot<const HString&, int>& reports() {
    static agent_win::HandlerSlot<const HString&, int> slot;
    return slot;
}

agent_win::HandlerSlot<const HString&>& channel() {
    static agent_win::HandlerSlot<const HString&> slot;
    return slot;
}

}  // namespace

int HDCPolicy::get_DBDataControlPolicy5_Local(HPolicyList& list) {
    const HString path = HDataCenter::policy_file();
    // The size is refused before anything is read, and again if the file grows past the bound
    // while it is read.
    const ostrel::FileRead read = agent_win::read_whole_file(path.wc_str(), kMaxPolicyFileBytes);
    ostrel::FetchResult result;
    {
        StoreState& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        result = s.policies.fetch(path, read, &agent_win::from_ansi, list);
    }
    if (!result.lines.empty()) {
        reports().batch([&](auto&& report) {
            for (const HString& line : result.lines) {
                quenby::log_line(quenby::kLogInfo, kSource, __LINE__, line);
                report(line, result.policies);
            }
        });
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

// The one home of the policy-file rule: the path set, else GOLD_POLICY_FILE, else policy.ini
// beside the host executable.
HString HDataCenter::policy_file(bool* named) {
    if (named != nullptr) *named = true;
    {
        std::lock_guard<std::mutex> guard(store().lock);
        if (store().path_override.not_empty()) return store().path_override;
    }
    const HString env(agent_win::env_value(L"GOLD_POLICY_FILE").c_str());
    if (env.not_empty()) return env;
    if (named != nullptr) *named = false;
    HString path = HEnvironment::GetMyExeFullFilePath(false);
    path << HString(L"policy.ini");
    return path;
}

unsigned long long HDataCenter::policy_generation() {
    std::lock_guard<std::mutex> guard(store().lock);
    return store().policies.generation();
}

void HDataCenter::set_policy_report_handler(void (*handler)(const HString& line, int policies, void* context),
                                            void* context) {
    reports().set(handler, context);
}

void HDataCenter::set_msg_handler(void (*handler)(const HString& message, void* context), void* context) {
    channel().set(handler, context);
}

int HDataCenter::pop_msg(const HString& message) {
    if (channel().call(message)) return 0;
    quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"message for the user (no handler): ", message);
    return 1;
}
