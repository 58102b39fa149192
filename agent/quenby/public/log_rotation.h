// The bound and the generations of a rotated log file (agent.log, goldhost's messages.log): the
// numbers and the decisions, portable, so the native unit tests check them. log_file_win.h
// does the renames.
#pragma once

#include <cstdint>
#include <string_view>

#include "quenby/api.h"

namespace quenby {

// Upper bound of the live log file. Chosen so a day of busy watchdog cycles fits while the file
// stays small enough to open in a text editor.
constexpr std::uint64_t kLogMaxBytes = 4u * 1024u * 1024u;

// How far past the bound the live file may grow while it cannot be rotated (an older generation
// is held open by another program). Past it, lines are dropped and counted until rotation works.
constexpr std::uint64_t kLogOverflowBytes = 256u * 1024u;

// Older generations kept beside the live file (agent.log.1 newest ... agent.log.N oldest), unless
// %GOLD_LOG_GENERATIONS% says otherwise.
constexpr int kLogDefaultGenerations = 5;
constexpr int kLogMaxGenerations = 99;

// Older generations to keep, from the text of %GOLD_LOG_GENERATIONS%: a decimal number from 1 to
// kLogMaxGenerations; empty or anything else gives kLogDefaultGenerations.
QUENBY_API int log_generations_from(std::u16string_view text);

// True when a line of `line_bytes` must go into a fresh file: the current file is not empty and
// the line would take it past `limit`. A single line longer than the limit still gets written,
// alone in its own generation, rather than being lost.
bool log_needs_rotation(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit);

// True when a file that could not be rotated is too full for the line: it would pass
// `limit + overflow`. An empty file always takes the line.
bool log_over_cap(std::uint64_t current_bytes, std::uint64_t line_bytes, std::uint64_t limit, std::uint64_t overflow);

}  // namespace quenby
