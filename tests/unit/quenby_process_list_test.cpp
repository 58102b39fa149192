// The walk of the system's process list, its next buffer, and what the library keeps between
// two lists (agent/quenby/process/process_list.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/quenby/process/process_list.h"

namespace {

// A system process list as the system lays it out: entries chained by their first 32 bits, the
// id at `id_offset`; `gaps` are the bytes each entry takes (threads and names follow its fixed part).
std::vector<unsigned char> process_list(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& gaps,
                                        std::size_t id_offset, std::size_t id_bytes) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t at = out.size();
        out.resize(at + gaps[i], 0xCC);
        const std::uint32_t next = i + 1 < ids.size() ? gaps[i] : 0;
        std::memcpy(&out[at], &next, 4);
        const std::uint64_t id = ids[i];
        std::memcpy(&out[at + id_offset], &id, id_bytes);
    }
    return out;
}

TEST(ProcessList, ProcessIdsFromTheSystemList) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> ids, gaps;
        std::size_t id_offset, id_bytes;
        std::ptrdiff_t cut;  // bytes taken off the end of the buffer
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {"32-bit layout", {0, 4, 1200}, {184, 312, 248}, 68, 4, 0, {0, 4, 1200}},
        {"64-bit layout", {0, 4, 70000}, {256, 400, 256}, 80, 8, 0, {0, 4, 70000}},
        {"one entry", {42}, {184}, 68, 4, 0, {42}},
        {"last entry cut inside its id", {1, 2, 3}, {184, 184, 184}, 68, 4, 184 - 70, {1, 2}},
        {"last entry ends just after its id", {1, 2, 3}, {184, 184, 184}, 68, 4, 184 - 72, {1, 2, 3}},
        {"id field wider than the rest", {5}, {8}, 4, 4, 0, {5}},
        {"empty buffer", {}, {}, 68, 4, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> buf = process_list(c.ids, c.gaps, c.id_offset, c.id_bytes);
        std::vector<std::uint32_t> got;
        quenby::process_ids_in(buf.data(), buf.size() - static_cast<std::size_t>(c.cut), c.id_offset, c.id_bytes, got);
        EXPECT_EQ(got, c.want) << c.what;
    }

    // Offsets that point past the end, or wrap, end the walk after the entry that holds them.
    std::vector<unsigned char> buf = process_list({7, 8}, {184, 184}, 68, 4);
    for (std::uint32_t bad : {0xFFFFFFFFu, 369u, 1000u}) {
        std::memcpy(&buf[0], &bad, 4);
        std::vector<std::uint32_t> got;
        quenby::process_ids_in(buf.data(), buf.size(), 68, 4, got);
        EXPECT_EQ(got, std::vector<std::uint32_t>{7}) << bad;
    }
    // An id field that cannot lie inside the buffer, and widths other than a pointer's, read nothing.
    std::vector<std::uint32_t> got;
    quenby::process_ids_in(buf.data(), buf.size(), buf.size(), 4, got);
    quenby::process_ids_in(buf.data(), buf.size(), 68, 2, got);
    quenby::process_ids_in(nullptr, 100, 68, 4, got);
    EXPECT_TRUE(got.empty());
}

TEST(ProcessList, ProcessesWithTheirCreationTimes) {
    // The 32-bit layout: the id at 68, the creation time at 32.
    std::vector<unsigned char> buf = process_list({4, 1200, 36}, {184, 312, 248}, 68, 4);
    const std::uint64_t times[] = {0, 0x01D9000000000001ull, 0x01DA123456789ABCull};
    for (std::size_t i = 0, at = 0; i < 3; at += std::vector<std::size_t>{184, 312, 248}[i], ++i) {
        std::memcpy(&buf[at + 32], &times[i], 8);
    }
    std::vector<quenby::ListedProcess> got;
    quenby::processes_in(buf.data(), buf.size(), 68, 4, 32, got);
    EXPECT_EQ(got, (std::vector<quenby::ListedProcess>{{4, times[0]}, {1200, times[1]}, {36, times[2]}}));

    // The same bounds as the ids alone: an entry whose creation time is cut off ends the walk.
    struct Case {
        const char* what;
        std::size_t bytes, created_offset;
        std::size_t want;
    };
    const Case cases[] = {
        {"last entry cut inside its creation time", buf.size() - 248 + 36, 32, 2},
        {"last entry ends just after its creation time", buf.size() - 248 + 72, 32, 3},
        {"creation time past the buffer", buf.size(), buf.size(), 0},
        {"creation time field reaching past a short entry", 100, 96, 0},
    };
    for (const Case& c : cases) {
        got.clear();
        quenby::processes_in(buf.data(), c.bytes, 68, 4, c.created_offset, got);
        EXPECT_EQ(got.size(), c.want) << c.what;
    }
}

