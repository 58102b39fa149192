// The channel header as a client finds it in the mapping. The header is as writable as the rest
// of the mapping, so a geometry that read_geometry accepts must place every slot, request buffer
// and reply buffer inside the view, with no 32-bit offset wrapping on the way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"

namespace sm = quenby::smcall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first four bytes claim the view's size; the rest is the header. Only the header is
    // allocated, so a read past it is caught even when the claimed view is larger.
    if (size < 4) return 0;
    std::uint32_t view_bytes = 0;
    std::memcpy(&view_bytes, data, 4);
    const std::vector<unsigned char> header(data + 4, data + size);
    const std::size_t claimed = header.size() < sm::kHeaderBytes ? header.size() : view_bytes;
    sm::Geometry g;
    if (!sm::read_geometry(header.data(), claimed, g)) return 0;

    if (g.slots < 1 || g.slots > sm::kMaxSlots) __builtin_trap();
    for (std::uint32_t i = 0; i < g.slots; ++i) {
        const std::uint64_t slot = sm::kHeaderBytes + static_cast<std::uint64_t>(i) * g.slot_stride;
        if (g.slot_offset(i) != slot) __builtin_trap();
        if (g.reply_offset(i) != slot + sm::kSlotHeaderBytes + g.request_bytes) __builtin_trap();
        if (slot + sm::kSlotHeaderBytes + g.request_bytes + g.reply_bytes > claimed) __builtin_trap();
        if (sm::kSlotHeaderBytes + static_cast<std::uint64_t>(g.request_bytes) + g.reply_bytes > g.slot_stride)
            __builtin_trap();  // a slot's buffers never run into the next slot
    }
    if (g.request_bytes < sm::kMinRecordBytes || g.reply_bytes < sm::kMinRecordBytes) __builtin_trap();
    return 0;
}
