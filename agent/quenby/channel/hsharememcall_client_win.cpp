// The client of the shared-memory call channel on Win32: claims a free slot of the server's
// mapping, writes the request while the slot is provably its own, signals the slot's request event
// and waits on its reply event. Before it posts, it checks that the mapping and the slot's events
// are the server's (smcall_security_win.h), so a squatter's objects never see a call.
#include <windows.h>

#include <cstring>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"
#include "agent/quenby/channel/smcall_win.h"
#include "agent/quenby/public/smcall_security_win.h"
#include "agent/win/handle_win.h"
#include "quenby/hsharememcall.h"

namespace {

using namespace quenby::smcall;

// The server's mapping, opened, checked and mapped, with the layout its header gives.
struct OpenChannel {
    WinHandle mapping;
    MappedView view;
    Geometry g;

    unsigned char* base() const { return view.as<unsigned char>(); }
    unsigned char* slot(std::uint32_t index) const { return base() + g.slot_offset(index); }
};

// Opens the channel of `server`: HSMCALL_OK, or the status that says why there is none to call.
// Nothing is read from a mapping whose owner or DACL is not the agent's.
std::uint32_t open_channel(const HString& server, OpenChannel& ch) {
    if (!valid_server_name(server)) {
        return HSMCALL_NO_SERVER;
    }
    ch.mapping.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE,
                                        object_name(server, ObjectKind::mapping, 0).wc_str()));
    if (!ch.mapping) {
        return ::GetLastError() == ERROR_ACCESS_DENIED ? HSMCALL_ACCESS_DENIED : HSMCALL_NO_SERVER;
    }
    if (!trusted_object(ch.mapping.get())) {
        return HSMCALL_NOT_TRUSTED;  // nothing read from it, nothing written to it
    }
    ch.view = MappedView(::MapViewOfFile(ch.mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (!ch.view || ::VirtualQuery(ch.base(), &region, sizeof(region)) == 0) {
        return HSMCALL_NO_SERVER;
    }
    if (!read_geometry(ch.base(), region.RegionSize, ch.g)) {
        return HSMCALL_NO_SERVER;  // not a channel, or its server is still starting
    }
    return HSMCALL_OK;
}

// A slot this client has claimed: handed back (claimed -> free) when the owner goes, unless the
// request was posted, from when the slot is the server's and then the reply's.
class ClaimedSlot {
public:
    ClaimedSlot(const OpenChannel& ch, std::uint32_t index, std::uint32_t generation)
        : ch_(ch), index_(index), generation_(generation), word_(word_of(ch.slot(index))) {}
    ~ClaimedSlot() {
        if (!posted_) {
            swap_word(word_, make_word(generation_, kClaimed), make_word(generation_, kFree));
        }
    }
    ClaimedSlot(const ClaimedSlot&) = delete;
    ClaimedSlot& operator=(const ClaimedSlot&) = delete;

    std::uint32_t index() const { return index_; }
    std::uint32_t generation() const { return generation_; }
    std::uint32_t id() const { return make_call_id(index_, generation_); }
    volatile LONG* word() const { return word_; }
    bool still_claimed() const { return load_word(word_) == make_word(generation_, kClaimed); }

    // Writes the encoded request into the slot and posts it; false when the server took the
    // slot back meanwhile (the word is then no longer our claim, and handing it back changes
    // nothing).
    bool post(const std::vector<unsigned char>& bytes, std::size_t n) {
        unsigned char* base = ch_.slot(index_);
        std::memcpy(ch_.base() + ch_.g.request_offset(index_), bytes.data(), n);
        write_field(base + slot::client_pid, ::GetCurrentProcessId());
        write_field(base + slot::request_len, static_cast<std::uint32_t>(n));
        posted_ = swap_word(word_, make_word(generation_, kClaimed), make_word(generation_, kPosted));
        return posted_;
    }

private:
    const OpenChannel& ch_;
    std::uint32_t index_;
    std::uint32_t generation_;
    volatile LONG* word_;
    bool posted_ = false;
};

// Claims a free slot, trying until `budget` ms since `start` are spent; false when every slot
// stayed busy.
bool claim_slot(const OpenChannel& ch, DWORD start, std::uint32_t budget, std::uint32_t& index, std::uint32_t& generation) {
    // Start the scan at a different slot on each call, so concurrent callers spread out.
    static volatile LONG rotor = 0;
    const std::uint32_t first = static_cast<std::uint32_t>(::InterlockedIncrement(&rotor)) + ::GetCurrentProcessId();
    for (unsigned spins = 0;; ++spins) {
        for (std::uint32_t k = 0; k < ch.g.slots; ++k) {
            const std::uint32_t i = (first + k) % ch.g.slots;
            volatile LONG* word = word_of(ch.slot(i));
            const std::uint32_t w = load_word(word);
            if (word_state(w) != kFree) {
                continue;
            }
            const std::uint32_t next = next_generation(word_generation(w));
            if (swap_word(word, w, make_word(next, kClaimed))) {
                index = i;
                generation = next;
                return true;
            }
        }
        if (remaining_ms(start, ::GetTickCount(), budget) == 0) {
            return false;
        }
        ::Sleep(spins < 4 ? 0 : 2);  // every slot is busy: give the calls in flight time to finish
    }
}

// The claimed slot's two events, opened and checked: HSMCALL_OK, or why they cannot be used.
struct SlotEvents {
    WinHandle request;
    WinHandle reply;
};

std::uint32_t open_slot_events(const HString& server, std::uint32_t index, SlotEvents& events) {
    events.request.reset(::OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE,
                                      object_name(server, ObjectKind::request_event, index).wc_str()));
    const DWORD request_error = ::GetLastError();
    events.reply.reset(
        ::OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, object_name(server, ObjectKind::reply_event, index).wc_str()));
    const DWORD reply_error = ::GetLastError();
    if (!events.request || !events.reply) {
        return (!events.request && request_error == ERROR_ACCESS_DENIED) ||
                       (!events.reply && reply_error == ERROR_ACCESS_DENIED)
                   ? HSMCALL_ACCESS_DENIED
                   : HSMCALL_NO_SERVER;
    }
    if (!trusted_object(events.request.get()) || !trusted_object(events.reply.get())) {
        return HSMCALL_NOT_TRUSTED;
    }
    return HSMCALL_OK;
}

