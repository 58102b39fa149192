// The real plug-in's call channel and log under attack, under wine. attack_host (another process)
// loads tovi070Gold.dll and serves "QMZKAgentSMMCallServerMark"; this program and attack_client
// processes attack it. What must hold throughout: the server answers every well-formed call and
// every post it can read at all, keeps serving, never reads outside its mapping (it would crash),
// and every line of the real log is one line with its prefix, whatever the callers sent.
//
// The channel tests (tests/integration/channel) already cover malformed records one by one, a
// second server, clients that die before collecting, and three objects' DACLs of a test server;
// these add what an attacker does to the plug-in's own server.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quenby/hsharememcall.h"
#include "channel_test_support.h"
#include "raw_channel.h"

namespace {

using namespace smcall_test;
namespace sm = quenby::smcall;

const HString kServer(L"QMZKAgentSMMCallServerMark");
constexpr std::uint32_t kSlots = 15;  // the plug-in's numbers: 6144 / 15 / 6144 / 10

std::string read_file(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder beside the test programs, emptied first; what the last run left stays for a look.
// (The test holds the plug-in server's lock, so no other run uses the folder meanwhile.)
std::wstring fresh_dir(const std::wstring& name) {
    const std::wstring dir = exe_dir() + L"\\" + name;
    ::CreateDirectoryW(dir.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            ::DeleteFileW((dir + L"\\" + found.cFileName).c_str());
        } while (::FindNextFileW(h, &found));
        ::FindClose(h);
    }
    return dir;
}

// A child process, ended (if still running) when the object goes. `env` entries are set for the
// child only.
class Child {
public:
    Child(const std::wstring& exe, const std::wstring& args,
          const std::vector<std::pair<std::wstring, std::wstring>>& env = {}) {
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        for (const auto& [k, v] : env) ::SetEnvironmentVariableW(k.c_str(), v.c_str());
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            process_.reset(pi.hProcess);
            pid_ = pi.dwProcessId;
            ::CloseHandle(pi.hThread);
        }
        for (const auto& kv : env) ::SetEnvironmentVariableW(kv.first.c_str(), nullptr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    bool started() const { return static_cast<bool>(process_); }
    DWORD pid() const { return pid_; }
    bool alive() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    // The exit code, or STILL_ACTIVE when the child runs on after `ms`.
    DWORD wait_exit(DWORD ms) const {
        DWORD code = STILL_ACTIVE;
        if (::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0) ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }
    void kill() {
        if (alive()) {
            ::TerminateProcess(process_.get(), 99);
            ::WaitForSingleObject(process_.get(), 5000);
        }
    }

private:
    WinHandle process_;
    DWORD pid_ = 0;
};

HSMCallParam make_call(const HString& command, const HString& text, const HString& target = HString(L"gold"),
                       const HString& caller = HString(L"attack_test")) {
    HSMCallParam c;
    c.command = command;
    c.param_text = text;
    c.target = target;
    c.caller = caller;
    return c;
}

bool wait_until(DWORD ms, const std::function<bool()>& done) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (done()) return true;
        if (::GetTickCount() - start >= ms) return false;
        ::Sleep(20);
    }
}

// --- the log, line by line ---------------------------------------------------------------------

bool digits(const std::string& s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// "2024-05-01 12:34:56.789 [INFO] Source:42 ": the prefix every line of the file log starts with.
bool has_prefix(const std::string& line) {
    if (!(digits(line, 0, 4) && line[4] == '-' && digits(line, 5, 2) && line[7] == '-' && digits(line, 8, 2) &&
          line[10] == ' ' && digits(line, 11, 2) && line[13] == ':' && digits(line, 14, 2) && line[16] == ':' &&
          digits(line, 17, 2) && line[19] == '.' && digits(line, 20, 3) && line.compare(23, 2, " [") == 0)) {
        return false;
    }
    const std::size_t close = line.find("] ", 25);
    if (close == std::string::npos) return false;
    const std::size_t space = line.find(' ', close + 2);
    const std::size_t colon = line.rfind(':', space);
    return space != std::string::npos && colon != std::string::npos && colon > close + 2 &&
           digits(line, colon + 1, space - colon - 1) && space > colon + 1;
}

// True when the UTF-8 line holds, unescaped, a C1 control (NEL among them), U+2028/U+2029, a
// bidirectional control (U+061C, U+200E/F, U+202A-E, U+2066-9) or U+FEFF.
bool raw_invisible(const std::string& line) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(line[i + k]); };
        if (b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return true;
        if (b(0) == 0xD8 && b(1) == 0x9C) return true;
        if (i + 2 >= line.size()) continue;
        if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xA8 && b(2) <= 0xAE))) return true;
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return true;
        if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return true;
    }
    return false;
}

