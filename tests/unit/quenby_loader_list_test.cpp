// The loader-list walk over a fake address space: what it answers, and that it answers nothing
// ("undecided") for a list it cannot trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/quenby/public/loader_list.h"
#include "quenby/hstring.h"

namespace {

using quenby::ModuleAnswer;

// Another process's memory: byte ranges at addresses; a read outside them fails. With
// `whole_pages`, as a process's memory is: every page that holds a byte put there reads whole
// (zeros elsewhere on it).
class FakeMemory {
public:
    void put(std::uint32_t at, const void* bytes, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < n; ++i) {
            mem_[at + static_cast<std::uint32_t>(i)] = b[i];
        }
    }
    void put32(std::uint32_t at, std::uint32_t v) { put(at, &v, 4); }
    void put16(std::uint32_t at, std::uint16_t v) { put(at, &v, 2); }
    bool read(std::uint32_t at, void* to, std::size_t n) {
        ++reads;
        auto* out = static_cast<unsigned char*>(to);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t a = at + static_cast<std::uint32_t>(i);
            const auto it = mem_.find(a);
            if (it != mem_.end()) {
                out[i] = it->second;
            } else if (whole_pages && page_mapped(a)) {
                out[i] = 0;
            } else {
                return false;
            }
        }
        return true;
    }
    int reads = 0;
    bool whole_pages = false;

private:
    bool page_mapped(std::uint32_t a) const {
        const std::uint32_t base = a & ~(quenby::kPageBytes - 1);
        const auto it = mem_.lower_bound(base);
        return it != mem_.end() && it->first < base + quenby::kPageBytes;
    }
    std::map<std::uint32_t, unsigned char> mem_;
};

constexpr std::uint32_t kPeb = 0x7FFD0000;
constexpr std::uint32_t kLdr = 0x00250000;
constexpr std::uint32_t kList = kLdr + quenby::kLdrLoadOrderHead32;
constexpr std::uint32_t kImage = 0x00400000;

std::uint32_t entry_at(std::size_t i) { return 0x00260000 + static_cast<std::uint32_t>(i) * 0x100; }

// A well-formed process: the image first, then the modules, linked both ways.
FakeMemory process_with(const std::vector<std::u16string>& names) {
    FakeMemory m;
    m.put32(kPeb + quenby::kPebImageBase32, kImage);
    m.put32(kPeb + quenby::kPebLdr32, kLdr);
    const std::size_t n = names.size();
    m.put32(kList, n ? entry_at(0) : kList);
    m.put32(kList + 4, n ? entry_at(n - 1) : kList);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t e = entry_at(i);
        const std::vector<unsigned char> zeros(quenby::kEntryBytes32, 0);
        m.put(e, zeros.data(), zeros.size());
        m.put32(e, i + 1 < n ? entry_at(i + 1) : kList);
        m.put32(e + 4, i > 0 ? entry_at(i - 1) : kList);
        m.put32(e + quenby::kEntryDllBase32, i == 0 ? kImage : 0x10000000 + static_cast<std::uint32_t>(i) * 0x100000);
        m.put16(e + quenby::kEntryFullName32, static_cast<std::uint16_t>(names[i].size() * 2));
        m.put16(e + quenby::kEntryFullName32 + 2, static_cast<std::uint16_t>(names[i].size() * 2 + 2));
        m.put32(e + quenby::kEntryFullName32 + 4, e + 0x80);
        m.put(e + 0x80, names[i].data(), names[i].size() * 2);
    }
    return m;
}

ModuleAnswer ask_through(const quenby::ReadProcess& read, const std::u16string& wanted, std::uint32_t peb = kPeb) {
    return quenby::find_in_loader_list32(read, peb, {wanted}, [](const std::u16string& a, const std::u16string& b) {
        return HString::from_u16(a).is_equal(HString::from_u16(b), false);
    });
}

ModuleAnswer ask(FakeMemory& m, const std::u16string& wanted, std::uint32_t peb = kPeb) {
    return ask_through([&](std::uint32_t at, void* to, std::size_t n) { return m.read(at, to, n); }, wanted, peb);
}

const std::u16string kExe = u"C:\\app\\app.exe";
const std::u16string kNtdll = u"C:\\windows\\system32\\ntdll.dll";
const std::u16string kKernel = u"C:\\windows\\system32\\kernel32.dll";
const std::u16string kCore = u"C:\\windows\\system32\\MorvinCore.dll";

