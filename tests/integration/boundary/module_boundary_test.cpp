// An exception that leaves a thread body or a call-server callback defined in this program
// (another module than Quenby.dll) is caught and logged by the one guard in Quenby.dll; the
// process lives on, and the thread body runs again. (library_fault_test: exceptions thrown inside Quenby.dll itself.)
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quenby/quenby.h"
#include "win_test_support.h"

namespace {

std::wstring g_log_dir;

std::string read_log() { return win_test::read_file(g_log_dir + L"\\agent.log"); }

// Throws from its first run, returns from the second.
class Thrower : public HIEUtil::Thread {
public:
    explicit Thrower(bool std_exception) : std_exception_(std_exception) {}
    void run() override {
        if (++runs > 1) return;
        if (std_exception_) throw std::runtime_error("boom from run");
        throw 42;
    }
    volatile int runs = 0;

private:
    bool std_exception_;
};

TEST(ModuleBoundary, ExceptionLeavingRunEndsOnlyThatRunAndTheBodyRunsAgain) {
    Thrower a(true), b(false);
    HIEUtil::ThreadControl ca = a.start(0);
    HIEUtil::ThreadControl cb = b.start(0);
    ASSERT_TRUE(ca.valid());
    ASSERT_TRUE(cb.valid());
    ca.join();  // the second run returns after the thread base's pause of 1 s
    cb.join();
    EXPECT_EQ(a.runs, 2);
    EXPECT_EQ(b.runs, 2);
    const std::string log = read_log();
    EXPECT_NE(log.find("thread body ended by an exception: boom from run; it runs again in 1 s (failure 1 in a row)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("thread body ended by an exception of unknown type; it runs again in 1 s"), std::string::npos) << log;

    HIEUtil::ThreadControl again = a.start(0);  // a thread object starts once
    EXPECT_FALSE(again.valid());
    EXPECT_NE(read_log().find("start refused"), std::string::npos);
}

class ThrowingCallback : public HSMCallCallBack {
public:
    int on_call(HSMCallParam*, HSMCallParam* reply) override {
        reply->param_text = L"never seen";
        throw std::runtime_error("callback failed");
    }
};

class EchoCallback : public HSMCallCallBack {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        reply->param_text = call->param_text;
        return 7;
    }
};

TEST(ModuleBoundary, ThrowingCallbackIsAnsweredWithAnErrorAndTheServerServesOn) {
    static ThrowingCallback thrower;  // callbacks outlive the server
    static EchoCallback echo;
    thrower.name = L"thrower";
    echo.name = L"echo";
    HShareMemCall::pins()->add_callback(&thrower);
    HShareMemCall::pins()->add_callback(&echo);
    const HString server(HString(L"GoldBoundaryTest") + HString(static_cast<unsigned>(GetCurrentProcessId())));
    ASSERT_EQ(HShareMemCall::pins()->init_server(server, 1024, 2, 1024, 5), 0);

    HSMCallParam call, reply;
    call.target = L"thrower";
    call.command = L"x";
    EXPECT_EQ(HShareMemCall::call(server, call, reply, 5000), HSMCALL_CALLBACK_FAILED);
    EXPECT_FALSE(reply.param_text.not_empty());

    call.target = L"echo";
    call.param_text = L"still serving";
    HSMCallParam reply2;
    EXPECT_EQ(HShareMemCall::call(server, call, reply2, 5000), HSMCALL_OK);
    EXPECT_EQ(reply2.param_text.to_utf8(), "still serving");
    EXPECT_EQ(reply2.result, 7);
    EXPECT_NE(read_log().find("ended with an exception"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // The log's folder, removed with the log when the tests are done, passed or not.
    const win_test::ScratchDir log_dir(L"gold_boundary");
    g_log_dir = log_dir.path();
    SetEnvironmentVariableW(L"GOLD_LOG_DIR", g_log_dir.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
