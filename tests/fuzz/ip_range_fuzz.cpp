// Address and port range texts, as they come from the policy file and from connection tables.
// The first byte picks how the rest is read (UTF-8 or raw UTF-16LE code units) and where it is
// cut into a range item and an address probe.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ostrel/policy_file.h"
#include "agent/ostrel/public/ip_address.h"
#include "ostrel/ostrel.h"

namespace {

std::u16string text_of(const std::uint8_t* data, std::size_t size, bool utf16) {
    if (utf16) {
        std::u16string out;
        for (std::size_t i = 0; i + 1 < size; i += 2) out += static_cast<char16_t>(data[i] | data[i + 1] << 8);
        return out;
    }
    return HString::from_utf8(std::string(reinterpret_cast<const char*>(data), size)).to_u16();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool utf16 = (data[0] & 1) != 0;
    const std::u16string all = text_of(data + 1, size - 1, utf16);
    const std::size_t cut = all.empty() ? 0 : (data[0] >> 1) % (all.size() + 1);
    const std::u16string item = all.substr(0, cut);
    const std::u16string probe = all.substr(cut);

    ostrel::IpAddress a;
    if (ostrel::parse_ip(probe, a) && a.v4) {
        // "1.2.3.4" and "::ffff:1.2.3.4" are one address, whichever way it was written.
        ostrel::IpAddress b;
        if (probe.find(u':') == std::u16string::npos &&
            (!ostrel::parse_ip(u"::ffff:" + probe, b) || !b.v4 || b.compare(a) != 0))
            __builtin_trap();
    }
    int port = -1;
    if (ostrel::parse_port(probe, port) && (port < 0 || port > 65535 || probe.size() > 5)) __builtin_trap();

    HIPPortFromTo_Local range;
    HList<HIPPortFromTo_Local> ranges;
    if (ostrel::parse_range_item(item, range)) {
        ostrel::IpAddress from, to;
        if (!ostrel::parse_ip(range.ip_from.to_u16(), from) || !ostrel::parse_ip(range.ip_to.to_u16(), to) ||
            !from.same_family(to) || from.compare(to) > 0)
            __builtin_trap();
        if (range.port_from < 0 || range.port_from > range.port_to || range.port_to > 65535) __builtin_trap();
        ranges.push_back(range);
        // An accepted range contains its own ends.
        if (range.port_to >= 1) {
            const int low = range.port_from < 1 ? 1 : range.port_from;
            if (!is_ip_port_in_vt(ranges, range.ip_from, low) || !is_ip_port_in_vt(ranges, range.ip_to, range.port_to))
                __builtin_trap();
        }
    } else {
        // A range written straight into a record (not parsed): the test must cope with any text.
        range.ip_from = HString::from_u16(item);
        range.ip_to = HString::from_u16(probe);
        range.port_from = static_cast<std::int8_t>(data[0]);
        range.port_to = 65535;
        ranges.push_back(range);
    }
    is_ip_port_in_vt(ranges, HString::from_u16(probe), port >= 0 ? port : static_cast<std::int8_t>(data[0]));
    return 0;
}
