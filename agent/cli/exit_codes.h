// Exit-code tables of the command-line programs. Each program lists its codes once, as an
// X-macro of (enumerator, code, text); the enum and the "Exit codes: ..." part of its usage text
// both come from that list, so a code cannot be added to one and forgotten in the other:
//
//   #define PROGRAM_EXIT_CODES(X) X(kExitDone, 0, "done") X(kExitUsage, 2, "wrong arguments")
//   enum ExitCode : int { PROGRAM_EXIT_CODES(GOLD_CLI_EXIT_ENUMERATOR) };
//   inline constexpr gold_cli::ExitCodeRow kExitCodes[] = {PROGRAM_EXIT_CODES(GOLD_CLI_EXIT_ROW)};
//   ... usage + gold_cli::exit_codes_text(kExitCodes)
#pragma once

#include <cstddef>
#include <string>

namespace gold_cli {

// The widest line of the programs' usage texts.
inline constexpr std::size_t kUsageWidth = 96;

struct ExitCodeRow {
    int code;
    const char* name;  // the enumerator, for messages and tests
    const char* text;  // what the code means, ASCII, no line breaks
};

// "Exit codes: 0 done, 2 wrong arguments." for the rows in their order, broken at blanks (never
// between a code and its text's first word) into lines of at most `width` characters (a longer
// word stays whole on its own line); no line break at the end. (No default width here: a call
// with an array and a width must not land on this overload with the width taken for the count.)
std::string exit_codes_text(const ExitCodeRow* rows, std::size_t count, std::size_t width);

template <std::size_t N>
std::string exit_codes_text(const ExitCodeRow (&rows)[N], std::size_t width = kUsageWidth) {
    return exit_codes_text(rows, N, width);
}

// The same for the programs whose usage text is wide (ASCII widened).
std::wstring widen_ascii(const std::string& text);

}  // namespace gold_cli

#define GOLD_CLI_EXIT_ENUMERATOR(name, code, text) name = (code),
#define GOLD_CLI_EXIT_ROW(name, code, text) gold_cli::ExitCodeRow{(code), #name, text},