// Takes the reply out of a replied slot and hands the slot back.
int collect_reply(const OpenChannel& ch, const ClaimedSlot& claim, HSMCallParam& reply) {
    unsigned char* base = ch.slot(claim.index());
    const std::uint32_t length = read_field(base + slot::reply_len);
    const bool sane = read_field(base + slot::reply_call_id) == claim.id() && span_within(0, length, ch.g.reply_bytes);
    std::vector<unsigned char> copy;
    if (sane) {
        const unsigned char* from = ch.base() + ch.g.reply_offset(claim.index());
        copy.assign(from, from + length);
    }
    const std::uint32_t generation = claim.generation();
    if (!swap_word(claim.word(), make_word(generation, kReplied), make_word(generation, kFree))) {
        // The slot was taken back while we copied: the copy may mix two calls.
        reply.status = HSMCALL_TIMEOUT;
        return HSMCALL_TIMEOUT;
    }
    HSMCallParam decoded;
    if (!sane || decode(copy.data(), copy.size(), decoded) != DecodeResult::ok) {
        reply.status = HSMCALL_BAD_RECORD;
        return HSMCALL_BAD_RECORD;
    }
    reply = decoded;
    return static_cast<int>(reply.status);
}

int answer(HSMCallParam& reply, std::uint32_t status) {
    reply.status = status;
    return static_cast<int>(status);
}