// The log's lines. Each must end in CR LF, start with the prefix and hold no raw C0 control
// character or DEL; a violation is reported as a test failure, with the line.
std::vector<std::string> checked_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the log ends without CR LF: " << log.substr(start);
            break;
        }
        std::string line = log.substr(start, end - start);
        start = end + 2;
        bool clean = true;
        for (unsigned char c : line) clean = clean && c >= 0x20 && c != 0x7F;
        EXPECT_TRUE(clean) << "a raw control character in: " << line;
        EXPECT_FALSE(raw_invisible(line)) << "a raw C1 control, separator, bidirectional control or BOM in: " << line;
        EXPECT_TRUE(has_prefix(line)) << "a line without its prefix (a second line was made): " << line;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// --- the plug-in's server ----------------------------------------------------------------------

// attack_host with its own log folder (and, with a policy, the watchdog running).
class PluginHost {
public:
    explicit PluginHost(const std::wstring& name, const std::string& policy = std::string())
        : dir_(fresh_dir(name)) {
        std::vector<std::pair<std::wstring, std::wstring>> env = {{L"GOLD_LOG_DIR", dir_}};
        std::wstring args = std::to_wstring(::GetCurrentProcessId()) + L" \"" + status_file() + L"\"";
        if (!policy.empty()) {
            write_file(dir_ + L"\\policy.ini", policy);
            env.emplace_back(L"GOLD_POLICY_FILE", dir_ + L"\\policy.ini");
            args += L" watchdog";
        }
        child_ = std::make_unique<Child>(exe_dir() + L"\\attack_host.exe", args, env);
    }

    bool started() const { return child_->started(); }
    bool alive() const { return child_->alive(); }
    std::wstring log_file() const { return dir_ + L"\\agent.log"; }
    std::string log() const { return read_file(log_file()); }
    std::wstring status_file() const { return dir_ + L"\\status.txt"; }
    // What the exports returned, once they have ("" until then).
    std::string status() const { return read_file(status_file()); }

    // Waits until the exports have returned and, when `serving`, until the server answers.
    bool ready(bool serving) const {
        if (!wait_until(20000, [this] { return !status().empty() || !alive(); }) || !alive()) return false;
        if (!serving) return true;
        return wait_until(10000, [] {
            HSMCallParam reply;
            return HShareMemCall::call(kServer, make_call(HString(L"ready?"), HString()), reply, 1000) == HSMCALL_OK;
        });
    }

private:
    std::wstring dir_;
    std::unique_ptr<Child> child_;
};

// --- a squatter first ----------------------------------------------------------------------------

TEST(SquattedChannel, ThePluginServesNothingUnderANameSomeoneElseHoldsAndSaysWhy) {
    // A squatter creates one of the names first, with a null DACL (anyone may open it); if the
    // server adopted the object, the squatter could read and forge every call.
    struct Case {
        const char* what;
        sm::ObjectKind kind;
        std::uint32_t index;
    };
    const Case cases[] = {
        {"mapping", sm::ObjectKind::mapping, 0},
        {"first request event", sm::ObjectKind::request_event, 0},
        {"last reply event", sm::ObjectKind::reply_event, kSlots - 1},
    };
    SECURITY_DESCRIPTOR open_to_all;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof(sa), &open_to_all, FALSE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HString object = sm::object_name(kServer, c.kind, c.index);
        WinHandle squat(c.kind == sm::ObjectKind::mapping
                            ? ::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 1 << 20, object.wc_str())
                            : ::CreateEventW(&sa, FALSE, FALSE, object.wc_str()));
        ASSERT_TRUE(squat);
        PluginHost host(L"attack_squat");
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.ready(false));
        EXPECT_EQ(host.status(), "toviInit 0 Gold Gold\r\n") << "the export answers 0 all the same";
        // The log doubles the backslash of the namespace prefix.
        std::string why;
        for (char c : object.to_utf8() + " already exists") {
            why += c;
            if (c == '\\') why += c;
        }
        EXPECT_TRUE(wait_until(5000, [&] { return host.log().find(why) != std::string::npos; }))
            << "the log says which name was taken:\n" << host.log();
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(HString(L"x"), HString()), reply, 500), HSMCALL_NO_SERVER);
        checked_lines(host.log());
    }
}

