// The call channel between real processes under wine: servers and clients run as smcall_peer
// processes, this test calls them through Quenby.dll and by hand (raw_channel.h).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quenby/hsharememcall.h"
#include "channel_test_support.h"
#include "raw_channel.h"
#include "win_test_support.h"

namespace {

using namespace smcall_test;
using namespace win_test;

std::wstring w(const HString& s) { return std::wstring(s.wc_str()); }

HString unique_name(const wchar_t* what) {
    static int counter = 0;
    HString s(L"SmcallTest.");
    s << HString(static_cast<unsigned>(::GetCurrentProcessId())) << HString(L".") << HString(what) << HString(L".")
      << HString(counter++, 10);
    return s;
}

HString repeat(wchar_t c, std::size_t n) { return HString(std::wstring(n, c).c_str()); }

// A smcall_peer process; ended (if still running) when the object goes. `log_dir`: where the
// peer's file log goes (GOLD_LOG_DIR); empty keeps the default.
ChildProcess peer(const std::wstring& args, const std::wstring& log_dir = std::wstring()) {
    ChildOptions options;
    if (!log_dir.empty()) options.env = {{L"GOLD_LOG_DIR", log_dir}};
    return ChildProcess(exe_dir() + L"smcall_peer.exe", args, options);
}

std::wstring serve_args(const HString& name, int timeout_s, int slots) {
    return L"serve " + w(name) + L" " + std::to_wstring(timeout_s) + L" " + std::to_wstring(slots) + L" " +
           std::to_wstring(::GetCurrentProcessId());
}

// Starts a server peer and waits until it answers a call.
std::unique_ptr<ChildProcess> start_server(const HString& name, int timeout_s, int slots) {
    auto server = std::make_unique<ChildProcess>(peer(serve_args(name, timeout_s, slots)));
    if (!server->started()) {
        ADD_FAILURE() << "cannot start smcall_peer";
        return nullptr;
    }
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < 15000) {
        HSMCallParam reply;
        if (HShareMemCall::call(name, make_call(L"echo", L"ready?", HString(), 0), reply, 2000) != HSMCALL_NO_SERVER) {
            return server;
        }
        if (server->wait_exit(20) != STILL_ACTIVE) break;
    }
    ADD_FAILURE() << "server " << name.to_utf8() << " never answered";
    return nullptr;
}

// One server with the plug-in's numbers (6144 / 15 / 6144 / 10), shared by the tests below.
class Channel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        name_ = new HString(unique_name(L"main"));
        server_ = start_server(*name_, 10, 15).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete name_;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr); }
    static const HString& name() { return *name_; }

    static HString* name_;
    static ChildProcess* server_;
};
HString* Channel::name_ = nullptr;
ChildProcess* Channel::server_ = nullptr;

TEST_F(Channel, AnswersEachKindOfCall) {
    // The request bound: 40 bytes of record plus 2 per unit of "ping", "echo" and the text.
    const std::size_t fits = (6144 - quenby::smcall::kMinRecordBytes) / 2 - 8;
    struct Case {
        const char* what;
        HSMCallParam call;
        int status;
        HString text;
        int result;
    };
    const Case cases[] = {
        {"echo", make_call(L"echo", L"get-phy-disk-by-gold-disk", HString(L"G:"), 41, L"goldctl"), HSMCALL_OK,
         HString(L"get-phy-disk-by-gold-disk|G:|goldctl"), 42},
        {"texts beyond ASCII, empty pieces, negative integer",
         make_call(L"echo", L"", HString::from_utf8("\xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbe"), -5, L""), HSMCALL_OK,
         HString::from_utf8("|\xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbe|"), -4},
        {"unknown target", make_call(L"gold2", L"ping", HString(L"x"), 0), HSMCALL_NO_SUCH_TARGET, HString(), 0},
        {"target names are exact", make_call(L"ECHO", L"ping", HString(L"x"), 0), HSMCALL_NO_SUCH_TARGET, HString(), 0},
        {"largest request", make_call(L"echo", L"ping", repeat(L'r', fits), 0, L""), HSMCALL_OK,
         HString(L"ping|") + repeat(L'r', fits) + HString(L"|"), 1},
        {"request one unit too large", make_call(L"echo", L"ping", repeat(L'r', fits + 1), 0, L""), HSMCALL_BAD_RECORD,
         HString(), 0},
        {"largest reply", make_call(L"big", L"", HString(), 3052), HSMCALL_OK, repeat(L'x', 3052), 0},
        {"reply one unit too large", make_call(L"big", L"", HString(), 3053), HSMCALL_REPLY_TOO_LARGE, HString(), 0},
        {"reply too large, the callback's result kept", make_call(L"big-result", L"", HString(), 3053),
         HSMCALL_REPLY_TOO_LARGE, HString(), 7},
        {"serving goes on", make_call(L"echo", L"a", HString(L"b"), 1, L"c"), HSMCALL_OK, HString(L"a|b|c"), 2},
    };
    for (const auto& c : cases) {
        HSMCallParam reply;
        reply.param_text = L"stale";
        EXPECT_EQ(HShareMemCall::call(name(), c.call, reply, 0), c.status) << c.what;
        EXPECT_EQ(reply.status, static_cast<std::uint32_t>(c.status)) << c.what;
        EXPECT_EQ(reply.param_text.to_utf8(), c.text.to_utf8()) << c.what;
        EXPECT_EQ(reply.result, c.result) << c.what;
        if (c.status == HSMCALL_OK) {
            EXPECT_NE(reply.call_id, 0u) << c.what;
        }
    }
}

