// The server of the shared-memory call channel on Win32: one named mapping that holds a header
// and a fixed number of slots, and per slot an auto-reset request event and an auto-reset reply
// event, each slot served by a worker thread of its own. The byte layout, the slot protocol and
// every bound check live in smcall_codec.h; this file moves bytes between the mapping and private
// buffers, flips slot words with interlocked compare-exchange, and signals the events. Who may
// call is settled by the objects' security (smcall_security_win.h). While one of the names cannot
// be had, a thread of the server tries again at random intervals until they are all free.
//
// What the workers share lives in Server: read-only once serving, except the header guard's and
// the warnings' state, each under its own SRW lock.
#define _CRT_RAND_S
#include <windows.h>
#include <process.h>
#include <stdlib.h>

#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"
#include "agent/quenby/channel/smcall_win.h"
#include "agent/quenby/log/log_field.h"
#include "agent/quenby/log/log_rate_limit.h"
#include "agent/quenby/public/smcall_security_win.h"
#include "agent/win/handle_win.h"
#include "quenby/hsharememcall.h"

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

// A caller's text as one field of a log line: quoted and capped, as a call's logged form has it.
HString field(const HString& text) { return HString::from_u16(quenby::quote_log_field(text.to_u16())); }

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
    const SrwShared held(r.lock);
    for (const Registered& cb : r.callbacks) {
        if (cb.callback->name == target) {
            return cb;
        }
    }
    return Registered{nullptr};
}

// --- server ----------------------------------------------------------------------------------

struct Server;

// At most this many warnings of one kind that a caller can provoke per window; the next one
// logged says how many were held back.
constexpr std::uint32_t kRejectedBurst = 20;
constexpr std::uint64_t kRejectedWindowMs = 1000;

// One kind of warning that a hostile client can make as fast as it can post (a record it cannot
// decode, one written for another call, a call to a target nobody serves): unbounded, they would
// push the older evidence out of the log.
class LimitedWarning {
public:
    void log(int line, const HString& text) {
        std::uint64_t held_back = 0;
        bool admitted = false;
        {
            const SrwExclusive held(lock_);
            admitted = limiter_.admit(::GetTickCount64(), held_back);
        }
        if (admitted) {
            log_line(kWarn, line, text + HString::from_u16(quenby::held_back_note(held_back)));
        }
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    quenby::LogRateLimiter limiter_{kRejectedBurst, kRejectedWindowMs};  // under lock_
};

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
    LimitedWarning rejected;            // records undecodable or written for another call
    LimitedWarning unknown_target;      // well-formed calls to a target no callback has

    unsigned char* slot(std::uint32_t index) const { return view.as<unsigned char>() + g.slot_offset(index); }
    unsigned char* request_buffer(std::uint32_t index) const { return view.as<unsigned char>() + g.request_offset(index); }
    unsigned char* reply_buffer(std::uint32_t index) const { return view.as<unsigned char>() + g.reply_offset(index); }
};

// 0: no server in this process, 1: one is starting (or waiting for its names), 2: serving. One
// server per process.
volatile LONG g_server_state = 0;
// The mark of this process's server, once it serves (written before g_server_state becomes 2).
unsigned char g_server_mark[kServerMarkBytes] = {};

// kServerMarkBytes from the system's random source; false when it gives none.
bool draw_mark(unsigned char* out) {
    for (std::uint32_t i = 0; i < kServerMarkBytes; i += 4) {
        unsigned int r = 0;
        if (rand_s(&r) != 0) {
            return false;
        }
        std::memcpy(out + i, &r, 4);
    }
    return true;
}

