// The real plug-in's call channel and log under attack, under wine. attack_host (another process)
// loads tovi070Gold.dll and serves "QMZKAgentSMMCallServerMark"; this program and attack_client
// processes attack it. What must hold throughout: the server answers every well-formed call and
// every post it can read at all, keeps serving, never reads outside its mapping (it would crash),
// and every line of the real log is one line with its prefix, whatever the callers sent.
//
// And what the channel promises: only SYSTEM and the Administrators get in (owner, DACL and
// label read back; a token without the Administrators is refused), clients refuse objects that
// a squatter made, a request written for another call never runs, rewriting a slot word cannot
// hold a slot, and a header written over is put back.
//
// The channel tests (tests/integration/channel) already cover malformed records one by one, a
// second server, clients that die before collecting, and three objects' security of a test
// server; these add what an attacker does to the plug-in's own server.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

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

#include "agent/quenby/log/log_line_cap.h"
#include "quenby/hsharememcall.h"
#include "channel_test_support.h"
#include "raw_channel.h"
#include "win_test_support.h"

namespace {

using namespace smcall_test;
using namespace win_test;
namespace sm = quenby::smcall;

const HString kServer(L"QMZKAgentSMMCallServerMark");
constexpr std::uint32_t kSlots = 15;  // the plug-in's numbers: 6144 / 15 / 6144 / 10

void write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder beside the test programs, emptied first; what the last run left stays for a look.
// (The test holds the plug-in server's lock, so no other run uses the folder meanwhile.)
std::wstring fresh_dir(const std::wstring& name) {
    const std::wstring dir = exe_dir() + name;
    remove_tree(dir);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

bool wait_until(DWORD ms, const std::function<bool()>& done) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (done()) return true;
        if (::GetTickCount() - start >= ms) return false;
        ::Sleep(20);
    }
}

// What a program run to its end printed (standard output and error together) and its exit code.
struct Ran {
    DWORD exit_code = STILL_ACTIVE;
    std::string output;
};

// Runs `exe args` to its end (at most `ms`), as this process or, given a primary `token`, as
// that token's principal.
Ran run_program(const std::wstring& exe, const std::wstring& args, HANDLE token = nullptr, DWORD ms = 30000) {
    const ScratchDir scratch(L"attack_out");
    const std::wstring out_path = scratch.file(L"output.txt");
    Ran ran;
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        WinFileHandle out(::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) {
            ADD_FAILURE() << "cannot create the output file";
            return ran;
        }
        ChildOptions options;
        options.output = out.get();
        options.token = token;
        // Declared after the output file: a program still running at `ms` is ended before the file closes.
        ChildProcess program(exe, args, options);
        if (!program.started()) {
            ADD_FAILURE() << "cannot start the program: error " << program.start_error();
            return ran;
        }
        ran.exit_code = program.wait_exit(ms);
    }
    ran.output = read_file(out_path);
    return ran;
}

// A primary token of this process's user in which the Administrators group is for deny only,
// without privileges: what an ordinary, non-elevated program of an administrator runs with.
// (Wine gives every process high integrity and ignores a lowered one, so a medium-integrity
// token cannot be made here; a deny-only Administrators group is what wine does enforce.)
WinHandle non_admin_token() {
    HANDLE self = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &self)) return WinHandle();
    WinHandle own(self);
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return WinHandle();
    SID_AND_ATTRIBUTES deny{admins, 0};
    HANDLE restricted = nullptr;
    if (!::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &deny, 0, nullptr, 0, nullptr, &restricted)) {
        return WinHandle();
    }
    return WinHandle(restricted);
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

// The log's lines. Each must end in CR LF, start with the prefix, hold no raw C0 control
// character or DEL and fit the line cap as written; a violation is reported as a test failure,
// with the line.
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
        EXPECT_LE(line.size(), quenby::kLogLineMaxBytes) << "a line over the cap: " << line.substr(0, 200);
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
    explicit PluginHost(const std::wstring& name, const std::string& policy = std::string()) : dir_(fresh_dir(name)) {
        std::vector<std::pair<std::wstring, std::wstring>> env = {{L"GOLD_LOG_DIR", dir_}};
        std::wstring args = std::to_wstring(::GetCurrentProcessId()) + L" \"" + status_file() + L"\"";
        if (!policy.empty()) {
            write_file(dir_ + L"\\policy.ini", policy);
            env.emplace_back(L"GOLD_POLICY_FILE", dir_ + L"\\policy.ini");
            args += L" watchdog";
        }
        child_ = std::make_unique<ChildProcess>(exe_dir() + L"attack_host.exe", args, ChildOptions{env});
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
            return HShareMemCall::call(kServer, make_call(L"gold", L"ready?"), reply, 1000) == HSMCALL_OK;
        });
    }

private:
    std::wstring dir_;
    std::unique_ptr<ChildProcess> child_;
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
        // The log writes the name as it is, the backslash of its namespace prefix too.
        const std::string why = object.to_utf8() + " already exists";
        EXPECT_TRUE(wait_until(5000, [&] { return host.log().find(why) != std::string::npos; }))
            << "the log says which name was taken:\n"
            << host.log();
        HSMCallParam reply;
        // The squatter's mapping is refused as not the agent's; without a mapping there is no server.
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(L"gold", L"x"), reply, 500),
                  c.kind == sm::ObjectKind::mapping ? HSMCALL_NOT_TRUSTED : HSMCALL_NO_SERVER);
        checked_lines(host.log());
    }
}

// A squatter that got there before the agent: every object of the channel, made with a default
// security descriptor (as any program gets without asking), a header with the plug-in's numbers,
// and a thread that answers every post with a forged reply. A client that trusted it would print
// the forgery as the plug-in's answer.
class Squatter {
public:
    Squatter() {
        sm::make_geometry(6144, kSlots, 6144, 10, g_);
        mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, g_.total_bytes,
                                            sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str()));
        if (!mapping_) return;
        mapped_ = MappedView(::MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        view_ = mapped_.as<unsigned char>();
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            requests_.emplace_back(
                ::CreateEventW(nullptr, FALSE, FALSE, sm::object_name(kServer, sm::ObjectKind::request_event, i).wc_str()));
            replies_.emplace_back(
                ::CreateEventW(nullptr, FALSE, FALSE, sm::object_name(kServer, sm::ObjectKind::reply_event, i).wc_str()));
        }
        if (view_ == nullptr) return;
        sm::write_header(g_, ::GetCurrentProcessId(), view_);
        const std::uint32_t magic = sm::kMapMagic;
        std::memcpy(view_ + sm::header::magic, &magic, 4);
        forger_ = std::thread([this] { forge(); });
    }
    ~Squatter() {
        stop_ = true;
        if (forger_.joinable()) forger_.join();
    }
    bool holds_everything() const {
        if (view_ == nullptr) return false;
        for (const auto& e : requests_)
            if (!e) return false;
        for (const auto& e : replies_)
            if (!e) return false;
        return true;
    }
    int posts_seen() const { return posts_; }

