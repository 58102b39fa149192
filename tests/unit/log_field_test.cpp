// The caps on texts that other processes control, and the quoted field of a logged call.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/quenby/log/log_field.h"
#include "agent/text/log_escape.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(LogCap, KeepsTheStartAndSaysHowMuchWasCut) {
    struct Case {
        std::u16string in;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {u"", 4, ""},
        {u"abcd", 4, "abcd"},  // exactly at the cap: untouched
        {u"abcde", 4, "abcd [1 of 5 characters cut]"},
        {u"abc", 0, " [3 of 3 characters cut]"},
        {u"ab\U0001F600cd", 3, "ab [4 of 6 characters cut]"},  // never half a surrogate pair
        {u"ab\U0001F600cd", 4, "ab\U0001F600 [2 of 6 characters cut]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::cap_log_text(c.in, c.max)), c.want) << c.want;
    }
}

TEST(LogField, QuotesEscapesAndCapsOneCallField) {
    struct Case {
        std::u16string in;
        std::size_t max;
        const char* want;
    };
    const Case cases[] = {
        {u"", 8, "\"\""},
        {u"C:", 8, "\"C:\""},
        {u"x\", caller \"evil", 64, "\"x\\\", caller \\\"evil\""},  // cannot close the field
        {u"a\\b", 8, "\"a\\\\b\""},
        {u"123456789", 8, "\"12345678\" [1 of 9 characters cut]"},  // the note stays outside
        {u"\"\"\"", 2, "\"\\\"\\\"\" [1 of 3 characters cut]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::quote_log_field(c.in, c.max)), c.want) << c.want;
    }
    // A field of the largest request text stays small: the flood's cost per call is bounded.
    const std::u16string worst(3000, u'\x01');
    EXPECT_LE(agent_text::escape_log_text(quenby::quote_log_field(worst)).size(), 4 * quenby::kLogFieldMaxUnits + 40);
}

}  // namespace
