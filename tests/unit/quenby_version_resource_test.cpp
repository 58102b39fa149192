// The plain version reader on small images (the fuzz target's seeds, made by
// tests/fuzz/version_seeds.py) and on hand-made blocks: what it finds, what it leaves to the
// system, what it finds malformed, and that no offset in the file leads it outside the bytes it has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/quenby/version/version_resource.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

using quenby::VersionRead;

std::vector<unsigned char> seed(const char* name) {
    const std::string path = std::string(GOLD_VERSION_SEEDS) + "/" + name;
    std::vector<unsigned char> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return out;
}

struct Read {
    VersionRead result;
    std::vector<std::string> texts;
};

Read read_image(const std::vector<unsigned char>& file, std::uint32_t language = quenby::kNoSingleLanguage) {
    std::vector<unsigned char> buffer;
    Read r;
    r.result = quenby::read_version_buffer(
        [&](std::uint32_t offset, std::size_t bytes, unsigned char* to) -> std::size_t {
            if (offset >= file.size()) return 0;
            const std::size_t n = bytes < file.size() - offset ? bytes : file.size() - offset;
            std::copy(file.begin() + offset, file.begin() + offset + n, to);
            return n;
        },
        buffer, language);
    if (r.result == VersionRead::found) {
        for (const std::u16string& t : quenby::version_texts_of_buffer(buffer)) r.texts.push_back(u8(t));
    }
    return r;
}

TEST(VersionResource, ImagesByTheirResources) {
    const std::vector<std::string> us = {"1.2.3.4", "", "", "", "Fixture Makers Ltd", "", "seed.exe"};
    const std::vector<std::string> first = {"1.0", "", "", "First", "", "", ""};
    const std::vector<std::string> de = {"", "", "Deutsch", "", "", "", ""};
    struct Case {
        const char* file;
        std::uint32_t language;
        VersionRead want;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"one_table.exe", quenby::kNoSingleLanguage, VersionRead::found, us},
        // Two tables of the same name: the first one answers every field it has.
        {"two_tables.exe", quenby::kNoSingleLanguage, VersionRead::found, first},
        // Two languages: only the one that every language setting names is a sure choice.
        {"languages.exe", quenby::kNoSingleLanguage, VersionRead::undecided, {}},
        {"languages.exe", 0x0409, VersionRead::found, us},
        {"languages.exe", 0x0407, VersionRead::found, de},
        {"languages.exe", 0x0411, VersionRead::undecided, {}},
        // Localised strings: the system's reader looks at the language file.
        {"mui.exe", quenby::kNoSingleLanguage, VersionRead::undecided, {}},
        {"block.bin", quenby::kNoSingleLanguage, VersionRead::malformed, {}},  // not an image
        // Version data outside the image, in one language or in one of two: malformed, also
        // where the system would otherwise have chosen the language.
        {"malformed_data_offset.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
        {"malformed_data_size_7fffffff.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
        {"malformed_data_size_ffffffff.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
        {"malformed_language_offset.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
        {"malformed_languages_data_offset.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
        {"malformed_languages_data_offset.exe", 0x0407, VersionRead::malformed, {}},
        {"malformed_languages_language_offset.exe", quenby::kNoSingleLanguage, VersionRead::malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.language));
        const std::vector<unsigned char> file = seed(c.file);
        ASSERT_FALSE(file.empty());
        const Read r = read_image(file, c.language);
        EXPECT_EQ(static_cast<int>(r.result), static_cast<int>(c.want));
        if (c.want == VersionRead::found) {
            EXPECT_EQ(r.texts, c.texts);
        }
    }
}

// Every cut of an image either still finds the same texts or finds nothing; never other texts.
TEST(VersionResource, TruncatedImagesNeverGiveOtherTexts) {
    const std::vector<unsigned char> file = seed("one_table.exe");
    ASSERT_FALSE(file.empty());
    const Read whole = read_image(file);
    ASSERT_EQ(whole.result, VersionRead::found);
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        const Read r = read_image(std::vector<unsigned char>(file.begin(), file.begin() + cut));
        if (r.result == VersionRead::found) {
            EXPECT_EQ(r.texts, whole.texts) << cut;
        }
    }
}

TEST(VersionResource, HeadersThatAreNoPlainImage) {
    std::vector<unsigned char> file = seed("one_table.exe");
    ASSERT_FALSE(file.empty());
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<unsigned char> bytes;
        VersionRead want;
        std::size_t also_at = 0;  // a second edit, when there are bytes
        std::vector<unsigned char> also = {};
    };
    // The seed's PE header is at 64, its optional header at 88 (224 bytes, 16 data directories),
    // the resource directory's entry at 200.
    const Case cases[] = {
        {"no MZ", 0, {'Z', 'M'}, VersionRead::malformed},
        {"only the M of MZ", 1, {'X'}, VersionRead::malformed},
        {"the resource entry past the optional header", 64 + 20, {112, 0}, VersionRead::malformed, 200, {0, 0, 0, 0}},
        {"the resource entry's size past the optional header",
         64 + 20,
         {116, 0},
         VersionRead::malformed,
         200,
         {0, 0, 0, 0}},
        {"two data directories: none for resources", 88 + 92, {2, 0, 0, 0}, VersionRead::malformed},
        {"headers far beyond the first page", 0x3C, {0x00, 0x00, 0x01, 0x00}, VersionRead::malformed},
        {"a 16-bit image", 64, {'N', 'E', 0, 0}, VersionRead::undecided},
        {"a 16-bit driver image", 64, {'L', 'E', 0, 0}, VersionRead::undecided},
        {"an unknown signature", 64, {'X', 'Y', 0, 0}, VersionRead::malformed},
        {"an unknown optional header", 64 + 24, {0x07, 0x01}, VersionRead::malformed},
        {"no resource directory", 64 + 24 + 96 + 16, {0, 0, 0, 0}, VersionRead::none},
        {"a resource directory outside every section", 64 + 24 + 96 + 16, {0, 0, 0, 0x10}, VersionRead::malformed},
        {"more sections than the headers hold", 64 + 6, {0xFF, 0x00}, VersionRead::malformed},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> f = file;
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + c.at);
        std::copy(c.also.begin(), c.also.end(), f.begin() + c.also_at);
        EXPECT_EQ(static_cast<int>(read_image(f).result), static_cast<int>(c.want)) << c.what;
    }
}

