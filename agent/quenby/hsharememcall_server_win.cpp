// The server of the shared-memory call channel on Win32: one named mapping that holds a header
// and a fixed number of slots, and per slot an auto-reset request event and an auto-reset reply
// event, each slot served by a worker thread of its own. The byte layout, the slot protocol and
// every bound check live in smcall_codec.h; this file moves bytes between the mapping and private
// buffers, flips slot words with interlocked compare-exchange, and signals the events. Who may
// call is settled by the objects' security (smcall_security_win.h).
#include <windows.h>
#include <process.h>

#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "agent/win/handle.h"
#include "log_rate_limit.h"
#include "quenby/hsharememcall.h"
#include "smcall_codec.h"
#include "smcall_security_win.h"
#include "smcall_win.h"

namespace {

using namespace quenby::smcall;

// How often an idle worker looks at its slot without being signalled: a client that wrote its
// word without signalling, or one that died, is noticed within this time, and a header written
// over is put back within it.
constexpr DWORD kWorkerPollMs = 250;

// "call <slot>/<generation>": the two halves of a call id, as a reader of the log needs them.
HString call_text(std::uint32_t id) {
    HString s(L"call ");
    s << num(id >> 24) << HString(L"/") << num(id & kGenerationMask);
    return s;
}

const wchar_t* decode_reason(DecodeResult r) {
    switch (r) {
        case DecodeResult::ok: return L"ok";
        case DecodeResult::too_short: return L"cut short";
        case DecodeResult::bad_magic: return L"not a call record";
        case DecodeResult::total_too_small: return L"stated length below the smallest record";
        case DecodeResult::text_beyond_record: return L"a text runs past the record";
        case DecodeResult::trailing_bytes: return L"bytes after the last text";
    }
    return L"unknown";
}

// --- callbacks -------------------------------------------------------------------------------

struct Registered {
    HSMCallCallBack* callback;
};

struct Registry {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<Registered> callbacks;
};

// Never destroyed: worker threads may still look callbacks up while the process ends.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// The first callback registered under `target`, by exact name; callback null when none.
Registered find_callback(const HString& target) {
    Registry& r = registry();
    ::AcquireSRWLockShared(&r.lock);
    Registered found{nullptr};
    for (const Registered& cb : r.callbacks) {
        if (cb.callback->name == target) {
            found = cb;
            break;
        }
    }
    ::ReleaseSRWLockShared(&r.lock);
    return found;
}

// --- server ----------------------------------------------------------------------------------

struct Server;

// At most this many warnings about rejected calls per window; the next one logged says how many
// were held back.
constexpr std::uint32_t kRejectedBurst = 20;
constexpr std::uint64_t kRejectedWindowMs = 1000;

struct Worker {
    Server* server = nullptr;
    std::uint32_t index = 0;
};

struct Server {
    HString name;
    Geometry g;
    WinHandle mapping;
    MappedView view;
    std::vector<WinHandle> request_events;
    std::vector<WinHandle> reply_events;
    std::vector<Worker> workers;
    volatile LONG aborted = 0;  // set when the start failed after some workers were created
    // The header as the server wrote it: the workers compare the mapping's header with it before
    // each wait and put it back when a process has written over it.
    unsigned char header[kHeaderBytes] = {};
    SRWLOCK header_lock = SRWLOCK_INIT;
    DWORD header_logged_at = 0;         // under header_lock
    std::uint32_t header_unlogged = 0;  // restores since the last line, under header_lock
    bool header_logged_once = false;    // under header_lock
    // Warnings about rejected records (undecodable, or written for another call): a hostile client
    // can make them as fast as it can post, and unbounded they would push the older evidence out of
    // the log. A well-formed call to an unknown target is logged like any other call.
    SRWLOCK reject_lock = SRWLOCK_INIT;
    quenby::LogRateLimiter rejected{kRejectedBurst, kRejectedWindowMs};  // under reject_lock
};

// 0: no server in this process, 1: one is starting, 2: serving. One server per process.
volatile LONG g_server_state = 0;

void log_rejected(Server& s, int line, const HString& text) {
    std::uint64_t held_back = 0;
    ::AcquireSRWLockExclusive(&s.reject_lock);
    const bool admitted = s.rejected.admit(::GetTickCount64(), held_back);
    ::ReleaseSRWLockExclusive(&s.reject_lock);
    if (admitted) {
        log_line(kWarn, line, text + HString::from_u16(quenby::held_back_note(held_back)));
    }
}

void serve(Server& s, std::uint32_t index, std::uint32_t generation, std::vector<unsigned char>& request,
           std::vector<unsigned char>& reply_bytes) {
    const Geometry& g = s.g;
    unsigned char* base = s.view.as<unsigned char>() + g.slot_offset(index);
    const std::uint32_t id = make_call_id(index, generation);

    HSMCallParam call;
    HSMCallParam reply;
    std::uint32_t status = HSMCALL_OK;
    const std::uint32_t length = read_field(base + slot::request_len);
    DecodeResult decoded = DecodeResult::too_short;
    if (span_within(0, length, g.request_bytes)) {
        // Decode a private copy: the client can rewrite its slot while we read.
        std::memcpy(request.data(), base + kSlotHeaderBytes, length);
        decoded = decode(request.data(), length, call);
    }
    if (decoded != DecodeResult::ok) {
        status = HSMCALL_BAD_RECORD;
        log_rejected(s, __LINE__,
                     call_text(id) + HString(L" rejected: request of ") + num(length) + HString(L" bytes (buffer ") +
                         num(g.request_bytes) + HString(L"): ") +
                         HString(span_within(0, length, g.request_bytes) ? decode_reason(decoded)
                                                                         : L"longer than the request buffer"));
    } else if (call.call_id != id) {
        // Written for another call: a client that stalled past its call's end and wrote its
        // request after the slot had been taken back and claimed again. Running it would run an
        // old command under the new caller's call and lose the new caller's command.
        status = HSMCALL_BAD_RECORD;
        log_rejected(s, __LINE__,
                     call_text(id) + HString(L" rejected: the request was written for ") + call_text(call.call_id));
    } else {
        const Registered cb = find_callback(call.target);
        if (cb.callback == nullptr) {
            status = HSMCALL_NO_SUCH_TARGET;
            log_line(kWarn, __LINE__, call_text(id) + HString(L": no callback named \"") + call.target + HString(L"\""));
        } else {
            // The callback's result is what on_call returns; it replaces any result the callback
            // wrote into the reply. Every module shares one C++ runtime, so this guard catches
            // what the callback's module or any library it called throws.
            bool threw = false;
            HString what;
            try {
                reply.result = cb.callback->on_call(&call, &reply);
            } catch (const std::exception& e) {
                threw = true;
                what = HString(L": ") + HString::from_utf8(e.what());
            } catch (...) {
                threw = true;
            }
            if (threw) {
                status = HSMCALL_CALLBACK_FAILED;
                log_line(kWarn, __LINE__,
                         call_text(id) + HString(L": callback \"") + call.target + HString(L"\" ended with an exception") +
                             what);
            } else {
                status = HSMCALL_OK;
            }
        }
    }
    if (status != HSMCALL_OK) {
        reply = HSMCallParam();  // a failed call carries no reply text
    }
    reply.call_id = id;
    reply.status = status;

    std::size_t n = encode(reply, reply_bytes.data(), reply_bytes.size());
    if (n == 0) {
        log_line(kWarn, __LINE__,
                 call_text(id) + HString(L": reply of ") + num(static_cast<std::uint32_t>(encoded_size(reply))) +
                     HString(L" bytes exceeds the reply buffer of ") + num(g.reply_bytes));
        HSMCallParam small;
        small.call_id = id;
        small.status = HSMCALL_REPLY_TOO_LARGE;
        small.result = reply.result;
        n = encode(small, reply_bytes.data(), reply_bytes.size());  // fits: buffers hold kMinRecordBytes
    }
    std::memcpy(base + kSlotHeaderBytes + g.request_bytes, reply_bytes.data(), n);
    write_field(base + slot::reply_len, static_cast<std::uint32_t>(n));
    write_field(base + slot::reply_call_id, id);

    volatile LONG* word = word_of(base);
    if (swap_word(word, make_word(generation, kServing), make_word(generation, kReplied))) {
        ::SetEvent(s.reply_events[index].get());
        return;
    }
    // The client stopped waiting while the callback ran: drop the late reply and free the slot,
    // which no newer call can have claimed meanwhile.
    const std::uint32_t now = load_word(word);
    if (now == make_word(generation, kAbandoned) && swap_word(word, now, make_word(generation, kFree))) {
        log_line(kWarn, __LINE__,
                 call_text(id) + HString(L" answered after its client stopped waiting; slot ") + num(index) +
                     HString(L" free again"));
    } else {
        log_line(kWarn, __LINE__,
                 call_text(id) + HString(L": slot ") + num(index) +
                     HString(L" was changed by another process during the call; left to reclaim"));
    }
}

// Puts the server's header back when a process has written over it: clients find the layout
// there, and one 4-byte write over the magic would keep every client out until a restart. The
// server itself never reads the mapping's header. A damaged header is logged at once, then at
// most once a second with the number of restores since the last line.
void guard_header(Server& s) {
    unsigned char* h = s.view.as<unsigned char>();
    if (std::memcmp(const_cast<const unsigned char*>(h), s.header, kHeaderBytes) == 0) {
        return;
    }
    ::AcquireSRWLockExclusive(&s.header_lock);
    if (std::memcmp(h, s.header, kHeaderBytes) != 0) {
        std::uint32_t first_bad = 0;
        while (first_bad < kHeaderBytes && h[first_bad] == s.header[first_bad]) {
            ++first_bad;
        }
        // Every field but the magic first, then the magic, as at start: a client that reads the
        // magic finds the rest in place.
        std::memcpy(h + header::magic + 4, s.header + header::magic + 4, kHeaderBytes - 4);
        ::InterlockedExchange(reinterpret_cast<volatile LONG*>(h + header::magic), static_cast<LONG>(kMapMagic));
        ++s.header_unlogged;
        const DWORD now = ::GetTickCount();
        if (!s.header_logged_once || now - s.header_logged_at >= 1000) {
            log_line(kWarn, __LINE__,
                     HString(L"call server \"") + s.name +
                         HString(L"\": the channel header was changed by another "
                                 L"process (first changed byte ") +
                         num(first_bad) + HString(L"); restored (") + num(s.header_unlogged) +
                         HString(L" restores since the last report)"));
            s.header_logged_once = true;
            s.header_logged_at = now;
            s.header_unlogged = 0;
        }
    }
    ::ReleaseSRWLockExclusive(&s.header_lock);
}

unsigned __stdcall worker_main(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    Server& s = *w.server;
    if (s.aborted != 0) {
        return 0;
    }
    const Geometry& g = s.g;
    unsigned char* base = s.view.as<unsigned char>() + g.slot_offset(w.index);
    volatile LONG* word = word_of(base);
    std::vector<unsigned char> request(g.request_bytes);
    std::vector<unsigned char> reply(g.reply_bytes);

    // A slot that stays busy for longer than a live client would keep it is taken back. The
    // clock is the server's own: it starts when this worker first finds the slot taken after its
    // own last step on it (serving, reclaiming, finding it free), and nothing a client writes
    // into the word meanwhile restarts it. One exception keeps a client that claimed the slot
    // right after the previous reply was collected from inheriting that reply's clock: the first
    // claim of the next generation after a served call starts the clock once more. So the clock
    // of a claim never starts before the claim, which the client relies on (see call()).
    bool busy = false;
    DWORD busy_since = 0;
    bool after_serve = false;
    std::uint32_t served_generation = 0;
    for (;;) {
        guard_header(s);
        ::WaitForSingleObject(s.request_events[w.index].get(), kWorkerPollMs);
        const std::uint32_t now = load_word(word);
        if (word_state(now) == kPosted) {
            const std::uint32_t generation = word_generation(now);
            if (swap_word(word, now, make_word(generation, kServing))) {
                serve(s, w.index, generation, request, reply);
                // The reply waits for its client from now on.
                busy = word_state(load_word(word)) != kFree;
                busy_since = ::GetTickCount();
                after_serve = busy;
                served_generation = generation;
            }
            continue;
        }
        if (word_state(now) == kFree) {
            busy = false;
            after_serve = false;
            continue;
        }
        if (after_serve && now == make_word(next_generation(served_generation), kClaimed)) {
            after_serve = false;
            busy_since = ::GetTickCount();
            continue;
        }
        if (!busy) {
            busy = true;
            busy_since = ::GetTickCount();
            continue;
        }
        if (should_reclaim(now, ::GetTickCount() - busy_since, g.timeout_ms) &&
            swap_word(word, now, make_word(word_generation(now), kFree))) {
            log_line(kWarn, __LINE__,
                     HString(L"slot ") + num(w.index) + HString(L" reclaimed from state ") + num(word_state(now)) +
                         HString(L": its client went away"));
            busy = false;
            after_serve = false;
        }
    }
}

int start_server(const HString& name, const Geometry& g) {
    LocalMemory sd;
    HString why;
    if (!make_channel_security(sd, why)) {
        log_line(kError, __LINE__, HString(L"call server \"") + name + HString(L"\" not started: ") + why);
        return HSMSERVER_NO_SECURITY;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};

    auto server = std::make_unique<Server>();
    server->name = name;
    server->g = g;
    // Events first, the mapping last: a client finds the channel through the mapping, and by then
    // every event it may open exists.
    for (std::uint32_t i = 0; i < g.slots; ++i) {
        server->request_events.push_back(create_event_fresh(&sa, object_name(name, ObjectKind::request_event, i), why));
        server->reply_events.push_back(create_event_fresh(&sa, object_name(name, ObjectKind::reply_event, i), why));
        if (!server->request_events.back() || !server->reply_events.back()) {
            log_line(kError, __LINE__, HString(L"call server \"") + name + HString(L"\" not started: ") + why);
            return HSMSERVER_OBJECT_NOT_MADE;
        }
    }
    const HString map_name = object_name(name, ObjectKind::mapping, 0);
    ::SetLastError(ERROR_SUCCESS);
    server->mapping.reset(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, g.total_bytes, map_name.wc_str()));
    const DWORD err = ::GetLastError();
    if (!created_fresh(server->mapping, err, map_name, why)) {
        log_line(kError, __LINE__, HString(L"call server \"") + name + HString(L"\" not started: ") + why);
        return HSMSERVER_OBJECT_NOT_MADE;
    }
    server->view = MappedView(::MapViewOfFile(server->mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, g.total_bytes));
    if (!server->view) {
        log_line(kError, __LINE__,
                 HString(L"call server \"") + name + HString(L"\" not started: cannot map ") + map_name + last_error_text());
        return HSMSERVER_NO_VIEW;
    }
    write_header(g, ::GetCurrentProcessId(), server->header);
    std::memcpy(server->view.as<unsigned char>(), server->header, kHeaderBytes);
    std::memcpy(server->header + header::magic, &kMapMagic, 4);  // the guard's copy, magic included