// --- the plug-in serving ------------------------------------------------------------------------

// The policy controls only the watchdog's victims of the log test below, and protects no address,
// so the watchdog leaves every other process in this wine session alone.
const char* const kPolicy = "[Policy:Attack]\r\napps=*attack-victim*\r\n";

class PluginChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new PluginHost(L"attack_plugin", kPolicy);
        if (!host_->started() || !host_->ready(true)) {
            ADD_FAILURE() << "the plug-in's server did not come up:\n" << host_->log();
        }
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(host_, nullptr);
        ASSERT_TRUE(host_->alive()) << "the host process is gone";
    }
    void TearDown() override {
        EXPECT_TRUE(host_->alive()) << "the host process did not survive the attack";
        HSMCallParam reply;
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(HString(L"still there?"), HString()), reply, 0), HSMCALL_OK)
            << "the server serves on after the attack";
    }
    static PluginHost& host() { return *host_; }

    // Waits until no slot is taken (the server has reclaimed what dead clients left behind).
    static bool all_slots_free(DWORD ms) {
        RawChannel raw;
        if (!raw.open(kServer)) return false;
        return wait_until(ms, [&] {
            for (std::uint32_t i = 0; i < raw.geometry().slots; ++i) {
                if (sm::word_state(raw.load(i)) != sm::kFree) return false;
            }
            return true;
        });
    }

    static PluginHost* host_;
};
PluginHost* PluginChannel::host_ = nullptr;

TEST_F(PluginChannel, EveryObjectAllowsOnlySystemAdministratorsAndTheUser) {
    std::vector<std::pair<HString, WinHandle>> objects;
    const HString map = sm::object_name(kServer, sm::ObjectKind::mapping, 0);
    objects.emplace_back(map, WinHandle(::OpenFileMappingW(READ_CONTROL, FALSE, map.wc_str())));
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        for (const auto kind : {sm::ObjectKind::request_event, sm::ObjectKind::reply_event}) {
            const HString name = sm::object_name(kServer, kind, i);
            objects.emplace_back(name, WinHandle(::OpenEventW(READ_CONTROL, FALSE, name.wc_str())));
        }
    }
    ASSERT_EQ(objects.size(), 1 + 2 * kSlots);
    Sid wanted[] = {well_known(WinLocalSystemSid), well_known(WinBuiltinAdministratorsSid), process_user()};
    for (auto& [name, handle] : objects) {
        SCOPED_TRACE(name.to_utf8());
        ASSERT_TRUE(handle);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(::GetSecurityInfo(handle.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        std::unique_ptr<void, decltype(&::LocalFree)> owner(sd, &::LocalFree);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
        ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
        ASSERT_EQ(dacl->AceCount, 3);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, &ace));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_TRUE(::EqualSid(&allowed->SidStart, wanted[i].get())) << "entry " << i;
        }
    }
    std::printf("[ attack ] DACL read back from %zu channel objects\n", objects.size());
}

// Random bytes, random lengths, and records whose counts lie: what a hostile client posts.
Bytes garbage(std::mt19937& rng, std::uint32_t capacity, std::uint32_t& stated) {
    const Bytes good = encode_record(make_call(HString(L"flood"), HString(L"garbage"), HString(L"gold")));
    Bytes b;
    switch (rng() % 4) {
        case 0:  // noise
            b.resize(rng() % (capacity + 1));
            for (auto& c : b) c = static_cast<unsigned char>(rng());
            break;
        case 1:  // a record with one byte changed in its header or counts
            b = good;
            b[8 + rng() % (b.size() - 8)] ^= static_cast<unsigned char>(1 + rng() % 255);
            break;
        case 2:  // a record cut short
            b.assign(good.begin(), good.begin() + static_cast<long>(rng() % good.size()));
            break;
        default:  // a text count past the buffer
            b = good;
            for (int k = 0; k < 4; ++k) b[sm::kRecordHeaderBytes + k] = static_cast<unsigned char>(rng());
            break;
    }
    const std::uint32_t lies[] = {0u, capacity, capacity + 1, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng())};
    stated = rng() % 2 ? static_cast<std::uint32_t>(b.size()) : lies[rng() % 5];
    return b;
}

