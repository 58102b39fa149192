// The parsed form of a group's ranges, so that a connection is matched in logarithmic time
// instead of parsing every range text again. Portable and pure.
//
// The index is built once when the policy file is parsed and lives with the group itself: the
// group's library-owned field holds it (reference-counted), and HIPGroup_Local's copy
// constructor, assignment and destructor (which live in this library) share it with a copy,
// replace it on assignment and release it. The group's list is marked as a group's list (its
// header word, which a copy of the bare list does not take along), so is_ip_port_in_vt, which is
// handed only the list, finds the group around it. The index is used only while the list still has
// the storage and size it had when the index was attached or copied: a list that grew, or was
// assigned anew, is matched by parsing its texts until its group is filled again.
//
// Every range the index offers as a match is checked against the live record (its texts parsed
// again, its ports read) before it counts, so an index can never make a connection match that the
// texts do not. Texts of a filled list that are changed in place can make it miss one, so treat
// the ranges of a filled group as read-only and build a new list to change them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/ostrel/public/ip_address.h"
#include "ostrel/policy_types.h"

namespace ostrel {

class RangeIndex {
public:
    // Ranges whose texts do not parse, differ in family or are reversed are left out: they match
    // nothing, as in the parsing path.
    static std::unique_ptr<RangeIndex> build(const HList<HIPPortFromTo_Local>& ranges);

    // Position in the indexed list of a range holding (addr, port), or -1; kStale when the range
    // found is not one that `accept` agrees with (the list no longer holds what was indexed).
    static constexpr long kStale = -2;
    template <class Accept>
    long find(const IpAddress& addr, int port, Accept&& accept) const;

    std::size_t size() const { return count_; }

    // Shared by the copies of a group; the last release deletes it.
    void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const;

private:
    struct Span {
        IpAddress from;
        IpAddress to;
        std::int32_t port_from;
        std::int32_t port_to;
        std::uint32_t item;  // position in the list
    };
    // A family's spans, sorted by their lower address. A few are scanned in turn. More get a
    // segment tree over the ports (the elementary intervals between the ranges' port bounds):
    // each span is stored at the O(log) nodes that cover its ports, and a node lists its spans by
    // lower address with the running highest upper address, so one binary search per node on the
    // probe port's path from leaf to root answers whether a span there holds the address. That
    // is O(log^2) per lookup however many ranges overlap on the address and miss on the port.
    struct Family {
        std::vector<Span> spans;
        std::vector<std::int32_t> bounds;        // sorted distinct port bounds; leaf i is [bounds[i], bounds[i+1])
        std::size_t leaves = 0;                  // power of two >= bounds.size() - 1; 0: scanned in turn
        std::vector<std::uint32_t> node_begin;   // node n's entries: [node_begin[n], node_begin[n+1])
        std::vector<std::uint32_t> entry_span;   // spans by lower address, node by node
        std::vector<std::uint32_t> entry_reach;  // the span of the highest upper address so far in the node

        void finish();
        template <class Accept>
        long find(const IpAddress& addr, int port, Accept& accept) const;
        long holder_at(std::size_t node, const IpAddress& addr) const;  // span index, or -1
    };

    Family v4_;
    Family v6_;
    std::size_t count_ = 0;
    mutable std::atomic<std::uint32_t> refs_{1};
};

// The index attached to `ranges`, if they are the ip_ranges of a group the library indexed and
// the list still has the storage and size it had then; else null.
const RangeIndex* index_of(const HList<HIPPortFromTo_Local>& ranges);

// Attaches `index` (built from exactly the group's ranges) to `group`, replacing any it had.
void attach_index(HIPGroup_Local& group, std::unique_ptr<RangeIndex> index);

// HIPGroup_Local's copy constructor and assignment (after the members are copied) and destructor.
void group_copied(const HIPGroup_Local& from, HIPGroup_Local& to);
void group_gone(HIPGroup_Local& group);

// Position of the first range found that holds (addr, port), or -1: through the index when the
// list has one, else by parsing each range's texts. Ports outside 1..65535 and addresses that do
// not parse match nothing.
long find_range(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port);

// Whether one range record holds the address (already parsed) and port.
bool range_holds(const HIPPortFromTo_Local& range, const IpAddress& addr, int port);

// ---------------------------------------------------------------------------------------------

template <class Accept>
long RangeIndex::find(const IpAddress& addr, int port, Accept&& accept) const {
    return (addr.v4 ? v4_ : v6_).find(addr, port, accept);
}

template <class Accept>
long RangeIndex::Family::find(const IpAddress& addr, int port, Accept& accept) const {
    if (spans.empty()) return -1;
    if (leaves == 0) {
        for (const Span& s : spans) {
            if (s.from.compare(addr) > 0) break;  // sorted by lower address: no later one holds it
            if (port >= s.port_from && port <= s.port_to && addr.compare(s.to) <= 0) {
                return accept(s.item) ? static_cast<long>(s.item) : kStale;
            }
        }
        return -1;
    }
    // The leaf whose port interval holds the probe: the last bound at or below it.
    std::size_t lo = 0;
    std::size_t hi = bounds.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (bounds[mid] <= port) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0 || lo == bounds.size()) return -1;  // below the lowest bound or at/after the highest
    for (std::size_t node = leaves + lo - 1; node >= 1; node /= 2) {
        const long s = holder_at(node, addr);
        if (s >= 0) return accept(spans[s].item) ? static_cast<long>(spans[s].item) : kStale;
    }
    return -1;
}

}  // namespace ostrel