TEST_F(Channel, MalformedRecordsAreRejectedAndServingGoesOn) {
    RawChannel raw;
    ASSERT_TRUE(raw.open(name()));
    const std::uint32_t capacity = raw.geometry().request_bytes;
    const Bytes good = encode_record(make_call(L"echo", L"ping", HString(L"raw"), 1));
    const auto n = static_cast<std::uint32_t>(good.size());
    auto with_u32 = [&good](std::size_t at, std::uint32_t v) {
        Bytes b = good;
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
        return b;
    };
    // Which call id the record carries: the claim's (as a client writes it), the slot's previous
    // call's (a client that stalled past its call and wrote late), or none (0).
    enum Id { claim, previous_call, none };
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint32_t stated;
        int status;
        Id id = claim;
    };
    const Case cases[] = {
        {"well-formed, by hand (the harness works)", good, n, HSMCALL_OK},
        {"stated length beyond the buffer", good, capacity + 1, HSMCALL_BAD_RECORD},
        {"stated length 4 GiB", good, 0xFFFFFFFFu, HSMCALL_BAD_RECORD},
        {"stated length 0", good, 0, HSMCALL_BAD_RECORD},
        {"record cut short", good, n - 1, HSMCALL_BAD_RECORD},
        {"not a record", with_u32(0, 0x12345678u), n, HSMCALL_BAD_RECORD},
        {"record states more than was written", with_u32(4, n + 64), n, HSMCALL_BAD_RECORD},
        {"text count far past the buffer", with_u32(quenby::smcall::kRecordHeaderBytes, 0xFFFFFFF0u), n, HSMCALL_BAD_RECORD},
        {"a full buffer of 0xFF", Bytes(capacity, 0xFF), capacity, HSMCALL_BAD_RECORD},
        {"written for the slot's previous call", good, n, HSMCALL_BAD_RECORD, previous_call},
        {"no call id", good, n, HSMCALL_BAD_RECORD, none},
    };
    for (const auto& c : cases) {
        std::uint32_t slot = 0, gen = 0;
        ASSERT_TRUE(raw.claim_any(3000, slot, gen)) << c.what;
        const std::uint32_t previous = quenby::smcall::make_call_id(slot, (gen - 1) & quenby::smcall::kGenerationMask);
        ASSERT_TRUE(c.id == claim
                        ? raw.post(slot, gen, c.bytes, c.stated)
                        : raw.post(slot, gen, with_call_id(c.bytes, c.id == none ? 0u : previous), c.stated, false))
            << c.what;
        HSMCallParam reply;
        ASSERT_TRUE(raw.collect(slot, gen, 5000, reply)) << c.what;
        EXPECT_EQ(reply.status, static_cast<std::uint32_t>(c.status)) << c.what;
        EXPECT_EQ(reply.call_id, quenby::smcall::make_call_id(slot, gen)) << c.what;
    }
    HSMCallParam reply;
    EXPECT_EQ(HShareMemCall::call(name(), make_call(L"echo", L"after", HString(L"bad"), 0), reply, 0), HSMCALL_OK);
}