// The first 4096 bytes of a PE32 image with `sections` sections, its section table as close to
// its start as the headers allow.
std::vector<unsigned char> image_head(std::uint16_t sections) {
    std::vector<unsigned char> h(quenby::kImageHeadBytes, 0);
    auto u32 = [&h](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    h[0] = 'M', h[1] = 'Z';
    u32(0x3C, 64);
    std::memcpy(&h[64], "PE\0\0", 4);
    u32(64 + 6, sections);
    u32(64 + 20, 120);  // the optional header up to the resource directory's entry
    u32(88, 0x10B);
    u32(88 + 92, 3);
    u32(88 + 112, 0x1000), u32(88 + 116, 0x100);
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::size_t s = 208 + i * 40;
        u32(s + 12, 0x1000 * (i + 1)), u32(s + 16, 0x200), u32(s + 20, 0x400 + 0x200 * i);
    }
    return h;
}

TEST(VersionResource, TheSectionTableIsBounded) {
    struct Case {
        std::uint16_t sections;
        VersionRead want;
    };
    const Case cases[] = {{1, VersionRead::found}, {96, VersionRead::found}, {97, VersionRead::malformed}};
    for (const Case& c : cases) {
        const std::vector<unsigned char> head = image_head(c.sections);
        quenby::ImageLayout layout;
        EXPECT_EQ(static_cast<int>(quenby::image_layout(head.data(), head.size(), layout)), static_cast<int>(c.want))
            << c.sections;
        if (c.want == VersionRead::found) {
            EXPECT_EQ(layout.resource_rva, 0x1000u);
            EXPECT_EQ(layout.sections.size(), c.sections);
        }
    }
}

