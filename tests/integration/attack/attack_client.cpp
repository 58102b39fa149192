// One of several processes that flood the plug-in's call server at once.
//
//   attack_client <count> <tag>
// Makes <count> calls to "gold" with an unknown command, argument text "<tag>-<k>": the plug-in
// logs each and answers 0 with the reply untouched. Exit 0 when every call was answered so.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "quenby/hsharememcall.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: attack_client <count> <tag>\n");
        return 2;
    }
    const int count = _wtoi(argv[1]);
    const HString server(L"QMZKAgentSMMCallServerMark");
    int bad = 0;
    for (int k = 0; k < count; ++k) {
        HSMCallParam call;
        call.target = L"gold";
        call.command = L"flood";
        call.param_text = HString(argv[2]) + HString(L"-") + HString(k, 10);
        call.caller = L"attack_client";
        HSMCallParam reply;
        const int status = HShareMemCall::call(server, call, reply, 0);
        if (status != HSMCALL_OK || reply.result != 0 || reply.param_text.not_empty()) {
            std::fprintf(stderr, "call %d: status %d result %d\n", k, status, static_cast<int>(reply.result));
            ++bad;
        }
    }
    return bad == 0 ? 0 : 1;
}
