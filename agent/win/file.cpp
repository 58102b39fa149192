#include <algorithm>

#include "agent/win/file.h"

namespace agent_win {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

FileRead read_open_file(std::uint64_t max_bytes, Oversize oversize, const SizeOf& size_of, const ReadSome& read_some,
                        const std::function<std::uint64_t()>& write_time) {
    FileRead r;
    const auto refuse = [&r, &write_time](std::uint64_t size) {
        r.bytes.clear();
        r.size = size;
        r.write_time = write_time();
        r.state = FileRead::State::too_large;
        return r;
    };
    // One byte beyond the bound tells a file that grew past it.
    const std::uint64_t limit = oversize == Oversize::cut ? max_bytes : max_bytes + 1;
    bool sized = false;
    while (r.bytes.size() < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, limit - r.bytes.size()));
        const std::size_t done = r.bytes.size();
        r.bytes.resize(done + want);
        const long long got = read_some(&r.bytes[done], want, r.error);
        if (got < 0) {
            r.bytes.clear();
            return r;
        }
        r.bytes.resize(done + static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < want) {
            break;  // a short read of a file is its end: the usual small file costs one read
        }
        if (!sized) {
            // More than one chunk: what the file system says it holds decides before the rest.
            sized = true;
            std::uint64_t found = 0;
            if (!size_of(found, r.error)) {
                r.bytes.clear();
                return r;
            }
            if (found > max_bytes && oversize == Oversize::refuse) {
                return refuse(found);
            }
            r.bytes.reserve(static_cast<std::size_t>(std::min(found, limit)));
        }
    }
    if (r.bytes.size() > max_bytes) {
        return refuse(r.bytes.size());
    }
    r.state = FileRead::State::read;
    return r;
}

}  // namespace agent_win