// A span maps to the file only when all of it lies in one section's raw data.
TEST(VersionResource, ASpanMapsToTheFileOnlyInsideOneSectionsRawData) {
    quenby::ImageLayout layout;
    layout.sections = {{0x1000, 0x200, 0x400}, {0x2000, 0x1000, 0xFFFFF800u}};
    struct Case {
        std::uint32_t rva, bytes;
        bool want;
        std::uint32_t offset;
    };
    const Case cases[] = {
        {0x1000, 0x200, true, 0x400}, {0x11FF, 1, true, 0x5FF},        {0x11FF, 2, false, 0},
        {0x1200, 1, false, 0},        {0x1200, 0, false, 0},           {0x0FFF, 1, false, 0},
        {0x1000, 0, true, 0x400},     {0x1000, 0xFFFFFFFFu, false, 0}, {0x2000, 0x800, true, 0xFFFFF800u},
        {0x2800, 1, false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t offset = 0;
        EXPECT_EQ(quenby::rva_to_file_offset(layout, c.rva, c.bytes, offset), c.want) << std::hex << c.rva << "+" << c.bytes;
        if (c.want) {
            EXPECT_EQ(offset, c.offset) << std::hex << c.rva << "+" << c.bytes;
        }
    }
}

std::vector<unsigned char> block_bytes() {
    std::vector<unsigned char> b = seed("block.bin");
    std::vector<unsigned char> buffer(b.size() * 4 + 4, 0);
    std::copy(b.begin(), b.end(), buffer.begin());
    return buffer;
}

// A resource directory with one version resource in the given languages (ascending, as the
// directory keeps them); the data entry of the i-th language points at RVA 0x1000 * (i + 1).
std::vector<unsigned char> version_directory(const std::vector<std::uint16_t>& languages) {
    std::vector<unsigned char> d;
    auto u16 = [&d](std::uint16_t v) {
        d.push_back(static_cast<unsigned char>(v));
        d.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    };
    auto directory = [&](std::size_t ids) { u32(0), u32(0), u16(0), u16(0), u16(0), u16(static_cast<std::uint16_t>(ids)); };
    directory(1);
    u32(16), u32(0x80000000u | 24);  // the version type, its names at 24
    directory(1);
    u32(1), u32(0x80000000u | 48);  // name 1, its languages at 48
    directory(languages.size());
    const std::size_t data = 64 + 8 * languages.size();
    for (std::size_t i = 0; i < languages.size(); ++i) u32(languages[i]), u32(static_cast<std::uint32_t>(data + 16 * i));
    for (std::size_t i = 0; i < languages.size(); ++i)
        u32(static_cast<std::uint32_t>(0x1000 * (i + 1))), u32(64), u32(0), u32(0);
    return d;
}

// Several languages: the user's language is the sure choice unless a language-neutral entry
// (primary language 0, whatever its sublanguage) may come first in the loader's order.
TEST(VersionResource, ALanguageNeutralEntryLeavesTheChoiceUndecided) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> languages;
        std::uint32_t language;
        VersionRead want;
        std::uint32_t rva;  // when found
    };
    const Case cases[] = {
        {"the user's language among others", {0x0407, 0x0409}, 0x0409, VersionRead::found, 0x2000},
        {"one language is no choice", {0x0407}, 0x0409, VersionRead::found, 0x1000},
        {"neutral", {0x0000, 0x0409}, 0x0409, VersionRead::undecided, 0},
        {"neutral, default sublanguage", {0x0400, 0x0409}, 0x0409, VersionRead::undecided, 0},
        {"neutral, system default sublanguage", {0x0409, 0x0800}, 0x0409, VersionRead::undecided, 0},
        {"the user's language missing", {0x0407, 0x040C}, 0x0409, VersionRead::undecided, 0},
        {"no single language of the user", {0x0407, 0x0409}, quenby::kNoSingleLanguage, VersionRead::undecided, 0},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> dir = version_directory(c.languages);
        quenby::ResourceData out{};
        std::size_t need = 0;
        EXPECT_EQ(static_cast<int>(quenby::find_version_resource(dir.data(), dir.size(), out, need, c.language)),
                  static_cast<int>(c.want))
            << c.name;
        if (c.want == VersionRead::found) {
            EXPECT_EQ(out.rva, c.rva) << c.name;
        }
    }
}

