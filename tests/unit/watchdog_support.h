// Shared scaffolding of the watchdog tests: a fixture that resets the fake host, scripts
// processes and policies, runs the watchdog's body until a chosen pause, and slices the journal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakehost.h"
#include "watchdog/hthread_check_golden_safe.h"

namespace watchdog_test {

using fakehost::Host;

inline HString h(const std::string& utf8) { return HString::from_utf8(utf8); }

class WatchdogTest : public ::testing::Test {
public:
    void SetUp() override { Host::get().reset(); }

    Host& host() { return Host::get(); }

    // One policy protecting 10.1.0.0-10.1.255.255 on every port: enough for a cycle to walk.
    void protect_default_range() {
        host().policies.push_back(fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 1, 65535)}}));
    }

    fakehost::Process& add_process(std::uint32_t pid, const std::string& path) {
        fakehost::Process& p = host().processes[pid];
        p.path = h(path);
        return p;
    }

    // The path that the watchdog tests every controlled process for.
    HString core_module() { return host().system32_dir + HString(L"MorvinCore.dll"); }

    // Processes at these paths count as controlled (first boolean result).
    void control(const std::vector<std::string>& paths) {
        host().classify = [paths](const HString& path, const HFileVersion2*) {
            for (const std::string& p : paths) {
                if (path.to_utf8() == p) {
                    return std::make_pair(true, false);
                }
            }
            return std::make_pair(false, false);
        };
    }

    // Runs the watchdog's body on this thread until the n-th pause, where the fake Sleep ends it.
    void run_until_sleep(int n) {
        host().stop_at_sleep = n;
        EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    }

    // The journal between the first snapshot (exclusive) and the next cycle pause (exclusive):
    // what one walk over the processes did.
    std::vector<std::string> first_walk() {
        std::vector<std::string> out;
        bool in = false;
        for (const std::string& e : host().journal) {
            if (!in) {
                in = (e == "NetStat::snap");
                continue;
            }
            if (e == "Sleep(5000)") {
                break;
            }
            out.push_back(e);
        }
        return out;
    }

    // The entries of first_walk() that come after the n-th (1-based) entry equal to `marker`.
    std::vector<std::string> walk_after(const std::string& marker, int n = 1) {
        std::vector<std::string> walk = first_walk();
        for (std::size_t i = 0; i < walk.size(); ++i) {
            if (walk[i] == marker && --n == 0) {
                return std::vector<std::string>(walk.begin() + static_cast<long>(i) + 1, walk.end());
            }
        }
        ADD_FAILURE() << "no " << marker << " in the walk";
        return {};
    }
};

}  // namespace watchdog_test
