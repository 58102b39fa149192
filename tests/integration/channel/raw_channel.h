// A hand-driven client of the call channel for the tests: it opens the server's mapping and
// events itself and moves slot words by hand, so a test can write bytes that no well-behaved
// client would (malformed records, lying lengths) or stop half-way through a call, as a client
// that dies would. Built on the layout in agent/quenby/smcall_codec.h.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"
#include "agent/win/handle_win.h"

namespace smcall_test {

namespace sm = quenby::smcall;
using Bytes = std::vector<unsigned char>;

// `bytes` with `id` in the record's call-id field (bytes 8 to 11), when they reach that far.
inline Bytes with_call_id(Bytes bytes, std::uint32_t id) {
    if (bytes.size() >= 12) {
        for (int k = 0; k < 4; ++k) bytes[8 + k] = static_cast<unsigned char>(id >> (8 * k));
    }
    return bytes;
}

class RawChannel {
public:
    RawChannel() = default;
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;

    bool open(const HString& server) {
        server_ = server;
        mapping_.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                          sm::object_name(server, sm::ObjectKind::mapping, 0).wc_str()));
        if (!mapping_) return false;
        mapped_ = MappedView(::MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        view_ = mapped_.as<unsigned char>();
        MEMORY_BASIC_INFORMATION region{};
        return view_ != nullptr && ::VirtualQuery(view_, &region, sizeof(region)) != 0 &&
               sm::read_geometry(view_, region.RegionSize, g_);
    }

    const sm::Geometry& geometry() const { return g_; }
    HANDLE mapping() const { return mapping_.get(); }

    volatile LONG* word(std::uint32_t i) const {
        return reinterpret_cast<volatile LONG*>(view_ + g_.slot_offset(i) + sm::slot::word);
    }
    std::uint32_t load(std::uint32_t i) const {
        return static_cast<std::uint32_t>(::InterlockedCompareExchange(word(i), 0, 0));
    }

    // Claims slot i if it is free; `generation` receives the claim's generation.
    bool claim(std::uint32_t i, std::uint32_t& generation) {
        const std::uint32_t w = load(i);
        if (sm::word_state(w) != sm::kFree) return false;
        generation = sm::next_generation(sm::word_generation(w));
        return swap(i, w, sm::make_word(generation, sm::kClaimed));
    }

    // Claims the first free slot, waiting up to `ms` for one.
    bool claim_any(DWORD ms, std::uint32_t& index, std::uint32_t& generation) {
        const DWORD start = ::GetTickCount();
        do {
            for (std::uint32_t i = 0; i < g_.slots; ++i) {
                if (claim(i, generation)) {
                    index = i;
                    return true;
                }
            }
            ::Sleep(5);
        } while (::GetTickCount() - start < ms);
        return false;
    }

    // Writes `bytes` as the request of claimed slot i, states `stated_length` as its length,
    // posts it and signals the server. With `stamp_id`, the claim's call id goes into the
    // record's call-id field first, as a well-behaved client writes it (when there are bytes
    // for it).
    bool post(std::uint32_t i, std::uint32_t generation, const Bytes& bytes, std::uint32_t stated_length,
              bool stamp_id = true) {
        write_request(i, stamp_id ? with_call_id(bytes, sm::make_call_id(i, generation)) : bytes);
        return post_written(i, generation, stated_length);
    }

    // Writes `bytes` into the request buffer of slot i as they are, whoever holds the slot.
    void write_request(std::uint32_t i, const Bytes& bytes) {
        unsigned char* base = view_ + g_.slot_offset(i);
        std::memcpy(base + sm::kSlotHeaderBytes, bytes.data(),
                    bytes.size() < g_.request_bytes ? bytes.size() : g_.request_bytes);
    }

    // Posts what is in the request buffer of claimed slot i, stating `stated_length`.
    bool post_written(std::uint32_t i, std::uint32_t generation, std::uint32_t stated_length) {
        unsigned char* base = view_ + g_.slot_offset(i);
        *reinterpret_cast<volatile std::uint32_t*>(base + sm::slot::request_len) = stated_length;
        if (!swap(i, sm::make_word(generation, sm::kClaimed), sm::make_word(generation, sm::kPosted))) return false;
        WinHandle ev(
            ::OpenEventW(EVENT_MODIFY_STATE, FALSE, sm::object_name(server_, sm::ObjectKind::request_event, i).wc_str()));
        return ev && ::SetEvent(ev.get());
    }