private:
    void forge() {
        while (!stop_) {
            posts_ += answer_posted_calls(view_, g_, kSlots, L"forged: C:\\ fixed disk, all is well", 0, replies_);
            ::Sleep(1);
        }
    }

    sm::Geometry g_;
    WinHandle mapping_;
    MappedView mapped_;
    unsigned char* view_ = nullptr;  // mapped_'s
    std::vector<WinHandle> requests_, replies_;
    std::atomic<bool> stop_{false};
    std::atomic<int> posts_{0};
    std::thread forger_;
};

TEST(SquattedChannel, ClientsRefuseASquatterAndGoldhostSaysSo) {
    const std::wstring bin = exe_dir();
    const std::wstring log_dir = fresh_dir(L"attack_goldhost");
    const std::wstring goldhost_args = L"--run-seconds 2 --log-dir \"" + log_dir + L"\" --policy \"" + log_dir +
                                       L"\\policy.ini\"";
    write_file(log_dir + L"\\policy.ini", "");
    {
        Squatter squatter;
        ASSERT_TRUE(squatter.holds_everything());
        const Ran status = run_program(bin + L"goldctl.exe", L"get-phy-disk-by-gold-disk C:");
        EXPECT_EQ(status.exit_code, 8u) << status.output;
        EXPECT_EQ(status.output.find("forged"), std::string::npos) << "the forgery was taken as the answer:\n"
                                                                   << status.output;
        EXPECT_NE(status.output.find("are not the agent's"), std::string::npos) << status.output;
        const Ran adjust = run_program(bin + L"goldctl.exe", L"adjust-gold-disk C: 5");
        EXPECT_EQ(adjust.exit_code, 8u) << adjust.output;
        EXPECT_EQ(squatter.posts_seen(), 0) << "the clients refused before they posted";

        // goldhost's own plug-in cannot serve under the squatted names, and its console says so.
        const Ran host = run_program(bin + L"goldhost.exe", goldhost_args);
        EXPECT_EQ(host.exit_code, 0u) << host.output;
        EXPECT_NE(host.output.find("call server \"QMZKAgentSMMCallServerMark\" is not answering"), std::string::npos)
            << host.output;
        EXPECT_EQ(squatter.posts_seen(), 0);
    }
    // The names free again, goldhost's plug-in serves, and the console says that too.
    const Ran host = run_program(bin + L"goldhost.exe", goldhost_args);
    EXPECT_EQ(host.exit_code, 0u) << host.output;
    EXPECT_NE(host.output.find("call server \"QMZKAgentSMMCallServerMark\" answers"), std::string::npos) << host.output;
}

// --- a squatter that leaves ----------------------------------------------------------------------

// attack_squatter (another process) holding the channel's names in one of its modes until leave().
class SquatterProgram {
public:
    explicit SquatterProgram(const std::wstring& mode) : dir_(L"attack_squatter") {
        program_ = std::make_unique<ChildProcess>(exe_dir() + L"attack_squatter.exe",
                                                  mode + L" " + std::to_wstring(::GetCurrentProcessId()) + L" \"" +
                                                      ready_file() + L"\"");
    }
    // Waits until it holds the names.
    bool holds() const {
        return program_->started() &&
               wait_until(20000, [this] { return !read_file(ready_file()).empty() || !program_->alive(); }) &&
               program_->alive();
    }
    DWORD pid() const { return program_->pid(); }
    // Ends it; the names go with its handles.
    void leave() { program_->kill(); }

private:
    std::wstring ready_file() const { return dir_.file(L"ready.txt"); }

    ScratchDir dir_;
    std::unique_ptr<ChildProcess> program_;
};