TEST_F(PluginChannel, FloodFromSeveralProcessesWithDropoutsAndGarbage) {
    constexpr int kClients = 6;
    constexpr int kCalls = 400;
    constexpr int kDropouts = 2;
    std::vector<std::unique_ptr<Child>> clients, dropouts;
    const std::wstring client_exe = exe_dir() + L"\\attack_client.exe";
    for (int p = 0; p < kClients; ++p) {
        clients.push_back(std::make_unique<Child>(client_exe, std::to_wstring(kCalls) + L" flood" + std::to_wstring(p)));
    }
    for (int p = 0; p < kDropouts; ++p) {
        dropouts.push_back(std::make_unique<Child>(client_exe, L"1000000 dropout" + std::to_wstring(p)));
    }

    // Meanwhile this process posts garbage, and waits for an answer to each post.
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0}, answered{0}, wrong{0};
    std::thread hostile([&] {
        RawChannel raw;
        if (!raw.open(kServer)) {
            ++wrong;
            return;
        }
        std::mt19937 rng(7);
        while (!stop) {
            std::uint32_t slot = 0, gen = 0, stated = 0;
            if (!raw.claim_any(3000, slot, gen)) continue;
            const Bytes b = garbage(rng, raw.geometry().request_bytes, stated);
            if (!raw.post(slot, gen, b, stated)) {
                ++wrong;
                continue;
            }
            ++posted;
            HSMCallParam reply;
            if (!raw.collect(slot, gen, 10000, reply) || reply.call_id != sm::make_call_id(slot, gen)) {
                ++wrong;
            } else if (reply.status == HSMCALL_BAD_RECORD || reply.status == HSMCALL_OK ||
                       reply.status == HSMCALL_NO_SUCH_TARGET) {
                ++answered;  // a one-byte change can leave a record well formed, or rename its target
            } else {
                ++wrong;
            }
        }
    });

    // Cut the dropouts off once they are calling, which is most likely in the middle of a call.
    EXPECT_TRUE(wait_until(20000, [&] {
        const std::string log = host().log();
        return log.find("dropout0-") != std::string::npos && log.find("dropout1-") != std::string::npos;
    }));
    for (auto& d : dropouts) {
        EXPECT_TRUE(d->alive()) << "a dropout ended before it was cut off";
        d->kill();
    }
    int left_taken = 0;
    {
        RawChannel raw;
        ASSERT_TRUE(raw.open(kServer));
        for (std::uint32_t i = 0; i < kSlots; ++i) left_taken += sm::word_state(raw.load(i)) != sm::kFree;
    }
    for (std::size_t p = 0; p < clients.size(); ++p) {
        ASSERT_TRUE(clients[p]->started());
        EXPECT_EQ(clients[p]->wait_exit(60000), 0u) << "client process " << p << " had a call answered wrongly";
    }
    stop = true;
    hostile.join();
    EXPECT_EQ(wrong.load(), 0) << "a garbage post went unanswered or was answered wrongly";
    EXPECT_GT(answered.load(), 0);

    // Each well-formed call reached the plug-in. A garbage post that writes fewer bytes than it
    // states can make the server read the previous request still in that slot, so a call may be
    // seen twice: a replay, which gives the attacker nothing it could not send itself.
    const std::vector<std::string> lines = checked_lines(host().log());
    std::map<std::string, int> seen;
    for (const std::string& l : lines) {
        const std::size_t at = l.find("call in: ");
        const std::size_t text = l.find("text \"flood", at);
        if (at == std::string::npos || text == std::string::npos) continue;
        const std::size_t end = l.find('"', text + 6);
        ++seen[l.substr(text + 6, end - text - 6)];
    }
    int missing = 0, replayed = 0;
    for (int p = 0; p < kClients; ++p) {
        for (int k = 0; k < kCalls; ++k) {
            const auto it = seen.find("flood" + std::to_string(p) + "-" + std::to_string(k));
            missing += it == seen.end() ? 1 : 0;
            replayed += it != seen.end() ? it->second - 1 : 0;
        }
    }
    EXPECT_EQ(missing, 0) << "a call was answered without reaching the plug-in";

    // What the dropouts left behind is taken back after the call timeout, and every slot serves.
    EXPECT_TRUE(all_slots_free(15000)) << "a slot of a dead client was never reclaimed";
    std::atomic<int> ok{0};
    std::vector<std::thread> at_once;
    for (std::uint32_t t = 0; t < kSlots; ++t) {
        at_once.emplace_back([&ok] {
            HSMCallParam reply;
            ok += HShareMemCall::call(kServer, make_call(HString(L"capacity"), HString()), reply, 0) == HSMCALL_OK;
        });
    }
    for (auto& t : at_once) t.join();
    EXPECT_EQ(ok.load(), static_cast<int>(kSlots));
    std::printf("[ attack ] flood: %d processes x %d calls answered, %d dropouts cut off (%d slots taken just after), "
                "%d garbage posts answered (%d replays of a request left in a slot)\n",
                kClients, kCalls, kDropouts, left_taken, answered.load(), replayed);
}

