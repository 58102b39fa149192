// The process list from the system's process information (NtQuerySystemInformation): how its
// entries are walked, how large the buffer for the next list is, and what the library keeps
// about the processes of the last list. Portable, so the native unit tests check it by table;
// hprocess_win.cpp makes the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenby {

// Processes or modules walked in one toolhelp snapshot at most. Far above what even a busy
// server runs; it only ends a walk that a broken snapshot would never end.
constexpr std::size_t kMaxSnapshotEntries = 65536;

// One process of a list: its id and its creation time (the system's units, FILETIME). The two
// together name one process: an id is given to another process only after its holder has ended,
// and that one starts later.
struct ListedProcess {
    std::uint32_t id = 0;
    std::uint64_t created = 0;
    bool operator==(const ListedProcess& o) const { return id == o.id && created == o.created; }
};

// The process list, from the system's process information (NtQuerySystemInformation): entries
// chained by the 32-bit byte offset at the start of each (0 ends the chain), each with the
// process id as an unsigned field of `id_bytes` (4 or 8, a pointer's width) at `id_offset`.
// process_ids_in appends the ids of the first `bytes` bytes of `data`; the walk stops at an entry
// whose id would not lie wholly inside them, and after kMaxSnapshotEntries entries.
// processes_in does the same walk and also takes each entry's creation time, the 64-bit field at
// `created_offset` (an entry whose creation time does not lie wholly inside the bytes ends the
// walk as well).
// process_list_bytes is the buffer for the next list after one that took `last_bytes`: a quarter
// more and 16 KiB besides, so that processes started in between still fit and the next list
// takes one call; at most kMaxProcessListBytes.
constexpr std::size_t kMaxProcessListBytes = 64u * 1024u * 1024u;  // ~200k processes with their threads
void process_ids_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                    std::vector<std::uint32_t>& out);
void processes_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                  std::size_t created_offset, std::vector<ListedProcess>& out);
std::size_t process_list_bytes(std::size_t last_bytes);

// What the library knows about processes between two lists: the processes of the last list, the
// image path read for each of them, and the process whose path was read last under an id that
// the list did not show (yet).
//
// A path is served from here only for a process of the last list, read at the creation time the
// list shows: the path of a running process never changes, so until the next list it is the
// answer a fresh read gives while that process runs. Each list keeps the paths of the processes
// it still shows (same id and creation time) and forgets the others: a process that ended, and
// one whose id another process took, are read afresh. Nothing here holds a process open.
//
// The same holds for where a listed process's PEB lies (the system's answer, fixed for the
// process's life): kept for the processes of the last list, forgotten with them.
//
// The creation time that a termination must meet is the one of the process whose path was read
// last under that id (a read after the list that met another process than the list's names that
// other one), else the list's.
//
// Bounded: the entries of one list (kMaxSnapshotEntries at most), kMaxUnlistedProcesses reads
// outside it (beyond them the oldest are forgotten with the next list), paths of at most
// kMaxKeptPathChars characters (a longer one is read afresh every time).
class ProcessTable {
public:
    static constexpr std::size_t kMaxUnlistedProcesses = 4096;
    static constexpr std::size_t kMaxKeptPathChars = 1024;

    // A new list replaces the last one.
    void listed(const std::vector<ListedProcess>& processes);
    // The path kept for `id`: true when the last list shows `id` and its path was read at the
    // list's creation time.
    bool kept_path(std::uint32_t id, std::u16string& path) const;
    // The path read for `id` through a handle whose process was created at `created` (empty when
    // the process had ended or refused it; an empty path is not kept).
    void path_read(std::uint32_t id, std::uint64_t created, const std::u16string& path);
    // The creation time a termination of `id` must meet: false when nothing is known of `id`.
    bool expected_created(std::uint32_t id, std::uint64_t& created) const;
    // The PEB address the system gave for `id`, kept for a process of the last list; false when
    // none is kept.
    bool kept_peb(std::uint32_t id, std::uint32_t& peb) const;
    // The system gave `peb` for `id`: kept when the last list shows `id` (a process the list does
    // not show is asked again).
    void peb_read(std::uint32_t id, std::uint32_t peb);

private:
    struct Known {
        std::uint64_t created = 0;
        std::u16string path;
        bool has_path = false;
        bool listed = false;  // shown by the last list, at this creation time
        std::uint32_t peb = 0;  // 0: none kept
    };
    std::unordered_map<std::uint32_t, Known> known_;
    std::size_t unlisted_ = 0;
};

}  // namespace quenby
