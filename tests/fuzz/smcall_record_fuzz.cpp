// The call-record decoder over whatever another process writes into a slot of the channel. Any
// process that may open the channel can write any byte there, so the decoder must refuse every
// record whose counts lie, and a record it accepts must be exactly the one that encodes to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"

namespace sm = quenby::smcall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private, exactly sized copy: the sanitizer then sees any read past the stated bytes.
    const std::vector<unsigned char> in(data, data + size);
    HSMCallParam rec;
    rec.command = L"untouched";
    const sm::DecodeResult r = sm::decode(in.data(), in.size(), rec);
    if (r != sm::DecodeResult::ok) {
        if (!(rec.command == HString(L"untouched"))) __builtin_trap();  // a refused record changes nothing
        return 0;
    }
    const std::uint32_t total = static_cast<std::uint32_t>(in[4]) | static_cast<std::uint32_t>(in[5]) << 8 |
                                static_cast<std::uint32_t>(in[6]) << 16 | static_cast<std::uint32_t>(in[7]) << 24;
    if (total > size || sm::encoded_size(rec) != total) __builtin_trap();
    std::vector<unsigned char> out(total);
    if (sm::encode(rec, out.data(), out.size()) != total) __builtin_trap();
    if (std::memcmp(out.data(), in.data(), total) != 0) __builtin_trap();  // nothing lost, nothing invented
    if (sm::encode(rec, out.data(), total - 1) != 0) __builtin_trap();     // one byte short never fits
    rec.to_str();
    return 0;
}
