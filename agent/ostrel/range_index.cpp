#include "agent/ostrel/range_index.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

namespace ostrel {

namespace {

bool parse_ends(const HIPPortFromTo_Local& r, IpAddress& from, IpAddress& to) {
    return parse_ip(r.ip_from.to_u16(), from) && parse_ip(r.ip_to.to_u16(), to) && from.same_family(to) &&
           from.compare(to) <= 0;
}

// The lists of the groups the library filled, by the address of the list object: that address
// belongs to one live group at a time, and the group's destructor takes its entry out.
struct Attached {
    const HIPPortFromTo_Local* data;  // the list's storage and size when the index was attached
    std::size_t size;
    std::shared_ptr<const RangeIndex> index;
};

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, Attached> lists;
};

Table& table() {
    // Never destroyed: groups in static storage (the disk manager's copy) may go after it would.
    static Table* t = new Table;
    return *t;
}

}  // namespace

void RangeIndex::Family::finish() {
    if (spans.empty()) return;
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        const int c = a.from.compare(b.from);
        return c != 0 ? c < 0 : a.item < b.item;
    });
    leaves = 1;
    while (leaves < spans.size()) leaves *= 2;
    max_to.assign(2 * leaves, IpAddress{});
    min_port.assign(2 * leaves, INT_MAX);
    max_port.assign(2 * leaves, INT_MIN);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        max_to[leaves + i] = spans[i].to;
        min_port[leaves + i] = spans[i].port_from;
        max_port[leaves + i] = spans[i].port_to;
    }
    for (std::size_t n = leaves - 1; n >= 1; --n) {
        const IpAddress& a = max_to[2 * n];
        const IpAddress& b = max_to[2 * n + 1];
        max_to[n] = a.compare(b) >= 0 ? a : b;
        min_port[n] = std::min(min_port[2 * n], min_port[2 * n + 1]);
        max_port[n] = std::max(max_port[2 * n], max_port[2 * n + 1]);
    }
}

std::shared_ptr<const RangeIndex> RangeIndex::build(const HList<HIPPortFromTo_Local>& ranges) {
    auto index = std::make_shared<RangeIndex>();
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
    index->count_ = ranges.size();
    return index;
}

std::shared_ptr<const RangeIndex> index_of(const HList<HIPPortFromTo_Local>& ranges) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto it = t.lists.find(&ranges);
    if (it == t.lists.end() || it->second.data != ranges.vec().data() || it->second.size != ranges.size()) {
        return nullptr;
    }
    return it->second.index;
}

void attach_index(const HIPGroup_Local& group, std::shared_ptr<const RangeIndex> index) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.lists[&group.ip_ranges] = {group.ip_ranges.vec().data(), group.ip_ranges.size(), std::move(index)};
}

void group_copied(const HIPGroup_Local& from, const HIPGroup_Local& to) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.lists.empty()) return;  // nothing indexed: the common case of groups built by hand
    const auto it = t.lists.find(&from.ip_ranges);
    if (it != t.lists.end() && it->second.data == from.ip_ranges.vec().data() && it->second.size == from.ip_ranges.size()) {
        std::shared_ptr<const RangeIndex> index = it->second.index;
        t.lists[&to.ip_ranges] = {to.ip_ranges.vec().data(), to.ip_ranges.size(), std::move(index)};
    } else {
        t.lists.erase(&to.ip_ranges);
    }
}

void group_gone(const HIPGroup_Local& group) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.lists.empty()) t.lists.erase(&group.ip_ranges);
}

bool range_holds(const HIPPortFromTo_Local& range, const IpAddress& addr, int port) {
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
    if (const std::shared_ptr<const RangeIndex> index = index_of(ranges)) {
        // The index was built from this very list; each candidate is confirmed on the record.
        return index->find(probe, port, [&](std::uint32_t item) {
            return item < ranges.size() && range_holds(ranges[item], probe, port);
        });
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (range_holds(ranges[i], probe, port)) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace ostrel