// goldhost with its own log folder and an empty policy, running until stop(); what it prints on
// its console goes to a file that the test reads as it grows.
class GoldhostRun {
public:
    explicit GoldhostRun(const std::wstring& dir) : dir_(dir) {
        write_file(dir_ + L"\\policy.ini", "");
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        console_file_.reset(::CreateFileW(console_path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ChildOptions options;
        options.output = console_file_.get();
        program_ = std::make_unique<ChildProcess>(exe_dir() + L"goldhost.exe",
                                                  L"--run-seconds 600 --log-dir \"" + dir_ + L"\" --policy \"" + dir_ +
                                                      L"\\policy.ini\" --stop-file \"" + stop_path() + L"\"",
                                                  options);
    }
    bool started() const { return console_file_ && program_->started(); }
    DWORD pid() const { return program_->pid(); }
    bool alive() const { return program_->alive(); }
    std::string console() const { return read_file(console_path()); }
    std::string log() const { return read_file(dir_ + L"\\agent.log"); }
    // Waits until the console holds `text`; false when goldhost ended first or it never came.
    bool says(const std::string& text, DWORD ms = 30000) const {
        return wait_until(ms, [&] { return console().find(text) != std::string::npos || !program_->alive(); }) &&
               console().find(text) != std::string::npos;
    }
    // Asks goldhost to stop; its exit code.
    DWORD stop() {
        write_file(stop_path(), "");
        return program_->wait_exit(30000);
    }

private:
    std::wstring console_path() const { return dir_ + L"\\console.txt"; }
    std::wstring stop_path() const { return dir_ + L"\\stop"; }

    std::wstring dir_;
    WinFileHandle console_file_;
    std::unique_ptr<ChildProcess> program_;
};

TEST(SquattedChannel, TheServerStartsOnceTheSquatterLeavesAndGoldctlGetsItsAnswer) {
    // The plug-in starts its server once, in toviInit. It used to give up on a taken name for
    // good, so goldctl got "no call server" for as long as goldhost ran, also after the squatter
    // had gone; and with the agent's exact security descriptor on the squatter's objects goldhost
    // printed that its call server answers (the squatter did).
    struct Case {
        const wchar_t* mode;
        const char* what;
        // goldctl's exit code while the squatter holds the names (0: not checked, see below).
        DWORD goldctl_while_held;
    };
    const Case cases[] = {
        {L"event", "the first request event, open to all", 3},
        {L"deny", "the last reply event, open to nobody", 3},
        {L"mutex", "the mapping's name, taken by a mutex", 3},
        // goldctl checks the objects' owner and DACL, which this squatter copied; it answers
        // goldctl as it likes, a limit of any client that has only the names to go by.
        {L"exact", "every object with the agent's exact security descriptor, answering calls", 0},
        // As exact, and the header carries goldhost's own process id: only the random mark of
        // goldhost's server tells the two apart. (It used to print that its server answers.)
        {L"forge", "as exact, with goldhost's process id written into the header", 0},
        // A symbolic link to nowhere at a name: the create fails with error 3, which used to end
        // the tries for good.
        {L"link", "a symbolic link to a missing path at the first request event's name", 3},
        {L"link-map", "a symbolic link to a missing path at the mapping's name", 3},
    };
    const std::wstring bin = exe_dir();
    const std::string not_answering = "call server \"QMZKAgentSMMCallServerMark\" is not";
    const std::string answers_now = "call server \"QMZKAgentSMMCallServerMark\" answers now";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SquatterProgram squatter(c.mode);
        ASSERT_TRUE(squatter.holds());
        GoldhostRun host(fresh_dir(L"attack_squat_leaves"));
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.says("goldhost: call server")) << host.console();
        EXPECT_NE(host.console().find(not_answering), std::string::npos) << host.console();
        EXPECT_EQ(host.console().find("\" answers"), std::string::npos) << "goldhost took a squatter for its server:\n"
                                                                        << host.console();
        if (std::wstring(c.mode) == L"exact") {
            EXPECT_NE(host.console().find("process " + std::to_string(squatter.pid()) + ", not this goldhost"),
                      std::string::npos)
                << host.console();
        }
        if (std::wstring(c.mode) == L"forge") {
            std::uint32_t header_pid = 0;
            EXPECT_EQ(HShareMemCall::server_pid(kServer, header_pid), HSMCALL_OK);
            EXPECT_EQ(header_pid, host.pid()) << "the forgery was not in place";
            EXPECT_NE(host.console().find("not this goldhost's own server"), std::string::npos) << host.console();
        }
        if (c.goldctl_while_held != 0) {
            const Ran held = run_program(bin + L"goldctl.exe", L"get-phy-disk-by-gold-disk C:");
            EXPECT_EQ(held.exit_code, c.goldctl_while_held) << held.output;
        }

        squatter.leave();
        const DWORD left_at = ::GetTickCount();
        EXPECT_TRUE(host.says(answers_now)) << host.console() << "\n" << host.log();
        const DWORD serving_after = ::GetTickCount() - left_at;
        const Ran status = run_program(bin + L"goldctl.exe", L"get-phy-disk-by-gold-disk C:");
        EXPECT_EQ(status.exit_code, 0u) << status.output;
        EXPECT_NE(host.log().find("its names are free again"), std::string::npos) << host.log();
        EXPECT_EQ(host.stop(), 0u) << host.console();
        checked_lines(host.log());
        std::printf("[ attack ] squatter (%s): goldhost said its server answers %lu ms after the squatter left\n", c.what,
                    static_cast<unsigned long>(serving_after));
    }
}

TEST(SquattedChannel, ASquatterThatFlapsCannotLockOntoTheRetries) {
    // It holds the first request event for 200 ms of every second and never leaves. Tries at a
    // fixed second stayed in step with it (58 lost of 58); at random pauses most tries land in
    // the 800 ms it lets go, and once the server holds the name the squatter's takes find the
    // server's event.
    SquatterProgram squatter(L"flap");
    ASSERT_TRUE(squatter.holds());
    GoldhostRun host(fresh_dir(L"attack_squat_flaps"));
    ASSERT_TRUE(host.started());
    const DWORD started_at = ::GetTickCount();
    // Either at its first try or after some: "answers:" or "answers now".
    EXPECT_TRUE(host.says("call server \"QMZKAgentSMMCallServerMark\" answers", 120000)) << host.console() << "\n"
                                                                                         << host.log();
    const DWORD serving_after = ::GetTickCount() - started_at;
    const Ran status = run_program(exe_dir() + L"goldctl.exe", L"get-phy-disk-by-gold-disk C:");
    EXPECT_EQ(status.exit_code, 0u) << status.output;
    EXPECT_TRUE(squatter.holds()) << "the squatter was still at work";
    EXPECT_EQ(host.stop(), 0u) << host.console();
    checked_lines(host.log());
    const std::string log = host.log();
    const std::size_t at = log.find("started at try ");
    std::printf("[ attack ] flapping squatter: goldhost said its server answers %lu ms after its start (%s)\n",
                static_cast<unsigned long>(serving_after),
                at == std::string::npos ? "first try" : log.substr(at, log.find(')', at) - at).c_str());
    squatter.leave();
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
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(L"gold", L"still there?"), reply, 0), HSMCALL_OK)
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

// Renamed from EveryObjectAllowsOnlySystemAdministratorsAndTheUser: the user who started the
// server is no longer admitted.
TEST_F(PluginChannel, EveryObjectAllowsOnlySystemAndAdministrators) {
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
    for (auto& [name, handle] : objects) {
        ASSERT_TRUE(handle) << name.to_utf8();
        expect_channel_security(handle.get(), name.to_utf8());
    }
    std::printf("[ attack ] owner, DACL and label read back from %zu channel objects\n", objects.size());
}

