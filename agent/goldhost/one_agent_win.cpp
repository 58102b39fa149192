#include "agent/goldhost/one_agent_win.h"

#include <windows.h>

#include "agent/cli/console_win.h"
#include "agent/quenby/public/smcall_security_win.h"

namespace gold_host {

namespace {

// The pid that the holder wrote, when the object is one the agent made (owner and access list
// as the channel's): read from a view of 4 bytes, nothing else of it is used.
std::uint32_t holder_pid(std::wstring& why) {
    const WinHandle existing(::OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, kAgentName));
    if (!existing) {
        const DWORD error = ::GetLastError();
        why = L"it cannot be opened (" + gold_cli::error_text(error) + L")" +
              (error == ERROR_ACCESS_DENIED ? L"; if no goldhost runs, this one lacks the rights to hold it: run it as "
                                              L"an administrator (elevated)"
                                            : L"");
        return 0;
    }
    if (!quenby::smcall::trusted_object(existing.get())) {
        why = L"its object is not the agent's (its owner or access list is not SYSTEM and Administrators only)";
        return 0;
    }
    const MappedView view(::MapViewOfFile(existing.get(), FILE_MAP_READ, 0, 0, sizeof(std::uint32_t)));
    if (!view) {
        why = L"it cannot be read (" + gold_cli::error_text(::GetLastError()) + L")";
        return 0;
    }
    return *static_cast<const volatile std::uint32_t*>(view.get());
}

}  // namespace

AgentName::Claim AgentName::claim(std::uint32_t& other_pid, std::wstring& why) {
    other_pid = 0;
    LocalMemory sd;
    HString sd_why;
    if (!quenby::smcall::make_channel_security(sd, sd_why)) {
        why = std::wstring(sd_why.wc_str());  // never a name that others could take over
        return Claim::taken;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    ::SetLastError(ERROR_SUCCESS);
    WinHandle h(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(std::uint32_t), kAgentName));
    const DWORD error = ::GetLastError();
    HString fresh_why;
    if (quenby::smcall::created_fresh(h, error, HString(kAgentName), fresh_why) == quenby::smcall::Fresh::made) {
        if (const MappedView view{::MapViewOfFile(h.get(), FILE_MAP_WRITE, 0, 0, sizeof(std::uint32_t))}) {
            *static_cast<volatile std::uint32_t*>(view.get()) = ::GetCurrentProcessId();
        }
        mapping_ = std::move(h);
        return Claim::held;
    }
    other_pid = holder_pid(why);
    return Claim::taken;
}

}  // namespace gold_host
