#include "agent/ostrel/public/range_index.h"

#include <algorithm>

namespace ostrel {

namespace {

// A span scan costs less than the tree below this many spans in a family.
constexpr std::size_t kMinTreeSpans = 8;

// The word that marks a list as the ip_ranges of a group the library indexed (HList::owner_word).
constexpr std::uint32_t kGroupRangesWord = 0x47524e47;  // "GNRG"

// Both ends are inclusive, so a single address (from equal to to) passes. The family test comes
// before the order test, so only ends of one family are compared.
bool parse_ends(const HIPPortFromTo_Local& r, IpAddress& from, IpAddress& to) {
    return parse_ip(r.ip_from.to_u16(), from) && parse_ip(r.ip_to.to_u16(), to) && from.same_family(to) &&
           from.compare(to) <= 0;
}

// The distance from a group to its ip_ranges, taken from a group object rather than offsetof
// (the record is not standard-layout).
std::ptrdiff_t ranges_offset() {
    static const std::ptrdiff_t offset = [] {
        const HIPGroup_Local probe;
        return reinterpret_cast<const char*>(&probe.ip_ranges) - reinterpret_cast<const char*>(&probe);
    }();
    return offset;
}

// The owner word is tested first because the pointer arithmetic is valid only for a list that sits
// inside a HIPGroup_Local; on a bare list it would point at unrelated memory.
const HIPGroup_Local* group_of(const HList<HIPPortFromTo_Local>& ranges) {
    if (ranges.owner_word() != kGroupRangesWord) return nullptr;
    return reinterpret_cast<const HIPGroup_Local*>(reinterpret_cast<const char*>(&ranges) - ranges_offset());
}

// Takes over one reference to index, which the caller must already hold, and drops the group's old
// one. The list's storage address is noted so that index_of can tell when the list has been
// reallocated.
void set_slot(HIPGroup_Local& group, const RangeIndex* index) {
    if (group.range_index != nullptr) static_cast<const RangeIndex*>(group.range_index)->release();
    group.range_index = index;
    group.range_index_items = index != nullptr ? group.ip_ranges.vec().data() : nullptr;
    group.ip_ranges.set_owner_word(index != nullptr ? kGroupRangesWord : 0);
}

}  // namespace

void RangeIndex::release() const {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes the other holders' earlier accesses happen before the
    // delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void RangeIndex::Family::finish() {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        const int c = a.from.compare(b.from);
        return c != 0 ? c < 0 : a.item < b.item;
    });
    // With 7 spans leaves stays 0 and find scans the sorted list; from 8 on the tree is built.
    if (spans.size() < kMinTreeSpans) return;
    for (const Span& s : spans) {
        bounds.push_back(s.port_from);
        // Bounds are half-open, hence the + 1: ports 80-80 and 80-443 give the bounds 80, 81, 444
        // and the leaves [80, 81) and [81, 444).
        bounds.push_back(s.port_to + 1);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // Cannot wrap: build drops reversed port ranges, so each span adds two different bounds.
    const std::size_t intervals = bounds.size() - 1;
    leaves = 1;
    while (leaves < intervals) leaves *= 2;
    const auto leaf_of = [&](std::int32_t port) {
        return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), port) - bounds.begin());
    };
    // Each span at the nodes that cover its leaves [a, b): counted first, then placed, in the
    // spans' order, so that every node lists its spans by lower address.
    const auto for_each_node = [&](const Span& s, auto&& visit) {
        std::size_t l = leaves + leaf_of(s.port_from);
        std::size_t r = leaves + leaf_of(s.port_to + 1);
        // Climbs from the leaves, taking a node when its parent would cover too much. With 4
        // leaves, a span over leaves 1 to 3 starts at l = 5, r = 8, visits node 5, then node 3,
        // and stops at l = r = 2.
        for (; l < r; l /= 2, r /= 2) {
            if (l & 1) visit(l++);
            if (r & 1) visit(--r);
        }
    };
    std::vector<std::uint32_t> count(2 * leaves + 1, 0);
    // Counting at n + 1 makes the running sum below give each node's start: 2 entries at node 1
    // and 3 at node 2 yield starts 0, 2 and 5 for nodes 1, 2 and 3.
    for (const Span& s : spans) for_each_node(s, [&](std::size_t n) { ++count[n + 1]; });
    node_begin.assign(2 * leaves + 1, 0);
    for (std::size_t n = 1; n <= 2 * leaves; ++n) node_begin[n] = node_begin[n - 1] + count[n];
    entry_span.assign(node_begin.back(), 0);
    std::vector<std::uint32_t> fill(node_begin.begin(), node_begin.end() - 1);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        for_each_node(spans[i], [&](std::size_t n) { entry_span[fill[n]++] = static_cast<std::uint32_t>(i); });
    }
    entry_reach.assign(entry_span.size(), 0);
    for (std::size_t n = 1; n < 2 * leaves; ++n) {
        for (std::uint32_t e = node_begin[n]; e < node_begin[n + 1]; ++e) {
            // A node's first entry is its own predecessor, so the running maximum starts afresh
            // per node. Upper ends .50, .20, .90 give the first, the first and the third span.
            const std::uint32_t prev = e > node_begin[n] ? entry_reach[e - 1] : entry_span[e];
            entry_reach[e] = spans[entry_span[e]].to.compare(spans[prev].to) > 0 ? entry_span[e] : prev;
        }
    }
}

