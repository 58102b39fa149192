// The watchdog's decisions, reported where they are made, for a program that wants to know why
// (the administrator's dry run and its tests). Built with GOLD_SCREENING_TRACE, each
// SCREENING_TRACE(event(args)) statement calls that event on the observer set with
// screening_trace::set_observer (when one is set). Without it, which is how the shipped module is
// built, the statement compiles to nothing and its arguments are never evaluated: the module's
// calls into the agent's libraries, their order and every text stay as they are.
//
// Every event belongs to the scan cycle, and the process events to the process whose screening
// began last (begin_process), or, after the walk, to the process whose second chance goes on
// (resume_process): the watchdog screens one process at a time on its one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel/ostrel.h"
#include "pelinor/hnetstat.h"
#include "quenby/quenby.h"

namespace screening_trace {

// Why a process was not screened at all.
enum class Skip {
    id,        // ids 0 to 8: the idle and System processes
    agent,     // its path begins with the agent's own
    no_image,  // no image path: gone, or closed to us
};

// The two programs that no exemption covers.
enum class Refusal {
    devenv,   // original file name devenv.exe (version resource)
    nlnotes,  // file name nlnotes.exe
};

// Why a termination that a rule chose did not happen.
enum class Spared {
    no_core_test,    // the core module's path is unknown (System32 unknown): nothing to test for
    id_reused,       // the id no longer runs the program that was screened
};

enum class Rule {
    core_module,        // controlled, and the core module is not loaded from System32
    protected_address,  // not controlled, and connected to a protected address
    iexplore_parent,    // the iexplore.exe parent of a process that the address rule terminates
};

class Observer {
public:
    virtual ~Observer() = default;

    // --- the cycle ---
    // The policy fetch of a cycle: its status and the list it filled (empty: the watchdog rests).
    virtual void policies_fetched(int status, const HPolicyList& policies) = 0;
    // The process list of a cycle that walks; the walk follows.
    virtual void processes_listed(const HList<std::uint32_t>& pids) = 0;
    // Every listed id has been screened and every second chance is over; the cycle pause follows.
    virtual void walk_done() = 0;

    // --- one process ---
    virtual void begin_process(std::uint32_t pid) = 0;
    // After the walk and its one wait: the second chance of `pid`, screened earlier in this walk,
    // goes on; the events that follow are its own.
    virtual void resume_process(std::uint32_t pid) = 0;
    virtual void skipped(Skip why, const HString& path) = 0;
    // The version record was read: the exemption test follows.
    virtual void screened(const HString& path, const HFileVersion2& version) = 0;
    virtual void refused(Refusal which) = 0;  // not exempt, whatever the file or the marker says
    // Exempt: entry `pattern` of exemption-file key `key` matched the process's `text`.
    virtual void exempt_by_entry(const wchar_t* key, const HString& pattern, const HString& text) = 0;
    virtual void exempt_by_marker() = 0;  // exempt: the marker in its internal name
    virtual void not_exempt() = 0;
    virtual void system_process(bool system) = 0;
    // What the policy says of the program: policy_index as check_process_in_mark set it.
    virtual void classified(const HPolicyList& policies, const HString& path, const HFileVersion2& version, int policy_index,
                            bool by_name, bool by_identity) = 0;
    // A test of the core module; second is false for the first test, true after the second chance.
    virtual void core_module_tested(const HString& module, bool loaded, bool second) = 0;
    // A connection of the process in a range of group `group` of policy `policy`.
    virtual void protected_connection(const HPolicyList& policies, std::size_t policy, std::size_t group,
                                      const HNetStatEntry& entry) = 0;
    // The iexplore.exe parent rule looked at the parent: its id and path.
    virtual void parent_found(std::uint32_t parent, const HString& parent_path, bool is_iexplore) = 0;
    virtual void spared(Spared why) = 0;
    // A rule terminates `pid` (the process itself, or its parent for iexplore_parent).
    virtual void terminate(std::uint32_t pid, Rule rule) = 0;
};

#if defined(GOLD_SCREENING_TRACE)
// The observer that the events go to (none when null). Not synchronised: set it while the
// watchdog does not run.
void set_observer(Observer* observer);
Observer* observer();
#define SCREENING_TRACE(event)                                               \
    do {                                                                     \
        if (::screening_trace::Observer* trace_ = ::screening_trace::observer()) \
            trace_->event;                                                   \
    } while (false)
#else
#define SCREENING_TRACE(event) \
    do {                       \
    } while (false)
#endif

}  // namespace screening_trace
