// Whether a module is in another process's loader list, read from that process's memory: the
// loader data that its PEB points to, the load-order list walked from the tail (a module loaded
// late, as the core module is, sits near the end), a name read only when its length matches.
//
// Everything read is the other process's data and may change while we read it: every pointer is
// checked before it is followed, lengths are clamped, the walk is capped, and a list that does
// not link up (torn by a load or unload under way, or not what we expect at all) gives
// cannot_tell, never an answer. Either answer needs a walk that came back to the list head
// through the process's own image, every entry linked both ways: "loaded" a matching name
// among those entries, "not loaded" none. So an entry linked into one direction only is never
// believed; an entry linked both ways is, as it is by every reader of the process's own memory
// (the process owns that memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/quenby/public/module_answer.h"
#include "quenby/api.h"

namespace quenby {

// The 32-bit layouts of PEB, PEB_LDR_DATA and LDR_DATA_TABLE_ENTRY (the parts we read).
constexpr std::uint32_t kPebImageBase32 = 0x08;
constexpr std::uint32_t kPebLdr32 = 0x0C;
constexpr std::uint32_t kLdrLoadOrderHead32 = 0x0C;
constexpr std::uint32_t kEntryDllBase32 = 0x18;
constexpr std::uint32_t kEntryFullName32 = 0x24;  // UNICODE_STRING: Length, MaximumLength, Buffer
constexpr std::size_t kEntryBytes32 = 0x2C;
// Entries walked at most: far above any real process's modules.
constexpr std::size_t kMaxLoaderEntries = 8192;

// Reads `bytes` bytes at `address` of the other process; false unless all of them were read.
using ReadProcess = std::function<bool(std::uint32_t address, void* to, std::size_t bytes)>;

// One entry of the load-order list, from its bytes.
struct LoaderEntry32 {
    std::uint32_t next = 0;      // Flink
    std::uint32_t previous = 0;  // Blink
    std::uint32_t base = 0;
    std::uint16_t name_bytes = 0;
    std::uint32_t name = 0;
};
QUENBY_API LoaderEntry32 loader_entry32(const unsigned char* bytes);  // kEntryBytes32 of them

// Whether a name of `name_bytes` bytes can be one of `wanted` (lengths in characters): the only
// names worth reading. An odd byte count is no UTF-16 text.
QUENBY_API bool name_length_matches(std::uint16_t name_bytes, const std::vector<std::u16string>& wanted);

// The load-order list of the process whose 32-bit PEB is at `peb`, walked from the tail: `visit`
// for each entry (false from it ends the walk). True when the walk came back to the list head
// through the process's own image, every entry linked both ways; false for a list that does not
// link up, is longer than `max_entries`, or that `visit` gave up on.
using VisitEntry = std::function<bool(const LoaderEntry32&)>;
QUENBY_API bool walk_loader_list32(const ReadProcess& read, std::uint32_t peb, const VisitEntry& visit,
                        std::size_t max_entries = kMaxLoaderEntries);

// The full names of every entry, tail first, of a list that linked up; false (and no names) else.
QUENBY_API bool loader_list_names32(const ReadProcess& read, std::uint32_t peb, std::vector<std::u16string>& names,
                         std::size_t max_entries = kMaxLoaderEntries);

// The answer for the process whose 32-bit PEB is at `peb`. `equal` compares a name read from the
// list with one of `wanted` (the caller's rule of case). At most `max_entries` entries are walked
// (a smaller cap only for the fuzz target), each read once, and a name only when its length
// matches.
QUENBY_API ModuleAnswer find_in_loader_list32(const ReadProcess& read, std::uint32_t peb, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   std::size_t max_entries = kMaxLoaderEntries);

// Reads of another process's memory a page at a time, for one walk. A loader list's entries and
// their names lie together on a few heap pages, and where each read is a round trip to another
// process (under wine, to the server) a page read whole answers the reads of every entry on it.
// A page is read whole the first time a read touches it and answered from then on; a page that
// does not read whole (a region that ends or is guarded inside it) is remembered as such and
// its reads go to `read` as asked, as does a read of more than two pages. Nothing is kept past
// clear(), so a walk that is tried again reads afresh; at most kPagedReadPages pages are kept.
constexpr std::uint32_t kPageBytes = 4096;
constexpr std::size_t kPagedReadPages = 32;
class QUENBY_API PagedRead {
public:
    explicit PagedRead(ReadProcess read) : read_(std::move(read)) {}
    bool operator()(std::uint32_t address, void* to, std::size_t bytes);
    void clear() {
        pages_.clear();
        unreadable_.clear();
    }

private:
    struct Page {
        std::uint32_t base;
        std::vector<unsigned char> bytes;  // kPageBytes of them
    };
    const unsigned char* page(std::uint32_t base);

    ReadProcess read_;
    std::vector<Page> pages_;
    std::vector<std::uint32_t> unreadable_;  // bases of pages that did not read whole
};

}  // namespace quenby