long RangeIndex::Family::holder_at(std::size_t node, const IpAddress& addr) const {
    std::uint32_t lo = node_begin[node];
    std::uint32_t hi = node_begin[node + 1];
    const std::uint32_t first = lo;
    while (lo < hi) {  // the first entry whose lower address is above the probe
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (spans[entry_span[mid]].from.compare(addr) <= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == first) return -1;
    // Entries before lo all start at or below the address, so if the one reaching highest ends
    // below it, none holds it. Ports need no test here: find visits only nodes that cover the
    // probe's port.
    const std::uint32_t reach = entry_reach[lo - 1];
    return addr.compare(spans[reach].to) <= 0 ? static_cast<long>(reach) : -1;
}

std::unique_ptr<RangeIndex> RangeIndex::build(const HList<HIPPortFromTo_Local>& ranges) {
    std::unique_ptr<RangeIndex> index(new RangeIndex);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const HIPPortFromTo_Local& r = ranges[i];
        IpAddress from;
        IpAddress to;
        if (r.port_from > r.port_to || !parse_ends(r, from, to)) continue;
        (from.v4 ? index->v4_ : index->v6_)
            .spans.push_back({from, to, r.port_from, r.port_to, static_cast<std::uint32_t>(i)});
    }
    index->v4_.finish();
    index->v6_.finish();
    // The full list size, skipped ranges included, because index_of compares it with the list: 10
    // ranges of which 2 do not parse give 8 spans but a count of 10.
    index->count_ = ranges.size();
    return index;
}

const RangeIndex* index_of(const HList<HIPPortFromTo_Local>& ranges) {
    const HIPGroup_Local* group = group_of(ranges);
    if (group == nullptr || group->range_index == nullptr) return nullptr;
    const auto* index = static_cast<const RangeIndex*>(group->range_index);
    if (group->range_index_items != ranges.vec().data() || index->size() != ranges.size()) return nullptr;
    return index;
}

// This release is unique_ptr's: it hands the index's initial reference to the group without
// lowering the count.
void attach_index(HIPGroup_Local& group, std::unique_ptr<RangeIndex> index) { set_slot(group, index.release()); }

void group_copied(const HIPGroup_Local& from, HIPGroup_Local& to) {
    const RangeIndex* index = index_of(from.ip_ranges);
    // Retained before set_slot drops the old index: if both groups are the same object, the count
    // goes from 1 to 2 and back instead of reaching 0.
    if (index != nullptr) index->retain();
    set_slot(to, index);
}

void group_gone(HIPGroup_Local& group) { set_slot(group, nullptr); }

bool range_holds(const HIPPortFromTo_Local& range, const IpAddress& addr, int port) {
    // The ports are compared first, which spares parsing two texts for a range that cannot match.
    if (port < range.port_from || port > range.port_to) return false;
    IpAddress from;
    IpAddress to;
    // Each end in the probe's family: a range whose ends differ in family holds nothing.
    if (!parse_ip(range.ip_from.to_u16(), from) || !parse_ip(range.ip_to.to_u16(), to) || !from.same_family(addr) ||
        !to.same_family(addr)) {
        return false;
    }
    return from.compare(addr) <= 0 && addr.compare(to) <= 0;
}

long find_range(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port) {
    if (port < 1 || port > 65535) return -1;
    IpAddress probe;
    if (!parse_ip(addr.to_u16(), probe)) return -1;
    if (const RangeIndex* index = index_of(ranges)) {
        // The index was built from this very list; the candidate is confirmed on the record.
        const long found = index->find(probe, port, [&](std::uint32_t item) {
            return item < ranges.size() && range_holds(ranges[item], probe, port);
        });
        // A position or -1 is final. kStale only says that the candidate's record no longer holds
        // the probe; another range may, so the list is scanned.
        if (found != RangeIndex::kStale) return found;
    }
    // This scan returns the lowest matching position, while the index may return another when
    // ranges overlap.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (range_holds(ranges[i], probe, port)) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace ostrel
