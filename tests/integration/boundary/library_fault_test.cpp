// Exceptions raised inside Quenby.dll at its fault points (armed through this program's hook):
// the program that called the library catches them, the thread base logs the one that ends a
// thread body and runs the body again, and the call server answers a call whose callback it left
// as failed. All three
// need the C++ runtime shared between this program and the DLL.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quenby/quenby.h"
#include "win_test_support.h"

namespace {

std::wstring g_log_dir;

std::string read_log() { return win_test::read_file(g_log_dir + L"\\agent.log"); }

// Arms one fault point of the DLL for its next `times` passes.
void arm(const char* point, int times = 1) {
    SetEnvironmentVariableA("GOLD_FAULT_POINT", point);
    SetEnvironmentVariableA("GOLD_FAULT_TIMES", std::to_string(times).c_str());
}

void disarm() { SetEnvironmentVariableA("GOLD_FAULT_POINT", nullptr); }

class LibraryFault : public ::testing::Test {
protected:
    void TearDown() override { disarm(); }
};

TEST_F(LibraryFault, TheCallerCatchesWhatTheLibraryThrew) {
    arm("HProcess::get_process_list");
    HList<std::uint32_t> pids;
    try {
        HProcess::get_process_list(pids);
        ADD_FAILURE() << "the armed call returned";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "fault point HProcess::get_process_list in Quenby.dll");
    }
    EXPECT_EQ(HProcess::get_process_list(pids), 0);  // one pass only
    EXPECT_GT(pids.size(), 0u);

    arm("HIEUtil::Thread::start");
    class Idle : public HIEUtil::Thread {
        void run() override {}
    } idle;
    EXPECT_THROW(idle.start(0), std::length_error);
}

class Lister : public HIEUtil::Thread {
public:
    void run() override {
        ++runs;
        HList<std::uint32_t> pids;
        HProcess::get_process_list(pids);
        went_on = true;
    }
    volatile int runs = 0;
    volatile bool went_on = false;
};

// The fault is armed for one pass: the first run meets it, the second (after the thread base's
// pause of 1 s) goes on to its end, and the thread ends when that run returns.
TEST_F(LibraryFault, AThreadBodyThatMetALibraryFaultIsLoggedAndRunAgain) {
    arm("HProcess::get_process_list");
    Lister lister;
    HIEUtil::ThreadControl c = lister.start(0);
    ASSERT_TRUE(c.valid());
    c.join();
    EXPECT_EQ(lister.runs, 2);
    EXPECT_TRUE(lister.went_on);
    const std::string log = read_log();
    EXPECT_NE(log.find("thread body ended by an exception: fault point HProcess::get_process_list in Quenby.dll; it "
                       "runs again in 1 s (failure 1 in a row)"),
              std::string::npos)
        << log;
}

// Logs each call as the plug-in's handler does; the text form comes from the library.
class LoggingCallback : public HSMCallCallBack {
public:
    int on_call(HSMCallParam* call, HSMCallParam* reply) override {
        reply->param_text = call->to_str();
        return 5;
    }
};

TEST_F(LibraryFault, ACallWhoseCallbackMetALibraryFaultIsAnsweredAsFailedAndTheNextIsAnswered) {
    static LoggingCallback callback;  // callbacks outlive the server
    callback.name = L"logging";
    HShareMemCall::pins()->add_callback(&callback);
    const HString server(HString(L"GoldLibraryFault") + HString(static_cast<unsigned>(GetCurrentProcessId())));
    ASSERT_EQ(HShareMemCall::pins()->init_server(server, 1024, 2, 1024, 5), 0);

    arm("HSMCallParam::to_str");
    HSMCallParam call, failed, answered;
    call.target = L"logging";
    call.command = L"x";
    EXPECT_EQ(HShareMemCall::call(server, call, failed, 5000), HSMCALL_CALLBACK_FAILED);
    EXPECT_FALSE(failed.param_text.not_empty());
    EXPECT_EQ(HShareMemCall::call(server, call, answered, 5000), HSMCALL_OK);
    EXPECT_NE(answered.param_text.to_utf8().find("command \"x\""), std::string::npos);
    EXPECT_EQ(answered.result, 5);
    EXPECT_NE(read_log().find("ended with an exception: fault point HSMCallParam::to_str in Quenby.dll"), std::string::npos)
        << read_log();
}

}  // namespace

int main(int argc, char** argv) {
    // The log's folder, removed with the log when the tests are done, passed or not.
    const win_test::ScratchDir log_dir(L"gold_library_fault");
    g_log_dir = log_dir.path();
    SetEnvironmentVariableW(L"GOLD_LOG_DIR", g_log_dir.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