// Waits for the reply to the posted call until `budget` ms since `start` are spent; out of time,
// the call is withdrawn. Unserved, the slot is free at once; in service, the server frees it when
// the callback returns.
int await_reply(const OpenChannel& ch, const ClaimedSlot& claim, HANDLE reply_event, DWORD start, std::uint32_t budget,
                HSMCallParam& reply) {
    volatile LONG* word = claim.word();
    const std::uint32_t generation = claim.generation();
    for (;;) {
        ::WaitForSingleObject(reply_event, remaining_ms(start, ::GetTickCount(), budget));
        const std::uint32_t w = load_word(word);
        if (w == make_word(generation, kReplied)) {
            return collect_reply(ch, claim, reply);
        }
        if (w != make_word(generation, kPosted) && w != make_word(generation, kServing)) {
            return answer(reply, HSMCALL_TIMEOUT);  // the slot is no longer ours
        }
        if (remaining_ms(start, ::GetTickCount(), budget) != 0) {
            continue;  // a signal left over from an earlier call on this slot
        }
        if (swap_word(word, make_word(generation, kPosted), make_word(generation, kFree)) ||
            swap_word(word, make_word(generation, kServing), make_word(generation, kAbandoned))) {
            return answer(reply, HSMCALL_TIMEOUT);
        }
        if (load_word(word) == make_word(generation, kReplied)) {
            return collect_reply(ch, claim, reply);  // answered right at the deadline
        }
        return answer(reply, HSMCALL_TIMEOUT);
    }
}

}  // namespace

int HShareMemCall::call(const HString& server, const HSMCallParam& call, HSMCallParam& reply, int timeout_ms) {
    const DWORD start = ::GetTickCount();
    HSMCallParam request = call;  // before `reply` is cleared: the caller may pass one record as both
    reply = HSMCallParam();
    OpenChannel ch;
    const std::uint32_t opened = open_channel(server, ch);
    if (opened != HSMCALL_OK) {
        return answer(reply, opened);
    }
    if (encoded_size(request) > ch.g.request_bytes) {
        return answer(reply, HSMCALL_BAD_RECORD);  // would never pass the server's length check
    }
    const std::uint32_t budget = effective_timeout_ms(timeout_ms, ch.g.timeout_ms);

    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!claim_slot(ch, start, budget, index, generation)) {
        return answer(reply, HSMCALL_BUSY);
    }
    const DWORD claimed_at = ::GetTickCount();
    ClaimedSlot claim(ch, index, generation);
    SlotEvents events;
    const std::uint32_t usable = open_slot_events(server, index, events);
    if (usable != HSMCALL_OK) {
        return answer(reply, usable);
    }

    // The request is written only while the slot is provably ours: the server takes a claimed
    // slot back only after it has been busy for the call timeout and the grace by its own clock,
    // which started after our claim, so while our own clock since the claim reads less than the
    // timeout and the word still holds our claim, nobody else can have it. Should we stall
    // between this check and the copy past all of that, the record carries our call id, and the
    // server refuses it under any other call.
    request.call_id = claim.id();
    std::vector<unsigned char> bytes(ch.g.request_bytes);
    const std::size_t n = encode(request, bytes.data(), bytes.size());
    if (::GetTickCount() - claimed_at >= ch.g.timeout_ms || !claim.still_claimed()) {
        return answer(reply, HSMCALL_TIMEOUT);  // we took so long that the slot may have been taken back
    }
    if (!claim.post(bytes, n)) {
        return answer(reply, HSMCALL_TIMEOUT);  // the server took the slot back meanwhile
    }
    ::SetEvent(events.request.get());
    return await_reply(ch, claim, events.reply.get(), start, budget, reply);
}

int HShareMemCall::server_pid(const HString& server, std::uint32_t& pid) {
    OpenChannel ch;
    const std::uint32_t opened = open_channel(server, ch);
    if (opened == HSMCALL_OK) {
        pid = read_field(ch.base() + header::server_pid);
    }
    return static_cast<int>(opened);
}

int HShareMemCall::server_is_own(const HString& server) {
    OpenChannel ch;
    const std::uint32_t opened = open_channel(server, ch);
    if (opened != HSMCALL_OK) {
        return static_cast<int>(opened);
    }
    unsigned char mine[kServerMarkBytes];
    if (!own_server_mark(mine)) {
        return HSMCALL_NOT_TRUSTED;
    }
    // Read through volatile, as every field of the mapping: its holder may rewrite it meanwhile.
    bool same = true;
    const volatile unsigned char* theirs = ch.base() + header::server_mark;
    for (std::uint32_t i = 0; i < kServerMarkBytes; ++i) {
        same = same && theirs[i] == mine[i];
    }
    return same ? static_cast<int>(HSMCALL_OK) : static_cast<int>(HSMCALL_NOT_TRUSTED);
}
