#include "agent/quenby/process/process_list.h"

#include <algorithm>
#include <cstring>

namespace quenby {

namespace {

// The walk both readers share: `take` gets each entry's offset once the entry holds `entry` bytes.
template <class Take>
void walk_entries(const unsigned char* data, std::size_t bytes, std::size_t entry, Take take) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < kMaxSnapshotEntries && bytes - at >= entry; ++n) {
        std::uint32_t next = 0;
        std::memcpy(&next, data + at, sizeof next);
        take(at);
        if (next == 0 || next > bytes - at) {
            return;
        }
        at += next;
    }
}

std::uint32_t id_at(const unsigned char* data, std::size_t id_bytes) {
    std::uint64_t id = 0;
    std::memcpy(&id, data, id_bytes);  // little-endian: the low bytes first
    return static_cast<std::uint32_t>(id);
}

}  // namespace

void process_ids_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                    std::vector<std::uint32_t>& out) {
    if (data == nullptr || (id_bytes != 4 && id_bytes != 8) || id_offset > bytes) {
        return;
    }
    const std::size_t entry = std::max(sizeof(std::uint32_t), id_offset + id_bytes);  // what one entry must hold
    walk_entries(data, bytes, entry, [&](std::size_t at) { out.push_back(id_at(data + at + id_offset, id_bytes)); });
}

void processes_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                  std::size_t created_offset, std::vector<ListedProcess>& out) {
    if (data == nullptr || (id_bytes != 4 && id_bytes != 8) || id_offset > bytes || created_offset > bytes) {
        return;
    }
    const std::size_t entry =
        std::max({sizeof(std::uint32_t), id_offset + id_bytes, created_offset + sizeof(std::uint64_t)});
    walk_entries(data, bytes, entry, [&](std::size_t at) {
        ListedProcess p;
        p.id = id_at(data + at + id_offset, id_bytes);
        std::memcpy(&p.created, data + at + created_offset, sizeof p.created);
        out.push_back(p);
    });
}

std::size_t process_list_bytes(std::size_t last_bytes) {
    if (last_bytes >= kMaxProcessListBytes) {
        return kMaxProcessListBytes;
    }
    const std::size_t want = last_bytes + last_bytes / 4 + 16 * 1024;
    return want < kMaxProcessListBytes ? want : kMaxProcessListBytes;
}

void ProcessTable::listed(const std::vector<ListedProcess>& processes) {
    std::unordered_map<std::uint32_t, Known> next;
    next.reserve(processes.size());
    for (const ListedProcess& p : processes) {
        Known& k = next[p.id];
        if (k.listed) {
            continue;  // the first of two entries under one id (a torn list) stands
        }
        k.created = p.created;
        k.listed = true;
        const auto before = known_.find(p.id);
        if (before != known_.end() && before->second.created == p.created) {
            k.path = std::move(before->second.path);
            k.has_path = before->second.has_path;
            k.peb = before->second.peb;
        }
    }
    known_ = std::move(next);
    unlisted_ = 0;
}

bool ProcessTable::kept_path(std::uint32_t id, std::u16string& path) const {
    const auto it = known_.find(id);
    if (it == known_.end() || !it->second.listed || !it->second.has_path) {
        return false;
    }
    path = it->second.path;
    return true;
}

void ProcessTable::path_read(std::uint32_t id, std::uint64_t created, const std::u16string& path) {
    auto it = known_.find(id);
    if (it == known_.end()) {
        if (unlisted_ >= kMaxUnlistedProcesses) {
            return;
        }
        ++unlisted_;
        it = known_.emplace(id, Known{}).first;
        it->second.created = created;
    } else if (it->second.created != created) {
        // Another process than the one the list showed: its id changed hands since. Its path is
        // not kept until a list shows it.
        it->second = Known{};
        it->second.created = created;
    }
    Known& k = it->second;
    k.has_path = !path.empty() && path.size() <= kMaxKeptPathChars;
    k.path = k.has_path ? path : std::u16string();
}

bool ProcessTable::kept_peb(std::uint32_t id, std::uint32_t& peb) const {
    const auto it = known_.find(id);
    if (it == known_.end() || !it->second.listed || it->second.peb == 0) {
        return false;
    }
    peb = it->second.peb;
    return true;
}

void ProcessTable::peb_read(std::uint32_t id, std::uint32_t peb) {
    const auto it = known_.find(id);
    if (it != known_.end() && it->second.listed) {
        it->second.peb = peb;
    }
}

bool ProcessTable::expected_created(std::uint32_t id, std::uint64_t& created) const {
    const auto it = known_.find(id);
    if (it == known_.end()) {
        return false;
    }
    created = it->second.created;
    return true;
}

}  // namespace quenby
