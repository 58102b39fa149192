// The exit-code tables' usage text (agent/cli/exit_codes.h): every row in its order, the lines
// broken at blanks within the width, a code never alone at a line's end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/cli/exit_codes.h"

namespace {

#define SAMPLE_EXIT_CODES(X)              \
    X(kSampleDone, 0, "done")             \
    X(kSampleUsage, 2, "wrong arguments") \
    X(kSampleLong, 7, "a failure whose text is long enough to wrap")

enum SampleExitCode : int { SAMPLE_EXIT_CODES(GOLD_CLI_EXIT_ENUMERATOR) };
constexpr gold_cli::ExitCodeRow kSampleRows[] = {SAMPLE_EXIT_CODES(GOLD_CLI_EXIT_ROW)};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(CliExitCodes, TheEnumAndTheRowsComeFromOneList) {
    EXPECT_EQ(kSampleDone, 0);
    EXPECT_EQ(kSampleUsage, 2);
    EXPECT_EQ(kSampleLong, 7);
    ASSERT_EQ(std::size(kSampleRows), 3u);
    EXPECT_STREQ(kSampleRows[1].name, "kSampleUsage");
    EXPECT_EQ(kSampleRows[2].code, 7);
    EXPECT_STREQ(kSampleRows[2].text, "a failure whose text is long enough to wrap");
}

TEST(CliExitCodes, TextListsEveryRowInOrderWithinTheWidth) {
    struct Case {
        std::size_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {200, {"Exit codes: 0 done, 2 wrong arguments, 7 a failure whose text is long enough to wrap."}},
        {40, {"Exit codes: 0 done, 2 wrong arguments,", "7 a failure whose text is long enough to", "wrap."}},
        // A code stays with the first word of its text; a word longer than the width stays whole on
        // its own line.
        {5,
         {"Exit", "codes:", "0 done,", "2 wrong", "arguments,", "7 a", "failure", "whose", "text", "is", "long", "enough",
          "to", "wrap."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(lines_of(gold_cli::exit_codes_text(kSampleRows, c.width)), c.lines);
    }
}

TEST(CliExitCodes, DefaultWidthIsTheUsageWidth) {
    for (const std::string& line : lines_of(gold_cli::exit_codes_text(kSampleRows))) {
        EXPECT_LE(line.size(), gold_cli::kUsageWidth);
    }
    EXPECT_EQ(gold_cli::widen_ascii("Exit codes: 0 done."), L"Exit codes: 0 done.");
}

}  // namespace
