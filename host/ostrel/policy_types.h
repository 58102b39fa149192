// Policy records of the data-centre library. Offsets and sizes are those of the 32-bit layout;
// unnamed bytes are reserved for the library.
#pragma once

#include <cstdint>

#include "ostrel/api.h"
#include "quenby/hlist.h"
#include "quenby/hstring.h"

// One protected range: addresses from..to (both inclusive, same family) and ports from..to.
struct OSTREL_API HIPPortFromTo_Local {
    HString ip_from;
    HString ip_to;
    std::int32_t port_from = 0;
    std::int32_t port_to = 0;

    HIPPortFromTo_Local();
    ~HIPPortFromTo_Local();
    HIPPortFromTo_Local(const HIPPortFromTo_Local&);
    HIPPortFromTo_Local& operator=(const HIPPortFromTo_Local&);
};

struct OSTREL_API HIPGroup_Local {
    std::uint32_t group_id = 0;              // 0
    std::uint32_t reserved_a = 0;            // 4
    HList<HIPPortFromTo_Local> ip_ranges;    // 8
    HString name;                            // 32
    // 64: the library's own: the parsed form of ip_ranges and the storage it was made for.
    const void* range_index = nullptr;
    const void* range_index_items = nullptr;
    std::uint8_t reserved_b[500 - 64 - 2 * sizeof(void*)] = {};  // up to 500

    HIPGroup_Local();
    ~HIPGroup_Local();
    HIPGroup_Local(const HIPGroup_Local&);
    HIPGroup_Local& operator=(const HIPGroup_Local&);
};

struct OSTREL_API DBDataControlPolicy5_Local {
    std::uint32_t policy_id = 0;              // 0
    std::uint32_t reserved_a = 0;             // 4
    HString name;                             // 8
    HList<HString> app_patterns;              // 40: image names or path patterns of controlled applications
    HList<HString> app_identities;            // 64: version identities, "Key=pattern" (Org, Com, Product, Desc, Int)
    std::uint8_t reserved_b[676 - 88] = {};   // up to 676
    HList<HIPGroup_Local> ip_groups;          // 676
    std::uint8_t reserved_c[864 - 700] = {};  // up to 864

    DBDataControlPolicy5_Local();
    ~DBDataControlPolicy5_Local();
    DBDataControlPolicy5_Local(const DBDataControlPolicy5_Local&);
    DBDataControlPolicy5_Local& operator=(const DBDataControlPolicy5_Local&);
};

using HPolicyList = HList<DBDataControlPolicy5_Local>;

// Classification detail that check_process_in_mark fills; trivially destructible.
struct HAppClassNode {
    std::uint32_t policy_index = 0;
    std::uint32_t match_kind = 0;
    std::uint32_t reserved[6] = {};
};

#if HOST_LAYOUT_I686
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(DBDataControlPolicy5_Local) == 864, "policy record is 864 bytes");
static_assert(offsetof(DBDataControlPolicy5_Local, ip_groups) == 676, "ip_groups at 676");
static_assert(sizeof(HIPGroup_Local) == 500, "IP group is 500 bytes");
static_assert(offsetof(HIPGroup_Local, ip_ranges) == 8, "ip_ranges at 8");
#pragma GCC diagnostic pop
#endif