TEST_F(PluginChannel, AProcessWithoutAdministratorRightsGetsNothing) {
    WinHandle token = non_admin_token();
    ASSERT_TRUE(token);
    // In this process, impersonating the token: no object of the channel opens, for any access,
    // so such a process can neither read nor forge a call, rewrite a slot word or the header.
    {
        WinHandle impersonation;
        HANDLE raw = nullptr;
        ASSERT_TRUE(::DuplicateToken(token.get(), SecurityImpersonation, &raw));
        impersonation.reset(raw);
        ASSERT_TRUE(::ImpersonateLoggedOnUser(impersonation.get()));
        const HString map = sm::object_name(kServer, sm::ObjectKind::mapping, 0);
        WinHandle m(::OpenFileMappingW(FILE_MAP_READ, FALSE, map.wc_str()));
        const DWORD map_error = ::GetLastError();
        WinHandle e(::OpenEventW(SYNCHRONIZE, FALSE, sm::object_name(kServer, sm::ObjectKind::request_event, 0).wc_str()));
        const DWORD event_error = ::GetLastError();
        HSMCallParam reply;
        const int status = HShareMemCall::call(kServer, make_call(L"gold", L"adjust-gold-disk", L"G:"), reply, 1000);
        ::RevertToSelf();
        EXPECT_FALSE(m);
        EXPECT_EQ(map_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(e);
        EXPECT_EQ(event_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(status, HSMCALL_ACCESS_DENIED);
    }
    // goldctl run with it: the clear error and its own exit code.
    HANDLE primary = nullptr;
    ASSERT_TRUE(::DuplicateTokenEx(token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary));
    WinHandle primary_token(primary);
    const Ran ran = run_program(exe_dir() + L"goldctl.exe", L"adjust-gold-disk G: 5", primary_token.get());
    EXPECT_EQ(ran.exit_code, 7u) << ran.output;
    EXPECT_NE(ran.output.find("goldctl: the agent's call channel admits administrators only"), std::string::npos)
        << ran.output;
    EXPECT_EQ(host().log().find("command \"adjust-gold-disk\", text \"G:\", int 5"), std::string::npos)
        << "the resize must not have been sent";
    // The same program as an administrator is answered.
    const Ran admin = run_program(exe_dir() + L"goldctl.exe", L"get-phy-disk-by-gold-disk C:");
    EXPECT_EQ(admin.exit_code, 0u) << admin.output;
}

TEST_F(PluginChannel, AStaleRequestNeverRunsUnderAnotherCall) {
    RawChannel t, v;  // two clients: T stalls, V comes after
    ASSERT_TRUE(t.open(kServer));
    ASSERT_TRUE(v.open(kServer));
    std::uint32_t slot = 0, t_gen = 0;
    ASSERT_TRUE(t.claim_any(5000, slot, t_gen));
    // T stalls past the call timeout; the server takes the slot back.
    ASSERT_TRUE(wait_until(15000, [&] { return t.load(slot) == sm::make_word(t_gen, sm::kFree); }))
        << "the stalled claim was never taken back";
    std::uint32_t v_gen = 0;
    ASSERT_TRUE(v.claim(slot, v_gen));
    HSMCallParam v_call = make_call(L"gold", L"adjust-gold-disk", L"V-FRESH");
    v_call.param_int = 5;
    v.write_request(slot, with_call_id(encode_record(v_call), sm::make_call_id(slot, v_gen)));
    // T wakes up and writes its old request over V's, as it would have written it.
    HSMCallParam t_call = make_call(L"gold", L"adjust-gold-disk", L"T-STALE");
    t_call.param_int = 666;
    const Bytes stale = with_call_id(encode_record(t_call), sm::make_call_id(slot, t_gen));
    t.write_request(slot, stale);
    ASSERT_TRUE(v.post_written(slot, v_gen, static_cast<std::uint32_t>(stale.size())));
    HSMCallParam reply;
    ASSERT_TRUE(v.collect(slot, v_gen, 10000, reply));
    EXPECT_EQ(reply.call_id, sm::make_call_id(slot, v_gen));
    EXPECT_EQ(reply.status, static_cast<std::uint32_t>(HSMCALL_BAD_RECORD)) << "V is told its call failed";
    const std::string written_for = "rejected: the request was written for call " + std::to_string(slot) + "/" +
                                    std::to_string(t_gen);
    EXPECT_TRUE(wait_until(3000, [&] { return host().log().find(written_for) != std::string::npos; })) << host().log();
    EXPECT_EQ(host().log().find("T-STALE"), std::string::npos) << "the stale resize reached the plug-in";
}

TEST_F(PluginChannel, RewritingASlotWordDoesNotHoldTheSlot) {
    RawChannel raw;
    ASSERT_TRUE(raw.open(kServer));
    std::uint32_t slot = 0, gen = 0;
    ASSERT_TRUE(raw.claim_any(5000, slot, gen));
    // Keep the word moving among taken states (never free, never posted); stop once the server
    // has taken the slot back (our compare-exchange then fails on its free word).
    const std::uint32_t states[] = {sm::make_word(gen, sm::kClaimed), sm::make_word(gen + 7, sm::kClaimed),
                                    sm::make_word(gen, 0x77), sm::make_word(gen, sm::kReplied),
                                    sm::make_word(gen, sm::kAbandoned)};
    const DWORD start = ::GetTickCount();
    std::uint32_t current = states[0];
    bool reclaimed = false;
    for (unsigned k = 1; ::GetTickCount() - start < 20000; ++k) {
        const std::uint32_t next = states[k % std::size(states)];
        if (!raw.swap(slot, current, next)) {
            reclaimed = sm::word_state(raw.load(slot)) == sm::kFree;
            break;
        }
        current = next;
        ::Sleep(20);
    }
    const DWORD took = ::GetTickCount() - start;
    EXPECT_TRUE(reclaimed) << "the slot was held for 20 s by rewriting its word";
    // Not before the call timeout (10 s): a claim that is still within it belongs to its client.
    // When after it depends on the machine's load (here about 10.5 to 11 s, the timeout, the grace
    // and a worker's poll); the figure is printed.
    EXPECT_GE(took, 10000u) << "the slot was taken back before the call timeout";
    std::printf("[ attack ] a slot whose word was rewritten every 20 ms reclaimed after %lu ms\n",
                static_cast<unsigned long>(took));
}

// A view of the plug-in server's mapping, for writing; unmapped when the object goes.
class ServerView {
public:
    ServerView()
        : map_(::OpenFileMappingW(FILE_MAP_WRITE, FALSE, sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str())) {
        if (map_) view_ = MappedView(::MapViewOfFile(map_.get(), FILE_MAP_WRITE, 0, 0, 0));
    }

    unsigned char* get() const { return view_.as<unsigned char>(); }

private:
    WinHandle map_;
    MappedView view_;
};

TEST_F(PluginChannel, AHeaderWrittenOverIsRestoredAndLogged) {
    const ServerView mapped;
    unsigned char* const view = mapped.get();
    ASSERT_NE(view, nullptr) << "cannot map the server's channel";
    unsigned char original[sm::kHeaderBytes];
    std::memcpy(original, view, sizeof original);
    const std::uint32_t zero = 0;
    std::memcpy(view + sm::header::magic, &zero, 4);  // the one 4-byte write that kept every client out
    const bool restored = wait_until(3000, [&] { return std::memcmp(view, original, sizeof original) == 0; });
    std::memcpy(view, original, sizeof original);  // in any case, for the tests after this one
    EXPECT_TRUE(restored) << "the server did not put its header back";
    HSMCallParam reply;
    EXPECT_EQ(HShareMemCall::call(kServer, make_call(L"gold", L"after the damage"), reply, 0), HSMCALL_OK);
    EXPECT_TRUE(wait_until(3000, [&] {
        return host().log().find("the channel header was changed by another process (first changed byte 0); restored") !=
               std::string::npos;
    })) << host().log();

    // Every field comes back, not the magic only.
    struct Damage {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;  // offset, value
    };
    const Damage damages[] = {
        {"the magic and the slot count", {{sm::header::magic, 0}, {sm::header::slots, sm::kMaxSlots}}},
        {"the timeout alone", {{sm::header::timeout_ms, 1}}},
        {"the last field", {{sm::header::server_pid, 4}}},
    };
    for (const Damage& d : damages) {
        for (const auto& [at, v] : d.fields) std::memcpy(view + at, &v, 4);
        const bool back = wait_until(3000, [&] { return std::memcmp(view, original, sizeof original) == 0; });
        std::memcpy(view, original, sizeof original);
        EXPECT_TRUE(back) << d.what << ": the server did not put its header back";
    }
}

// Random bytes, random lengths, and records whose counts lie: what a hostile client posts.
Bytes garbage(std::mt19937& rng, std::uint32_t capacity, std::uint32_t& stated) {
    const Bytes good = encode_record(make_call(L"gold", L"flood", L"garbage"));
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
    std::vector<std::unique_ptr<ChildProcess>> clients, dropouts;
    const std::wstring client_exe = exe_dir() + L"attack_client.exe";
    for (int p = 0; p < kClients; ++p) {
        clients.push_back(
            std::make_unique<ChildProcess>(client_exe, std::to_wstring(kCalls) + L" flood" + std::to_wstring(p)));
    }
    for (int p = 0; p < kDropouts; ++p) {
        dropouts.push_back(std::make_unique<ChildProcess>(client_exe, L"1000000 dropout" + std::to_wstring(p)));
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

    // Each well-formed call reached the plug-in, once. A garbage post that writes fewer bytes than
    // it states makes the server read the previous request still in that slot, but that request
    // carries the previous call's id and is refused.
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
    EXPECT_EQ(replayed, 0) << "a request left in a slot by an earlier call ran again";

    // What the dropouts left behind is taken back after the call timeout, and every slot serves.
    EXPECT_TRUE(all_slots_free(15000)) << "a slot of a dead client was never reclaimed";
    std::atomic<int> ok{0};
    std::vector<std::thread> at_once;
    for (std::uint32_t t = 0; t < kSlots; ++t) {
        at_once.emplace_back([&ok] {
            HSMCallParam reply;
            ok += HShareMemCall::call(kServer, make_call(L"gold", L"capacity"), reply, 0) == HSMCALL_OK;
        });
    }
    for (auto& t : at_once) t.join();
    EXPECT_EQ(ok.load(), static_cast<int>(kSlots));
    std::printf(
        "[ attack ] flood: %d processes x %d calls answered, %d dropouts cut off (%d slots taken just after), "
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
        const Bytes good = encode_record(make_call(L"gold", L"race", HString(L"r") + HString(round, 10)));
        // Another thread of ours rewrites the length and the bytes while the server reads them.
        const ServerView mapped;
        ASSERT_NE(mapped.get(), nullptr) << "cannot map the server's channel";
        unsigned char* slot_base = mapped.get() + raw.geometry().slot_offset(slot);
        std::atomic<bool> stop{false};
        const std::uint32_t seed = rng();
        std::thread racer([&, seed] {
            std::mt19937 r(seed);
            const std::uint32_t lengths[] = {0u,          static_cast<std::uint32_t>(good.size()),
                                             capacity,    capacity + 1,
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
    const ServerView mapped;
    unsigned char* const view = mapped.get();
    ASSERT_NE(view, nullptr) << "cannot map the server's channel";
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
        {"a smaller layout",
         {{sm::header::request_bytes, 40}, {sm::header::reply_bytes, 40}, {sm::header::slot_stride, 112}}},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.what);
        for (const auto& [at, v] : lie.fields) put(at, v);
        const DWORD start = ::GetTickCount();
        HSMCallParam reply;
        HShareMemCall::call(kServer, make_call(L"gold", L"lied to"), reply, 500);  // any answer will do
        EXPECT_LT(::GetTickCount() - start, 3000u) << "a lying header must not hang the client";
        std::memcpy(view, original, sizeof original);
        EXPECT_TRUE(host().alive());
        // A misled client may have left a slot in any state; the server takes it back.
        EXPECT_TRUE(all_slots_free(15000));
        EXPECT_EQ(HShareMemCall::call(kServer, make_call(L"gold", L"after the lie"), reply, 0), HSMCALL_OK);
    }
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
                const int st =
                    HShareMemCall::call(kServer, make_call(L"gold", L"get-phy-disk-by-gold-disk", HString::from_utf8(disk)),
                                        reply, 0);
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
        {"command", [](const HString& t) { return make_call(L"gold", t); }, 1},
        {"argument text", [](const HString& t) { return make_call(L"gold", L"nothing", t); }, 1},
        // The disk command logs the argument text a second time, with the status text.
        {"argument text of the disk command",
         [](const HString& t) { return make_call(L"gold", L"get-phy-disk-by-gold-disk", t); }, 2},
        {"caller", [](const HString& t) { return make_call(L"gold", L"nothing", HString(), 0, t); }, 1},
        // No callback has that name: the server itself logs the target.
        {"target", [](const HString& t) { return make_call(t, L"nothing"); }, 1},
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
    EXPECT_GT(lines_with(lines, "text \"\\\", caller \\\"forged"), 0u) << "a quote in a field shows as \\\"";
    EXPECT_GT(lines_with(lines, "\\\\r\\\\n\\\\x0A"), 0u) << "a literal backslash in a field shows doubled";
    std::printf("[ attack ] %zu calls with control characters in their texts, each on its own lines\n", sent.size());
}

// A program started at a path longer than CreateProcessW takes under wine (its buffers hold
// MAX_PATH), through the native call with the path in its NT form; terminated when it goes out of
// scope.
class DeepProcess {
public:
    explicit DeepProcess(const std::wstring& dos_path) {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        using Params = NTSTATUS(NTAPI*)(void**, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, void*,
                                        UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*);
        using Create = NTSTATUS(NTAPI*)(UNICODE_STRING*, ULONG, void*, void*, void*, HANDLE, BOOLEAN, HANDLE, HANDLE,
                                        void*);
        const auto params = reinterpret_cast<Params>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlCreateProcessParameters")));
        const auto create =
            reinterpret_cast<Create>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlCreateUserProcess")));
        if (params == nullptr || create == nullptr) return;
        std::wstring nt = L"\\??\\" + dos_path;
        std::wstring cmd = L"\"" + dos_path + L"\"";
        UNICODE_STRING image{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2), &nt[0]};
        UNICODE_STRING dos{static_cast<USHORT>(dos_path.size() * 2), static_cast<USHORT>(dos_path.size() * 2),
                           const_cast<wchar_t*>(dos_path.c_str())};
        UNICODE_STRING line{static_cast<USHORT>(cmd.size() * 2), static_cast<USHORT>(cmd.size() * 2), &cmd[0]};
        void* p = nullptr;
        if (params(&p, &dos, nullptr, nullptr, &line, nullptr, nullptr, nullptr, nullptr, nullptr) < 0) return;
        // RTL_USER_PROCESS_INFORMATION: its length, then the process and thread handles and the
        // client id; the image information after them is not read.
        struct Info {
            ULONG length;
            HANDLE process;
            HANDLE thread;
            HANDLE client_process;
            HANDLE client_thread;
            unsigned char image[64];
        } info{};
        info.length = sizeof info;
        if (create(&image, 0x40 /* OBJ_CASE_INSENSITIVE */, p, nullptr, nullptr, nullptr, FALSE, nullptr, nullptr, &info) <
            0) {
            return;
        }
        process_.reset(info.process);
        pid_ = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(info.client_process));
        ::ResumeThread(info.thread);
        ::CloseHandle(info.thread);
    }
    ~DeepProcess() {
        if (process_) ::TerminateProcess(process_.get(), 1);
    }
    bool started() const { return static_cast<bool>(process_); }
    DWORD pid() const { return pid_; }
    bool ended_within(DWORD ms) const { return ::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }

private:
    WinHandle process_;
    DWORD pid_ = 0;
};

TEST_F(PluginChannel, ControlCharactersInAProgramPathNeverMakeASecondLogLine) {
    // Windows file names cannot hold C0 controls, but DEL and the C1 range are allowed. The
    // watchdog finds these programs controlled by the policy and without the core module, and
    // logs their paths when it terminates them.
    const std::wstring dir = fresh_dir(L"attack_victims");
    const std::wstring names[] = {std::wstring(L"attack-victim\x7f"
                                               L"del.exe"),
                                  std::wstring(L"attack-victim\x85nel.exe"),
                                  std::wstring(L"attack-victim\x9b"
                                               L"csi.exe")};
    std::vector<std::wstring> paths;
    for (const std::wstring& n : names) paths.push_back(dir + L"\\" + n);
    // And one at a path of some 1,300 zero-width spaces, each written as six bytes: its
    // termination line came to 7,365 bytes when the line was shortened before escaping. (80 to a
    // folder: the file system below wine takes 255 bytes to a name, three to each of these.)
    std::wstring deep = L"\\\\?\\" + dir;
    for (int i = 0; i < 16; ++i) {
        deep += L"\\" + std::wstring(80, L'\u200B');
        ::CreateDirectoryW(deep.c_str(), nullptr);
    }
    const std::wstring deep_exe = deep + L"\\attack-victim-zero-width.exe";
    std::vector<std::unique_ptr<ChildProcess>> victims;
    for (const std::wstring& path : paths) {
        ASSERT_TRUE(::CopyFileW((exe_dir() + L"attack_victim.exe").c_str(), path.c_str(), FALSE));
        victims.push_back(std::make_unique<ChildProcess>(path, L""));
        ASSERT_TRUE(victims.back()->started());
    }
    ASSERT_TRUE(::CopyFileW((exe_dir() + L"attack_victim.exe").c_str(), deep_exe.c_str(), FALSE)) << ::GetLastError();
    DeepProcess deep_victim(deep_exe.substr(4));
    ASSERT_TRUE(deep_victim.started()) << "cannot start the program at the deep path";
    // A cycle every 5 s, a 2 s second chance each: all of them within a few cycles.
    for (std::size_t i = 0; i < victims.size(); ++i) {
        EXPECT_NE(victims[i]->wait_exit(40000), STILL_ACTIVE) << "the watchdog did not terminate victim " << i;
    }
    EXPECT_TRUE(deep_victim.ended_within(40000)) << "the watchdog did not terminate the program at the deep path";
    const DWORD last_pid = deep_victim.pid();
    wait_until(3000, [&] { return host().log().find("pid " + std::to_string(last_pid) + " ret") != std::string::npos; });
    const std::vector<std::string> lines = checked_lines(host().log());
    EXPECT_EQ(lines_with(lines,
                         "attack-victim\\x7Fdel.exe, pid " + std::to_string(victims[0]->pid()) + " not load core dll"),
              1u)
        << "DEL in a path shows as \\x7F";
    for (const auto& v : victims) {
        EXPECT_EQ(lines_with(lines, ", pid " + std::to_string(v->pid()) + " not load core dll"), 1u);
        EXPECT_EQ(lines_with(lines, ", pid " + std::to_string(v->pid()) + " ret "), 1u);
    }
    // The deep one's lines keep the end of its path with the pid and the result, within the cap.
    EXPECT_EQ(lines_with(lines, ".exe, pid " + std::to_string(deep_victim.pid()) + " ret "), 1u);
    std::size_t longest = 0;
    for (const std::string& l : lines) {
        if (l.find("pid " + std::to_string(deep_victim.pid()) + " ") == std::string::npos) continue;
        longest = std::max(longest, l.size());
        EXPECT_NE(l.find("\\u200B\\attack-victim-zero-width.exe, pid"), std::string::npos) << l;
        EXPECT_NE(l.find(" characters cut]"), std::string::npos) << l;
    }
    std::printf("[ attack ] %zu programs with control characters in their paths terminated and logged; the "
                "zero-width path's longest line %zu bytes\n",
                victims.size() + 1, longest);
}

// --- goldcheck's JSON against Unicode line splitters ---------------------------------------------

// The lines of UTF-8 text as a Unicode line splitter makes them (JavaScript's, Python's
// str.splitlines, many log collectors'): at LF, CR, VT, FF, FS, GS, RS, NEL, U+2028 and U+2029;
// empty lines dropped.
std::vector<std::string> unicode_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    const auto flush = [&] {
        if (!line.empty()) out.push_back(line);
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (b(0) == '\n' || b(0) == '\r' || b(0) == 0x0B || b(0) == 0x0C || (b(0) >= 0x1C && b(0) <= 0x1E)) {
            flush();
        } else if (b(0) == 0xC2 && b(1) == 0x85) {
            flush();
            i += 1;
        } else if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) {
            flush();
            i += 2;
        } else {
            line += text[i];
        }
    }
    flush();
    return out;
}

TEST(GoldcheckJson, EveryEventIsOneLineForEveryLineSplitter) {
    // Programs whose names hold a line separator, a paragraph separator, NEL and a right-to-left
    // override: goldcheck --watch --json wrote them raw, legal JSON, but 24 events came to 30
    // lines for a Unicode line splitter.
    const std::wstring dir = fresh_dir(L"attack_json");
    write_file(dir + L"\\policy.ini", kPolicy);
    const std::wstring names[] = {L"attack-victim\u2028ls.exe", L"attack-victim\u2029ps.exe",
                                  L"attack-victim\x85nel.exe", L"attack-victim\u202Eexe.txt.exe"};
    std::vector<std::unique_ptr<ChildProcess>> victims;
    for (const std::wstring& n : names) {
        ASSERT_TRUE(::CopyFileW((exe_dir() + L"attack_victim.exe").c_str(), (dir + L"\\" + n).c_str(), FALSE));
        victims.push_back(std::make_unique<ChildProcess>(dir + L"\\" + n, L""));
        ASSERT_TRUE(victims.back()->started());
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const std::wstring out_path = dir + L"\\watch.jsonl";
    WinFileHandle out(::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(out);
    ChildOptions options;
    options.output = out.get();
    ChildProcess watch(exe_dir() + L"goldcheck.exe",
                       L"--watch --json --policy \"" + dir + L"\\policy.ini\" --stop-file \"" + dir +
                           L"\\stop\" --run-seconds 300",
                       options);
    ASSERT_TRUE(watch.started());
    // Each victim reported once (a cycle is a 5 s pause, the walk and a 2 s second chance each).
    const auto reported = [&](const ChildProcess& v) {
        return read_file(out_path).find("\"pid\": " + std::to_string(v.pid()) + ",") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(120000, [&] {
        for (const auto& v : victims)
            if (!reported(*v)) return false;
        return true;
    })) << read_file(out_path);
    write_file(dir + L"\\stop", "");
    EXPECT_NE(watch.wait_exit(60000), STILL_ACTIVE);
    const std::string text = read_file(out_path);
    std::size_t events = 0;
    for (std::size_t at = text.find("{\"event\": "); at != std::string::npos; at = text.find("{\"event\": ", at + 1)) ++events;
    // Standard error shares the file: its lines are goldcheck's own, each starting so.
    std::vector<std::string> lines;
    for (const std::string& l : unicode_lines(text)) {
        if (l.rfind("goldcheck: ", 0) != 0) lines.push_back(l);
    }
    EXPECT_EQ(lines.size(), events) << text;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("{\"event\": ", 0), 0u) << l;
        EXPECT_EQ(l.back(), '}') << l;
    }
    for (const char* escaped : {"\\u2028ls.exe", "\\u2029ps.exe", "\\u0085nel.exe", "\\u202eexe.txt.exe"}) {
        EXPECT_NE(text.find(escaped), std::string::npos) << escaped << " in\n" << text;
    }
    std::printf("[ attack ] goldcheck --watch --json: %zu events, %zu lines for a Unicode line splitter\n", events,
                lines.size());
}

// --- a system DLL planted beside goldhost or the plug-in -----------------------------------------

TEST(PlantedDll, ASystemDllBesideGoldhostOrThePluginNeverRunsAndGoldhostNamesIt) {
    // IPHLPAPI.DLL is imported by Pelinor.dll and is no known DLL: with the loader searching the
    // importing program's folder first, as Windows does, a file of that name beside the plug-in
    // ran inside goldhost, and no warning named it. goldhost runs from one folder here, the
    // plug-in and its libraries from another.
    struct Case {
        const char* what;
        bool beside_goldhost;
    };
    const Case cases[] = {{"beside the plug-in", false}, {"beside goldhost", true}};
    const std::wstring runtime[] = {L"Quenby.dll", L"Ostrel.dll", L"Pelinor.dll", L"Vantrel.dll", L"libgcc_s_dw2-1.dll",
                                    L"libstdc++-6.dll", L"libwinpthread-1.dll"};
    const std::wstring planted = exe_dir() + L"..\\attack_planted\\planted_iphlpapi.dll";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring dir = fresh_dir(L"attack_planted_run");
        const std::wstring host_dir = dir + L"\\host", plugin_dir = dir + L"\\plugin";
        ASSERT_TRUE(::CreateDirectoryW(host_dir.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(plugin_dir.c_str(), nullptr));
        ASSERT_TRUE(::CopyFileW((exe_dir() + L"goldhost.exe").c_str(), (host_dir + L"\\goldhost.exe").c_str(), FALSE));
        ASSERT_TRUE(::CopyFileW((exe_dir() + L"tovi070Gold.dll").c_str(), (plugin_dir + L"\\tovi070Gold.dll").c_str(), FALSE));
        for (const std::wstring& f : runtime) {
            for (const std::wstring& to : {host_dir, plugin_dir}) {
                ASSERT_TRUE(::CopyFileW((exe_dir() + f).c_str(), (to + L"\\" + f).c_str(), FALSE));
            }
        }
        const std::wstring plant_dir = c.beside_goldhost ? host_dir : plugin_dir;
        const std::wstring plant = plant_dir + L"\\IPHLPAPI.DLL";
        ASSERT_TRUE(::CopyFileW(planted.c_str(), plant.c_str(), FALSE)) << "the planted DLL is not built";
        write_file(dir + L"\\policy.ini", kPolicy);
        // Wine takes its own copy of a system DLL before a file beside the program; this makes
        // it search as Windows does (the variable means nothing to Windows).
        ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"iphlpapi=n,b");
        const Ran host = run_program(host_dir + L"\\goldhost.exe",
                                     L"--run-seconds 8 --plugin \"" + plugin_dir + L"\\tovi070Gold.dll\" --log-dir \"" +
                                         dir + L"\" --policy \"" + dir + L"\\policy.ini\"",
                                     nullptr, 60000);
        ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);
        EXPECT_EQ(host.exit_code, 0u) << host.output;
        // The watchdog's cycles ran (the TCP table among what they read).
        EXPECT_NE(host.output.find("goldhost: plug-in "), std::string::npos) << host.output;
        EXPECT_EQ(::GetFileAttributesW((plant_dir + L"\\planted-ran.txt").c_str()), INVALID_FILE_ATTRIBUTES)
            << "the planted DLL ran inside goldhost";
        const std::string named = "goldhost: warning: " + HString(plant.c_str()).to_utf8() + " has the name of a system DLL";
        EXPECT_NE(host.output.find(named), std::string::npos) << host.output;
    }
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
        answered += HShareMemCall::call(kServer, make_call(L"gold", filler, filler, 0, filler), reply, 0) == HSMCALL_OK;
    }
    EXPECT_EQ(answered, kCalls);
    HSMCallParam last;
    ASSERT_EQ(HShareMemCall::call(kServer, make_call(L"gold", L"flood-done"), last, 0), HSMCALL_OK);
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
    std::printf(
        "[ attack ] %d calls with 2,100 control characters each: %d older generations, "
        "longest call line %zu bytes, start-up line kept\n",
        kCalls, generations, longest);
}

