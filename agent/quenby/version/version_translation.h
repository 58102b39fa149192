// The order in which the string tables of a version resource are tried, from its
// \VarFileInfo\Translation pairs, and the tables' names. Portable (version_resource.cpp reads
// the resource).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenby {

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

}  // namespace quenby
