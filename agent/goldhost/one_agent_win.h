// One agent per machine: goldhost holds a name in the global namespace for its life, so that a
// second goldhost (a second watchdog acting on every program) does not start beside it.
#pragma once

#include <cstdint>
#include <string>

#include "agent/win/handle_win.h"

namespace gold_host {

// The name, under the same access rules as the call channel's objects (SYSTEM and the
// Administrators only, high integrity), holding the process id of the goldhost that holds it.
inline constexpr wchar_t kAgentName[] = L"Global\\tovi070Gold.agent";

class AgentName {
public:
    enum class Claim {
        held,   // this process holds the name now, until it ends
        taken,  // another process holds it: `other_pid` names it when it is the agent's (0: unknown)
    };
    // `why` says, for `taken`, what is known of the holder.
    Claim claim(std::uint32_t& other_pid, std::wstring& why);

private:
    WinHandle mapping_;
};

}  // namespace gold_host