TEST(LogFlood, CallsToAnUnknownTargetAreCappedAndRateLimited) {
    // Calls with a 2,900-character target that no callback has: the server logged each whole
    // target and without a limit, and a flood of them pushed the start-up line out of all five
    // older generations within seconds. Now each line caps the target, and the warnings come at
    // most a burst a second, the next one saying how many were held back.
    constexpr int kClients = 4;
    constexpr int kCalls = 250;
    constexpr int kTargetChars = 2900;
    PluginHost host(L"attack_unknown_target");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.ready(true)) << host.log();
    const ULONGLONG start = ::GetTickCount64();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int p = 0; p < kClients; ++p) {
        clients.push_back(std::make_unique<ChildProcess>(exe_dir() + L"attack_client.exe",
                                                         std::to_wstring(kCalls) + L" unknown" + std::to_wstring(p) + L" " +
                                                             std::to_wstring(kTargetChars)));
    }
    for (std::size_t p = 0; p < clients.size(); ++p) {
        ASSERT_TRUE(clients[p]->started());
        EXPECT_EQ(clients[p]->wait_exit(120000), 0u) << "client process " << p << " had a call answered wrongly";
    }
    const ULONGLONG seconds = (::GetTickCount64() - start) / 1000 + 1;
    ::Sleep(1100);
    HSMCallParam reply;
    ASSERT_EQ(HShareMemCall::call(kServer, make_call(L"unknown-last", L"x"), reply, 0), HSMCALL_NO_SUCH_TARGET);
    ASSERT_TRUE(wait_until(5000, [&] { return host.log().find("\"unknown-last\"") != std::string::npos; })) << host.log();

    const std::vector<std::string> lines = checked_lines(host.log());
    EXPECT_EQ(lines_with(lines, "\" serving: "), 1u) << "the server's start-up line was pushed out";
    std::size_t logged = 0, longest = 0;
    for (const std::string& l : lines) {
        if (l.find(": no callback named ") == std::string::npos) continue;
        ++logged;
        longest = std::max(longest, l.size());
    }
    EXPECT_LE(logged, 20u * (seconds + 1)) << "unknown-target warnings are not rate-limited";
    EXPECT_GE(logged, 21u);
    EXPECT_LE(longest, 1024u) << "the target is not capped";
    EXPECT_GT(lines_with(lines, "[2644 of 2900 characters cut]"), 0u) << "a cut target says how much was cut";
    EXPECT_EQ(lines_with(lines, "\"unknown-last\" ("), 1u) << "the line after the flood says how many were held back";
    std::printf("[ attack ] %d calls to an unknown %d-character target in %llu s: %zu warnings logged, longest %zu bytes\n",
                kClients * kCalls, kTargetChars, static_cast<unsigned long long>(seconds), logged, longest);
}