TEST_F(Channel, NoServerIsReportedAtOnce) {
    const HString names[] = {unique_name(L"nobody"), HString(L"Global\\elsewhere"), HString(), repeat(L'n', 201)};
    for (const auto& n : names) {
        const DWORD start = ::GetTickCount();
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(n, make_call(L"echo", L"x", HString(), 0), reply, 5000), HSMCALL_NO_SERVER)
            << n.to_utf8();
        EXPECT_LT(::GetTickCount() - start, 1000u) << n.to_utf8();
    }
}

// Renamed from ObjectsAllowOnlySystemAdministratorsAndTheUser: the creating user is no longer
// admitted.
TEST_F(Channel, ObjectsAllowOnlySystemAndAdministrators) {
    namespace sm = quenby::smcall;
    std::vector<std::pair<std::string, WinHandle>> objects;
    objects.emplace_back("mapping",
                         WinHandle(::OpenFileMappingW(READ_CONTROL, FALSE,
                                                      sm::object_name(name(), sm::ObjectKind::mapping, 0).wc_str())));
    objects.emplace_back("request event 0",
                         WinHandle(::OpenEventW(READ_CONTROL, FALSE,
                                                sm::object_name(name(), sm::ObjectKind::request_event, 0).wc_str())));
    objects.emplace_back("reply event 14",
                         WinHandle(::OpenEventW(READ_CONTROL, FALSE,
                                                sm::object_name(name(), sm::ObjectKind::reply_event, 14).wc_str())));
    for (auto& [what, handle] : objects) {
        ASSERT_TRUE(handle) << what;
        expect_channel_security(handle.get(), what);
    }
}

TEST_F(Channel, ASecondServerOrASquatterIsRefused) {
    const ScratchDir log_dir(L"smcall_log");
    {
        ChildProcess second = peer(serve_args(name(), 10, 15), log_dir.path());
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait_exit(15000), 3u) << "a second server under a name in use must not start";
    }
    const std::string log = read_file(log_dir.file(L"agent.log"));
    EXPECT_NE(log.find("already exists"), std::string::npos) << "the refusal says why:\n" << log;

    HSMCallParam reply;
    EXPECT_EQ(HShareMemCall::call(name(), make_call(L"echo", L"still", HString(L"here"), 0), reply, 0), HSMCALL_OK)
        << "the first server keeps serving";

    namespace sm = quenby::smcall;
    // Someone else holding any one of the channel's object names is enough to refuse.
    const sm::ObjectKind kinds[] = {sm::ObjectKind::mapping, sm::ObjectKind::request_event, sm::ObjectKind::reply_event};
    for (const auto kind : kinds) {
        const HString squatted = unique_name(L"squat");
        const HString object = sm::object_name(squatted, kind, kind == sm::ObjectKind::reply_event ? 2 : 0);
        WinHandle squat(kind == sm::ObjectKind::mapping
                            ? ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, object.wc_str())
                            : ::CreateEventW(nullptr, FALSE, FALSE, object.wc_str()));
        ASSERT_TRUE(squat) << object.to_utf8();
        ChildProcess refused = peer(serve_args(squatted, 10, 3));
        ASSERT_TRUE(refused.started());
        EXPECT_EQ(refused.wait_exit(15000), 3u) << object.to_utf8();
        HSMCallParam r;
        // A squatted mapping is refused as not the agent's (its owner and DACL are the
        // squatter's); without a mapping there is no server.
        EXPECT_EQ(HShareMemCall::call(squatted, make_call(L"echo", L"x", HString(), 0), r, 0),
                  kind == sm::ObjectKind::mapping ? HSMCALL_NOT_TRUSTED : HSMCALL_NO_SERVER)
            << object.to_utf8();
    }
}

