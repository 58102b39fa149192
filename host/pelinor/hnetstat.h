// Network statistics (Pelinor.dll): a snapshot of the machine's TCP connections.
#pragma once

#include <cstdint>

#include "quenby/api.h"
#include "quenby/hlist.h"
#include "quenby/hstring.h"

#if defined(_WIN32) && !defined(HOST_STATIC)
#if defined(PELINOR_BUILD)
#define PELINOR_API __declspec(dllexport)
#else
#define PELINOR_API __declspec(dllimport)
#endif
#else
#define PELINOR_API
#endif

// One connection; offsets of the 32-bit layout. Bytes 0..39 and 76..111 belong to the library.
struct PELINOR_API HNetStatEntry {
    std::uint32_t family = 0;        // 0: 4 or 6
    HString local_addr;              // 4
    std::int32_t local_port = 0;     // 36
    HString remote_addr;             // 40: text form that is_ip_port_in_vt takes
    std::int32_t remote_port = 0;    // 72
    std::uint32_t state = 0;         // 76: MIB_TCP_STATE value
    std::uint8_t reserved[32] = {};  // 80
    std::uint32_t owner_pid = 0;     // 112

    HNetStatEntry();
    ~HNetStatEntry();
    HNetStatEntry(const HNetStatEntry&);
    HNetStatEntry& operator=(const HNetStatEntry&);
};

class PELINOR_API HNetStat {
public:
    // offset 0: the TCP connections (IPv4 and IPv6) of the last snap(). Listening sockets are
    // not listed: they have no remote end. remote_addr is "a.b.c.d" or the compressed IPv6 form
    // without brackets ("::ffff:a.b.c.d" for IPv4-mapped peers); ports are in host order.
    HList<HNetStatEntry> entries;

    HNetStat();
    ~HNetStat();
    HNetStat(const HNetStat&) = delete;
    HNetStat& operator=(const HNetStat&) = delete;

    int init();  // prepares the library's buffers; 0. Whether the tables can be read, snap says
    // Refreshes `entries`; 0 on success. On failure `entries` holds only what this call could
    // read (never the previous snapshot) and the result is negative.
    int snap();

private:
    void* impl_ = nullptr;  // the library's buffers, kept between snaps
};

#if HOST_LAYOUT_I686
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(HNetStatEntry) == 116, "connection entry is 116 bytes");
static_assert(offsetof(HNetStatEntry, remote_addr) == 40, "remote_addr at 40");
static_assert(offsetof(HNetStatEntry, remote_port) == 72, "remote_port at 72");
static_assert(offsetof(HNetStatEntry, owner_pid) == 112, "owner_pid at 112");
static_assert(offsetof(HNetStat, entries) == 0, "entry list at 0");
#pragma GCC diagnostic pop
#endif
