// goldctl: the agent component that asks the gold plug-in about its protected disks, on the
// command line. One call over the agent's call channel per run; the reply goes to standard
// output, every failure to standard error with its own exit code.
#include <windows.h>

#include <cstdint>
#include <string>

#include "agent/cli/cli_util.h"
#include "agent/cli/console_win.h"
#include "agent/cli/exit_codes.h"
#include "agent/cli/version.h"
#include "agent/goldctl/ctl_options.h"
#include "agent/text/log_escape.h"
#include "quenby/hsharememcall.h"
#include "quenby/hstring.h"

namespace {

using gold_cli::err_line;
using gold_cli::out_line;

// What a failed call means to someone at the command line, and the exit code that says it.
int report_failure(const CtlRequest& r, int status) {
    // Scripts can rely on the exit code only for the broad kind of failure: a timeout and a busy
    // server share kExitNoAnswer, and a bad record, an oversized reply, a failed handler and an
    // unlisted status share kExitChannel. Within such a group only the text on standard error
    // tells the cases apart.
    switch (status) {
        case HSMCALL_NO_SERVER:
            err_line(L"goldctl: no call server \"" + r.server + L"\" is running (is goldhost started?)");
            return kExitNoServer;
        case HSMCALL_TIMEOUT:
            err_line(L"goldctl: no answer from \"" + r.target + L"\" on \"" + r.server + L"\" within " +
                     std::to_wstring(r.timeout_ms) + L" ms (or the server's own call limit)");
            return kExitNoAnswer;
        case HSMCALL_BUSY:
            err_line(L"goldctl: every call slot of \"" + r.server + L"\" stayed busy for " + std::to_wstring(r.timeout_ms) +
                     L" ms");
            return kExitNoAnswer;
        case HSMCALL_NO_SUCH_TARGET:
            err_line(L"goldctl: the server \"" + r.server + L"\" has no handler named \"" + r.target + L"\"");
            return kExitNoHandler;
        case HSMCALL_ACCESS_DENIED:
            err_line(L"goldctl: the agent's call channel admits administrators only");
            err_line(L"goldctl: run goldctl as an administrator (elevated) or as SYSTEM");
            return kExitNoRights;
        case HSMCALL_NOT_TRUSTED:
            err_line(L"goldctl: the objects of call server \"" + r.server +
                     L"\" are not the agent's (their owner or access list is not SYSTEM and Administrators "
                     L"only); another program holds the channel's names, nothing was sent");
            return kExitNotTrusted;
        case HSMCALL_BAD_RECORD:
            err_line(
                L"goldctl: the server refused the call as a bad record (too large for its request buffer, "
                L"or damaged in the channel)");
            return kExitChannel;
        case HSMCALL_REPLY_TOO_LARGE:
            err_line(L"goldctl: the reply did not fit the server's reply buffer");
            return kExitChannel;
        case HSMCALL_CALLBACK_FAILED:
            err_line(L"goldctl: the handler \"" + r.target + L"\" failed on this call (the agent log says why)");
            return kExitChannel;
        // A status without a case of its own still ends as a failure, and its number is printed
        // because no wording exists for it here.
        default: err_line(L"goldctl: the call failed with channel status " + std::to_wstring(status)); return kExitChannel;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    CtlRequest r;
    std::wstring error;
    switch (parse_ctl_options(argc, argv, r, error)) {
        case CtlCommand::help: out_line(ctl_usage()); return kExitAnswered;
        case CtlCommand::version: out_line(L"goldctl " + gold_cli::widen_ascii(gold_cli::kVersion)); return kExitAnswered;
        case CtlCommand::usage_error:
            err_line(L"goldctl: " + error);
            err_line(L"goldctl: see goldctl --help");
            return kExitUsage;
        case CtlCommand::call: break;
    }

    HSMCallParam call;
    call.command = r.command.c_str();
    call.param_text = r.text.c_str();
    call.target = r.target.c_str();
    call.caller = L"goldctl";
    call.param_int = static_cast<std::int32_t>(r.number);  // parsed within the 32-bit range
    HSMCallParam reply;
    const int status = HShareMemCall::call(HString(r.server.c_str()), call, reply, static_cast<int>(r.timeout_ms));
    if (status != HSMCALL_OK) {
        return report_failure(r, status);
    }

    const std::wstring reply_text = agent_text::escape_log_text(reply.param_text.wc_str());
    switch (r.verb) {
        case CtlVerb::get_phy_disk: out_line(reply_text); break;
        case CtlVerb::adjust_disk:
            out_line(L"adjust-gold-disk \"" + agent_text::escape_log_text(r.text) + L"\" to " + std::to_wstring(r.number) +
                     L": sent, the handler answered " + std::to_wstring(reply.result) +
                     L" (it always answers 0; agent.log says whether the disk manager recorded or refused it)");
            break;
        case CtlVerb::send:
            out_line(L"answered " + std::to_wstring(reply.result) + L", reply text \"" + reply_text + L"\"");
            break;
    }
    return kExitAnswered;
}
