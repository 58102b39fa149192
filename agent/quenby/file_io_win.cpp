/*
 * Implements the file and code-page services on top of agent_win, reducing its read states to a
 * bool plus the details of a size refusal.
 */
#include "file_io.h"

#include "agent/win/file.h"
#include "agent/win/text.h"

namespace quenby {

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes) {
    SizeRefusal ignored;
    return read_file_bytes(path, out, max_bytes, ignored);
}

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes, SizeRefusal& refusal) {
    refusal = SizeRefusal();
    agent_win::FileRead r = agent_win::read_whole_file(path.wc_str(), max_bytes);
    // Recorded before the general failure return below, which too_large also takes.
    if (r.state == agent_win::FileRead::State::too_large) {
        refusal.refused = true;
        refusal.size = r.size;
        refusal.write_time = r.write_time;
    }
    if (r.state != agent_win::FileRead::State::read) {
        return false;
    }
    // Reached only in the read state, so a failed call leaves out unchanged.
    out = std::move(r.bytes);
    return true;
}

std::u16string from_ansi(std::string_view bytes) { return agent_win::from_ansi(bytes); }

}  // namespace quenby