// The request in slot `index`, decoded from a private copy: the client can rewrite its slot while
// we read. HSMCALL_OK with `call` filled, or HSMCALL_BAD_RECORD after a (rate-limited) warning.
std::uint32_t read_request(Server& s, std::uint32_t index, std::uint32_t id, std::vector<unsigned char>& request,
                           HSMCallParam& call) {
    const Geometry& g = s.g;
    const std::uint32_t length = read_field(s.slot(index) + slot::request_len);
    const bool fits = span_within(0, length, g.request_bytes);
    DecodeResult decoded = DecodeResult::too_short;
    if (fits) {
        std::memcpy(request.data(), s.request_buffer(index), length);
        decoded = decode(request.data(), length, call);
    }
    if (decoded != DecodeResult::ok) {
        s.rejected.log(__LINE__, call_text(id) + HString(L" rejected: request of ") + num(length) +
                                     HString(L" bytes (buffer ") + num(g.request_bytes) + HString(L"): ") +
                                     HString(fits ? decode_reason(decoded) : L"longer than the request buffer"));
        return HSMCALL_BAD_RECORD;
    }
    if (call.call_id != id) {
        // Written for another call: a client that stalled past its call's end and wrote its
        // request after the slot had been taken back and claimed again. Running it would run an
        // old command under the new caller's call and lose the new caller's command.
        s.rejected.log(__LINE__,
                       call_text(id) + HString(L" rejected: the request was written for ") + call_text(call.call_id));
        return HSMCALL_BAD_RECORD;
    }
    return HSMCALL_OK;
}

// Hands `call` to the callback registered under its target. Its status; on HSMCALL_OK `reply`
// holds what the callback answered.
std::uint32_t dispatch(Server& s, std::uint32_t id, HSMCallParam& call, HSMCallParam& reply) {
    const Registered cb = find_callback(call.target);
    if (cb.callback == nullptr) {
        s.unknown_target.log(__LINE__, call_text(id) + HString(L": no callback named ") + field(call.target));
        return HSMCALL_NO_SUCH_TARGET;
    }
    // The callback's result is what on_call returns; it replaces any result the callback wrote
    // into the reply. Every module shares one C++ runtime, so this guard catches what the
    // callback's module or any library it called throws.
    HString what;
    try {
        reply.result = cb.callback->on_call(&call, &reply);
        return HSMCALL_OK;
    } catch (const std::exception& e) {
        what = HString(L": ") +
               HString::from_u16(quenby::cap_log_text(HString::from_utf8(e.what()).to_u16(), quenby::kLogFieldMaxUnits));
    } catch (...) {
    }
    log_line(kWarn, __LINE__,
             call_text(id) + HString(L": callback ") + field(call.target) + HString(L" ended with an exception") + what);
    return HSMCALL_CALLBACK_FAILED;
}

// Writes the reply record into the slot's reply buffer; a reply too large for it goes as a
// status-only HSMCALL_REPLY_TOO_LARGE with the callback's result.
void write_reply(Server& s, std::uint32_t index, const HSMCallParam& reply, std::vector<unsigned char>& reply_bytes) {
    std::size_t n = encode(reply, reply_bytes.data(), reply_bytes.size());
    if (n == 0) {
        log_line(kWarn, __LINE__,
                 call_text(reply.call_id) + HString(L": reply of ") + num(static_cast<std::uint32_t>(encoded_size(reply))) +
                     HString(L" bytes exceeds the reply buffer of ") + num(s.g.reply_bytes));
        HSMCallParam small;
        small.call_id = reply.call_id;
        small.status = HSMCALL_REPLY_TOO_LARGE;
        small.result = reply.result;
        n = encode(small, reply_bytes.data(), reply_bytes.size());  // fits: buffers hold kMinRecordBytes
    }
    unsigned char* base = s.slot(index);
    std::memcpy(s.reply_buffer(index), reply_bytes.data(), n);
    write_field(base + slot::reply_len, static_cast<std::uint32_t>(n));
    write_field(base + slot::reply_call_id, reply.call_id);
}