// A name held by someone else over several of the server's tries: init_server says the server
// waits for its names, it serves nothing while they are held, and it serves once they are free.
TEST(ChannelWaiting, AServerWaitsOutANameHeldOverSeveralTries) {
    namespace sm = quenby::smcall;
    const ScratchDir log_dir(L"smcall_wait_log");
    const HString name = unique_name(L"waited");
    WinHandle squat(::CreateEventW(nullptr, FALSE, FALSE, sm::object_name(name, sm::ObjectKind::request_event, 1).wc_str()));
    ASSERT_TRUE(squat);
    ChildProcess server = peer(L"wait-" + serve_args(name, 10, 3), log_dir.path());
    ASSERT_TRUE(server.started());
    // Held for four of the server's one-second pauses between tries.
    for (int second = 0; second < 4; ++second) {
        ::Sleep(1000);
        ASSERT_TRUE(server.alive()) << "init_server did not say it waits for its names";
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"held"), reply, 500), HSMCALL_NO_SERVER);
    }
    squat.reset();
    HSMCallParam reply;
    int status = HSMCALL_NO_SERVER;
    for (const DWORD start = ::GetTickCount(); status != HSMCALL_OK && server.alive() && ::GetTickCount() - start < 30000;) {
        status = HShareMemCall::call(name, make_call(L"echo", L"free"), reply, 2000);
        if (status != HSMCALL_OK) ::Sleep(50);
    }
    ASSERT_EQ(status, HSMCALL_OK) << "not served once the name was free";
    EXPECT_EQ(reply.param_text.to_utf8(), "free||test");
    EXPECT_NE(read_file(log_dir.file(L"agent.log")).find("its names are free again"), std::string::npos)
        << read_file(log_dir.file(L"agent.log"));
}

// A server made by hand in this process: the channel's objects under `name`, with the security
// descriptors given (SDDL), a header with a small geometry, and a thread that answers every
// posted call with "answered", writing `reply_id_shift` + the call's id as the reply's call id
// and `reply_length` (when not 0) as the reply's length. It tells what a client trusts: the
// objects' owner and DACL, and whose reply it reads.
class HandMadeServer {
public:
    static constexpr std::uint32_t kSlots = 2;

    HandMadeServer(const HString& name, const wchar_t* mapping_sddl, const wchar_t* event_sddl,
                   std::uint32_t reply_id_shift = 0, std::uint32_t reply_length = 0)
        : reply_id_shift_(reply_id_shift), reply_length_(reply_length) {
        namespace sm = quenby::smcall;
        sm::make_geometry(1024, kSlots, 1024, 10, g_);
        LocalMemory mapping_sd = security(mapping_sddl), event_sd = security(event_sddl);
        if (!mapping_sd || !event_sd) return;
        SECURITY_ATTRIBUTES mapping_sa{sizeof(SECURITY_ATTRIBUTES), mapping_sd.get(), FALSE};
        SECURITY_ATTRIBUTES event_sa{sizeof(SECURITY_ATTRIBUTES), event_sd.get(), FALSE};
        mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, &mapping_sa, PAGE_READWRITE, 0, g_.total_bytes,
                                            sm::object_name(name, sm::ObjectKind::mapping, 0).wc_str()));
        if (!mapping_) return;
        view_ = static_cast<unsigned char*>(::MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            requests_.emplace_back(
                ::CreateEventW(&event_sa, FALSE, FALSE, sm::object_name(name, sm::ObjectKind::request_event, i).wc_str()));
            replies_.emplace_back(
                ::CreateEventW(&event_sa, FALSE, FALSE, sm::object_name(name, sm::ObjectKind::reply_event, i).wc_str()));
            if (!requests_.back() || !replies_.back()) return;
        }
        if (view_ == nullptr) return;
        sm::write_header(g_, ::GetCurrentProcessId(), view_);
        const std::uint32_t magic = sm::kMapMagic;
        std::memcpy(view_ + sm::header::magic, &magic, 4);
        ready_ = true;
        answerer_ = std::thread([this] { answer(); });
    }
    ~HandMadeServer() {
        stop_ = true;
        if (answerer_.joinable()) answerer_.join();
        if (view_ != nullptr) ::UnmapViewOfFile(view_);
    }
    bool ready() const { return ready_; }
    int posts_seen() const { return posts_; }
    // Whether the client left every slot free.
    bool all_slots_free() const {
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            auto* word = reinterpret_cast<volatile LONG*>(view_ + g_.slot_offset(i) + quenby::smcall::slot::word);
            if (quenby::smcall::word_state(static_cast<std::uint32_t>(::InterlockedCompareExchange(word, 0, 0))) !=
                quenby::smcall::kFree) {
                return false;
            }
        }
        return true;
    }

private:
    static LocalMemory security(const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
            ADD_FAILURE() << "bad SDDL, error " << ::GetLastError();
        }
        return LocalMemory(sd);
    }

    void answer() {
        while (!stop_) {
            posts_ += answer_posted_calls(view_, g_, kSlots, L"answered", reply_id_shift_, replies_, reply_length_);
            ::Sleep(1);
        }
    }

    quenby::smcall::Geometry g_;
    std::uint32_t reply_id_shift_;
    std::uint32_t reply_length_;
    WinHandle mapping_;
    unsigned char* view_ = nullptr;
    std::vector<WinHandle> requests_, replies_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> posts_{0};
    std::thread answerer_;
};