TEST(LoaderList, AnswersFromAWellFormedList) {
    struct Case {
        const char* what;
        std::vector<std::u16string> modules;
        std::u16string wanted;
        ModuleAnswer want;
    };
    const Case cases[] = {
        {"last module", {kExe, kNtdll, kKernel, kCore}, kCore, ModuleAnswer::loaded},
        {"any case", {kExe, kNtdll, kKernel, kCore}, u"c:\\WINDOWS\\system32\\morvincore.DLL", ModuleAnswer::loaded},
        {"first module", {kExe, kNtdll, kKernel}, kExe, ModuleAnswer::loaded},
        {"absent", {kExe, kNtdll, kKernel}, kCore, ModuleAnswer::not_loaded},
        {"same name elsewhere", {kExe, kNtdll, u"C:\\app\\MorvinCore.dll"}, kCore, ModuleAnswer::not_loaded},
        {"a prefix of a loaded path",
         {kExe, kNtdll, kCore},
         u"C:\\windows\\system32\\MorvinCore.dl",
         ModuleAnswer::not_loaded},
        {"only the image", {kExe}, kCore, ModuleAnswer::not_loaded},
        {"empty list: not even the image", {}, kCore, ModuleAnswer::cannot_tell},
    };
    for (const Case& c : cases) {
        FakeMemory m = process_with(c.modules);
        EXPECT_EQ(ask(m, c.wanted), c.want) << c.what;
    }
}

TEST(LoaderList, ReadsANameOnlyWhenItsLengthMatchesAndWalksFromTheTail) {
    FakeMemory m = process_with({kExe, kNtdll, kKernel, u"C:\\a.dll", u"C:\\bb.dll", kCore});
    EXPECT_EQ(ask(m, kCore), ModuleAnswer::loaded);
    // PEB, list head, every entry (a match counts once the list linked up), the last one's name
    EXPECT_EQ(m.reads, 2 + 6 + 1);
    m.reads = 0;
    EXPECT_EQ(ask(m, u"C:\\x.dll"), ModuleAnswer::not_loaded);
    EXPECT_EQ(m.reads, 2 + 6 + 1);  // every entry, and only the one name of the same length
}

TEST(LoaderList, UndecidedForAListItCannotTrust) {
    struct Case {
        const char* what;
        void (*spoil)(FakeMemory&);
    };
    const Case cases[] = {
        {"no loader data yet", [](FakeMemory& m) { m.put32(kPeb + quenby::kPebLdr32, 0); }},
        {"misaligned loader data", [](FakeMemory& m) { m.put32(kPeb + quenby::kPebLdr32, kLdr + 1); }},
        {"loader data near the top", [](FakeMemory& m) { m.put32(kPeb + quenby::kPebLdr32, 0xFFFFFFF8u); }},
        {"an entry that is not there", [](FakeMemory& m) { m.put32(entry_at(2) + 4, 0x00900000); }},
        {"a null link", [](FakeMemory& m) { m.put32(entry_at(2) + 4, 0); }},
        {"torn: a Flink that does not lead back", [](FakeMemory& m) { m.put32(entry_at(1), entry_at(1)); }},
        {"a ring that never meets the head",
         [](FakeMemory& m) {
             m.put32(entry_at(0) + 4, entry_at(2));  // the first entry leads back to the last
             m.put32(entry_at(2), entry_at(0));
         }},
        {"the head's Flink is not the first entry", [](FakeMemory& m) { m.put32(kList, entry_at(1)); }},
        {"the first entry is not the image", [](FakeMemory& m) { m.put32(entry_at(0) + quenby::kEntryDllBase32, 0x1000); }},
        {"a Flink ring that never returns to the head", [](FakeMemory& m) { m.put32(entry_at(2), entry_at(0)); }},
        {"an entry whose links point at itself",
         [](FakeMemory& m) {
             m.put32(entry_at(2), entry_at(2));
             m.put32(entry_at(2) + 4, entry_at(2));
         }},
        {"an entry whose Blink points at itself", [](FakeMemory& m) { m.put32(entry_at(1) + 4, entry_at(1)); }},
        {"an entry at an unaligned address",
         [](FakeMemory& m) {
             // The last entry moved two bytes on and linked in there, both ways.
             unsigned char bytes[quenby::kEntryBytes32];
             ASSERT_TRUE(m.read(entry_at(2), bytes, sizeof bytes));
             m.put(entry_at(2) + 0x42, bytes, sizeof bytes);
             m.put32(entry_at(1), entry_at(2) + 0x42);
             m.put32(kList + 4, entry_at(2) + 0x42);
         }},
        {"a name of matching length that cannot be read",
         [](FakeMemory& m) {
             m.put16(entry_at(1) + quenby::kEntryFullName32, static_cast<std::uint16_t>(kCore.size() * 2));
             m.put32(entry_at(1) + quenby::kEntryFullName32 + 4, 0x00A00000);
         }},
    };
    for (const Case& c : cases) {
        FakeMemory m = process_with({kExe, kNtdll, kKernel});
        c.spoil(m);
        EXPECT_EQ(ask(m, kCore), ModuleAnswer::cannot_tell) << c.what;
    }
    FakeMemory m = process_with({kExe, kNtdll, kKernel});
    EXPECT_EQ(ask(m, kCore, 0), ModuleAnswer::cannot_tell) << "no PEB";
}

