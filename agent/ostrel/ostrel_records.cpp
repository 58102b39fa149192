// Constructors and copies of the data-centre records. They live in the library so that every
// list the library fills is destroyed with the library's own destructors.
#include "ostrel/policy_types.h"

#include <algorithm>
#include <iterator>

#include "agent/ostrel/public/range_index.h"

HIPPortFromTo_Local::HIPPortFromTo_Local() = default;
HIPPortFromTo_Local::~HIPPortFromTo_Local() = default;
HIPPortFromTo_Local::HIPPortFromTo_Local(const HIPPortFromTo_Local&) = default;
HIPPortFromTo_Local& HIPPortFromTo_Local::operator=(const HIPPortFromTo_Local&) = default;

// A group carries the parsed form of its ranges along (range_index.h): copies share it, an
// assigned group takes the other's, and a group that goes releases it.
HIPGroup_Local::HIPGroup_Local() = default;
HIPGroup_Local::~HIPGroup_Local() { ostrel::group_gone(*this); }
HIPGroup_Local::HIPGroup_Local(const HIPGroup_Local& o)
    : group_id(o.group_id), reserved_a(o.reserved_a), ip_ranges(o.ip_ranges), name(o.name) {
    std::copy(std::begin(o.reserved_b), std::end(o.reserved_b), std::begin(reserved_b));
    ostrel::group_copied(o, *this);
}
HIPGroup_Local& HIPGroup_Local::operator=(const HIPGroup_Local& o) {
    if (this != &o) {
        group_id = o.group_id;
        reserved_a = o.reserved_a;
        ip_ranges = o.ip_ranges;
        name = o.name;
        std::copy(std::begin(o.reserved_b), std::end(o.reserved_b), std::begin(reserved_b));
        ostrel::group_copied(o, *this);
    }
    return *this;
}

DBDataControlPolicy5_Local::DBDataControlPolicy5_Local() = default;
DBDataControlPolicy5_Local::~DBDataControlPolicy5_Local() = default;
DBDataControlPolicy5_Local::DBDataControlPolicy5_Local(const DBDataControlPolicy5_Local&) = default;
DBDataControlPolicy5_Local& DBDataControlPolicy5_Local::operator=(const DBDataControlPolicy5_Local&) = default;
