// The other end of the call channel tests, as its own process.
//
//   smcall_peer serve <name> <timeout_s> <slots> <parent_pid>
//       serves <name> (6144-byte buffers) until the parent process ends; exit 3 when the server
//       refuses to start. Callbacks: "echo" answers "<command>|<text>|<caller>" and param_int + 1;
//       "slow" sleeps param_int ms first; "big" answers param_int 'x' characters, "big-result"
//       the same and 7.
//   smcall_peer wait-serve <name> <timeout_s> <slots> <parent_pid>
//       the same, for a name that someone else holds: exit 3 unless the server says it waits for
//       the names, else serves (once they are free) until the parent process ends.
//   smcall_peer call <name> <count> <tag>
//       makes <count> echo calls and checks each answer; exit 0 when all were right.
//   smcall_peer die <name> claimed|posted
//       takes a slot by hand and ends without finishing the call, as a crashing client would.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "quenby/hsharememcall.h"
#include "raw_channel.h"

namespace {

class Echo : public HSMCallCallBack {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        reply->param_text = call->command + HString(L"|") + call->param_text + HString(L"|") + call->caller;
        return call->param_int + 1;
    }
};

class Slow : public HSMCallCallBack {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        ::Sleep(static_cast<DWORD>(call->param_int));
        reply->param_text = HString(L"slow done");
        return 7;
    }
};

class Big : public HSMCallCallBack {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        reply->param_text = HString(std::wstring(static_cast<std::size_t>(call->param_int), L'x').c_str());
        return 0;
    }
};

class BigResult : public Big {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        Big::on_call(call, reply);
        return 7;
    }
};

int serve(const wchar_t* name, int timeout_s, int slots, DWORD parent_pid, int expected = HSMSERVER_SERVING) {
    WinHandle parent(::OpenProcess(SYNCHRONIZE, FALSE, parent_pid));
    static Echo echo;
    static Slow slow;
    static Big big;
    static BigResult big_result;
    echo.name = L"echo";
    slow.name = L"slow";
    big.name = L"big";
    big_result.name = L"big-result";
    HShareMemCall::pins()->add_callback(&echo);
    HShareMemCall::pins()->add_callback(&slow);
    HShareMemCall::pins()->add_callback(&big);
    HShareMemCall::pins()->add_callback(&big_result);
    const int rc = HShareMemCall::pins()->init_server(HString(name), 6144, slots, 6144, timeout_s);
    if (rc != expected) {
        std::fprintf(stderr, "init_server: %d\n", rc);
        return 3;
    }
    // Serve for as long as the test that started us runs, so no server outlives a crashed test.
    ::WaitForSingleObject(parent.get(), parent ? INFINITE : 60000);
    return 0;
}

int call(const wchar_t* name, int count, const wchar_t* tag) {
    int bad = 0;
    for (int k = 0; k < count; ++k) {
        HSMCallParam c;
        c.target = L"echo";
        c.command = L"ping";
        c.param_text = HString(tag) + HString(L"-") + HString(k, 10);
        c.caller = HString(tag);
        c.param_int = k;
        HSMCallParam r;
        const int st = HShareMemCall::call(HString(name), c, r, 0);
        const HString want = HString(L"ping|") + c.param_text + HString(L"|") + HString(tag);
        if (st != HSMCALL_OK || !(r.param_text == want) || r.result != k + 1) {
            std::fprintf(stderr, "call %d: status %d text '%s' result %d\n", k, st, r.param_text.to_utf8().c_str(),
                         static_cast<int>(r.result));
            ++bad;
        }
    }
    return bad == 0 ? 0 : 1;
}

int die(const wchar_t* name, const wchar_t* how) {
    smcall_test::RawChannel ch;
    std::uint32_t i = 0, gen = 0;
    if (!ch.open(HString(name)) || !ch.claim_any(2000, i, gen)) return 2;
    if (std::wcscmp(how, L"posted") == 0) {
        HSMCallParam c;
        c.target = L"echo";
        c.command = L"ping";
        if (!ch.post(i, gen, smcall_test::encode_record(c), static_cast<std::uint32_t>(quenby::smcall::encoded_size(c))))
            return 2;
    }
    ::ExitProcess(0);  // no clean-up of any kind: the slot stays as we left it
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 6 && std::wcscmp(argv[1], L"serve") == 0) {
        return serve(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), static_cast<DWORD>(_wtoi(argv[5])));
    }
    if (argc == 6 && std::wcscmp(argv[1], L"wait-serve") == 0) {
        return serve(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), static_cast<DWORD>(_wtoi(argv[5])),
                     HSMSERVER_WAITING_FOR_NAMES);
    }
    if (argc == 5 && std::wcscmp(argv[1], L"call") == 0) {
        return call(argv[2], _wtoi(argv[3]), argv[4]);
    }
    if (argc == 4 && std::wcscmp(argv[1], L"die") == 0) {
        return die(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: smcall_peer serve|wait-serve|call|die ...\n");
    return 2;
}
