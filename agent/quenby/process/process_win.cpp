#include "agent/quenby/process/process_win.h"

#include <windows.h>

#include "agent/quenby/public/loader_list_win.h"
#include "agent/win/grow_buffer.h"

namespace quenby {

namespace {

DWORD access_for(unsigned rights) {
    DWORD access = 0;
    if (rights & Process::kQuery) access |= PROCESS_QUERY_LIMITED_INFORMATION;
    if (rights & Process::kReadMemory) access |= PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ;
    if (rights & Process::kTerminate) access |= PROCESS_TERMINATE;
    return access;
}

std::uint64_t as_64(const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

Process::Process(std::uint32_t pid, unsigned rights) {
    if (pid != 0) {  // OpenProcess(0) would not mean the idle process but no process
        handle_.reset(::OpenProcess(access_for(rights), FALSE, pid));
    }
}

// One question gives both: the system keeps a process's creation and exit times together, and
// an exit time is set once the process has ended (it lives on while anyone holds a handle to it).
bool Process::times(std::uint64_t& created, bool& ended) const {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!handle_ || !::GetProcessTimes(handle_.get(), &creation, &exit, &kernel, &user)) {
        return false;
    }
    created = as_64(creation);
    ended = as_64(exit) != 0;
    return true;
}

std::wstring Process::image_path() const {
    std::wstring path;
    if (!handle_) {
        return path;
    }
    // It says "too small" without saying how large: the buffer doubles.
    const HANDLE h = handle_.get();
    agent_win::fill_growing(path, MAX_PATH, agent_win::kMaxPathChars, [h](wchar_t* data, std::size_t size) {
        DWORD written = static_cast<DWORD>(size);
        if (::QueryFullProcessImageNameW(h, 0, data, &written)) {
            return written < size ? static_cast<std::size_t>(written) : size - 1;
        }
        return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size : 0;
    });
    return path;
}

ModuleAnswer Process::loaded(const std::vector<std::u16string>& wanted,
                             const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                             int tries) const {
    return handle_ ? loaded_in_loader_list(handle_.get(), wanted, equal, tries) : ModuleAnswer::cannot_tell;
}

ModuleAnswer Process::loaded(const std::vector<std::u16string>& wanted,
                             const std::function<bool(const std::u16string&, const std::u16string&)>& equal, int tries,
                             const PebQuery& peb_query, unsigned budget_ms) const {
    return handle_ ? loaded_in_loader_list(handle_.get(), wanted, equal, tries, peb_query, budget_ms)
                   : ModuleAnswer::cannot_tell;
}

bool Process::terminate(unsigned exit_code) const {
    return handle_ && ::TerminateProcess(handle_.get(), exit_code);
}

}  // namespace quenby