// Hands the served slot to its client: replied, with its reply event signalled. When the client
// stopped waiting while the callback ran, the late reply is dropped and the slot freed, which no
// newer call can have claimed meanwhile.
void hand_back(Server& s, std::uint32_t index, std::uint32_t generation) {
    volatile LONG* word = word_of(s.slot(index));
    const HString call = call_text(make_call_id(index, generation));
    if (swap_word(word, make_word(generation, kServing), make_word(generation, kReplied))) {
        ::SetEvent(s.reply_events[index].get());
        return;
    }
    const std::uint32_t now = load_word(word);
    if (now == make_word(generation, kAbandoned) && swap_word(word, now, make_word(generation, kFree))) {
        log_line(kWarn, __LINE__,
                 call + HString(L" answered after its client stopped waiting; slot ") + num(index) +
                     HString(L" free again"));
    } else {
        log_line(kWarn, __LINE__,
                 call + HString(L": slot ") + num(index) +
                     HString(L" was changed by another process during the call; left to reclaim"));
    }
}

// Serves the call posted in slot `index` under `generation`, which this worker has just moved to
// serving.
void serve(Server& s, std::uint32_t index, std::uint32_t generation, std::vector<unsigned char>& request,
           std::vector<unsigned char>& reply_bytes) {
    const std::uint32_t id = make_call_id(index, generation);
    HSMCallParam call;
    HSMCallParam reply;
    std::uint32_t status = read_request(s, index, id, request, call);
    if (status == HSMCALL_OK) {
        status = dispatch(s, id, call, reply);
    }
    if (status != HSMCALL_OK) {
        reply = HSMCallParam();  // a failed call carries no reply text
    }
    reply.call_id = id;
    reply.status = status;
    write_reply(s, index, reply, reply_bytes);
    hand_back(s, index, generation);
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
    const SrwExclusive held(s.header_lock);
    if (std::memcmp(h, s.header, kHeaderBytes) == 0) {
        return;
    }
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
                     HString(L"\": the channel header was changed by another process (first changed byte ") +
                     num(first_bad) + HString(L"); restored (") + num(s.header_unlogged) +
                     HString(L" restores since the last report)"));
        s.header_logged_once = true;
        s.header_logged_at = now;
        s.header_unlogged = 0;
    }
}

// The worker's clock of how long its slot has been taken. A slot that stays busy for longer than
// a live client would keep it is taken back. The clock is the server's own: it starts when the
// worker first finds the slot taken after its own last step on it (serving, reclaiming, finding
// it free), and nothing a client writes into the word meanwhile restarts it. One exception keeps
// a client that claimed the slot right after the previous reply was collected from inheriting
// that reply's clock: the first claim of the next generation after a served call starts the
// clock once more. So the clock of a claim never starts before the claim, which the client
// relies on (see call()).
class BusyClock {
public:
    // The worker has served `generation`; the reply waits for its client from now on, when the
    // slot is still taken.
    void served(std::uint32_t generation, bool still_taken, DWORD now) {
        busy_ = still_taken;
        since_ = now;
        after_serve_ = still_taken;
        served_generation_ = generation;
    }

    // Whether the slot, found holding `word` (not posted) by an idle worker, is due to be taken back.
    bool due(std::uint32_t word, DWORD now, std::uint32_t timeout_ms) {
        if (word_state(word) == kFree) {
            reset();
            return false;
        }
        if (after_serve_ && word == make_word(next_generation(served_generation_), kClaimed)) {
            after_serve_ = false;
            since_ = now;
            return false;
        }
        if (!busy_) {
            busy_ = true;
            since_ = now;
            return false;
        }
        return should_reclaim(word, now - since_, timeout_ms);
    }

    // The slot was taken back.
    void reset() {
        busy_ = false;
        after_serve_ = false;
    }

private:
    bool busy_ = false;
    DWORD since_ = 0;
    bool after_serve_ = false;
    std::uint32_t served_generation_ = 0;
};

