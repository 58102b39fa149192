// The thread base: a body that ends by an exception runs again after a pause that grows with
// the failures in a row; each failure is logged with the exception's text and handed to the
// host's handler. The real thread base, with the fake host's log.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/quenby/thread/hieutil_platform.h"
#include "fakehost.h"
#include "quenby/hieutil.h"

namespace {

using fakehost::Host;

// Throws from its first `failures` runs (the last of them an exception of no std type when
// `odd_last`), then returns.
class Flaky : public HIEUtil::Thread {
public:
    // With (4, true), runs 1 to 3 throw "failure 1" to "failure 3", run 4 throws the int 42 and
    // run 5 returns. With 0 failures the first run returns.
    Flaky(int failures, bool odd_last) : failures_(failures), odd_last_(odd_last) {}
    void run() override {
        const int n = ++runs;
        if (n > failures_) return;
        if (odd_last_ && n == failures_) throw 42;
        throw std::runtime_error("failure " + std::to_string(n));
    }
    // Written on the started thread without a lock, so tests read it only after join().
    int runs = 0;

private:
    int failures_;
    bool odd_last_;
};

// The pause hook is a plain function without a context argument, so its record and its limit are
// globals. Tests set both before start(), because the hook uses them while the body's thread runs.
std::vector<unsigned long> g_pauses;
int g_allowed_restarts = 0;

// Returns without waiting, so the test doesn't spend the pauses it records. The current pause is
// counted before the comparison: with 1 allowed restart the first call gives true and the second
// false, which ends the thread.
bool record_pause(unsigned long ms) {
    g_pauses.push_back(ms);
    return static_cast<int>(g_pauses.size()) <= g_allowed_restarts;
}

void collect(const HString& line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line.to_utf8());
}

class ThreadBase : public ::testing::Test {
protected:
    void SetUp() override {
        Host::get().reset();
        g_pauses.clear();
        // Must follow reset(), which puts the fake's own pause back.
        quenby::set_restart_pause(&record_pause);
        HIEUtil::set_thread_failure_handler(&collect, &handed);
    }
    void TearDown() override {
        // The handler holds a pointer to this fixture's `handed`, so it is taken out before the
        // fixture is destroyed.
        HIEUtil::set_thread_failure_handler(nullptr, nullptr);
        Host::get().reset();  // the fake's own pause again
    }
    std::vector<std::string> handed;
};

TEST_F(ThreadBase, ABodyThatThrowsRunsAgainAfterAGrowingPauseUntilItReturns) {
    g_allowed_restarts = 100;
    Flaky body(4, true);
    HIEUtil::ThreadControl control = body.start(0);
    ASSERT_TRUE(control.valid());
    control.join();
    EXPECT_EQ(body.runs, 5);
    EXPECT_EQ(g_pauses, (std::vector<unsigned long>{1000, 2000, 4000, 8000}));
    const std::vector<std::string> lines = {
        "thread body ended by an exception: failure 1; it runs again in 1 s (failure 1 in a row)",
        "thread body ended by an exception: failure 2; it runs again in 2 s (failure 2 in a row)",
        "thread body ended by an exception: failure 3; it runs again in 4 s (failure 3 in a row)",
        "thread body ended by an exception of unknown type; it runs again in 8 s (failure 4 in a row)",
    };
    EXPECT_EQ(Host::get().log_messages(), lines);
    EXPECT_EQ(handed, lines);
    for (const fakehost::LogLine& l : Host::get().log_lines) {
        EXPECT_EQ(l.source, "HIEUtil::Thread");
        EXPECT_EQ(l.level, 2);
    }
}

TEST_F(ThreadBase, ABodyThatReturnsEndsTheThreadAndAStoppedRestartEndsItToo) {
    struct Case {
        const char* name;
        int failures;
        int allowed_restarts;
        int runs;
        std::size_t reported;
    };
    const Case cases[] = {
        {"returns at once: no pause, nothing logged", 0, 100, 1, 0},
        {"the pause says no more", 3, 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // reset() also drops the recording pause, so each case installs it again and clears what
        // the previous one left behind.
        Host::get().reset();
        quenby::set_restart_pause(&record_pause);
        g_pauses.clear();
        handed.clear();
        g_allowed_restarts = c.allowed_restarts;
        Flaky body(c.failures, false);
        HIEUtil::ThreadControl control = body.start(0);
        ASSERT_TRUE(control.valid());
        control.join();
        EXPECT_EQ(body.runs, c.runs);
        EXPECT_EQ(handed.size(), c.reported);
        EXPECT_EQ(Host::get().log_messages().size(), c.reported);
        // The refused pause counts too: in the second case failure 1 is followed by a restart and
        // failure 2 by a refusal, giving 2 runs, 2 reports and 2 pauses.
        EXPECT_EQ(g_pauses.size(), c.reported);
    }
}

TEST(ThreadBasePause, GrowsWithTheFailuresInARowAndStaysBounded) {
    // The pause doubles from 1000 ms: the sixth failure gives 32000, and the seventh would give
    // 64000 but is held at 60000. The huge counts check that the doubling neither overflows nor
    // wraps to a short pause.
    const std::pair<unsigned, unsigned long> cases[] = {
        {1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {8, 60000}, {1000, 60000}, {UINT_MAX, 60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quenby::restart_pause_ms(c.first), c.second) << c.first << " failures";
    }
}

}  // namespace