TEST_F(PluginChannel, RequestsRewrittenWhileTheServerReadsThem) {
    RawChannel raw;
    ASSERT_TRUE(raw.open(kServer));
    const std::uint32_t capacity = raw.geometry().request_bytes;
    constexpr int kRounds = 150;
    int ok = 0, rejected = 0;
    std::mt19937 rng(11);
    for (int round = 0; round < kRounds; ++round) {
        std::uint32_t slot = 0, gen = 0;
        ASSERT_TRUE(raw.claim_any(5000, slot, gen));
        const Bytes good = encode_record(make_call(HString(L"race"), HString(L"r") + HString(round, 10)));
        // Another thread of ours rewrites the length and the bytes while the server reads them.
        unsigned char* base = nullptr;
        {
            WinHandle map(::OpenFileMappingW(FILE_MAP_WRITE, FALSE, sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str()));
            ASSERT_TRUE(map);
            base = static_cast<unsigned char*>(::MapViewOfFile(map.get(), FILE_MAP_WRITE, 0, 0, 0));
            ASSERT_NE(base, nullptr);
        }
        unsigned char* slot_base = base + raw.geometry().slot_offset(slot);
        std::atomic<bool> stop{false};
        const std::uint32_t seed = rng();
        std::thread racer([&, seed] {
            std::mt19937 r(seed);
            const std::uint32_t lengths[] = {0u, static_cast<std::uint32_t>(good.size()), capacity, capacity + 1,
                                             0xFFFFFFFFu, 0x80000000u};
            while (!stop) {
                *reinterpret_cast<volatile std::uint32_t*>(slot_base + sm::slot::request_len) = lengths[r() % 6];
                slot_base[sm::kSlotHeaderBytes + r() % capacity] = static_cast<unsigned char>(r());
            }
        });
        ASSERT_TRUE(raw.post(slot, gen, good, static_cast<std::uint32_t>(good.size())));
        HSMCallParam reply;
        const bool collected = raw.collect(slot, gen, 10000, reply);
        stop = true;
        racer.join();
        ::UnmapViewOfFile(base);
        ASSERT_TRUE(collected) << "round " << round << ": no readable reply";
        EXPECT_EQ(reply.call_id, sm::make_call_id(slot, gen));
        if (reply.status == HSMCALL_OK) {
            ++ok;
        } else {
            // A rewrite can leave a record that still decodes but now names another target.
            EXPECT_TRUE(reply.status == HSMCALL_BAD_RECORD || reply.status == HSMCALL_NO_SUCH_TARGET)
                << "round " << round << ": status " << reply.status;
            ++rejected;
        }
    }
    std::printf("[ attack ] %d requests rewritten while served: %d read whole, %d rejected\n", kRounds, ok, rejected);
}

