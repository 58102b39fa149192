// goldhost's self-check of the plug-in's call server: whether the server that answers under its
// name is this process's own, said on the console.
#pragma once

#include "quenby/hsharememcall.h"

namespace gold_host {

constexpr wchar_t kCheckTarget[] = L"goldhost-check";  // goldhost's own callback

// The self-check's own callback on the plug-in's server (the server is the library's, one per
// process): the check's call is answered like any other, without a warning in agent.log about a
// target that nobody serves.
class CheckCallback : public HSMCallCallBack {
public:
    CheckCallback() { name = kCheckTarget; }
    int on_call(HSMCallParam*, HSMCallParam* reply) override {
        reply->param_text = L"goldhost";
        return 0;
    }
};

// Whether the plug-in's call server answers, on the console either way: when it could not start
// (another program holds its names, or goldhost is not elevated) goldctl cannot reach the
// plug-in, and only agent.log would say why. The server that answers under the name must be this
// process's own: the process id in the channel's header is compared with goldhost's first (a
// program that holds the names with the agent's exact security passes every other check, and
// nothing is sent to it), then the random mark that goldhost's own server drew (such a program
// can write goldhost's process id into its header, but cannot know the mark). Then a call to
// goldhost's own callback, so the plug-in's handler is not involved; it goes through the same
// client code goldctl uses, so the objects' owner and DACL are checked as goldctl checks them.
// Says on the console whether the call server answers; true when it does.
bool report_call_server();

// While the call server does not answer, whether it does now (its names were taken and are free
// again, and the plug-in's server has started): said on the console once it does.
void recheck_call_server(bool& answers);

}  // namespace gold_host
