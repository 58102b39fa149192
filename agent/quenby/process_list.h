// The process list from the system's process information (NtQuerySystemInformation): how its
// entries are walked and how large the buffer for the next list is. Portable, so the native unit
// tests check it by table; hprocess_win.cpp makes the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenby {

// Processes or modules walked in one toolhelp snapshot at most. Far above what even a busy
// server runs; it only ends a walk that a broken snapshot would never end.
constexpr std::size_t kMaxSnapshotEntries = 65536;

// The process list, from the system's process information (NtQuerySystemInformation): entries
// chained by the 32-bit byte offset at the start of each (0 ends the chain), each with the
// process id as an unsigned field of `id_bytes` (4 or 8, a pointer's width) at `id_offset`.
// process_ids_in appends the ids of the first `bytes` bytes of `data`; the walk stops at an entry
// whose id would not lie wholly inside them, and after kMaxSnapshotEntries entries.
// process_list_bytes is the buffer for the next list after one that took `last_bytes`: a quarter
// more and 16 KiB besides, so that processes started in between still fit and the next list
// takes one call; at most kMaxProcessListBytes.
constexpr std::size_t kMaxProcessListBytes = 64u * 1024u * 1024u;  // ~200k processes with their threads
void process_ids_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                    std::vector<std::uint32_t>& out);
std::size_t process_list_bytes(std::size_t last_bytes);

}  // namespace quenby