unsigned __stdcall worker_main(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    Server& s = *w.server;
    if (s.aborted != 0) {
        return 0;
    }
    volatile LONG* word = word_of(s.slot(w.index));
    std::vector<unsigned char> request(s.g.request_bytes);
    std::vector<unsigned char> reply(s.g.reply_bytes);
    BusyClock clock;
    for (;;) {
        guard_header(s);
        ::WaitForSingleObject(s.request_events[w.index].get(), kWorkerPollMs);
        const std::uint32_t now = load_word(word);
        if (word_state(now) == kPosted) {
            const std::uint32_t generation = word_generation(now);
            if (swap_word(word, now, make_word(generation, kServing))) {
                serve(s, w.index, generation, request, reply);
                clock.served(generation, word_state(load_word(word)) != kFree, ::GetTickCount());
            }
            continue;
        }
        if (clock.due(now, ::GetTickCount(), s.g.timeout_ms) &&
            swap_word(word, now, make_word(word_generation(now), kFree))) {
            log_line(kWarn, __LINE__,
                     HString(L"slot ") + num(w.index) + HString(L" reclaimed from state ") + num(word_state(now)) +
                         HString(L": its client went away"));
            clock.reset();
        }
    }
}

// Why a start failed, and whether a later try can help (someone else holds one of the names).
struct Attempt {
    int rc = HSMSERVER_SERVING;
    HString why;
    bool name_taken = false;

    static Attempt failed(int rc, const HString& why, bool name_taken = false) { return Attempt{rc, why, name_taken}; }
};

// Every object of the channel, each created afresh. Events first, the mapping last: a client
// finds the channel through the mapping, and by then every event it may open exists.
Attempt create_objects(Server& s, SECURITY_ATTRIBUTES* sa) {
    HString why;
    Fresh made = Fresh::made;
    for (std::uint32_t i = 0; i < s.g.slots; ++i) {
        const ObjectKind kinds[] = {ObjectKind::request_event, ObjectKind::reply_event};
        for (const ObjectKind kind : kinds) {
            WinHandle event = create_event_fresh(sa, object_name(s.name, kind, i), why, made);
            if (made != Fresh::made) {
                return Attempt::failed(HSMSERVER_OBJECT_NOT_MADE, why, made == Fresh::name_taken);
            }
            (kind == ObjectKind::request_event ? s.request_events : s.reply_events).push_back(std::move(event));
        }
    }
    const HString map_name = object_name(s.name, ObjectKind::mapping, 0);
    ::SetLastError(ERROR_SUCCESS);
    s.mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, s.g.total_bytes, map_name.wc_str()));
    made = created_fresh(s.mapping, ::GetLastError(), map_name, why);
    if (made != Fresh::made) {
        return Attempt::failed(HSMSERVER_OBJECT_NOT_MADE, why, made == Fresh::name_taken);
    }
    s.view = MappedView(::MapViewOfFile(s.mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, s.g.total_bytes));
    if (!s.view) {
        return Attempt::failed(HSMSERVER_NO_VIEW, HString(L"cannot map ") + map_name + last_error_text());
    }
    return Attempt();
}

// One suspended worker thread per slot into `threads`. When one cannot be started, the others
// end at once without having served, and the failure says which.
Attempt create_workers(Server& s, std::vector<WinHandle>& threads) {
    s.workers.resize(s.g.slots);
    for (std::uint32_t i = 0; i < s.g.slots; ++i) {
        s.workers[i].server = &s;
        s.workers[i].index = i;
        // _beginthreadex, as the thread base starts its threads: the workers run C runtime code.
        WinHandle t(
            reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &worker_main, &s.workers[i], CREATE_SUSPENDED, nullptr)));
        if (!t) {
            const Attempt failed =
                Attempt::failed(HSMSERVER_NO_WORKER, HString(L"cannot start worker ") + num(i) + last_error_text());
            s.aborted = 1;
            for (WinHandle& other : threads) {
                ::ResumeThread(other.get());
                ::WaitForSingleObject(other.get(), INFINITE);
            }
            return failed;
        }
        threads.push_back(std::move(t));
    }
    return Attempt();
}