TEST_F(PluginChannel, LiesInTheHeaderMisleadClientsButNotTheServer) {
    WinHandle map(::OpenFileMappingW(FILE_MAP_WRITE, FALSE, sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str()));
    ASSERT_TRUE(map);
    auto* view = static_cast<unsigned char*>(::MapViewOfFile(map.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    unsigned char original[sm::kHeaderBytes];
    std::memcpy(original, view, sizeof original);
    auto put = [view](std::uint32_t at, std::uint32_t v) { std::memcpy(view + at, &v, 4); };

    struct Lie {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;  // offset, value
    };
    const Lie lies[] = {
        {"no magic", {{sm::header::magic, 0}}},
        {"more slots than the mapping holds", {{sm::header::slots, sm::kMaxSlots}}},
        {"a request buffer of 4 GiB", {{sm::header::request_bytes, 0xFFFFFFFFu}}},
        {"a stride that overlaps the slots", {{sm::header::slot_stride, 8}}},
        {"a timeout of 1 ms", {{sm::header::timeout_ms, 1}}},
        // Self-consistent and inside the view: clients believe it and put their calls in the
        // wrong places, and the server still reads only its own layout.
        {"a smaller layout", {{sm::header::request_bytes, 40}, {sm::header::reply_bytes, 40}, {sm::header::slot_stride, 112}}},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.what);
        for (const auto& [at, v] : lie.fields) put(at, v);
        const DWORD start = ::GetTickCount();
        HSMCallParam reply;
        HShareMemCall::call(kServer, make_call(HString(L"lied to"), HString()), reply, 500);  // any answer will do
        EXPECT_LT(::GetTickCount() - start, 3000u) << "a lying header must not hang the client";
        std::memcpy(view, original, sizeof original);
        EXPECT_TRUE(host().alive());
        // A misled client may have left a slot in any state; the server takes it back.
        EXPECT_TRUE(all_slots_free(15000));
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(HString(L"after the lie"), HString()), reply, 0), HSMCALL_OK);
    }
    ::UnmapViewOfFile(view);
    std::printf("[ attack ] %zu lying headers\n", std::size(lies));
}