    server->workers.resize(g.slots);
    std::vector<WinHandle> threads;
    for (std::uint32_t i = 0; i < g.slots; ++i) {
        server->workers[i].server = server.get();
        server->workers[i].index = i;
        // _beginthreadex, as the thread base starts its threads: the workers run C runtime code.
        WinHandle t(reinterpret_cast<HANDLE>(
            ::_beginthreadex(nullptr, 0, &worker_main, &server->workers[i], CREATE_SUSPENDED, nullptr)));
        if (!t) {
            log_line(kError, __LINE__,
                     HString(L"call server \"") + name + HString(L"\" not started: cannot start worker ") + num(i) +
                         last_error_text());
            // The workers made so far have not run yet; let them end at once, then free everything.
            server->aborted = 1;
            for (WinHandle& other : threads) {
                ::ResumeThread(other.get());
                ::WaitForSingleObject(other.get(), INFINITE);
            }
            return HSMSERVER_NO_WORKER;
        }
        threads.push_back(std::move(t));
    }

    // Clients accept the mapping only once the magic is in place.
    ::InterlockedExchange(reinterpret_cast<volatile LONG*>(server->view.as<unsigned char>() + header::magic),
                          static_cast<LONG>(kMapMagic));
    server.release();  // serves until the process ends; the workers hold it
    for (WinHandle& t : threads) {
        ::ResumeThread(t.get());
    }
    log_line(kInfo, __LINE__,
             HString(L"call server \"") + name + HString(L"\" serving: ") + num(g.slots) + HString(L" slots, request ") +
                 num(g.request_bytes) + HString(L" bytes, reply ") + num(g.reply_bytes) + HString(L" bytes, timeout ") +
                 num(g.timeout_ms / 1000u) + HString(L" s"));
    return HSMSERVER_SERVING;
}
}  // namespace

