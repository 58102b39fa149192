// The order of a version resource's string tables (agent/quenby/version/version_translation.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/quenby/version/version_translation.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(VersionTranslation, VersionLookupOrder) {
    using T = quenby::VersionTranslation;
    auto names = [](const std::vector<T>& listed) {
        std::vector<std::string> out;
        for (const T& t : quenby::version_lookup_order(listed)) {
            out.push_back(u8(quenby::version_table_name(t)));
        }
        return out;
    };
    EXPECT_EQ(names({}), (std::vector<std::string>{"040904B0", "040904E4", "04090000"}));
    EXPECT_EQ(names({{0x0409, 0x04B0}}), (std::vector<std::string>{"040904B0", "040904E4", "04090000"}));
    EXPECT_EQ(names({{0x0407, 0x04E4}, {0x040C, 0x04B0}}),
              (std::vector<std::string>{"040704E4", "040C04B0", "040704B0", "04070000", "040C04E4", "040C0000", "040904B0",
                                        "040904E4", "04090000"}));
    EXPECT_EQ(u8(quenby::version_table_name({0xABCD, 0x00EF})), "ABCD00EF");

    std::vector<T> flood(1000, T{0x0409, 0x04B0});
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].code_page = static_cast<std::uint16_t>(i);
    }
    // A resource that lists a thousand pairs costs at most the cap's worth of lookups.
    EXPECT_LE(quenby::version_lookup_order(flood).size(), quenby::kMaxVersionTranslations * 4 + 3);
    // Exactly: the first pairs up to the cap (code pages 0 to 63), then their language's two
    // other code pages; US English adds nothing new.
    EXPECT_EQ(quenby::version_lookup_order(flood).size(), quenby::kMaxVersionTranslations + 2);
}

}  // namespace