TEST(LogFlood, WarningsAboutRejectedCallsAreRateLimited) {
    // Each bad record used to make its own warning: a client posting garbage as fast as it could
    // wrote the log full of them. The server logs a burst per second, then one line that says how
    // many it held back.
    constexpr int kPosts = 400;
    PluginHost host(L"attack_rejects");
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.ready(true)) << host.log();
    RawChannel raw;
    ASSERT_TRUE(raw.open(kServer));
    const Bytes bad(16, 0xEE);  // no record
    auto post_bad = [&] {
        std::uint32_t slot = 0, gen = 0;
        if (!raw.claim_any(3000, slot, gen) || !raw.post(slot, gen, bad, static_cast<std::uint32_t>(bad.size()))) {
            return false;
        }
        HSMCallParam reply;
        return raw.collect(slot, gen, 10000, reply) && reply.status == HSMCALL_BAD_RECORD;
    };
    const ULONGLONG start = ::GetTickCount64();
    int answered = 0;
    for (int k = 0; k < kPosts; ++k) answered += post_bad() ? 1 : 0;
    const ULONGLONG seconds = (::GetTickCount64() - start) / 1000 + 1;
    ::Sleep(1100);
    ASSERT_TRUE(post_bad());
    EXPECT_EQ(answered, kPosts) << "every bad record is still answered";
    ASSERT_TRUE(wait_until(3000, [&] { return host.log().find("similar warnings not logged)") != std::string::npos; }))
        << host.log();
    const std::vector<std::string> lines = checked_lines(host.log());
    const std::size_t logged = lines_with(lines, " rejected: request of ");
    EXPECT_LE(logged, 20u * (seconds + 1)) << "rejections are not rate-limited";
    EXPECT_GE(logged, 21u);
    std::printf("[ attack ] %d bad records in %llu s: %zu warnings logged, the rest counted\n", kPosts + 1,
                static_cast<unsigned long long>(seconds), logged);
}

}  // namespace