// A fake core-module entry at the tail: in the Blink chain only (the head's Blink leads to it,
// it leads on to the real tail, whose Flink still names the head), or linked both ways.
FakeMemory with_forged_core(bool both_ways) {
    const std::vector<std::u16string> real{kExe, kNtdll, kKernel};
    FakeMemory m = process_with(real);
    const std::uint32_t fake = entry_at(10);
    const std::vector<unsigned char> zeros(quenby::kEntryBytes32, 0);
    m.put(fake, zeros.data(), zeros.size());
    m.put32(fake, kList);
    m.put32(fake + 4, entry_at(real.size() - 1));
    m.put32(fake + quenby::kEntryDllBase32, 0x20000000);
    m.put16(fake + quenby::kEntryFullName32, static_cast<std::uint16_t>(kCore.size() * 2));
    m.put32(fake + quenby::kEntryFullName32 + 4, fake + 0x80);
    m.put(fake + 0x80, kCore.data(), kCore.size() * 2);
    m.put32(kList + 4, fake);
    if (both_ways) {
        m.put32(entry_at(real.size() - 1), fake);
    }
    return m;
}

TEST(LoaderList, AMatchCountsOnlyInAListThatLinksUp) {
    FakeMemory blink_only = with_forged_core(false);
    EXPECT_EQ(ask(blink_only, kCore), ModuleAnswer::cannot_tell) << "forged into the Blink chain only";
    // Linked both ways, the entry is as much the process's as any other: no reader of the
    // process's own memory can tell it from a module the loader put there.
    FakeMemory both = with_forged_core(true);
    EXPECT_EQ(ask(both, kCore), ModuleAnswer::loaded) << "forged and linked both ways";
}

TEST(LoaderList, AListLongerThanTheCapIsUndecidedAfterTheCap) {
    std::vector<std::u16string> names{kExe};
    for (std::size_t i = 0; i < quenby::kMaxLoaderEntries + 5; ++i) {
        names.push_back(u"C:\\m.dll");
    }
    names.push_back(kCore);
    FakeMemory m = process_with(names);
    EXPECT_EQ(ask(m, kCore), ModuleAnswer::cannot_tell);
    EXPECT_LE(m.reads, static_cast<int>(2 + quenby::kMaxLoaderEntries + 2 + 1));
}

// The cap is exact: a list of as many entries as the cap is still answered, a longer one that
// links up is not.
TEST(LoaderList, AListOfTheCapsLengthIsAnsweredALongerOneIsNot) {
    struct Case {
        std::size_t modules;  // the image included
        ModuleAnswer want;
    };
    const Case cases[] = {{quenby::kMaxLoaderEntries, ModuleAnswer::not_loaded},
                          {quenby::kMaxLoaderEntries + 2, ModuleAnswer::cannot_tell}};
    for (const Case& c : cases) {
        std::vector<std::u16string> names(c.modules, u"C:\\m.dll");
        names[0] = kExe;
        FakeMemory m = process_with(names);
        EXPECT_EQ(ask(m, kCore), c.want) << c.modules << " modules";
    }
}