// The SID of this process's user, as SDDL writes it.
std::wstring own_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
    const WinHandle owned(token);
    std::vector<unsigned char> buf(256);
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (!::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        return std::wstring();
    }
    const LocalMemory text_owner(text);
    return text;
}

// A client posts only to objects the agent's server made: owned by SYSTEM or the Administrators,
// with allow entries for exactly SYSTEM and the Administrators, on the mapping and on both
// events of its slot. Anything else is refused before a byte is written.
TEST(ChannelClient, TrustsOnlyObjectsWithTheServersOwnerAndEntries) {
    const std::wstring channel = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
    const std::wstring user = own_user_sid();
    ASSERT_FALSE(user.empty());
    struct Case {
        const char* name;
        std::wstring mapping, events;
        int want;
    };
    const Case cases[] = {
        {"as the server makes them", channel, channel, HSMCALL_OK},
        {"a third entry, for everyone", L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)", channel, HSMCALL_NOT_TRUSTED},
        {"owned by the user", L"O:" + user + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", channel, HSMCALL_NOT_TRUSTED},
        {"SYSTEM and everyone", L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;WD)", channel, HSMCALL_NOT_TRUSTED},
        {"everyone and the Administrators", L"O:BAD:P(A;;GA;;;WD)(A;;GA;;;BA)", channel, HSMCALL_NOT_TRUSTED},
        {"events open to everyone", channel, L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)", HSMCALL_NOT_TRUSTED},
        {"events owned by the user", channel, L"O:" + user + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", HSMCALL_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HString name = unique_name(L"handmade");
        HandMadeServer server(name, c.mapping.c_str(), c.events.c_str());
        ASSERT_TRUE(server.ready());
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"x", HString(), 0), reply, 10000), c.want);
        if (c.want == HSMCALL_OK) {
            EXPECT_EQ(reply.param_text.to_utf8(), "answered");
        } else {
            EXPECT_EQ(server.posts_seen(), 0) << "refused, yet posted";
        }
        EXPECT_TRUE(server.all_slots_free()) << "a slot claimed and not posted is handed back";
    }
}

// A reply counts only under the call's own id: one written for another call is a bad record.
TEST(ChannelClient, AReplyUnderAnotherCallIdIsRefused) {
    const wchar_t* channel = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
    for (std::uint32_t shift : {1u, 0x00010000u}) {
        const HString name = unique_name(L"wrongid");
        HandMadeServer server(name, channel, channel, shift);
        ASSERT_TRUE(server.ready());
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"x", HString(), 0), reply, 10000), HSMCALL_BAD_RECORD)
            << shift;
        EXPECT_NE(reply.param_text.to_utf8(), "answered");
    }
}

// A reply counts only within the reply buffer: a length past it is a bad record, whatever bytes
// lie beyond.
TEST(ChannelClient, AReplyLengthPastTheReplyBufferIsRefused) {
    const wchar_t* channel = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
    struct Case {
        std::uint32_t length;  // as the reply's slot states it (0: the record's own)
        int want;
    };
    const Case cases[] = {{0, HSMCALL_OK}, {1024, HSMCALL_OK}, {1025, HSMCALL_BAD_RECORD}, {1100, HSMCALL_BAD_RECORD}};
    for (const Case& c : cases) {
        const HString name = unique_name(L"replylength");
        HandMadeServer server(name, channel, channel, 0, c.length);  // reply buffers of 1024 bytes
        ASSERT_TRUE(server.ready());
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"x"), reply, 10000), c.want) << c.length;
        EXPECT_EQ(reply.param_text.to_utf8(), c.want == HSMCALL_OK ? "answered" : "") << c.length;
    }
}

