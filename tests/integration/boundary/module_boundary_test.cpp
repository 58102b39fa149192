// An exception that leaves a thread body or a call-server callback defined in this program
// (another module than Quenby.dll) is caught and logged by the one guard in Quenby.dll; the
// process lives on. (library_fault_test: exceptions thrown inside Quenby.dll itself.)
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quenby/quenby.h"
#include "win_test_support.h"

namespace {

std::wstring g_log_dir;

std::string read_log() { return win_test::read_file(g_log_dir + L"\\agent.log"); }

class Thrower : public HIEUtil::Thread {
public:
    explicit Thrower(bool std_exception) : std_exception_(std_exception) {}
    void run() override {
        if (std_exception_) throw std::runtime_error("boom from run");
        throw 42;
    }
private:
    bool std_exception_;
};

TEST(ModuleBoundary, ExceptionLeavingRunEndsOnlyThatThread) {
    Thrower a(true), b(false);
    HIEUtil::ThreadControl ca = a.start(0);
    HIEUtil::ThreadControl cb = b.start(0);
    ASSERT_TRUE(ca.valid());
    ASSERT_TRUE(cb.valid());
    ca.join();
    cb.join();
    const std::string log = read_log();
    EXPECT_NE(log.find("thread ended by an exception: boom from run"), std::string::npos) << log;
    EXPECT_NE(log.find("thread ended by an exception of unknown type"), std::string::npos) << log;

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
