// The policy store of the data-centre library: what a fetch hands out, given what reading the
// policy file found (the agent's file-read vocabulary, agent/win/file.h). Portable;
// datacenter_win.cpp reads the file and writes the lines to the log.
//
// - A file read: parsed only when its content differs from the content parsed last (so an
//   unchanged file costs a read and a compare), with the ranges of every group indexed once.
// - A missing file: no policy (that is how an administrator removes it).
// - A file that exists but cannot be read, or is refused for its size: the last policy read
//   successfully stays in force, and every such fetch says so and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/text/config_text.h"
#include "agent/win/file.h"
#include "ostrel/policy_types.h"

namespace ostrel {

// What reading the policy file found: the agent's one file-read vocabulary (agent/win/file.h).
using FileRead = agent_win::FileRead;
using FileState = agent_win::FileRead::State;

struct FetchResult {
    // 0: the file was read (or is missing: no policy); 1: the file could not be read or was
    // refused and the last policy read stays in force; -1: the same, but no policy was read before.
    int rc = 0;
    std::vector<HString> lines;  // what to log (and show to the host), in order
    int policies = 0;            // policies in force after this fetch
};

class PolicyStore {
public:
    using AnsiDecoder = agent_text::AnsiDecoder;

    explicit PolicyStore(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // Appends the policies in force to `out`. Not thread-safe: the caller serialises fetches.
    FetchResult fetch(const HString& path, const FileRead& read, AnsiDecoder ansi, HPolicyList& out);

    std::size_t parses() const { return parses_; }  // how often a content was parsed
    // The one rule for "the policy file changed": grows by one each time a fetch finds that the
    // policy in force is not what the fetch before found, that is when a content that differs
    // from the one parsed last is adopted, or when the file was removed and its policy went. A
    // file that is rewritten with the same bytes, or that cannot be read for a while (the last
    // policy stays in force), changes nothing. 0 before any content was read.
    std::uint64_t generation() const { return generation_; }

private:
    void adopt(const HString& path, const std::string& bytes, AnsiDecoder ansi, FetchResult& r);
    // True when this state of this path was not reported by the fetch before.
    bool changed_state(const HString& path, FileState state, unsigned long detail);

    std::uint64_t max_bytes_;
    bool have_policy_ = false;  // a content was read and not since removed
    HString policy_path_;       // where it was read from
    std::string content_;       // its bytes
    HPolicyList policies_;      // its parse; groups carry their range indexes
    std::size_t groups_ = 0;
    std::size_t ranges_ = 0;
    std::size_t parses_ = 0;
    std::uint64_t generation_ = 0;
    HString last_path_;
    int last_state_ = -1;
    unsigned long last_detail_ = 0;
};

}  // namespace ostrel
