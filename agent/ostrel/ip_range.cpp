// The protected-range test. Portable: the fake host and the watchdog's unit tests use this one.
#include "agent/ostrel/ip_address.h"
#include "ostrel/ostrel.h"

// Ranges are parsed on every call rather than cached: the records are plain texts that the
// caller owns and may change between calls, and a parse costs less than the lookups around it.
// A range whose ends do not parse, differ in family, or are reversed matches nothing; so does
// an address that does not parse, or a port outside 1..65535 (no connection has such a port).
bool is_ip_port_in_vt(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port) {
    if (port < 1 || port > 65535) {
        return false;
    }
    ostrel::IpAddress probe;
    if (!ostrel::parse_ip(addr.to_u16(), probe)) {
        return false;
    }
    for (const HIPPortFromTo_Local& range : ranges) {
        if (port < range.port_from || port > range.port_to) {
            continue;
        }
        ostrel::IpAddress from;
        ostrel::IpAddress to;
        if (!ostrel::parse_ip(range.ip_from.to_u16(), from) || !ostrel::parse_ip(range.ip_to.to_u16(), to) ||
            !from.same_family(probe) || !to.same_family(probe)) {
            continue;
        }
        if (from.compare(probe) <= 0 && probe.compare(to) <= 0) {
            return true;
        }
    }
    return false;
}
