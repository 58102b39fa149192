// One of several processes that flood the plug-in's call server at once.
//
//   attack_client <count> <tag> [<n>]
// Makes <count> calls to "gold" with an unknown command, argument text "<tag>-<k>": the plug-in
// logs each and answers 0 with the reply untouched. With <n>, the calls go to a target of <n>
// characters ("<tag>-" and then "u"s) that no callback has, and the server answers each
// HSMCALL_NO_SUCH_TARGET. Exit 0 when every call was answered so.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "quenby/hsharememcall.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: attack_client <count> <tag> [<n>]\n");
        return 2;
    }
    const int count = _wtoi(argv[1]);
    const HString server(L"QMZKAgentSMMCallServerMark");
    HString target(L"gold");
    int expected = HSMCALL_OK;
    if (argc == 4) {
        std::wstring unknown = std::wstring(argv[2]) + L"-";
        unknown.resize(static_cast<std::size_t>(_wtoi(argv[3])), L'u');
        target = HString(unknown.c_str());
        expected = HSMCALL_NO_SUCH_TARGET;
    }
    int bad = 0;
    for (int k = 0; k < count; ++k) {
        HSMCallParam call;
        call.target = target;
        call.command = L"flood";
        call.param_text = HString(argv[2]) + HString(L"-") + HString(k, 10);
        call.caller = L"attack_client";
        HSMCallParam reply;
        const int status = HShareMemCall::call(server, call, reply, 0);
        if (status != expected || reply.result != 0 || reply.param_text.not_empty()) {
            std::fprintf(stderr, "call %d: status %d result %d\n", k, status, static_cast<int>(reply.result));
            ++bad;
        }
    }
    return bad == 0 ? 0 : 1;
}
