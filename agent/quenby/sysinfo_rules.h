// The pure rules behind the environment, process and version-resource calls of the foundation
// library on Win32: path shapes, the system-image rule, the process list's buffer and the
// clamping of lengths read from version resources (the general buffer growth is
// agent/win/grow_buffer.h). Portable, so the native unit tests check them by table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

// Processes or modules walked in one toolhelp snapshot at most. Far above what even a busy
// server runs; it only ends a walk that a broken snapshot would never end.
constexpr std::size_t kMaxSnapshotEntries = 65536;

// `dir` with exactly one closing separator (with_separator) or none. A drive root ("C:\") keeps
// its separator either way: "C:" alone would mean the current folder of drive C.
std::u16string set_closing_separator(std::u16string_view dir, bool with_separator);

// The folder part of a path with its closing separator ("C:\a\b.exe" gives "C:\a\"); empty when
// the path has no separator. Both '\' and '/' count as separators.
std::u16string folder_of(std::u16string_view path);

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

// The system-process rule. True for:
//   - an empty path (a process without an image file, such as the kernel's own);
//   - an image anywhere below <windows>\System32 or <windows>\SysWOW64 (the operating system's
//     own programs, 32- and 64-bit);
//   - an image directly in the Windows directory (explorer.exe and its kind).
// `path` should be a full path as GetFullPathNameW leaves it ("..", "." resolved); a leading
// "\\?\" is ignored and '/' counts as '\'. `windows_dir` has no closing separator. Comparison is
// case-insensitive. An empty windows_dir matches nothing.
bool is_system_image_path(std::u16string_view path, std::u16string_view windows_dir);

// A language and code page pair of a version resource's \VarFileInfo\Translation table.
struct VersionTranslation {
    std::uint16_t language = 0;
    std::uint16_t code_page = 0;
    bool operator==(const VersionTranslation& o) const { return language == o.language && code_page == o.code_page; }
};

// Translation pairs considered at most; a real resource lists one or two.
constexpr std::size_t kMaxVersionTranslations = 64;

// The string tables to try, in order, without repeats: every listed pair; then each listed
// language with the code pages Unicode (04B0), Windows Latin-1 (04E4) and neutral (0000); then
// US English (0409) with the same three.
std::vector<VersionTranslation> version_lookup_order(const std::vector<VersionTranslation>& listed);

// The string-table name of a pair: eight upper-case hex digits, language first ("040904B0").
std::u16string version_table_name(VersionTranslation t);

// The buffer that a version resource whose root block declares `root_length` bytes needs,
// as GetFileVersionInfoSizeW would size it: four times the block and 4 bytes (room for the
// converted copies of a 16-bit block; a 32-bit one needs twice the block and 4). At most `cap`;
// 0 when the length is 0 (no resource was copied).
std::size_t version_buffer_bytes(std::uint16_t root_length, std::size_t cap);

// How many of `count` items of `unit_bytes` each, starting `offset_bytes` into a buffer of
// `buffer_bytes`, lie inside the buffer. 0 when the start lies outside (negative or at the end).
std::size_t items_within(std::int64_t offset_bytes, std::size_t count, std::size_t unit_bytes, std::size_t buffer_bytes);

}  // namespace quenby