// What a path question is answered from and what a termination must meet, over lists in which
// processes end and ids change hands. Each step: a list (or none), a path read through a handle
// (id, the creation time that handle saw, the path), then the questions.
TEST(ProcessList, TableServesOnlyWhatAFreshReadWouldGive) {
    using quenby::ListedProcess;
    struct Read {
        std::uint32_t id;
        std::uint64_t created;
        std::u16string path;
    };
    struct Step {
        const char* what;
        bool list;
        std::vector<ListedProcess> listed;
        std::vector<Read> reads;
        std::uint32_t asked;
        bool kept;  // a path served without a read
        std::u16string path;
        bool expected;  // a creation time a termination must meet
        std::uint64_t created;
    };
    const Step steps[] = {
        {"nothing known", false, {}, {}, 40, false, u"", false, 0},
        {"a listed process not read yet", true, {{40, 100}, {44, 200}}, {}, 40, false, u"", true, 100},
        {"read at the list's creation time: kept", false, {}, {{40, 100, u"C:\\a.exe"}}, 40, true, u"C:\\a.exe", true, 100},
        {"the next list still shows it", true, {{40, 100}, {44, 200}}, {}, 40, true, u"C:\\a.exe", true, 100},
        {"it ended: the list no longer shows it", true, {{44, 200}}, {}, 40, false, u"", false, 0},
        {"another process took its id", true, {{40, 300}, {44, 200}}, {}, 40, false, u"", true, 300},
        {"the new one's path is read and kept", false, {}, {{40, 300, u"C:\\b.exe"}}, 40, true, u"C:\\b.exe", true, 300},
        {"id changed hands after the list: the read meets the new one", false, {}, {{44, 400, u"C:\\c.exe"}}, 44,
         false, u"", true, 400},
        {"the next list shows the new one: its path is kept", true, {{40, 300}, {44, 400}}, {}, 44, true, u"C:\\c.exe",
         true, 400},
        {"an ended process read: no path kept", false, {}, {{40, 300, u""}}, 40, false, u"", true, 300},
        {"a process started after the list: known, not served", false, {}, {{48, 500, u"C:\\d.exe"}}, 48, false, u"",
         true, 500},
        {"the next list shows it: served", true, {{40, 300}, {44, 400}, {48, 500}}, {}, 48, true, u"C:\\d.exe", true,
         500},
        {"two entries under one id: the first stands", true, {{48, 500}, {48, 600}}, {}, 48, true, u"C:\\d.exe", true,
         500},
        {"a path too long to keep", false, {}, {{48, 500, std::u16string(quenby::ProcessTable::kMaxKeptPathChars + 1, u'x')}},
         48, false, u"", true, 500},
    };
    quenby::ProcessTable table;
    for (const Step& s : steps) {
        if (s.list) {
            table.listed(s.listed);
        }
        for (const Read& r : s.reads) {
            table.path_read(r.id, r.created, r.path);
        }
        std::u16string path;
        EXPECT_EQ(table.kept_path(s.asked, path), s.kept) << s.what;
        EXPECT_EQ(path, s.path) << s.what;
        std::uint64_t created = 0;
        EXPECT_EQ(table.expected_created(s.asked, created), s.expected) << s.what;
        EXPECT_EQ(created, s.created) << s.what;
    }
}

// Where a process's PEB lies is kept as its path is: for a process of the last list only, and
// forgotten when it ends or its id changes hands.
TEST(ProcessList, TableKeepsThePebOfListedProcessesOnly) {
    struct Step {
        const char* what;
        bool list;
        std::vector<quenby::ListedProcess> listed;
        std::uint32_t peb_read;  // 0: none
        std::uint64_t path_read_created;  // 0: none
        bool kept;
        std::uint32_t peb;
    };
    const Step steps[] = {
        {"nothing known", false, {}, 0, 0, false, 0},
        {"not listed: not kept", false, {}, 0x7000, 0, false, 0},
        {"listed, not asked yet", true, {{40, 100}}, 0, 0, false, 0},
        {"asked: kept", false, {}, 0x7000, 0, true, 0x7000},
        {"the next list still shows it", true, {{40, 100}}, 0, 0, true, 0x7000},
        {"a path read meets the same process", false, {}, 0, 100, true, 0x7000},
        {"a path read meets another process under the id", false, {}, 0, 300, false, 0},
        {"listed again and asked", true, {{40, 300}}, 0x8000, 0, true, 0x8000},
        {"another process took its id", true, {{40, 400}}, 0, 0, false, 0},
        {"asked again: the new one's", false, {}, 0x9000, 0, true, 0x9000},
        {"it ended", true, {}, 0, 0, false, 0},
    };
    quenby::ProcessTable table;
    for (const Step& s : steps) {
        if (s.list) table.listed(s.listed);
        if (s.path_read_created != 0) table.path_read(40, s.path_read_created, u"C:\\a.exe");
        if (s.peb_read != 0) table.peb_read(40, s.peb_read);
        std::uint32_t peb = 0;
        EXPECT_EQ(table.kept_peb(40, peb), s.kept) << s.what;
        EXPECT_EQ(peb, s.peb) << s.what;
    }
}

// Reads of processes that no list shows are bounded; a list forgets them.
TEST(ProcessList, TableBoundsReadsOutsideTheList) {
    quenby::ProcessTable table;
    const std::uint32_t n = static_cast<std::uint32_t>(quenby::ProcessTable::kMaxUnlistedProcesses);
    for (std::uint32_t id = 1; id <= n + 10; ++id) {
        table.path_read(id * 4, id, u"C:\\x.exe");
    }
    std::uint64_t created = 0;
    EXPECT_TRUE(table.expected_created(n * 4, created));
    EXPECT_FALSE(table.expected_created((n + 1) * 4, created));
    table.listed({{8, 2}});
    EXPECT_FALSE(table.expected_created(4, created));
    std::u16string path;
    EXPECT_TRUE(table.kept_path(8, path));  // read before the list, at the creation time it shows
    table.path_read((n + 1) * 4, 7, u"C:\\y.exe");
    EXPECT_TRUE(table.expected_created((n + 1) * 4, created));
}

TEST(ProcessList, ProcessListBufferForTheNextList) {
    struct Case {
        std::size_t last, want;
    };
    const Case cases[] = {
        {0, 16384},
        {100000, 141384},
        {quenby::kMaxProcessListBytes - 10, quenby::kMaxProcessListBytes},
        {quenby::kMaxProcessListBytes * 2, quenby::kMaxProcessListBytes},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::process_list_bytes(c.last), c.want) << c.last;
    }
}

}  // namespace
