// The protected-range test. Portable: the fake host and the watchdog's unit tests use this one.
#include "agent/ostrel/public/range_index.h"
#include "ostrel/ostrel.h"

// The ranges of a group that the library filled are matched through the index built when the
// policy was parsed (range_index.h); any other list by parsing each range's texts. A range whose
// ends do not parse, differ in family, or are reversed matches nothing; so does an address that
// does not parse, or a port outside 1..65535 (no connection has such a port).
bool is_ip_port_in_vt(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port) {
    return ostrel::find_range(ranges, addr, port) >= 0;
}
