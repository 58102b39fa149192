#pragma once

#include <cstdint>

#include "quenby/api.h"
#include "quenby/hlist.h"
#include "quenby/hstring.h"

class QUENBY_API HProcess {
public:
    // Appends the ids of all running processes. Returns 0, or a negative value on failure.
    // The list also names each process by its creation time, for the two calls below.
    static int get_process_list(HList<std::uint32_t>& pids);
    // Full image path of the process; empty when the process is gone or access is refused.
    // For a process that the last get_process_list showed, the path read once is the answer
    // until a list no longer shows that process (its id gone, or another process under it): a
    // process that ends after the list keeps its path until the next list.
    static HString GetFullPathNameByPID(std::uint32_t pid);
    // True for a process of the operating system: an empty path (a process without an image
    // file), an image anywhere below <Windows>\System32 or <Windows>\SysWOW64, or an image directly
    // in the Windows directory. The path is judged after "." and ".." are resolved; case-insensitive.
    static bool is_system_process(const HString& image_path);
    // True when the process has the module with exactly this full path loaded (compared
    // case-insensitively). False when its module list cannot be read: the process is gone or
    // closed to us. A 32-bit caller under WOW64 reads a 64-bit process's list through a 64-bit
    // helper; when that helper cannot answer, the list counts as unreadable.
    static bool is_load_dll_by_pid(std::uint32_t pid, const HString& module_path);
    // Terminates the process (exit code 1) and returns without waiting for it to end. Returns 0
    // on success, otherwise a negative status naming what failed (see the values below).
    // The process terminated is the one whose path GetFullPathNameByPID read last under this id
    // (or, if none was read, the one the last list showed): the handle that terminates is
    // checked for that process's creation time, and a process that took the id since is never
    // terminated (KILL_OTHER_PROCESS). An id that neither named terminates the process it names now.
    static int KillProcessByPID(std::uint32_t pid);
    // Sets `parent` to the parent's id; leaves it unchanged when there is none. Returns 0 when found.
    static int get_parent_pid(std::uint32_t pid, std::uint32_t& parent);

    enum KillStatus : int {
        KILL_OK = 0,
        KILL_OPEN_FAILED = -1,       // the process could not be opened for termination
        KILL_TERMINATE_FAILED = -2,  // TerminateProcess refused
        KILL_OTHER_PROCESS = -3,     // the id names another process than the one read (or that
                                     // could not be told): nothing terminated
    };
};