TEST(ChannelInProcess, InitServerChecksItsNumbersAndStartsOncePerProcess) {
    const HString name = unique_name(L"inproc");
    struct Bad {
        const char* what;
        HString name;
        int request, slots, reply, timeout;
    };
    const Bad bad[] = {
        {"empty name", HString(), 6144, 15, 6144, 10},
        {"namespace in the name", HString(L"Global\\x"), 6144, 15, 6144, 10},
        {"no slots", name, 6144, 0, 6144, 10},
        {"request buffer below one record", name, 39, 15, 6144, 10},
        {"reply buffer negative", name, 6144, 15, -1, 10},
        {"no timeout", name, 6144, 15, 6144, 0},
    };
    for (const auto& b : bad) {
        EXPECT_LT(HShareMemCall::pins()->init_server(b.name, b.request, b.slots, b.reply, b.timeout), 0) << b.what;
    }

    struct Local : HSMCallCallBack {
        int on_call(HSMCallParam* call, HSMCallParam* reply) override {
            reply->param_text = HString(L"local ") + call->param_text;
            return 5;
        }
    };
    static Local local;
    local.name = L"local";
    HShareMemCall::pins()->add_callback(&local);
    ASSERT_EQ(HShareMemCall::pins()->init_server(name, 6144, 2, 6144, 10), 0);
    HSMCallParam reply;
    EXPECT_EQ(HShareMemCall::call(name, make_call(L"local", L"x", HString(L"call"), 0), reply, 0), HSMCALL_OK);
    EXPECT_EQ(reply.param_text.to_utf8(), "local call");
    EXPECT_EQ(reply.result, 5);
    EXPECT_LT(HShareMemCall::pins()->init_server(unique_name(L"inproc2"), 6144, 2, 6144, 10), 0) << "one server per process";
}

TEST(ChannelTimeout, ALateCallbackTimesOutItsCallerAndItsReplyLandsNowhere) {
    const HString name = unique_name(L"slow");
    auto server = start_server(name, 1, 1);  // one slot, one second
    ASSERT_NE(server, nullptr);

    // The server's timeout bounds the wait; the late callback keeps the only slot until it returns.
    DWORD start = ::GetTickCount();
    HSMCallParam reply;
    EXPECT_EQ(HShareMemCall::call(name, make_call(L"slow", L"s", HString(), 1500), reply, 0), HSMCALL_TIMEOUT);
    const DWORD timed_out = ::GetTickCount() - start;
    EXPECT_GE(timed_out, 900u);
    EXPECT_LT(timed_out, 1450u);
    EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"next", HString(L"call"), 0), reply, 0), HSMCALL_OK);
    EXPECT_EQ(reply.param_text.to_utf8(), "next|call|test") << "the late reply must not answer a newer call";
    EXPECT_GE(::GetTickCount() - start, 1400u) << "the slot was free only once the late callback returned";

    // A caller's shorter timeout counts as well.
    start = ::GetTickCount();
    EXPECT_EQ(HShareMemCall::call(name, make_call(L"slow", L"s", HString(), 400), reply, 100), HSMCALL_TIMEOUT);
    EXPECT_LT(::GetTickCount() - start, 380u);
    EXPECT_EQ(HShareMemCall::call(name, make_call(L"echo", L"again", HString(), 0), reply, 0), HSMCALL_OK);
    EXPECT_EQ(reply.param_text.to_utf8(), "again||test");
}

TEST(ChannelTimeout, AClientThatDiesMidCallDoesNotWedgeItsSlot) {
    namespace sm = quenby::smcall;
    const HString name = unique_name(L"dead");
    auto server = start_server(name, 1, 1);
    ASSERT_NE(server, nullptr);
    RawChannel raw;
    ASSERT_TRUE(raw.open(name));

    struct Case {
        const char* how;
        std::uint32_t left_in;  // state the dead client leaves the slot in
    };
    const Case cases[] = {
        {"claimed", sm::kClaimed},  // died before posting
        {"posted", sm::kReplied},   // died before collecting its reply
        {"forged", 0x77},           // a word no state names, written straight into the slot
    };
    for (const auto& c : cases) {
        if (c.left_in == 0x77) {
            raw.swap(0, raw.load(0), sm::make_word(9, 0x77));
        } else {
            ChildProcess dying = peer(L"die " + w(name) + L" " + std::wstring(c.how, c.how + std::strlen(c.how)));
            ASSERT_EQ(dying.wait_exit(15000), 0u) << c.how;
        }
        const DWORD start = ::GetTickCount();
        while (sm::word_state(raw.load(0)) == sm::kPosted && ::GetTickCount() - start < 2000) ::Sleep(10);
        EXPECT_EQ(sm::word_state(raw.load(0)), c.left_in) << c.how;

        int status = HSMCALL_BUSY;
        while (status != HSMCALL_OK && ::GetTickCount() - start < 4000) {
            HSMCallParam reply;
            status = HShareMemCall::call(name, make_call(L"echo", L"after", HString::from_utf8(c.how), 0), reply, 0);
        }
        EXPECT_EQ(status, HSMCALL_OK) << c.how << ": the slot came back";
    }
}

