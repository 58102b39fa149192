#include "agent/quenby/version/version_translation.h"

namespace quenby {

std::vector<VersionTranslation> version_lookup_order(const std::vector<VersionTranslation>& listed) {
    static const std::uint16_t kCodePages[] = {0x04B0, 0x04E4, 0x0000};
    constexpr std::uint16_t kUsEnglish = 0x0409;

    std::vector<VersionTranslation> order;
    auto add = [&order](VersionTranslation t) {
        for (const VersionTranslation& have : order) {
            if (have == t) {
                return;
            }
        }
        order.push_back(t);
    };
    const std::size_t n = listed.size() < kMaxVersionTranslations ? listed.size() : kMaxVersionTranslations;
    for (std::size_t i = 0; i < n; ++i) {
        add(listed[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::uint16_t cp : kCodePages) {
            add({listed[i].language, cp});
        }
    }
    for (std::uint16_t cp : kCodePages) {
        add({kUsEnglish, cp});
    }
    return order;
}

std::u16string version_table_name(VersionTranslation t) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    const std::uint32_t v = (static_cast<std::uint32_t>(t.language) << 16) | t.code_page;
    std::u16string out(8, u'0');
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(7 - i)] = kHex[(v >> (4 * i)) & 0xF];
    }
    return out;
}

}  // namespace quenby