// Read a page at a time, every list gets the answer it gets read as asked, and a list whose
// entries and names share a page costs one read of that page. Memory that does not read whole
// pages is read as asked, each page tried once.
TEST(PagedRead, AnswersAsTheReadsItStandsForAndReadsEachPageOnce) {
    struct Case {
        const char* what;
        FakeMemory (*make)();
        std::u16string wanted;
        ModuleAnswer want;
    };
    const Case cases[] = {
        {"loaded", [] { return process_with({kExe, kNtdll, kKernel, kCore}); }, kCore, ModuleAnswer::loaded},
        {"not loaded", [] { return process_with({kExe, kNtdll, kKernel}); }, kCore, ModuleAnswer::not_loaded},
        {"torn",
         [] {
             FakeMemory m = process_with({kExe, kNtdll, kKernel});
             m.put32(entry_at(1), entry_at(1));
             return m;
         },
         kCore, ModuleAnswer::cannot_tell},
        {"a ring", [] {
             FakeMemory m = process_with({kExe, kNtdll, kKernel});
             m.put32(entry_at(0) + 4, entry_at(2));
             m.put32(entry_at(2), entry_at(0));
             return m;
         },
         kCore, ModuleAnswer::cannot_tell},
        {"forged into the Blink chain only", [] { return with_forged_core(false); }, kCore, ModuleAnswer::cannot_tell},
        {"forged and linked both ways", [] { return with_forged_core(true); }, kCore, ModuleAnswer::loaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool whole_pages : {true, false}) {
            FakeMemory direct = c.make();
            direct.whole_pages = whole_pages;
            EXPECT_EQ(ask(direct, c.wanted), c.want);
            FakeMemory paged_memory = c.make();
            paged_memory.whole_pages = whole_pages;
            quenby::PagedRead paged([&](std::uint32_t at, void* to, std::size_t n) { return paged_memory.read(at, to, n); });
            EXPECT_EQ(ask_through([&](std::uint32_t at, void* to, std::size_t n) { return paged(at, to, n); }, c.wanted),
                      c.want);
            if (whole_pages) {
                // the PEB's page, the loader data's and the one that holds every entry and name
                EXPECT_EQ(paged_memory.reads, 3) << "reads as asked: " << direct.reads;
            } else {
                EXPECT_LE(paged_memory.reads, direct.reads + 3);  // each page tried once, then read as asked
            }
        }
    }
}