HShareMemCall* HShareMemCall::pins() {
    static HShareMemCall* const instance = new HShareMemCall();
    return instance;
}

int HShareMemCall::add_callback(HSMCallCallBack* callback) {
    if (callback == nullptr) {
        return 0;
    }
    Registry& r = registry();
    ::AcquireSRWLockExclusive(&r.lock);
    r.callbacks.push_back(Registered{callback});
    ::ReleaseSRWLockExclusive(&r.lock);
    return 0;
}

int HShareMemCall::init_server(const HString& name, int request_bytes, int slots, int reply_bytes, int timeout_s) {
    if (!valid_server_name(name)) {
        log_line(kError, __LINE__, HString(L"call server not started: unusable name \"") + name + HString(L"\""));
        return HSMSERVER_BAD_NAME;
    }
    Geometry g;
    if (!make_geometry(request_bytes, slots, reply_bytes, timeout_s, g)) {
        log_line(kError, __LINE__,
                 HString(L"call server \"") + name + HString(L"\" not started: numbers out of range (request ") +
                     HString(request_bytes, 10) + HString(L", slots ") + HString(slots, 10) + HString(L", reply ") +
                     HString(reply_bytes, 10) + HString(L", timeout ") + HString(timeout_s, 10) + HString(L")"));
        return HSMSERVER_BAD_NUMBERS;
    }
    if (::InterlockedCompareExchange(&g_server_state, 1, 0) != 0) {
        log_line(kError, __LINE__,
                 HString(L"call server \"") + name + HString(L"\" not started: this process already runs one"));
        return HSMSERVER_ALREADY_RUNNING;
    }
    const int rc = start_server(name, g);
    ::InterlockedExchange(&g_server_state, rc == HSMSERVER_SERVING ? 2 : 0);
    return rc;
}
