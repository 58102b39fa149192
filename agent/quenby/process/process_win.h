// One process, as the library asks about it: opened once by id with the rights its questions
// need; asked for its creation time, its image path and its modules, and terminated, all
// through that one handle; let go when the object goes. The library's HProcess functions make
// one of these per call and keep none beyond it, so no process is held in existence by us.
// Windows code only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/quenby/public/loader_list_win.h"
#include "agent/quenby/public/module_answer.h"
#include "agent/win/handle_win.h"

namespace quenby {

class Process {
public:
    // What the handle is opened for (or-ed together).
    enum Rights : unsigned {
        kQuery = 1u,       // creation time, image path, whether it has ended
        kReadMemory = 2u,  // its loader list
        kTerminate = 4u,
    };

    // Opens `pid` (not 0) for `rights`; false (see operator bool) when it is gone or refuses them.
    Process(std::uint32_t pid, unsigned rights);

    explicit operator bool() const { return static_cast<bool>(handle_); }

    // Its creation time (FILETIME units) and whether it has ended; false when that cannot be told.
    bool times(std::uint64_t& created, bool& ended) const;
    // Its image's full path; empty when refused.
    std::wstring image_path() const;
    // Whether one of `wanted` is in its loader list (a process of our own bitness), after at
    // most `tries` walks.
    ModuleAnswer loaded(const std::vector<std::u16string>& wanted,
                        const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries) const;
    // The same with `peb_query` telling where its PEB lies, within `budget_ms` (see
    // loader_list_win.h).
    ModuleAnswer loaded(const std::vector<std::u16string>& wanted,
                        const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                        const PebQuery& peb_query, unsigned budget_ms) const;
    // Ends it with `exit_code`, without waiting; false when the system refused.
    bool terminate(unsigned exit_code) const;

private:
    WinHandle handle_;
};

}  // namespace quenby
