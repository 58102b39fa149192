// The plug-in boundary against the fake host: the four exports and the disk command handler.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakehost.h"
#include "plugin/hsmcall_callback_gold.h"
#include "plugin/tovi_exports.h"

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
              (std::vector<std::string>{"add_callback(gold)", "init_server(QMZKAgentSMMCallServerMark, 6144, 15, 6144, 10)"}));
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

TEST_F(Plugin, SetConfigPushesAFreshPolicyOnlyForItsItem) {
    host().policies.push_back(fakehost::make_policy({{fakehost::make_range("10.0.0.1", "10.0.0.9", 80, 80)}}));
    struct Case { const char16_t* value; const char16_t* item; int pushes; };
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
        EXPECT_EQ(toviSetConfig(reinterpret_cast<const tovi_wchar*>(c.value), reinterpret_cast<const tovi_wchar*>(c.item), 1, 2, 3), 0);
        EXPECT_EQ(host().calls("get_DBDataControlPolicy5_Local").size(), static_cast<size_t>(c.pushes));
        EXPECT_EQ(host().pushed.size(), static_cast<size_t>(c.pushes));
    }
    // Every notification fetches and pushes again, also when nothing changed.
    host().reset();
    host().policies.push_back(fakehost::make_policy({}));
    for (int i = 0; i < 3; ++i) toviSetConfig(reinterpret_cast<const tovi_wchar*>(u""), reinterpret_cast<const tovi_wchar*>(u"DBDataControl5"), 0, 0, 0);
    EXPECT_EQ(names_of(host().journal, {"get_DBDataControlPolicy5_Local", "set_od"}),
              (std::vector<std::string>{"get_DBDataControlPolicy5_Local", "set_od(1)", "get_DBDataControlPolicy5_Local", "set_od(1)",
                                        "get_DBDataControlPolicy5_Local", "set_od(1)"}));
}

TEST_F(Plugin, UninstallUnloadsOnlyForAFalseLowByte) {
    struct Case { std::uint32_t flag; bool unloads; };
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
    host().init_server_result = -3;
    tovi_wchar a[5], b[5];
    EXPECT_EQ(toviInit(a, b, 0), 0);
    EXPECT_EQ(toviSetConfig(reinterpret_cast<const tovi_wchar*>(u""), reinterpret_cast<const tovi_wchar*>(u"DBDataControl5"), 0, 0, 0), 0);
    EXPECT_EQ(toviUninstall(0), 0);
    EXPECT_EQ(host().calls("set_od").size(), 1u);  // a failed fetch still hands over the (empty) list
}

TEST_F(Plugin, ExceptionFromALibraryLeavesTheExport) {
    host().throw_on.insert("set_od");
    EXPECT_THROW(toviSetConfig(reinterpret_cast<const tovi_wchar*>(u""), reinterpret_cast<const tovi_wchar*>(u"DBDataControl5"), 0, 0, 0),
                 fakehost::InjectedFault);
}

// --- disk command handler ---

struct Call {
    const char* command;
    const char* text;
    int value;
};

class Handler : public Plugin {
protected:
    int send(const Call& c, HSMCallParam& reply) {
        HSMCallParam call;
        call.command = HString::from_utf8(c.command);
        call.param_text = HString::from_utf8(c.text);
        call.param_int = c.value;
        call.target = L"gold";
        sent_text_ = call.to_str().to_utf8();
        return handler_.on_call(&call, &reply);
    }
    HSMCallCallBackGold handler_;
    std::string sent_text_;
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
        EXPECT_EQ(host().log_messages(),
                  (std::vector<std::string>{"call in: " + sent_text_, std::string("ts_disk_status from ") + disk + " to " + status}));
        for (const auto& l : host().log_lines) {
            EXPECT_EQ(l.source, "HPluGold");
            EXPECT_EQ(l.level, 2);
        }
    }
    EXPECT_EQ(host().calls("ts_disk_status"), (std::vector<std::string>{"ts_disk_status(G:)", "ts_disk_status(E:)"}));
}

TEST_F(Handler, AdjustPassesTextAndValueUnchanged) {
    for (int value : {-5, 0, 7, INT32_MIN}) {
        host().reset();
        HSMCallParam reply;
        reply.param_text = L"untouched";
        EXPECT_EQ(send({"adjust-gold-disk", "G:", value}, reply), 0);
        EXPECT_EQ(host().calls("man_adjust_size"), (std::vector<std::string>{"man_adjust_size(G:, " + std::to_string(value) + ")"}));
        EXPECT_EQ(reply.param_text.to_utf8(), "untouched");
        EXPECT_EQ(host().log_messages(), (std::vector<std::string>{"call in: " + sent_text_}));
    }
}

TEST_F(Handler, OtherCommandsAreOnlyLogged) {
    const char* commands[] = {"adjust-gold-disk2", "get-phy-disk-by-gold-disk ", "Adjust-Gold-Disk", "", "get-phy-disk"};
    for (const char* command : commands) {
        host().reset();
        HSMCallParam reply;
        reply.param_text = L"untouched";
        EXPECT_EQ(send({command, "G:", 1}, reply), 0);
        EXPECT_EQ(host().log_messages(), (std::vector<std::string>{"call in: " + sent_text_})) << command;
        EXPECT_TRUE(host().calls("man_adjust_size").empty());
        EXPECT_TRUE(host().calls("ts_disk_status").empty());
        EXPECT_EQ(reply.param_text.to_utf8(), "untouched");
    }
}

TEST_F(Handler, FailingLibrariesStillAnswerZero) {
    host().disk_status_result = -1;
    host().disk_mgr_result = -1;
    HSMCallParam reply;
    EXPECT_EQ(send({"get-phy-disk-by-gold-disk", "Q:", 0}, reply), 0);
    EXPECT_EQ(send({"adjust-gold-disk", "Q:", 5}, reply), 0);
}

}  // namespace