TEST(PagedRead, AReadAcrossAPageBoundaryAndWhatClearForgets) {
    FakeMemory m;
    m.whole_pages = true;
    const std::uint32_t edge = 0x00300000;
    const unsigned char across[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m.put(edge - 4, across, sizeof across);
    quenby::PagedRead paged([&](std::uint32_t at, void* to, std::size_t n) { return m.read(at, to, n); });
    unsigned char got[8] = {};
    ASSERT_TRUE(paged(edge - 4, got, sizeof got));
    EXPECT_EQ(std::memcmp(got, across, sizeof got), 0);
    EXPECT_EQ(m.reads, 2);  // both pages, whole
    // Kept until clear(): a change on a page read already shows only after it.
    m.put32(edge, 0xAABBCCDD);
    std::uint32_t v = 0;
    ASSERT_TRUE(paged(edge, &v, 4));
    EXPECT_EQ(v, 0x08070605u);
    paged.clear();
    ASSERT_TRUE(paged(edge, &v, 4));
    EXPECT_EQ(v, 0xAABBCCDDu);
    // Beyond what reads whole: as asked, and failing as the memory fails.
    EXPECT_FALSE(paged(0x00500000, &v, 4));
    EXPECT_FALSE(paged(0xFFFFFFFEu, &v, 4));
}

// An entry whose name cannot be read as UTF-16 text is no module of that name; the walk goes on.
TEST(LoaderList, EntriesWithoutAReadableNameArePassedOver) {
    struct Case {
        const char* what;
        void (*spoil)(FakeMemory&);
    };
    const Case cases[] = {
        {"a length of the wanted name but no buffer",
         [](FakeMemory& m) {
             m.put16(entry_at(1) + quenby::kEntryFullName32, static_cast<std::uint16_t>(kCore.size() * 2));
             m.put32(entry_at(1) + quenby::kEntryFullName32 + 4, 0);
         }},
        {"an odd byte count",
         [](FakeMemory& m) {
             m.put16(entry_at(1) + quenby::kEntryFullName32, static_cast<std::uint16_t>(kNtdll.size() * 2 + 1));
         }},
        {"an odd byte count one past the wanted name's",
         [](FakeMemory& m) {
             m.put16(entry_at(1) + quenby::kEntryFullName32, static_cast<std::uint16_t>(kCore.size() * 2 + 1));
         }},
        {"no length", [](FakeMemory& m) { m.put16(entry_at(1) + quenby::kEntryFullName32, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMemory m = process_with({kExe, kNtdll, kKernel});
        m.put(entry_at(1) + 0x80, kCore.data(), kCore.size() * 2 + 2);  // what a misread would find there
        c.spoil(m);
        EXPECT_EQ(ask(m, kCore), ModuleAnswer::not_loaded);
        std::vector<std::u16string> names;
        EXPECT_TRUE(quenby::loader_list_names32([&](std::uint32_t at, void* to, std::size_t n) { return m.read(at, to, n); },
                                                kPeb, names));
        EXPECT_EQ(names, (std::vector<std::u16string>{kKernel, kExe}));
    }
}

// Pages kept are bounded per walk (a page past the bound is read as asked, so a change on it
// shows), and a read that spans three pages is read as asked, never pieced from two.
TEST(PagedRead, KeepsAtMostItsPagesAndPiecesNoReadFromMoreThanTwo) {
    constexpr std::uint32_t kBase = 0x00400000;
    constexpr std::size_t kPages = quenby::kPagedReadPages + 8;
    FakeMemory m;
    m.whole_pages = true;
    for (std::size_t i = 0; i < kPages; ++i)
        m.put32(kBase + static_cast<std::uint32_t>(i) * quenby::kPageBytes, static_cast<std::uint32_t>(i));
    quenby::PagedRead paged([&](std::uint32_t at, void* to, std::size_t n) { return m.read(at, to, n); });
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < kPages; ++i)
        ASSERT_TRUE(paged(kBase + static_cast<std::uint32_t>(i) * quenby::kPageBytes, &v, 4));
    for (std::size_t i = 0; i < kPages; ++i)
        m.put32(kBase + static_cast<std::uint32_t>(i) * quenby::kPageBytes, static_cast<std::uint32_t>(i + 1000));
    for (std::size_t i = 0; i < kPages; ++i) {
        ASSERT_TRUE(paged(kBase + static_cast<std::uint32_t>(i) * quenby::kPageBytes, &v, 4));
        EXPECT_EQ(v, i < quenby::kPagedReadPages ? i : i + 1000) << "page " << i;
    }

    std::vector<unsigned char> pattern(4 * quenby::kPageBytes);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + i / 251);
    struct Case {
        std::uint32_t from;  // from the first page's start
        std::size_t bytes;
    };
    const Case cases[] = {{0, quenby::kPageBytes},
                          {1, quenby::kPageBytes},
                          {4095, 2},
                          {1, quenby::kPageBytes + 1},
                          {100, 8000},
                          {4000, 4200},
                          {1, 2 * quenby::kPageBytes},
                          {4095, quenby::kPageBytes + 3},
                          {0, 3 * quenby::kPageBytes}};
    for (const Case& c : cases) {
        FakeMemory pages;
        pages.whole_pages = true;
        pages.put(kBase, pattern.data(), pattern.size());
        quenby::PagedRead read([&](std::uint32_t at, void* to, std::size_t n) { return pages.read(at, to, n); });
        std::vector<unsigned char> got(c.bytes + 16, 0xEE);
        ASSERT_TRUE(read(kBase + c.from, got.data(), c.bytes)) << c.from << "+" << c.bytes;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.bytes, pattern.begin() + c.from)) << c.from << "+" << c.bytes;
        EXPECT_EQ(got[c.bytes], 0xEE) << "written past the read: " << c.from << "+" << c.bytes;
    }
}

TEST(LoaderList, NameLengthsThatCanMatch) {
    const std::vector<std::u16string> wanted{u"abc", u"abcde"};
    struct Case {
        std::uint16_t bytes;
        bool want;
    };
    const Case cases[] = {{6, true}, {10, true}, {8, false}, {7, false}, {0, false}, {0xFFFF, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::name_length_matches(c.bytes, wanted), c.want) << c.bytes;
    }
    EXPECT_FALSE(quenby::name_length_matches(0, {u""}));
}

}  // namespace
