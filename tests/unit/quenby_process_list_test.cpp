// The walk of the system's process list and its next buffer (agent/quenby/process_list.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/quenby/process_list.h"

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