// One try at starting the server: on success it serves until the process ends.
Attempt start_server(const HString& name, const Geometry& g) {
    LocalMemory sd;
    HString why;
    if (!make_channel_security(sd, why)) {
        return Attempt::failed(HSMSERVER_NO_SECURITY, why);
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
    auto server = std::make_unique<Server>();
    server->name = name;
    server->g = g;
    Attempt attempt = create_objects(*server, &sa);
    if (attempt.rc != HSMSERVER_SERVING) {
        return attempt;
    }
    write_header(g, ::GetCurrentProcessId(), server->header);
    if (!draw_mark(server->header + header::server_mark)) {
        return Attempt::failed(HSMSERVER_NO_SECURITY, HString(L"no random mark for the channel's header") + last_error_text());
    }
    std::memcpy(g_server_mark, server->header + header::server_mark, kServerMarkBytes);
    std::memcpy(server->view.as<unsigned char>(), server->header, kHeaderBytes);
    std::memcpy(server->header + header::magic, &kMapMagic, 4);  // the guard's copy, magic included

    std::vector<WinHandle> threads;
    attempt = create_workers(*server, threads);
    if (attempt.rc != HSMSERVER_SERVING) {
        return attempt;
    }
    // Clients accept the mapping only once the magic is in place.
    ::InterlockedExchange(reinterpret_cast<volatile LONG*>(server->view.as<unsigned char>() + header::magic),
                          static_cast<LONG>(kMapMagic));
    server.release();  // serves until the process ends; the workers hold it
    for (WinHandle& t : threads) {
        ::ResumeThread(t.get());
    }
    return attempt;
}

HString not_started(const HString& name, const HString& why) {
    return HString(L"call server \"") + name + HString(L"\" not started: ") + why;
}

void log_serving(const HString& name, const Geometry& g, const HString& note) {
    log_line(kInfo, __LINE__,
             HString(L"call server \"") + name + HString(L"\" serving: ") + num(g.slots) + HString(L" slots, request ") +
                 num(g.request_bytes) + HString(L" bytes, reply ") + num(g.reply_bytes) + HString(L" bytes, timeout ") +
                 num(g.timeout_ms / 1000u) + HString(L" s") + note);
}

// --- waiting for the names -------------------------------------------------------------------

// While one of the names cannot be had, the server tries again after a random pause
// (retry_pause_ms): each try creates at most every object once and closes what it made, and a
// name is given back the moment its holder ends, so the server serves within the longest pause of
// that. Nothing of the holder's is ever used: a try that finds a name taken drops that handle
// like every other.
DWORD next_pause_ms() {
    unsigned int r = 0;
    if (rand_s(&r) != 0) {
        r = ::GetTickCount() * 2654435761u;  // no system random: the clock's low bits, spread
    }
    return retry_pause_ms(r);
}
HString retry_pause_text() { return HString(L"at random pauses of 0.2 to 1.5 s"); }
// The log hears of the wait when it begins, then when its reason changes (at most once a minute,
// as a holder can change names as often as it likes), and otherwise every ten minutes.
constexpr DWORD kRetryReasonMs = 60u * 1000u;
constexpr DWORD kRetryReminderMs = 10u * 60u * 1000u;

struct Waiting {
    HString name;
    Geometry g;
    HString reason;  // of the last line logged
    DWORD began = 0;
    DWORD logged_at = 0;
    std::uint32_t tries = 1;
};

// One more try; true when the waiting is over (serving, or a failure that no try can mend).
bool try_again(Waiting& w) {
    ++w.tries;
    const Attempt a = start_server(w.name, w.g);
    const DWORD now = ::GetTickCount();
    if (a.rc == HSMSERVER_SERVING) {
        ::InterlockedExchange(&g_server_state, 2);
        log_serving(w.name, w.g,
                    HString(L" (its names are free again: started at try ") + num(w.tries) + HString(L", after ") +
                        num((now - w.began) / 1000u) + HString(L" s)"));
        return true;
    }
    if (!a.name_taken) {
        log_line(kError, __LINE__, not_started(w.name, a.why) + HString(L"; no further tries"));
        ::InterlockedExchange(&g_server_state, 0);
        return true;
    }
    const DWORD since = now - w.logged_at;
    if ((!(a.why == w.reason) && since >= kRetryReasonMs) || since >= kRetryReminderMs) {
        log_line(kWarn, __LINE__,
                 not_started(w.name, a.why) + HString(L"; still trying ") + retry_pause_text() + HString(L" (") + num(w.tries) +
                     HString(L" tries in ") + num((now - w.began) / 1000u) + HString(L" s)"));
        w.reason = a.why;
        w.logged_at = now;
    }
    return false;
}

unsigned __stdcall waiting_main(void* arg) {
    const std::unique_ptr<Waiting> w(static_cast<Waiting*>(arg));
    for (;;) {
        ::Sleep(next_pause_ms());
        try {
            if (try_again(*w)) {
                return 0;
            }
        } catch (...) {
            // Out of memory in a try, most likely: the next try may fare better, unless this
            // one got as far as settling the server's state.
            if (g_server_state != 1) {
                return 0;
            }
        }
    }
}

// Starts the thread that tries again while the names are taken; false when it cannot be started.
bool wait_for_names(const HString& name, const Geometry& g, const HString& why) {
    auto w = std::make_unique<Waiting>();
    w->name = name;
    w->g = g;
    w->reason = why;
    w->began = ::GetTickCount();
    w->logged_at = w->began;
    const WinHandle thread(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &waiting_main, w.get(), 0, nullptr)));
    if (!thread) {
        return false;
    }
    w.release();  // the thread's from now on
    return true;
}

