// The prefix of an agent.log line: time, level, source and line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/quenby/log/log_prefix.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(LogPrefix, CarriesTimeLevelSourceAndLine) {
    quenby::LogTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 1;
    t.millis = 42;
    EXPECT_EQ(u8(quenby::format_log_prefix(t, 2, u"HThreadCheckGoldenSafe", 120)),
              "2024-03-07 09:05:01.042 [INFO] HThreadCheckGoldenSafe:120 ");
    struct Case {
        int level;
        const char* want;
    };
    // A level outside 0 to 4 comes back as its number in decimal.
    const Case levels[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {7, "7"}, {-1, "-1"}};
    for (const Case& c : levels) {
        EXPECT_EQ(u8(quenby::log_level_name(c.level)), c.want);
    }
}

}  // namespace