    // Waits up to `ms` for the reply in slot i, decodes it and frees the slot.
    bool collect(std::uint32_t i, std::uint32_t generation, DWORD ms, HSMCallParam& reply) {
        WinHandle ev(::OpenEventW(SYNCHRONIZE, FALSE, sm::object_name(server_, sm::ObjectKind::reply_event, i).wc_str()));
        if (!ev) return false;
        const DWORD start = ::GetTickCount();
        while (load(i) != sm::make_word(generation, sm::kReplied)) {
            const DWORD spent = ::GetTickCount() - start;
            if (spent >= ms) return false;
            ::WaitForSingleObject(ev.get(), ms - spent);
        }
        const unsigned char* base = view_ + g_.slot_offset(i);
        const std::uint32_t length = *reinterpret_cast<const volatile std::uint32_t*>(base + sm::slot::reply_len);
        if (length > g_.reply_bytes) return false;
        Bytes copy(base + sm::kSlotHeaderBytes + g_.request_bytes, base + sm::kSlotHeaderBytes + g_.request_bytes + length);
        swap(i, sm::make_word(generation, sm::kReplied), sm::make_word(generation, sm::kFree));
        return sm::decode(copy.data(), copy.size(), reply) == sm::DecodeResult::ok;
    }

    bool swap(std::uint32_t i, std::uint32_t from, std::uint32_t to) {
        return static_cast<std::uint32_t>(
                   ::InterlockedCompareExchange(word(i), static_cast<LONG>(to), static_cast<LONG>(from))) == from;
    }

private:
    HString server_;
    WinHandle mapping_;
    MappedView mapped_;
    unsigned char* view_ = nullptr;  // mapped_'s
    sm::Geometry g_;
};

// The byte form of a record, as a well-behaved client would write it.
inline Bytes encode_record(const HSMCallParam& p) {
    Bytes b(static_cast<std::size_t>(sm::encoded_size(p)));
    sm::encode(p, b.data(), b.size());
    return b;
}

// What a server made by hand does in one pass over slots [0, slots) of the channel at `view`:
// every posted call is answered with a record holding `text`, under the call's id plus
// `id_shift` (0 for a well-behaved answer), its length stated as the record's (or as
// `stated_length` when that is not 0), and its client woken through `reply_events`.
// Returns how many calls it answered.
inline int answer_posted_calls(unsigned char* view, const sm::Geometry& g, std::uint32_t slots, const wchar_t* text,
                               std::uint32_t id_shift, const std::vector<WinHandle>& reply_events,
                               std::uint32_t stated_length = 0) {
    int answered = 0;
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto* word = reinterpret_cast<volatile LONG*>(view + g.slot_offset(i) + sm::slot::word);
        const auto w = static_cast<std::uint32_t>(::InterlockedCompareExchange(word, 0, 0));
        if (sm::word_state(w) != sm::kPosted) continue;
        ++answered;
        HSMCallParam reply;
        reply.call_id = sm::make_call_id(i, sm::word_generation(w)) + id_shift;
        reply.param_text = text;
        const Bytes b = encode_record(reply);
        unsigned char* base = view + g.slot_offset(i);
        std::memcpy(base + sm::kSlotHeaderBytes + g.request_bytes, b.data(), b.size());
        const auto n = stated_length != 0 ? stated_length : static_cast<std::uint32_t>(b.size());
        std::memcpy(base + sm::slot::reply_len, &n, 4);
        std::memcpy(base + sm::slot::reply_call_id, &reply.call_id, 4);
        ::InterlockedExchange(word, static_cast<LONG>(sm::make_word(sm::word_generation(w), sm::kReplied)));
        ::SetEvent(reply_events[i].get());
    }
    return answered;
}

}  // namespace smcall_test
