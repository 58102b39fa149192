#include "agent/goldhost/self_check_win.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "agent/cli/console_win.h"

namespace gold_host {

using gold_cli::err_line;
using gold_cli::out_line;

namespace {

constexpr wchar_t kCallServer[] = L"QMZKAgentSMMCallServerMark";  // the name toviInit serves
constexpr int kServedElsewhere = -1;                              // answers, but from another process
constexpr int kForgedServer = -2;  // carries goldhost's process id, but not its server's random mark

int own_call_server_status(std::uint32_t& other_pid) {
    std::uint32_t pid = 0;
    const int found = HShareMemCall::server_pid(HString(kCallServer), pid);
    if (found != HSMCALL_OK) {
        return found;
    }
    if (pid != ::GetCurrentProcessId()) {
        other_pid = pid;
        return kServedElsewhere;
    }
    // Whoever holds the names writes what process id they like; the mark only our server has.
    if (HShareMemCall::server_is_own(HString(kCallServer)) != HSMCALL_OK) {
        return kForgedServer;
    }
    HSMCallParam call;
    call.command = kCheckTarget;
    call.target = kCheckTarget;
    call.caller = L"goldhost";
    HSMCallParam reply;
    return HShareMemCall::call(HString(kCallServer), call, reply, 3000);
}

}  // namespace

bool report_call_server() {
    std::uint32_t other_pid = 0;
    const int status = own_call_server_status(other_pid);
    const std::wstring server = std::wstring(L"goldhost: call server \"") + kCallServer + L"\"";
    switch (status) {
        case HSMCALL_OK: out_line(server + L" answers: goldctl can reach the plug-in"); return true;
        case kServedElsewhere:
            err_line(server + L" is not answering: process " + std::to_wstring(other_pid) +
                     L", not this goldhost, holds its names; the plug-in serves once they are free (agent.log "
                     L"names the taken object)");
            return false;
        case kForgedServer:
            err_line(server + L" is not answering: another process holds its names and gives this goldhost's process "
                              L"id; it is not this goldhost's own server (the plug-in serves once the names are free)");
            return false;
        case HSMCALL_NO_SERVER:
            err_line(server + L" is not running: goldctl cannot reach the plug-in (agent.log says why)");
            return false;
        case HSMCALL_NOT_TRUSTED:
            err_line(server +
                     L" is not answering: its objects belong to another program, not the agent "
                     L"(agent.log names the taken object); goldctl refuses them");
            return false;
        case HSMCALL_ACCESS_DENIED:
            err_line(server +
                     L" is not answering: the channel admits administrators only, and goldhost does "
                     L"not run as one");
            return false;
        default: err_line(server + L" is not answering (channel status " + std::to_wstring(status) + L")"); return false;
    }
}

void recheck_call_server(bool& answers) {
    std::uint32_t other_pid = 0;
    if (answers || own_call_server_status(other_pid) != HSMCALL_OK) {
        return;
    }
    answers = true;
    out_line(std::wstring(L"goldhost: call server \"") + kCallServer +
             L"\" answers now (its names are free again): goldctl can reach the plug-in");
}

}  // namespace gold_host
