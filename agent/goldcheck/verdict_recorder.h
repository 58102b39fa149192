// goldcheck's verdicts, recorded from the watchdog's decision trace (watchdog/screening_trace.h):
// one record per process that a scan cycle lists, filled by the events the watchdog reports where
// it decides, never inferred from the order of its library calls. Portable: the native tests feed
// it from the watchdog running on the fake host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/goldcheck/report.h"
#include "watchdog/screening_trace.h"

namespace goldcheck {

class VerdictRecorder : public screening_trace::Observer {
public:
    // Where modules named like a path's file are loaded from in a process, for the reason text
    // only (the rule itself asked the library). Null: none known.
    using LoadedFrom = std::function<std::vector<std::string>(std::uint32_t pid, const HString& module_path)>;

    // What goldcheck reads about a process itself, when the watchdog screens it. Null members:
    // nothing is read.
    struct Probes {
        // Why the process's module list cannot be read for the reason text ("" when it can).
        std::function<std::string(std::uint32_t pid)> core_unknown;
        // The run's creation time and the moment it is seen (FILETIME values, 0: unknown).
        std::function<void(std::uint32_t pid, std::uint64_t& created, std::uint64_t& seen)> run_of;
    };

    explicit VerdictRecorder(LoadedFrom loaded_from = nullptr, Probes probes = {})
        : loaded_from_(std::move(loaded_from)), probes_(std::move(probes)) {}

    // What the next pause of the watchdog is, from the events so far.
    enum class Pause {
        second_chance,  // after the walk: the one 2 s wait of the scan's second chances
        cycle_end,      // after the walk and its second chances
        no_policy,      // the fetch gave no policy: the rest before the next fetch
    };
    Pause next_pause() const;

    // The user message that the watchdog would show now (goldcheck's stand-in of the message call).
    void message(const std::string& text);

    // The verdicts of the cycle (the last one the watchdog began), in the order of the process list, with the iexplore.exe parent
    // rule applied; fills scan.verdicts and scan.policies.
    void finish(Scan& scan) const;

    int fetch_status() const { return fetch_status_; }
    bool walked() const { return walk_done_; }

    // --- screening_trace::Observer ---
    void policies_fetched(int status, const HPolicyList& policies) override;
    void processes_listed(const HList<std::uint32_t>& pids) override;
    void walk_done() override;
    void begin_process(std::uint32_t pid) override;
    void resume_process(std::uint32_t pid) override;
    void skipped(screening_trace::Skip why, const HString& path) override;
    void screened(const HString& path, const HFileVersion2& version) override;
    void refused(screening_trace::Refusal which) override;
    void exempt_by_entry(const wchar_t* key, const HString& pattern, const HString& text) override;
    void exempt_by_marker() override;
    void not_exempt() override;
    void system_process(bool system) override;
    void classified(const HPolicyList& policies, const HString& path, const HFileVersion2& version, int policy_index,
                    bool by_name, bool by_identity) override;
    void core_module_tested(const HString& module, bool loaded, bool second) override;
    void protected_connection(const HPolicyList& policies, std::size_t policy, std::size_t group,
                              const HNetStatEntry& entry) override;
    void parent_found(std::uint32_t parent, const HString& parent_path, bool is_iexplore) override;
    void spared(screening_trace::Spared why) override;
    void terminate(std::uint32_t pid, screening_trace::Rule rule) override;

private:
    Verdict* current();

    LoadedFrom loaded_from_;
    Probes probes_;
    int fetch_status_ = 0;
    int policy_count_ = 0;
    bool fetched_empty_ = false;
    bool listed_ = false;
    bool walk_done_ = false;
    std::vector<std::uint32_t> pids_;
    std::vector<Verdict> walk_;  // one per begin_process
    std::size_t current_ = 0;    // the verdict that process events go to (walk_.size(): none)
};

}  // namespace goldcheck