TEST_F(PluginChannel, EventSpamDeliversNoWrongReply) {
    std::vector<WinHandle> events;
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        for (const auto kind : {sm::ObjectKind::request_event, sm::ObjectKind::reply_event}) {
            events.emplace_back(::OpenEventW(EVENT_MODIFY_STATE, FALSE, sm::object_name(kServer, kind, i).wc_str()));
            ASSERT_TRUE(events.back());
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> signals{0};
    std::thread spam([&] {
        while (!stop) {
            for (const WinHandle& e : events) ::SetEvent(e.get());
            signals += static_cast<long>(events.size());
        }
    });
    // Each answer names the disk it is about, so an answer given to the wrong call would show.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&wrong, t] {
            for (int k = 0; k < 60; ++k) {
                const std::string disk = "disk-" + std::to_string(t) + "-" + std::to_string(k);
                HSMCallParam reply;
                const int st = HShareMemCall::call(
                    kServer, make_call(HString(L"get-phy-disk-by-gold-disk"), HString::from_utf8(disk)), reply, 0);
                if (st != HSMCALL_OK || reply.param_text.to_utf8().find("\"" + disk + "\"") == std::string::npos) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    stop = true;
    spam.join();
    EXPECT_EQ(wrong.load(), 0);
    std::printf("[ attack ] %ld spurious signals during 180 calls\n", signals.load());
}

// --- log forging --------------------------------------------------------------------------------

struct Payload {
    const char* what;
    std::u16string text;
};

std::vector<Payload> payloads() {
    return {
        {"LF", u"a\nb"},
        {"CR", u"a\rb"},
        {"CR LF", u"a\r\nb"},
        {"a forged line", u"\r\n2024-01-01 00:00:00.000 [INFO] HPluGold:1 call in: forged"},
        {"NUL", std::u16string(u"a") + char16_t(0) + u"b"},
        {"TAB, VT, FF", u"a\t\v\fb"},
        {"ESC sequence", u"\x1b[2J\x1b[1;1H"},
        {"BEL, BS", u"\a\b"},
        {"other C0", u"\x01\x1c\x1d\x1e\x1f"},
        {"DEL", u"\x7f"},
        {"only line ends", u"\n\n\r\r"},
        {"NEL, C1, line and paragraph separators", u"a\u0085b\u009b\u2028c\u2029"},
        {"bidirectional controls, BOM", u"\u202e\u2066\u200f\u061c\ufeffexe.txt"},
        {"a quote that closes its field", u"\", caller \"forged"},
        {"a literal escape", u"\\r\\n\\x0A\\"},
    };
}

// The unique mark of call k, so each call's lines can be counted.
std::string mark(int k) { return "forge" + std::to_string(k) + "mark"; }

TEST_F(PluginChannel, ControlCharactersInCallTextsNeverMakeASecondLogLine) {
    struct Field {
        const char* what;
        // Builds the call with `text` in one field; returns the lines that field's call logs.
        std::function<HSMCallParam(const HString& text)> call;
        std::size_t lines;
    };
    const std::vector<Field> fields = {
        {"command", [](const HString& t) { return make_call(t, HString()); }, 1},
        {"argument text", [](const HString& t) { return make_call(HString(L"nothing"), t); }, 1},
        // The disk command logs the argument text a second time, with the status text.
        {"argument text of the disk command",
         [](const HString& t) { return make_call(HString(L"get-phy-disk-by-gold-disk"), t); }, 2},
        {"caller", [](const HString& t) { return make_call(HString(L"nothing"), HString(), HString(L"gold"), t); }, 1},
        // No callback has that name: the server itself logs the target.
        {"target", [](const HString& t) { return make_call(HString(L"nothing"), HString(), t); }, 1},
    };
    struct Sent {
        std::string what;
        std::size_t lines;
    };
    std::vector<Sent> sent;
    for (const Field& f : fields) {
        for (const Payload& p : payloads()) {
            const int k = static_cast<int>(sent.size());
            const HString text = HString::from_u16(p.text) + HString::from_utf8(mark(k)) + HString::from_u16(p.text);
            HSMCallParam reply;
            const int st = HShareMemCall::call(kServer, f.call(text), reply, 0);
            const int want = std::string(f.what) == "target" ? HSMCALL_NO_SUCH_TARGET : HSMCALL_OK;
            EXPECT_EQ(st, want) << f.what << ", " << p.what;
            sent.push_back({std::string(f.what) + ", " + p.what, f.lines});
        }
    }
    // The log is written by the server's worker threads; the last call's lines are there once the
    // call has been answered, but give the file system a moment under wine.
    const std::string last = mark(static_cast<int>(sent.size()) - 1);
    wait_until(2000, [&] { return host().log().find(last) != std::string::npos; });
    const std::vector<std::string> lines = checked_lines(host().log());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(lines_with(lines, mark(static_cast<int>(k))), sent[k].lines) << sent[k].what;
    }
    for (const std::string& l : lines) {
        EXPECT_NE(l.compare(0, 23, "2024-01-01 00:00:00.000"), 0) << "a forged line of its own: " << l;
    }
    EXPECT_GT(lines_with(lines, "\\r\\n2024-01-01"), 0u) << "CR LF shows as \\r\\n";
    for (const std::string& l : lines) {
        if (l.find("call in: ") == std::string::npos) continue;
        EXPECT_EQ(l.find("caller \"forged"), std::string::npos) << "a call text closed its field: " << l;
    }
    EXPECT_GT(lines_with(lines, "text \"\\\\\", caller \\\\\"forged"), 0u) << "a quote in a field shows as \\\\\"";
    EXPECT_GT(lines_with(lines, "\\\\r\\\\n\\\\x0A"), 0u) << "a literal backslash shows doubled";
    std::printf("[ attack ] %zu calls with control characters in their texts, each on its own lines\n", sent.size());
}

TEST_F(PluginChannel, ControlCharactersInAProgramPathNeverMakeASecondLogLine) {
    // Windows file names cannot hold C0 controls, but DEL and the C1 range are allowed. The
    // watchdog finds these programs controlled by the policy and without the core module, and
    // logs their paths when it terminates them.
    const std::wstring dir = fresh_dir(L"attack_victims");
    const std::wstring names[] = {std::wstring(L"attack-victim\x7f" L"del.exe"), std::wstring(L"attack-victim\x85nel.exe"),
                                  std::wstring(L"attack-victim\x9b" L"csi.exe")};
    std::vector<std::unique_ptr<Child>> victims;
    for (const std::wstring& n : names) {
        const std::wstring path = dir + L"\\" + n;
        ASSERT_TRUE(::CopyFileW((exe_dir() + L"\\attack_victim.exe").c_str(), path.c_str(), FALSE));
        victims.push_back(std::make_unique<Child>(path, L""));
        ASSERT_TRUE(victims.back()->started());
    }
    // A cycle every 5 s, a 2 s second chance each: all of them within a few cycles.
    for (std::size_t i = 0; i < victims.size(); ++i) {
        EXPECT_NE(victims[i]->wait_exit(40000), STILL_ACTIVE) << "the watchdog did not terminate victim " << i;
    }
    const DWORD last_pid = victims.back()->pid();
    wait_until(3000, [&] {
        return host().log().find("pid " + std::to_string(last_pid) + " ret") != std::string::npos;
    });
    const std::vector<std::string> lines = checked_lines(host().log());
    EXPECT_EQ(lines_with(lines, "attack-victim\\x7Fdel.exe, pid " + std::to_string(victims[0]->pid()) + " not load core dll"),
              1u)
        << "DEL in a path shows as \\x7F";
    for (const auto& v : victims) {
        EXPECT_EQ(lines_with(lines, ", pid " + std::to_string(v->pid()) + " not load core dll"), 1u);
        EXPECT_EQ(lines_with(lines, ", pid " + std::to_string(v->pid()) + " ret "), 1u);
    }
    std::printf("[ attack ] %zu programs with control characters in their paths terminated and logged\n",
                victims.size());
}

// --- a flood of calls against the log ----------------------------------------------------------

TEST(LogFlood, TheStartUpLinesOutliveThousandsOfCallsWithTheLargestTexts) {
    // Every field of these calls is as long as the request buffer allows and all control
    // characters, each of which the log writes as four: uncapped, one call made some 11 KB of log
    // and 760 calls wiped two 4 MiB files. Capped fields and five older generations keep the
    // server's start-up line through 3,000 of them.
    constexpr int kCalls = 3000;
    PluginHost host(L"attack_flood");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.ready(true)) << host.log();
    const HString filler = HString::from_u16(std::u16string(700, u'\x01'));
    int answered = 0;
    for (int k = 0; k < kCalls; ++k) {
        HSMCallParam reply;
        answered += HShareMemCall::call(kServer, make_call(filler, filler, HString(L"gold"), filler), reply, 0) == HSMCALL_OK;
    }
    EXPECT_EQ(answered, kCalls);
    HSMCallParam last;
    ASSERT_EQ(HShareMemCall::call(kServer, make_call(HString(L"flood-done"), HString()), last, 0), HSMCALL_OK);
    ASSERT_TRUE(wait_until(5000, [&] { return host.log().find("flood-done") != std::string::npos; }));

    std::string all;
    int generations = 0;
    for (int g = 5; g >= 1; --g) {
        const std::string text = read_file(host.log_file() + L"." + std::to_wstring(g));
        generations += text.empty() ? 0 : 1;
        all += text;
    }
    all += host.log();
    const std::vector<std::string> lines = checked_lines(all);
    EXPECT_EQ(lines_with(lines, "\" serving: "), 1u) << "the server's start-up line was pushed out";
    std::size_t calls = 0, longest = 0;
    for (const std::string& l : lines) {
        if (l.find("call in: ") == std::string::npos) continue;
        ++calls;
        longest = std::max(longest, l.size());
    }
    EXPECT_GE(calls, static_cast<std::size_t>(kCalls));
    EXPECT_LE(longest, 4u * 1024u) << "a call's line is not capped";
    // Every flooding call's line, each of its three long fields saying how much was cut.
    EXPECT_EQ(lines_with(lines, "[444 of 700 characters cut], int 0, target \"gold\", caller \"\\x01"),
              static_cast<std::size_t>(kCalls));
    std::printf("[ attack ] %d calls with 2,100 control characters each: %d older generations, "
                "longest call line %zu bytes, start-up line kept\n",
                kCalls, generations, longest);
}

}  // namespace
