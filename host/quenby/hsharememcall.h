// The agent's shared-memory call channel: other components call a named server; the server
// delivers each call to the callback registered under the call's target name.
#pragma once

#include <cstdint>

#include "quenby/api.h"
#include "quenby/hstring.h"

// One call (and, in the same shape, its reply). Offsets are those of the 32-bit layout.
struct QUENBY_API HSMCallParam {
    std::uint32_t call_id = 0;   // 0: set by the channel
    std::uint32_t status = 0;    // 4: channel status of a reply (0 answered; see HSMCallStatus)
    HString command;             // 8: command name
    HString param_text;          // 40: argument text; in a reply, the reply text
    HString target;              // 72: name of the callback the call is for
    HString caller;              // 104: free text naming the calling component
    std::int32_t param_int = 0;  // 136: integer argument
    std::int32_t result = 0;     // 140: the callback's result, in a reply

    HSMCallParam();
    ~HSMCallParam();
    HSMCallParam(const HSMCallParam&);
    HSMCallParam& operator=(const HSMCallParam&);

    // Text form for logs: every field, the texts quoted.
    HString to_str() const;
};

// Channel status carried in a reply's `status`.
enum HSMCallStatus : std::uint32_t {
    HSMCALL_OK = 0,
    HSMCALL_NO_SUCH_TARGET = 1,   // no callback registered under the target name
    HSMCALL_BAD_RECORD = 2,       // the request record failed its length checks
    HSMCALL_TIMEOUT = 3,          // the callback did not answer within the call timeout
    HSMCALL_NO_SERVER = 4,        // client side: no server of that name is running
    HSMCALL_BUSY = 5,             // client side: no free slot within the timeout
    HSMCALL_REPLY_TOO_LARGE = 6,  // the reply did not fit the reply buffer
    HSMCALL_CALLBACK_FAILED = 7,  // the callback ended with an exception
    HSMCALL_ACCESS_DENIED = 8,    // client side: the channel admits SYSTEM and Administrators only
    HSMCALL_NOT_TRUSTED = 9,      // client side: the channel's objects are not the agent's (owner or DACL)
};

// What init_server returns.
enum HSMServerResult : int {
    HSMSERVER_SERVING = 0,
    HSMSERVER_WAITING_FOR_NAMES = 1,  // not serving yet: one of the channel's names cannot be had
                                      // (another program holds it, or a link stands there); the
                                      // server tries again at random pauses of 0.2-1.5 s on a thread
                                      // of its own and serves as soon as they are free (the log says when)
    HSMSERVER_BAD_NAME = -1,          // the name is not one the channel's object names can carry
    HSMSERVER_BAD_NUMBERS = -2,       // a size, the slot count or the timeout is out of range
    HSMSERVER_ALREADY_RUNNING = -3,   // this process already runs (or is starting) a server
    HSMSERVER_NO_SECURITY = -4,       // the objects' security descriptor could not be built
    HSMSERVER_OBJECT_NOT_MADE = -5,   // an event or the mapping could not be created, and no
                                      // thread could be started to wait for the names
    HSMSERVER_NO_VIEW = -6,           // the mapping could not be mapped
    HSMSERVER_NO_WORKER = -7,         // a worker thread could not be started
};

// Callback base. The server calls on_call on one of its worker threads.
class QUENBY_API HSMCallCallBack {
public:
    HSMCallCallBack();
    // `call` is the request, `reply` the record whose param_text and result go back.
    virtual int on_call(HSMCallParam* call, HSMCallParam* reply);

    HString name;  // the target name that calls use to reach this callback
};

class QUENBY_API HShareMemCall {
public:
    static HShareMemCall* pins();

    // Keeps `callback` (not owned; it must outlive the server). Returns 0. An exception that
    // leaves the callback's on_call, thrown by the callback's own code or by a library it
    // called, is caught by the server; the client then gets HSMCALL_CALLBACK_FAILED and the
    // server goes on serving.
    int add_callback(HSMCallCallBack* callback);

    // Starts the server under `name`:
    //   request_bytes  size of one request record buffer in the shared mapping
    //   slots          number of calls that can be in flight at once (worker slots)
    //   reply_bytes    size of one reply record buffer
    //   timeout_s      seconds a call may take before the client gets HSMCALL_TIMEOUT
    // The objects are global (one server of a name per machine), owned by the Administrators,
    // admit SYSTEM and the Administrators only, and carry a high mandatory label, so the server
    // must run elevated or as SYSTEM. Returns HSMSERVER_SERVING (0); HSMSERVER_WAITING_FOR_NAMES
    // when another program holds one of the names (the server starts once they are free; until
    // then a second init_server in this process answers HSMSERVER_ALREADY_RUNNING); or, when the
    // server cannot start, the negative HSMServerResult that says why. The reason is also in the log.
    int init_server(const HString& name, int request_bytes, int slots, int reply_bytes, int timeout_s);

    // Client side, for other components: sends `call` to the server `server` and waits up to
    // `timeout_ms` for the answer. Before it posts, it checks that the mapping and its slot's
    // events are owned by SYSTEM or the Administrators and admit nobody else; otherwise it
    // answers HSMCALL_NOT_TRUSTED and sends nothing. A caller without the rights gets
    // HSMCALL_ACCESS_DENIED. Returns an HSMCallStatus; on HSMCALL_OK `reply` holds the answer.
    static int call(const HString& server, const HSMCallParam& call, HSMCallParam& reply, int timeout_ms);

    // Client side: the process id that the server `server` wrote into its channel's header, after
    // the checks `call` makes before it posts (the mapping's owner and DACL, a complete header);
    // nothing is posted. Returns an HSMCallStatus (HSMCALL_OK, HSMCALL_NO_SERVER,
    // HSMCALL_NOT_TRUSTED or HSMCALL_ACCESS_DENIED); `pid` is set on HSMCALL_OK only. A process
    // that runs a server compares it with its own to learn whether the server that answers under
    // the name is its own: a program that holds the names with the agent's exact security can
    // answer calls as well (its header holds its own process id, unless it found and wrote the
    // agent's after the agent started).
    static int server_pid(const HString& server, std::uint32_t& pid);

    // Client side, for a process that runs a server: HSMCALL_OK when the server that answers under
    // `server` is this process's own, by the random mark the server drew at its start and wrote
    // into the channel's header (a process id in the header is whatever its writer chose);
    // HSMCALL_NOT_TRUSTED when the mark is another (or this process serves nothing), otherwise
    // what server_pid answers. Nothing is posted.
    static int server_is_own(const HString& server);

private:
    HShareMemCall() = default;
};

#if HOST_LAYOUT_I686
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(HSMCallParam, command) == 8, "call command at 8");
static_assert(offsetof(HSMCallParam, param_text) == 40, "call argument text / reply text at 40");
static_assert(offsetof(HSMCallParam, param_int) == 136, "call integer at 136");
#pragma GCC diagnostic pop
#endif
