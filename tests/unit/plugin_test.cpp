// The plug-in boundary against the fake host: the four exports and the disk command handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "fakehost.h"
#include "plugin/hsmcall_callback_gold.h"
#include "plugin/tovi_exports.h"
#include "tovi_text.h"

namespace {

using fakehost::Host;

std::vector<std::string> names_of(const std::vector<std::string>& journal, const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : journal) {
        for (const auto& k : keep) {
            if (e.rfind(k, 0) == 0) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

// Polls `done` under the script's lock, leaving it unlocked in between so that a thread of the
// module can go on; false once `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            const std::lock_guard<std::recursive_mutex> lock(Host::get().mutex);
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Plugin : public ::testing::Test {
protected:
    void SetUp() override { Host::get().reset(); }
    Host& host() { return Host::get(); }
};

TEST_F(Plugin, InitReportsTheNameAndStartsTheServerAfterRegistering) {
    tovi_wchar first[8], second[8];
    for (auto& c : first) c = u'#';
    for (auto& c : second) c = u'#';
    EXPECT_EQ(toviInit(first, second, 0xDEADBEEFu), 0);
    for (tovi_wchar* b : {first, second}) {
        EXPECT_EQ(std::u16string(b, b + 5), std::u16string(u"Gold\0", 5));
        EXPECT_EQ(b[5], u'#');  // nothing past the NUL is written
    }
    EXPECT_EQ(names_of(host().journal, {"add_callback", "init_server"}),
              (std::vector<std::string>{"add_callback(gold)",
                                        "init_server(QMZKAgentSMMCallServerMark, 6144, 15, 6144, 10)"}));
    ASSERT_EQ(host().callbacks.size(), 1u);
    EXPECT_EQ(host().callbacks[0]->name.to_utf8(), "gold");
    EXPECT_NE(dynamic_cast<HSMCallCallBackGold*>(host().callbacks[0]), nullptr);
}

TEST_F(Plugin, InitWritesOnlyTheBuffersItIsGiven) {
    tovi_wchar second[5] = {};
    EXPECT_EQ(toviInit(nullptr, second, 0), 0);
    EXPECT_EQ(std::u16string(second, second + 4), u"Gold");
    EXPECT_EQ(toviInit(nullptr, nullptr, 0), 0);
    EXPECT_EQ(host().calls("init_server").size(), 2u);
}

TEST_F(Plugin, InitPinsTheModuleAndARefusedPinIsLoggedNotFatal) {
    EXPECT_EQ(toviInit(nullptr, nullptr, 0), 0);
    EXPECT_EQ(host().pin_count, 1);
    // Before the server can start a worker that runs the handler: ahead of every library call.
    EXPECT_EQ(host().pinned_at, std::vector<std::size_t>{0});
    const auto refused = [this] {
        for (const std::string& m : host().log_messages()) {
            if (m.rfind("cannot pin the module", 0) == 0) return true;
        }
        return false;
    };
    EXPECT_FALSE(refused());

    host().reset();
    host().pin_result = false;
    EXPECT_EQ(toviInit(nullptr, nullptr, 0), 0);
    EXPECT_EQ(host().pin_count, 1);
    EXPECT_TRUE(refused());
    EXPECT_EQ(host().calls("init_server").size(), 1u);  // the server still starts
}

// toviInit2 starts the watchdog thread, lets it run on its own, and only then pushes the policy.
// The push waits until the watchdog has reached its first pause, which a push made before the
// start waits for in vain; the pause waits until toviInit2 has returned, which it never would if
// toviInit2 waited for the thread.
TEST_F(Plugin, Init2StartsAndDetachesTheWatchdogThenPushesThePolicy) {
    using std::chrono::seconds;
    host().policies.push_back(fakehost::make_policy({{fakehost::make_range("10.0.0.1", "10.0.0.9", 80, 80)}}));
    std::atomic<bool> returned{false};
    std::atomic<bool> watchdog_ran_before_push{false};
    std::atomic<bool> watchdog_paused_past_return{false};
    host().on_set_od_unlocked = [&] {
        watchdog_ran_before_push = eventually([&] { return host().sleep_count >= 1; }, seconds(30));
    };
    host().on_sleep_unlocked = [&](unsigned long, int count) {
        if (count == 1) watchdog_paused_past_return = eventually([&] { return returned.load(); }, seconds(30));
    };
    host().stop_at_sleep = 1;  // the watchdog's thread then ends, with a log line

    EXPECT_EQ(toviInit2(), 0);
    returned = true;
    // The thread's last act is the log line about its end, after its pause.
    ASSERT_TRUE(eventually(
        [&] {
            const auto& j = host().journal;
            bool paused = false;
            for (const std::string& e : j) {
                if (e.rfind("Sleep(", 0) == 0) paused = true;
                else if (paused && e.rfind("log(", 0) == 0) return true;
            }
            return false;
        },
        seconds(60)));

    EXPECT_TRUE(watchdog_ran_before_push);
    EXPECT_TRUE(watchdog_paused_past_return);
    EXPECT_EQ(host().pin_count, 1);  // toviInit2 pins too: the host need not call toviInit first
    EXPECT_EQ(names_of(host().journal, {"log(HThreadCheckGoldenSafe start)", "Sleep", "set_od"}),
              (std::vector<std::string>{"log(HThreadCheckGoldenSafe start)", "Sleep(5000)", "set_od(1)"}));
    ASSERT_EQ(host().pushed.size(), 1u);
    EXPECT_EQ(host().pushed[0].size(), 1u);
}

TEST_F(Plugin, SetConfigPushesAFreshPolicyOnlyForItsItem) {
    host().policies.push_back(fakehost::make_policy({{fakehost::make_range("10.0.0.1", "10.0.0.9", 80, 80)}}));
    struct Case {
        const char16_t* value;
        const char16_t* item;
        int pushes;
    };
    const Case cases[] = {
        {u"", u"DBDataControl5", 1},
        {u"anything", u"DBDataControl5", 1},
        {u"x", u"dbdatacontrol5", 0},  // configuration words compare exactly
        {u"x", u"DBDataControl5 ", 0},
        {u"x", u"DBDataControl", 0},
        {u"x", u"Other", 0},
        {nullptr, u"DBDataControl5", 0},
        {u"x", nullptr, 0},
    };
    for (const auto& c : cases) {
        host().reset();
        host().policies.push_back(fakehost::make_policy({{fakehost::make_range("10.0.0.1", "10.0.0.9", 80, 80)}}));
        EXPECT_EQ(toviSetConfig(tovi_text(c.value), tovi_text(c.item), 1, 2, 3), 0);
        EXPECT_EQ(host().calls("get_DBDataControlPolicy5_Local").size(), static_cast<size_t>(c.pushes));
        EXPECT_EQ(host().pushed.size(), static_cast<size_t>(c.pushes));
    }
    // Every notification fetches and pushes again, also when nothing changed.
    host().reset();
    host().policies.push_back(fakehost::make_policy({}));
    for (int i = 0; i < 3; ++i) toviSetConfig(tovi_text(u""), tovi_text(u"DBDataControl5"), 0, 0, 0);
    EXPECT_EQ(names_of(host().journal, {"get_DBDataControlPolicy5_Local", "set_od"}),
              (std::vector<std::string>{"get_DBDataControlPolicy5_Local", "set_od(1)", "get_DBDataControlPolicy5_Local",
                                        "set_od(1)", "get_DBDataControlPolicy5_Local", "set_od(1)"}));
}

TEST_F(Plugin, UninstallUnloadsOnlyForAFalseLowByte) {
    struct Case {
        std::uint32_t flag;
        bool unloads;
    };
    const Case cases[] = {{0, true}, {1, false}, {0xFF, false}, {0x100, true}, {0xFFFFFF00u, true}, {0x80000001u, false}};
    for (const auto& c : cases) {
        host().reset();
        EXPECT_EQ(toviUninstall(c.flag), 0);
        EXPECT_EQ(host().calls("unload").size(), c.unloads ? 1u : 0u) << std::hex << c.flag;
    }
}

TEST_F(Plugin, ExportsReturnZeroWhenTheLibrariesFail) {
    host().policy_result = -1;
    host().disk_mgr_result = -7;
    host().add_callback_result = -2;
    host().init_server_result = HSMSERVER_ALREADY_RUNNING;
    tovi_wchar a[5], b[5];
    EXPECT_EQ(toviInit(a, b, 0), 0);
    EXPECT_EQ(toviSetConfig(tovi_text(u""), tovi_text(u"DBDataControl5"), 0, 0, 0), 0);
    EXPECT_EQ(toviUninstall(0), 0);
    EXPECT_EQ(host().calls("set_od").size(), 1u);  // a failed fetch still hands over the (empty) list
}

TEST_F(Plugin, ExceptionFromALibraryLeavesTheExport) {
    host().throw_on.insert("set_od");
    EXPECT_THROW(toviSetConfig(tovi_text(u""), tovi_text(u"DBDataControl5"), 0, 0, 0), fakehost::InjectedFault);
}

// --- disk command handler ---

struct Call {
    const char* command;
    const char* text;
    int value;
};

// The expected "call in:" lines are literals: built with the record's own to_str(), a fault in
// the logged form could not fail them.
class Handler : public Plugin {
protected:
    int send(const Call& c, HSMCallParam& reply) {
        HSMCallParam call;
        call.call_id = 0x0E000005u;  // slot 14, generation 5
        call.command = HString::from_utf8(c.command);
        call.param_text = HString::from_utf8(c.text);
        call.param_int = c.value;
        call.target = L"gold";
        call.caller = L"goldctl";
        return handler_.on_call(&call, &reply);
    }
    HSMCallCallBackGold handler_;
};

TEST_F(Handler, DiskStatusGoesIntoTheReply) {
    host().disk_status[u"G:"] = HString::from_utf8("disk 1, fixed, 100 GiB");
    host().disk_status[u"E:"] = HString();  // an empty status text is handed back as it is
    for (const char* disk : {"G:", "E:"}) {
        host().log_lines.clear();
        HSMCallParam reply;
        reply.param_text = L"before";
        EXPECT_EQ(send({"get-phy-disk-by-gold-disk", disk, 3}, reply), 0);
        const std::string status = host().disk_status[HString::from_utf8(disk).to_u16()].to_utf8();
        EXPECT_EQ(reply.param_text.to_utf8(), status);
        const std::string call_in = std::string("call in: {id 234881029, command \"get-phy-disk-by-gold-disk\", text \"") +
                                    disk + "\", int 3, target \"gold\", caller \"goldctl\"}";
        EXPECT_EQ(host().log_messages(),
                  (std::vector<std::string>{call_in, std::string("ts_disk_status from ") + disk + " to " + status}));
        for (const auto& l : host().log_lines) {
            EXPECT_EQ(l.source, "HPluGold");
            EXPECT_EQ(l.level, 2);
        }
    }
    EXPECT_EQ(host().calls("ts_disk_status"), (std::vector<std::string>{"ts_disk_status(G:)", "ts_disk_status(E:)"}));
}

TEST_F(Handler, AdjustPassesTextAndValueUnchanged) {
    const struct {
        int value;
        const char* adjust;
        const char* call_in;
    } cases[] = {
        {-5, "man_adjust_size(G:, -5)",
         "call in: {id 234881029, command \"adjust-gold-disk\", text \"G:\", int -5, target \"gold\", caller \"goldctl\"}"},
        {0, "man_adjust_size(G:, 0)",
         "call in: {id 234881029, command \"adjust-gold-disk\", text \"G:\", int 0, target \"gold\", caller \"goldctl\"}"},
        {7, "man_adjust_size(G:, 7)",
         "call in: {id 234881029, command \"adjust-gold-disk\", text \"G:\", int 7, target \"gold\", caller \"goldctl\"}"},
        {INT32_MIN, "man_adjust_size(G:, -2147483648)",
         "call in: {id 234881029, command \"adjust-gold-disk\", text \"G:\", int -2147483648, target \"gold\", caller "
         "\"goldctl\"}"},
    };
    for (const auto& c : cases) {
        host().reset();
        HSMCallParam reply;
        reply.param_text = L"untouched";
        EXPECT_EQ(send({"adjust-gold-disk", "G:", c.value}, reply), 0);
        EXPECT_EQ(host().calls("man_adjust_size"), (std::vector<std::string>{c.adjust}));
        EXPECT_EQ(reply.param_text.to_utf8(), "untouched");
        EXPECT_EQ(host().log_messages(), (std::vector<std::string>{c.call_in}));
    }
}

TEST_F(Handler, OtherCommandsAreOnlyLogged) {
    const char* commands[] = {"adjust-gold-disk2",  "get-phy-disk-by-gold-disk ", "Adjust-Gold-Disk", "",
                              "get-phy-disk",       "Get-Phy-Disk-By-Gold-Disk"};
    for (const char* command : commands) {
        host().reset();
        HSMCallParam reply;
        reply.param_text = L"untouched";
        EXPECT_EQ(send({command, "G:", 1}, reply), 0);
        EXPECT_EQ(host().log_messages(),
                  (std::vector<std::string>{std::string("call in: {id 234881029, command \"") + command +
                                            "\", text \"G:\", int 1, target \"gold\", caller \"goldctl\"}"}))
            << command;
        EXPECT_TRUE(host().calls("man_adjust_size").empty());
        EXPECT_TRUE(host().calls("ts_disk_status").empty());
        EXPECT_EQ(reply.param_text.to_utf8(), "untouched");
    }
}

// The libraries' results are not the handler's answer: a failed status query still hands back
// the text the library gave (the reason), and a refused resize leaves the reply alone.
TEST_F(Handler, FailingLibrariesStillAnswerZero) {
    host().disk_status[u"Q:"] = HString::from_utf8("disk \"Q:\" does not exist");
    host().disk_status_result = -1;
    host().disk_mgr_result = -1;
    HSMCallParam reply;
    EXPECT_EQ(send({"get-phy-disk-by-gold-disk", "Q:", 0}, reply), 0);
    EXPECT_EQ(reply.param_text.to_utf8(), "disk \"Q:\" does not exist");
    reply.param_text = L"untouched";
    EXPECT_EQ(send({"adjust-gold-disk", "Q:", 5}, reply), 0);
    EXPECT_EQ(reply.param_text.to_utf8(), "untouched");
    EXPECT_EQ(names_of(host().journal, {"ts_disk_status", "man_adjust_size"}),
              (std::vector<std::string>{"ts_disk_status(Q:)", "man_adjust_size(Q:, 5)"}));
}

}  // namespace