// Each step of the walk leads where it must: type and name to a directory, a language to its data.
TEST(VersionResource, EntriesThatLeadWhereTheyMustNot) {
    auto put32 = [](std::vector<unsigned char>& d, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    struct Case {
        const char* what;
        std::vector<std::uint16_t> languages;
        std::size_t at;  // the u32 changed
        std::uint32_t value;
        VersionRead want;
    };
    // The root's entry leads on at 20, the name directory's at 44, the languages' at 68, 76, ...;
    // the language directory's counts are at 60 (named) and 62 (ids).
    const Case cases[] = {
        {"the type leads to a data entry", {0x0409}, 20, 24, VersionRead::malformed},
        {"the name leads to a data entry", {0x0409}, 44, 48, VersionRead::malformed},
        {"the name's directory names itself", {0x0409}, 44, 0x80000000u | 24, VersionRead::malformed},
        {"the type's directory is the root", {0x0409}, 20, 0x80000000u, VersionRead::malformed},
        {"the language leads to a directory", {0x0409}, 68, 0x80000000u | 48, VersionRead::malformed},
        {"the second language leads to a directory", {0x0407, 0x0409}, 76, 0x80000000u | 48, VersionRead::malformed},
        {"a named entry among the languages leads to a directory",
         {0x0407, 0x0409},
         60,
         0x00010001u,
         VersionRead::malformed},
        {"the second language's data past the directory", {0x0407, 0x0409}, 76, 0x1000, VersionRead::need_more},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> dir = version_directory(c.languages);
        put32(dir, c.at, c.value);
        if (c.at == 60) {
            put32(dir, 76, 0x80000000u | 48);  // its entry is the last of the two
        }
        quenby::ResourceData out{};
        std::size_t need = 0;
        EXPECT_EQ(static_cast<int>(quenby::find_version_resource(dir.data(), dir.size(), out, need, 0x0409)),
                  static_cast<int>(c.want))
            << c.what;
    }
}

// The data entry of the seed's one language, found by the RVA and size it holds.
std::size_t data_entry_of(const std::vector<unsigned char>& file) {
    quenby::ImageLayout layout;
    std::uint32_t dir_at = 0;
    if (quenby::image_layout(file.data(), file.size(), layout) != VersionRead::found ||
        !quenby::rva_to_file_offset(layout, layout.resource_rva, 16, dir_at)) {
        return 0;
    }
    quenby::ResourceData data{};
    std::size_t need = 0;
    if (quenby::find_version_resource(file.data() + dir_at, file.size() - dir_at, data, need) != VersionRead::found) {
        return 0;
    }
    for (std::size_t at = dir_at; at + 8 <= file.size(); at += 4) {
        std::uint32_t rva = 0, size = 0;
        std::memcpy(&rva, &file[at], 4);
        std::memcpy(&size, &file[at + 4], 4);
        if (rva == data.rva && size == data.size) {
            return at;
        }
    }
    return 0;
}

TEST(VersionResource, AVersionBlockTooShortForItsLength) {
    const std::vector<unsigned char> file = seed("one_table.exe");
    const std::size_t entry = data_entry_of(file);
    ASSERT_NE(entry, 0u);
    struct Case {
        std::uint32_t size;
        VersionRead want;
    };
    const Case cases[] = {{0, VersionRead::none}, {1, VersionRead::malformed}};
    for (const Case& c : cases) {
        std::vector<unsigned char> f = file;
        std::memcpy(&f[entry + 4], &c.size, 4);
        EXPECT_EQ(static_cast<int>(read_image(f).result), static_cast<int>(c.want)) << c.size;
    }
}

TEST(VersionResource, LookupsAsTheSystemMakesThem) {
    std::vector<unsigned char> buffer = block_bytes();
    ASSERT_GT(buffer.size(), 4u);
    ASSERT_EQ(quenby::finish_version_buffer(buffer), VersionRead::found);
    struct Case {
        const char16_t* key;
        bool found;
        std::uint32_t length;
    };
    const Case cases[] = {
        {u"\\VarFileInfo\\Translation", true, 4},
        {u"\\\\stringfileinfo\\040904b0\\\\FileVersion", true, 8},  // empty parts skipped, any case
        {u"\\StringFileInfo\\040904B0\\File", false, 0},            // a key's prefix is not the key
        {u"\\StringFileInfo\\040904B0\\FileVersionX", false, 0},
        {u"\\StringFileInfo\\040904E4\\FileVersion", false, 0},
        {u"", true, 52},  // the root: its fixed information
        {u"\\", true, 52},
    };
    for (const Case& c : cases) {
        std::size_t at = 0;
        std::uint32_t len = 0;
        EXPECT_EQ(quenby::version_query(buffer.data(), buffer.size(), c.key, at, len), c.found) << u8(c.key);
        if (c.found) {
            EXPECT_EQ(len, c.length) << u8(c.key);
            EXPECT_LT(at, buffer.size());
        }
    }
}

TEST(VersionResource, LengthsThatPointOutsideTheBlockAreClamped) {
    const std::vector<unsigned char> good = block_bytes();
    ASSERT_GT(good.size(), 64u);
    // The block as it stands, then with lengths that lie: a root that claims more than there is,
    // a value that runs past the end, a key without its NUL.
    {
        std::vector<unsigned char> b(good.begin(), good.begin() + good.size() / 4);  // no room after the block
        b[0] = 0xFF;
        b[1] = 0xFF;
        ASSERT_EQ(quenby::finish_version_buffer(b), VersionRead::found);
        const quenby::VersionTexts t = quenby::version_texts_of_buffer(b);
        EXPECT_EQ(u8(t[0]), "1.2.3.4");
    }
    {
        std::vector<unsigned char> b(good.size(), 0);
        for (std::size_t i = 6; i + 1 < b.size(); i += 2) b[i] = 'A';  // a key that never ends
        b[0] = 0x40;
        b[4] = 'A';
        EXPECT_EQ(quenby::finish_version_buffer(b), VersionRead::undecided);  // 'A' at 4: a 16-bit block
        b[4] = 1;
        b[5] = 0;
        const quenby::VersionTexts t = quenby::version_texts_of_buffer(b);
        for (const std::u16string& s : t) EXPECT_TRUE(s.empty());
    }
}

// The marker after the block goes in only where all four of its bytes fit.
TEST(VersionResource, TheMarkerAfterTheBlockOnlyWhereItFits) {
    struct Case {
        std::uint16_t length;  // the root block's
        bool marked;
    };
    const Case cases[] = {{56, true}, {60, true}, {61, false}, {63, false}, {64, false}, {0xFFFF, false}};
    for (const Case& c : cases) {
        std::vector<unsigned char> b(64, 0);
        b[0] = static_cast<unsigned char>(c.length);
        b[1] = static_cast<unsigned char>(c.length >> 8);
        ASSERT_EQ(quenby::finish_version_buffer(b), VersionRead::found);
        ASSERT_EQ(b.size(), 64u);
        const bool marked = c.length + 4u <= b.size() && std::memcmp(&b[c.length], "FE2X", 4) == 0;
        EXPECT_EQ(marked, c.marked) << c.length;
        std::size_t nonzero = 0;
        for (std::size_t i = 2; i < b.size(); ++i) nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, c.marked ? 4u : 0u) << c.length;
    }
}

