// The parsed form of a group's ranges, so that a connection is matched in logarithmic time
// instead of parsing every range text again. Portable and pure apart from one process-wide table.
//
// The index is built when the policy file is parsed and travels with the group records that the
// library fills: HIPGroup_Local's copy constructor, assignment and destructor (which live in this
// library) keep the table of indexed range lists up to date, so a copy of a group finds the same
// index and a destroyed group's list is never taken for another. A list the library did not fill
// (or one whose size or storage changed since) has no index and is matched by parsing its texts.
//
// Every range the index offers as a match is checked against the live record (its texts parsed
// again, its ports read) before it counts, so an index can never make a connection match that the
// texts do not. Texts of a filled list that are changed in place can make it miss one, so treat
// the ranges of a filled group as read-only and build a new list to change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/ostrel/ip_address.h"
#include "ostrel/policy_types.h"

namespace ostrel {

class RangeIndex {
public:
    // Ranges whose texts do not parse, differ in family or are reversed are left out: they match
    // nothing, as in the parsing path.
    static std::shared_ptr<const RangeIndex> build(const HList<HIPPortFromTo_Local>& ranges);

    // Position in the indexed list of a range holding (addr, port) that `accept` agrees with, or -1.
    // `accept` is asked about candidates in no particular order.
    template <class Accept>
    long find(const IpAddress& addr, int port, Accept&& accept) const {
        const Family& f = addr.v4 ? v4_ : v6_;
        return f.find(addr, port, [&](std::uint32_t item) { return accept(item); });
    }

    std::size_t size() const { return count_; }

private:
    struct Span {
        IpAddress from;
        IpAddress to;
        std::int32_t port_from;
        std::int32_t port_to;
        std::uint32_t item;  // position in the list
    };
    // Spans sorted by their lower address, with a segment tree over them holding each node's
    // highest upper address and widest port bounds, so a lookup only descends where a span can
    // hold the probe.
    struct Family {
        std::vector<Span> spans;
        std::size_t leaves = 0;  // power of two >= spans.size()
        std::vector<IpAddress> max_to;
        std::vector<std::int32_t> min_port;
        std::vector<std::int32_t> max_port;

        void finish();
        template <class Accept>
        long find(const IpAddress& addr, int port, Accept&& accept) const;
        template <class Accept>
        long descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit, const IpAddress& addr, int port,
                     Accept& accept) const;
    };

    Family v4_;
    Family v6_;
    std::size_t count_ = 0;
};

// The index attached to `ranges` (the ip_ranges of a group the library filled), if any, and only
// while the list still has the storage and size it had when the index was attached.
std::shared_ptr<const RangeIndex> index_of(const HList<HIPPortFromTo_Local>& ranges);

// Attaches `index` to `group`'s ranges (built from exactly those ranges).
void attach_index(const HIPGroup_Local& group, std::shared_ptr<const RangeIndex> index);

// Called by HIPGroup_Local's copy constructor, assignment and destructor.
void group_copied(const HIPGroup_Local& from, const HIPGroup_Local& to);
void group_gone(const HIPGroup_Local& group);

// Position of the first range found that holds (addr, port), or -1: through the index when the
// list has one, else by parsing each range's texts. Ports outside 1..65535 and addresses that do
// not parse match nothing.
long find_range(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port);

// Whether one range record holds the address (already parsed) and port.
bool range_holds(const HIPPortFromTo_Local& range, const IpAddress& addr, int port);

// ---------------------------------------------------------------------------------------------

template <class Accept>
long RangeIndex::Family::find(const IpAddress& addr, int port, Accept&& accept) const {
    if (spans.empty()) return -1;
    // Spans [0, limit) start at or below the probe; only they can hold it.
    std::size_t lo = 0;
    std::size_t hi = spans.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (spans[mid].from.compare(addr) <= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) return -1;
    return descend(1, 0, leaves, lo, addr, port, accept);
}

template <class Accept>
long RangeIndex::Family::descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t limit, const IpAddress& addr,
                                 int port, Accept& accept) const {
    if (lo >= limit || max_to[node].compare(addr) < 0 || port < min_port[node] || port > max_port[node]) {
        return -1;
    }
    if (hi - lo == 1) {
        const Span& s = spans[lo];
        return accept(s.item) ? static_cast<long>(s.item) : -1;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const long left = descend(2 * node, lo, mid, limit, addr, port, accept);
    if (left >= 0) return left;
    return descend(2 * node + 1, mid, hi, limit, addr, port, accept);
}

}  // namespace ostrel