// The first try, on the caller's thread; further tries, should a name be taken, on a thread of
// their own.
int start_or_wait(const HString& name, const Geometry& g) {
    const Attempt a = start_server(name, g);
    if (a.rc == HSMSERVER_SERVING) {
        log_serving(name, g, HString());
        return HSMSERVER_SERVING;
    }
    if (!a.name_taken) {
        log_line(kError, __LINE__, not_started(name, a.why));
        return a.rc;
    }
    // Said before the thread starts, so that its lines come after this one.
    log_line(kError, __LINE__,
             not_started(name, a.why) + HString(L"; trying again ") + retry_pause_text() +
                 HString(L", and serving as soon as the names are free"));
    if (!wait_for_names(name, g, a.why)) {
        log_line(kError, __LINE__, not_started(name, HString(L"cannot start the thread that waits for its names")));
        return a.rc;
    }
    return HSMSERVER_WAITING_FOR_NAMES;
}
}  // namespace

namespace quenby::smcall {

bool own_server_mark(unsigned char (&mark)[kServerMarkBytes]) {
    if (g_server_state != 2) {
        return false;
    }
    std::memcpy(mark, g_server_mark, kServerMarkBytes);
    return true;
}

}  // namespace quenby::smcall

HShareMemCall* HShareMemCall::pins() {
    static HShareMemCall* const instance = new HShareMemCall();
    return instance;
}

int HShareMemCall::add_callback(HSMCallCallBack* callback) {
    if (callback == nullptr) {
        return 0;
    }
    Registry& r = registry();
    const SrwExclusive held(r.lock);
    r.callbacks.push_back(Registered{callback});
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
    const int rc = start_or_wait(name, g);
    if (rc != HSMSERVER_WAITING_FOR_NAMES) {
        ::InterlockedExchange(&g_server_state, rc == HSMSERVER_SERVING ? 2 : 0);
    }
    return rc;
}