// An image whose resource directory starts at file offset 0 and whose version block lies at the
// very end of the 32-bit file offsets: the block is no part of the directory's read however the
// offset wraps, and the file ends long before it.
std::vector<unsigned char> image_with_block_at(std::uint32_t block_offset) {
    std::vector<unsigned char> f(0x400, 0);
    auto u16 = [&f](std::size_t at, std::uint16_t v) {
        f[at] = static_cast<unsigned char>(v);
        f[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto u32 = [&](std::size_t at, std::uint32_t v) {
        u16(at, static_cast<std::uint16_t>(v));
        u16(at + 2, static_cast<std::uint16_t>(v >> 16));
    };
    f[0] = 'M', f[1] = 'Z';
    // The MZ header doubles as the root directory: one id entry, the version type.
    u16(14, 1);
    u32(16, 16), u32(20, 0x80000000u | 0x200);
    u32(0x3C, 0x40);
    std::memcpy(&f[0x40], "PE\0\0", 4);
    u16(0x40 + 6, 2);     // sections
    u16(0x40 + 20, 224);  // optional header bytes
    const std::size_t opt = 0x58;
    u16(opt, 0x10B);
    u32(opt + 92, 16);                               // data directories
    u32(opt + 112, 0x1000), u32(opt + 116, 0x1000);  // resources at RVA 0x1000
    const std::size_t table = opt + 224;
    u32(table + 12, 0x1000), u32(table + 16, 0x1000), u32(table + 20, 0);  // resources at file offset 0
    const std::uint32_t base = 0xFFFFF000u;
    u32(table + 40 + 12, 0x10000), u32(table + 40 + 16, 0x2000), u32(table + 40 + 20, base);
    u16(0x200 + 14, 1);
    u32(0x210, 1), u32(0x214, 0x80000000u | 0x220);  // name 1
    u16(0x220 + 14, 1);
    u32(0x230, 0x0409), u32(0x234, 0x240);  // one language, its data entry at 0x240
    u32(0x240, 0x10000 + (block_offset - base)), u32(0x244, 0x100);
    return f;
}

TEST(VersionResource, ABlockAtTheEndOfTheFileOffsetsIsReadFromTheFile) {
    for (const std::uint32_t at : {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFF00u}) {
        EXPECT_EQ(static_cast<int>(read_image(image_with_block_at(at)).result), static_cast<int>(VersionRead::malformed))
            << std::hex << at;
    }
}

}  // namespace