// The server times a busy slot from the claim it sees, never from an earlier step on the slot: a
// claim made long after the slot's last call, and a claim made the moment the previous reply was
// collected (after that reply had waited a while), each keep the slot for the call timeout. Our
// own clock starts before the server's, so "still ours before the timeout" cannot fail on a
// loaded machine; only a clock started before the claim takes the slot back that early.
TEST(ChannelTimeout, AClaimIsTimedFromTheClaimNotFromTheSlotsLastCall) {
    namespace sm = quenby::smcall;
    constexpr DWORD kTimeoutMs = 5000;  // the server's call timeout
    constexpr DWORD kHoldMs = 3000;     // well within it
    const HString name = unique_name(L"clock");
    auto server = start_server(name, kTimeoutMs / 1000, 1);  // its readiness check was its last call
    ASSERT_NE(server, nullptr);
    RawChannel raw;
    ASSERT_TRUE(raw.open(name));
    // Holds a fresh claim of slot 0 for kHoldMs; false when the server took it back meanwhile.
    auto hold = [&](std::uint32_t generation) {
        const std::uint32_t mine = sm::make_word(generation, sm::kClaimed);
        const DWORD start = ::GetTickCount();
        bool kept = true;
        while (kept && ::GetTickCount() - start < kHoldMs) {
            kept = raw.load(0) == mine;
            ::Sleep(20);
        }
        raw.swap(0, mine, sm::make_word(generation, sm::kFree));
        return kept;
    };

    // Long after the last call: more than the timeout and its grace since it was served.
    ::Sleep(kTimeoutMs + sm::kReclaimGraceMs + 1500);
    std::uint32_t generation = 0;
    ASSERT_TRUE(raw.claim(0, generation));
    EXPECT_TRUE(hold(generation)) << "a claim long after the last call was taken back within the timeout";

    // Right after a reply that waited 4 s for its client. Should the reply be taken back before we
    // collect it (a very loaded machine), the round is made again.
    bool tried = false;
    for (int round = 0; round < 3 && !tried; ++round) {
        const Bytes call = encode_record(make_call(L"echo", L"wait", HString(), 0));
        std::uint32_t index = 0;
        ASSERT_TRUE(raw.claim_any(30000, index, generation));
        ASSERT_TRUE(raw.post(index, generation, call, static_cast<std::uint32_t>(call.size())));
        const DWORD posted = ::GetTickCount();
        while (raw.load(0) != sm::make_word(generation, sm::kReplied) && ::GetTickCount() - posted < 30000) ::Sleep(5);
        ASSERT_EQ(raw.load(0), sm::make_word(generation, sm::kReplied)) << "never served";
        ::Sleep(kTimeoutMs - 1000);
        HSMCallParam reply;
        if (!raw.collect(0, generation, 0, reply)) continue;
        ASSERT_TRUE(raw.claim(0, generation));
        tried = true;
        EXPECT_TRUE(hold(generation)) << "a claim right after a late collect inherited the reply's clock";
    }
    EXPECT_TRUE(tried) << "every reply was taken back before it was collected";
}

TEST(ChannelLoad, SeveralClientProcessesAndThreadsAtOnce) {
    const HString name = unique_name(L"load");
    auto server = start_server(name, 5, 3);  // fewer slots than clients: claims contend
    ASSERT_NE(server, nullptr);
    constexpr int kCalls = 30;
    std::vector<ChildProcess> clients;
    for (int p = 0; p < 5; ++p) {
        clients.push_back(peer(L"call " + w(name) + L" " + std::to_wstring(kCalls) + L" proc" + std::to_wstring(p)));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                const HString text = HString(L"thread") + HString(t, 10) + HString(L"-") + HString(k, 10);
                HSMCallParam reply;
                if (HShareMemCall::call(name, make_call(L"echo", L"t", text, k), reply, 0) != HSMCALL_OK ||
                    !(reply.param_text == HString(L"t|") + text + HString(L"|test")) || reply.result != k + 1) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t p = 0; p < clients.size(); ++p) {
        ASSERT_TRUE(clients[p].started());
        EXPECT_EQ(clients[p].wait_exit(30000), 0u) << "client process " << p;
    }
}

}  // namespace
