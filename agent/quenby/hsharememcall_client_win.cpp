// The client of the shared-memory call channel on Win32: claims a free slot of the server's
// mapping, writes the request while the slot is provably its own, signals the slot's request event
// and waits on its reply event. Before it posts, it checks that the mapping and the slot's events
// are the server's (smcall_security_win.h), so a squatter's objects never see a call.
#include <windows.h>

#include <cstring>
#include <vector>

#include "agent/win/handle.h"
#include "quenby/hsharememcall.h"
#include "smcall_codec.h"
#include "smcall_security_win.h"
#include "smcall_win.h"

namespace {

using namespace quenby::smcall;

bool claim_slot(unsigned char* view, const Geometry& g, DWORD start, std::uint32_t budget, std::uint32_t& index,
                std::uint32_t& generation) {
    // Start the scan at a different slot on each call, so concurrent callers spread out.
    static volatile LONG rotor = 0;
    const std::uint32_t first = static_cast<std::uint32_t>(::InterlockedIncrement(&rotor)) + ::GetCurrentProcessId();
    for (unsigned spins = 0;; ++spins) {
        for (std::uint32_t k = 0; k < g.slots; ++k) {
            const std::uint32_t i = (first + k) % g.slots;
            volatile LONG* word = word_of(view + g.slot_offset(i));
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

// Takes the reply out of a replied slot and hands the slot back.
int collect_reply(unsigned char* base, const Geometry& g, std::uint32_t generation, std::uint32_t id, HSMCallParam& reply) {
    const std::uint32_t length = read_field(base + slot::reply_len);
    const bool sane = read_field(base + slot::reply_call_id) == id && span_within(0, length, g.reply_bytes);
    std::vector<unsigned char> copy;
    if (sane) {
        const unsigned char* from = base + kSlotHeaderBytes + g.request_bytes;
        copy.assign(from, from + length);
    }
    if (!swap_word(word_of(base), make_word(generation, kReplied), make_word(generation, kFree))) {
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
}  // namespace

int HShareMemCall::call(const HString& server, const HSMCallParam& call, HSMCallParam& reply, int timeout_ms) {
    const DWORD start = ::GetTickCount();
    HSMCallParam request = call;  // before `reply` is cleared: the caller may pass one record as both
    reply = HSMCallParam();
    const auto answer = [&reply](std::uint32_t status) {
        reply.status = status;
        return static_cast<int>(status);
    };
    if (!valid_server_name(server)) {
        return answer(HSMCALL_NO_SERVER);
    }
    WinHandle mapping(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE,
                                         object_name(server, ObjectKind::mapping, 0).wc_str()));
    if (!mapping) {
        return answer(::GetLastError() == ERROR_ACCESS_DENIED ? HSMCALL_ACCESS_DENIED : HSMCALL_NO_SERVER);
    }
    if (!trusted_object(mapping.get())) {
        return answer(HSMCALL_NOT_TRUSTED);  // nothing read from it, nothing written to it
    }
    MappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (!view || ::VirtualQuery(view.as<unsigned char>(), &region, sizeof(region)) == 0) {
        return answer(HSMCALL_NO_SERVER);
    }
    Geometry g;
    if (!read_geometry(view.as<unsigned char>(), region.RegionSize, g)) {
        return answer(HSMCALL_NO_SERVER);  // not a channel, or its server is still starting
    }
    if (encoded_size(request) > g.request_bytes) {
        return answer(HSMCALL_BAD_RECORD);  // would never pass the server's length check
    }
    const std::uint32_t budget = effective_timeout_ms(timeout_ms, g.timeout_ms);

    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!claim_slot(view.as<unsigned char>(), g, start, budget, index, generation)) {
        return answer(HSMCALL_BUSY);
    }
    const DWORD claimed_at = ::GetTickCount();
    unsigned char* base = view.as<unsigned char>() + g.slot_offset(index);
    volatile LONG* word = word_of(base);
    WinHandle request_event(::OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE,
                                         object_name(server, ObjectKind::request_event, index).wc_str()));
    const DWORD request_event_error = ::GetLastError();
    WinHandle reply_event(
        ::OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, object_name(server, ObjectKind::reply_event, index).wc_str()));
    const DWORD reply_event_error = ::GetLastError();
    std::uint32_t refused = HSMCALL_OK;
    if (!request_event || !reply_event) {
        refused = (!request_event && request_event_error == ERROR_ACCESS_DENIED) ||
                          (!reply_event && reply_event_error == ERROR_ACCESS_DENIED)
                      ? HSMCALL_ACCESS_DENIED
                      : HSMCALL_NO_SERVER;
    } else if (!trusted_object(request_event.get()) || !trusted_object(reply_event.get())) {
        refused = HSMCALL_NOT_TRUSTED;
    }
    if (refused != HSMCALL_OK) {
        swap_word(word, make_word(generation, kClaimed), make_word(generation, kFree));
        return answer(refused);
    }

    // The request is written only while the slot is provably ours: the server takes a claimed
    // slot back only after it has been busy for the call timeout and the grace by its own clock,
    // which started after our claim, so while our own clock since the claim reads less than the
    // timeout and the word still holds our claim, nobody else can have it. Should we stall
    // between this check and the copy past all of that, the record carries our call id, and the
    // server refuses it under any other call.
    const std::uint32_t id = make_call_id(index, generation);
    request.call_id = id;
    std::vector<unsigned char> bytes(g.request_bytes);
    const std::size_t n = encode(request, bytes.data(), bytes.size());
    if (::GetTickCount() - claimed_at >= g.timeout_ms || load_word(word) != make_word(generation, kClaimed)) {
        swap_word(word, make_word(generation, kClaimed), make_word(generation, kFree));
        return answer(HSMCALL_TIMEOUT);  // we took so long that the slot may have been taken back
    }
    std::memcpy(base + kSlotHeaderBytes, bytes.data(), n);
    write_field(base + slot::client_pid, ::GetCurrentProcessId());
    write_field(base + slot::request_len, static_cast<std::uint32_t>(n));
    if (!swap_word(word, make_word(generation, kClaimed), make_word(generation, kPosted))) {
        return answer(HSMCALL_TIMEOUT);  // the server took the slot back meanwhile
    }
    ::SetEvent(request_event.get());

    for (;;) {
        ::WaitForSingleObject(reply_event.get(), remaining_ms(start, ::GetTickCount(), budget));
        const std::uint32_t w = load_word(word);
        if (w == make_word(generation, kReplied)) {
            return collect_reply(base, g, generation, id, reply);
        }
        if (w != make_word(generation, kPosted) && w != make_word(generation, kServing)) {
            return answer(HSMCALL_TIMEOUT);  // the slot is no longer ours
        }
        if (remaining_ms(start, ::GetTickCount(), budget) != 0) {
            continue;  // a signal left over from an earlier call on this slot
        }
        // Out of time: withdraw the call. Unserved, the slot is free at once; in service, the
        // server frees it when the callback returns.
        if (swap_word(word, make_word(generation, kPosted), make_word(generation, kFree)) ||
            swap_word(word, make_word(generation, kServing), make_word(generation, kAbandoned))) {
            return answer(HSMCALL_TIMEOUT);
        }
        if (load_word(word) == make_word(generation, kReplied)) {
            return collect_reply(base, g, generation, id, reply);  // answered right at the deadline
        }
        return answer(HSMCALL_TIMEOUT);
    }
}
