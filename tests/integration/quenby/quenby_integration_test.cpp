// The foundation library on Win32 against real processes and real files, under wine.
// The fixtures are built beside this program: qz_child (no version resource) and qz_child_ver,
// qz_child_novar, qz_child_de, qz_child_big, qz_child_two (the same program with version
// resources), and
// MorvinCore.dll, which the setup copies into System32 of the prefix.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/quenby/public/log_file_win.h"
#include "agent/win/handle_win.h"
#include "quenby/quenby.h"
#include "win_test_support.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

using win_test::ChildOptions;
using win_test::ChildProcess;
using win_test::exe_dir;
using win_test::read_file;

std::wstring g_scratch;  // this program's folder under %TEMP%, with a closing backslash

std::wstring w(const HString& s) { return s.wc_str(); }

bool file_exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void write_all(const std::wstring& path, const std::string& bytes) {
    WinFileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f);
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find("\r\n", from);
        if (end == std::string::npos) {
            out.push_back(text.substr(from));  // an unterminated tail: a torn line
            break;
        }
        out.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return out;
}

// A started fixture process, ended and waited for when the test lets go of it.
class Child {
public:
    // Starts `exe` (a file beside this program) with the mode arguments and waits until it has
    // signalled that it is ready. On failure pid() is 0.
    Child(const wchar_t* exe, const std::wstring& args) : path_(exe_dir() + exe) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        WinHandle ready(::CreateEventW(&sa, TRUE, FALSE, nullptr));
        ChildOptions options;
        options.inherit_handles = true;  // the ready event, passed by number
        process_ = ChildProcess(path_, std::to_wstring(reinterpret_cast<ULONG_PTR>(ready.get())) + L" " + args, options);
        if (!process_.started()) {
            return;
        }
        const HANDLE both[] = {ready.get(), process_.handle()};
        if (::WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0) {
            pid_ = process_.pid();
        }
    }
    std::uint32_t pid() const { return pid_; }
    HANDLE handle() const { return process_.handle(); }
    const std::wstring& path() const { return path_; }
    // Closes the test's own handle (ending the child first if it still runs).
    void close() { process_ = ChildProcess(); }

private:
    std::wstring path_;
    ChildProcess process_;
    std::uint32_t pid_ = 0;
};

// A process id that no running process has.
std::uint32_t absent_pid() {
    HList<std::uint32_t> pids;
    HProcess::get_process_list(pids);
    std::set<std::uint32_t> taken(pids.begin(), pids.end());
    std::uint32_t pid = 0x7FFFFFFC;  // ids are multiples of 4, and real ones are far smaller
    while (taken.count(pid) != 0) {
        pid -= 4;
    }
    return pid;
}

// --- environment ---

TEST(QuenbyEnvironment, DirectoriesAndExecutablePath) {
    wchar_t buf[MAX_PATH];
    const std::wstring windows(buf, ::GetWindowsDirectoryW(buf, MAX_PATH));
    const std::wstring system(buf, ::GetSystemDirectoryW(buf, MAX_PATH));

    EXPECT_EQ(w(HEnvironment::GetWindowsDir(false)), windows);
    EXPECT_EQ(w(HEnvironment::GetWindowsDir(true)), windows + L"\\");
    EXPECT_EQ(w(HEnvironment::GetWindowsSystem32Dir(true)), system + L"\\");
    EXPECT_EQ(w(HEnvironment::GetWindowsSystem32Dir(false)), system);

    const std::wstring dir = exe_dir();
    EXPECT_EQ(w(HEnvironment::GetMyExeFullFilePath(false)), dir);
    EXPECT_EQ(w(HEnvironment::GetMyExeFullFilePath(true)), dir + L"quenby_integration_test.exe");
}

// --- processes ---

TEST(QuenbyProcess, ListPathAndParentOfAChild) {
    Child child(L"qz_child.exe", L"wait");
    ASSERT_NE(child.pid(), 0u);

    HList<std::uint32_t> pids;
    EXPECT_EQ(HProcess::get_process_list(pids), 0);
    const std::set<std::uint32_t> set(pids.begin(), pids.end());
    EXPECT_EQ(set.count(child.pid()), 1u);
    EXPECT_EQ(set.count(::GetCurrentProcessId()), 1u);

    EXPECT_TRUE(HProcess::GetFullPathNameByPID(child.pid()).is_equal(HString(child.path().c_str()), false))
        << u8(HProcess::GetFullPathNameByPID(child.pid()));
    EXPECT_TRUE(
        HProcess::GetFullPathNameByPID(::GetCurrentProcessId()).is_equal(HEnvironment::GetMyExeFullFilePath(true), false));

    std::uint32_t parent = 0;
    EXPECT_EQ(HProcess::get_parent_pid(child.pid(), parent), 0);
    EXPECT_EQ(parent, ::GetCurrentProcessId());
}

TEST(QuenbyProcess, AbsentProcessGivesNothing) {
    const std::uint32_t gone = absent_pid();
    EXPECT_FALSE(HProcess::GetFullPathNameByPID(gone).not_empty());
    EXPECT_FALSE(HProcess::GetFullPathNameByPID(0).not_empty());

    std::uint32_t parent = 0;
    EXPECT_NE(HProcess::get_parent_pid(gone, parent), 0);
    EXPECT_EQ(parent, 0u);  // the caller's value stays
    parent = 77;
    EXPECT_NE(HProcess::get_parent_pid(gone, parent), 0);
    EXPECT_EQ(parent, 77u);

    EXPECT_EQ(HProcess::KillProcessByPID(gone), HProcess::KILL_OPEN_FAILED);
    EXPECT_EQ(HProcess::KillProcessByPID(0), HProcess::KILL_OPEN_FAILED);
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(gone, HEnvironment::GetWindowsSystem32Dir(true) + L"kernel32.dll"));
}

// A process that ended while someone still holds a handle to it (here the test, as a parent
// would) has no path and no modules.
TEST(QuenbyProcess, AnEndedProcessHeldOpenGivesNothing) {
    Child child(L"qz_child.exe", L"wait");
    ASSERT_NE(child.pid(), 0u);
    ASSERT_TRUE(HProcess::GetFullPathNameByPID(child.pid()).not_empty());
    ASSERT_TRUE(::TerminateProcess(child.handle(), 3));
    ASSERT_EQ(::WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(HProcess::GetFullPathNameByPID(child.pid()).not_empty()) << u8(HProcess::GetFullPathNameByPID(child.pid()));
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(child.pid(), HEnvironment::GetWindowsSystem32Dir(true) + L"kernel32.dll"));
}

// Whether the ended process `pid` (exit code `code`) is gone within `ms`: nobody holds it any
// more, so it cannot be opened (wine lets an unheld process go some moments after its end; an
// open that succeeds may also reach another process that got the id since, which runs).
bool ended_process_gone(std::uint32_t pid, DWORD code, DWORD ms) {
    for (const ULONGLONG until = ::GetTickCount64() + ms;; ::Sleep(50)) {
        WinHandle again(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        DWORD now = 0;
        if (!again || !::GetExitCodeProcess(again.get(), &now) || now != code) {
            return true;
        }
        if (::GetTickCount64() >= until) {
            return false;
        }
    }
}

// The library holds no process after a path lookup: an ended process is gone once the test lets
// go of it, whether the library was asked about it again or took a process list.
TEST(QuenbyProcess, AnEndedProcessIsLetGoWhenAskedAboutOrLeftOutOfAList) {
    for (const bool by_list : {false, true}) {
        SCOPED_TRACE(by_list ? "a process list" : "a question about it");
        Child child(L"qz_child.exe", L"wait");
        ASSERT_NE(child.pid(), 0u);
        const std::uint32_t pid = child.pid();
        ASSERT_TRUE(HProcess::GetFullPathNameByPID(pid).not_empty());
        ASSERT_TRUE(HProcess::GetFullPathNameByPID(pid).is_equal(HString(child.path().c_str()), false));
        ASSERT_TRUE(::TerminateProcess(child.handle(), 3));
        ASSERT_EQ(::WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
        child.close();
        if (by_list) {
            HList<std::uint32_t> pids;
            ASSERT_EQ(HProcess::get_process_list(pids), 0);
        } else {
            EXPECT_FALSE(HProcess::GetFullPathNameByPID(pid).not_empty());
        }
        EXPECT_TRUE(ended_process_gone(pid, 3, 30000)) << "the ended process is still held";
    }
}

TEST(QuenbyProcess, KillEndsTheChild) {
    Child child(L"qz_child.exe", L"wait");
    ASSERT_NE(child.pid(), 0u);
    EXPECT_EQ(HProcess::KillProcessByPID(child.pid()), HProcess::KILL_OK);
    ASSERT_EQ(::WaitForSingleObject(child.handle(), 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(child.handle(), &code));
    EXPECT_NE(code, 0u);  // ended by us, not by its own idle cap
}

// The path as a fresh read gives it now: what every answer of the library must equal.
std::wstring fresh_path(std::uint32_t pid) {
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created{}, ended{}, kernel{}, user{};
    if (!process || !::GetProcessTimes(process.get(), &created, &ended, &kernel, &user) ||
        ended.dwLowDateTime != 0 || ended.dwHighDateTime != 0) {
        return L"";
    }
    wchar_t buf[MAX_PATH * 2];
    DWORD n = MAX_PATH * 2;
    return ::QueryFullProcessImageNameW(process.get(), 0, buf, &n) ? std::wstring(buf, n) : L"";
}

void take_list() {
    HList<std::uint32_t> pids;
    ASSERT_EQ(HProcess::get_process_list(pids), 0);
}

// The path read once for a listed process answers as a fresh read would, list after list, and
// once the process has ended the next list leaves it to a fresh read (which finds nothing).
TEST(QuenbyProcess, KeptPathAnswersAsAFreshRead) {
    Child child(L"qz_child.exe", L"wait");
    ASSERT_NE(child.pid(), 0u);
    const std::uint32_t pid = child.pid();
    for (int list = 0; list < 3; ++list) {
        take_list();
        for (int ask = 0; ask < 2; ++ask) {
            EXPECT_EQ(w(HProcess::GetFullPathNameByPID(pid)), fresh_path(pid)) << "list " << list << ", question " << ask;
        }
    }
    EXPECT_TRUE(HProcess::GetFullPathNameByPID(pid).is_equal(HString(child.path().c_str()), false));
    ASSERT_TRUE(::TerminateProcess(child.handle(), 3));
    ASSERT_EQ(::WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
    take_list();  // the ended process is still held by the test: listed, with no path
    EXPECT_EQ(w(HProcess::GetFullPathNameByPID(pid)), L"");
    child.close();
    ASSERT_TRUE(ended_process_gone(pid, 3, 30000));
    take_list();
    EXPECT_EQ(w(HProcess::GetFullPathNameByPID(pid)), fresh_path(pid));
}

// A termination after a list and a path read goes through the creation-time check: the list's
// creation time is the one the terminating handle sees, so the process read is terminated,
// whether its path was read before the list or from it. (A process that took the id of the one
// read is never terminated: the table's cases in the unit tests show which one is meant.)
TEST(QuenbyProcess, KillAfterAListTerminatesTheProcessRead) {
    for (const bool read_first : {false, true}) {
        SCOPED_TRACE(read_first ? "path read before the list" : "path read from the list");
        Child child(L"qz_child.exe", L"wait");
        ASSERT_NE(child.pid(), 0u);
        if (read_first) {
            ASSERT_TRUE(HProcess::GetFullPathNameByPID(child.pid()).not_empty());
        }
        take_list();
        ASSERT_TRUE(HProcess::GetFullPathNameByPID(child.pid()).is_equal(HString(child.path().c_str()), false));
        EXPECT_EQ(HProcess::KillProcessByPID(child.pid()), HProcess::KILL_OK);
        ASSERT_EQ(::WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(::GetExitCodeProcess(child.handle(), &code));
        EXPECT_EQ(code, 1u);  // ended by the library
    }
}

// A process whose rights let others ask about it but not end it: its path is read, and its
// termination is reported as an open that failed, with or without a list and a path read before.
TEST(QuenbyProcess, KillOfAProcessClosedToTerminationSaysTheOpenFailed) {
    // Everyone may ask for limited information and wait for it; nobody may terminate it.
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x101000;;;WD)", SDDL_REVISION_1, &raw,
                                                                       nullptr));
    LocalMemory sd(raw);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = L"\"" + exe_dir() + L"qz_child.exe\" 0 wait";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, &cmd[0], &sa, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    WinHandle process(pi.hProcess), thread(pi.hThread);
    WinHandle probe(::OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId));
    if (probe) {
        ::TerminateProcess(process.get(), 0);
        GTEST_SKIP() << "this system lets the process be opened for termination despite its rights";
    }
    for (const bool read_first : {false, true}) {
        SCOPED_TRACE(read_first ? "after a list and a path read" : "by id alone");
        if (read_first) {
            take_list();
            EXPECT_TRUE(HProcess::GetFullPathNameByPID(pi.dwProcessId).is_equal(HString((exe_dir() + L"qz_child.exe").c_str()), false));
        }
        EXPECT_EQ(HProcess::KillProcessByPID(pi.dwProcessId), HProcess::KILL_OPEN_FAILED);
        EXPECT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    ::TerminateProcess(process.get(), 0);  // the creator's own handle has every right
    ::WaitForSingleObject(process.get(), 30000);
}

TEST(QuenbyProcess, SystemProcessRuleOnTheRealWindowsDirectory) {
    const std::wstring windows = w(HEnvironment::GetWindowsDir(false));
    const std::wstring system = w(HEnvironment::GetWindowsSystem32Dir(true));
    struct Case {
        std::wstring path;
        bool want;
    };
    const Case cases[] = {
        {L"", true},
        {system + L"services.exe", true},
        {windows + L"\\explorer.exe", true},
        {windows + L"\\system32\\..\\temp\\dropper.exe", false},  // judged after ".." is resolved
        {windows + L"\\system32\\.\\services.exe", true},
        {exe_dir() + L"qz_child.exe", false},
        {w(HEnvironment::GetMyExeFullFilePath(true)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HProcess::is_system_process(HString(c.path.c_str())), c.want) << HString(c.path.c_str()).to_utf8();
    }
}

class QuenbyCoreModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The core module lives in System32; under wine that is the prefix's own folder.
        core_ = w(HEnvironment::GetWindowsSystem32Dir(true)) + L"MorvinCore.dll";
        const std::wstring built = exe_dir() + L"MorvinCore.dll";
        if (!::CopyFileW(built.c_str(), core_.c_str(), FALSE)) {
            // Another test run may hold the file loaded; a copy that is already there will do.
            copy_error_ = ::GetLastError();
        }
    }
    static std::wstring core_;
    static DWORD copy_error_;
};
std::wstring QuenbyCoreModule::core_;
DWORD QuenbyCoreModule::copy_error_ = 0;

TEST_F(QuenbyCoreModule, FoundOnlyInTheChildThatLoadedIt) {
    ASSERT_TRUE(file_exists(core_)) << "copy failed with " << copy_error_;
    Child loader(L"qz_child_ver.exe", L"load \"" + core_ + L"\"");
    Child plain(L"qz_child.exe", L"wait");
    ASSERT_NE(loader.pid(), 0u) << "the child could not load " << HString(core_.c_str()).to_utf8();
    ASSERT_NE(plain.pid(), 0u);

    const HString core(core_.c_str());
    std::wstring upper = core_;
    ::CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));

    EXPECT_TRUE(HProcess::is_load_dll_by_pid(loader.pid(), core));
    EXPECT_TRUE(HProcess::is_load_dll_by_pid(loader.pid(), HString(upper.c_str())));  // any case
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(plain.pid(), core));
    // The same file name in another folder is another module.
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(loader.pid(), HString((exe_dir() + L"MorvinCore.dll").c_str())));
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(loader.pid(), HString(L"MorvinCore.dll")));
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(loader.pid(), HString()));
    // Every process has kernel32: the walk reaches past the first module.
    EXPECT_TRUE(HProcess::is_load_dll_by_pid(plain.pid(), HEnvironment::GetWindowsSystem32Dir(true) + L"kernel32.dll"));
}

// --- version resources ---

TEST(QuenbyFileVersion, ReadsTheFixturesThroughEveryFallback) {
    struct Case {
        const wchar_t* exe;
        int result;
        const char* fields[7];  // file version, product version, description, product, company, internal, original
        int flag;
    };
    const Case cases[] = {
        {L"qz_child_ver.exe",
         0,
         {"1.2.3.4", "5.6", "Quenby test child", "Quenby Fixtures", "Fixture Makers Ltd", "qzchild", "qz_child_ver.exe"},
         1},
        {L"qz_child_novar.exe",
         0,
         {"7.0.0.1", "7.0", "No translation table", "Quenby Fixtures", "Fixture Makers Ltd", "qznovar",
          "qz_child_novar.exe"},
         1},
        {L"qz_child_de.exe",
         0,
         {"3.1", "3.0", "Deutsch", "Quenby Fixtures", "Fixture Makers GmbH", "qzde", "qz_child_de.exe"},
         1},
        // A block larger than the reader's first buffer: read again at its full size.
        {L"qz_child_big.exe",
         0,
         {"9.8.7.6", "9.8", "Large block", "Quenby Fixtures", "Fixture Makers Ltd", "qzbig", "qz_child_big.exe"},
         1},
        // Two tables that differ in one text: the first listed translation's wins.
        {L"qz_child_two.exe",
         0,
         {"4.0.0.2", "4.0", "Erste Tabelle", "Quenby Fixtures", "Fixture Makers Ltd", "qztwo", "qz_child_two.exe"},
         1},
        {L"qz_child.exe", -1, {"", "", "", "", "", "", ""}, 0},
        {L"no_such_file.exe", -1, {"", "", "", "", "", "", ""}, 0},
    };
    HFileVersion reader;  // one reader for all: nothing of one file may stay for the next
    for (const Case& c : cases) {
        const std::wstring path = exe_dir() + c.exe;
        SCOPED_TRACE(HString(c.exe).to_utf8());
        EXPECT_EQ(reader.get(HString(path.c_str())), c.result);
        const HString* got[] = {&reader.version_text_1,   &reader.version_text_2, &reader.file_description,
                                &reader.product_name,     &reader.company_name,   &reader.internal_name,
                                &reader.original_filename};
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(u8(*got[i]), c.fields[i]) << "field " << i;
        }
        EXPECT_EQ(reader.version_flag, c.flag);
    }
    // A file that is not a program at all.
    const std::wstring text = g_scratch + L"not_a_program.txt";
    write_all(text, "just text");
    EXPECT_EQ(reader.get(HString(text.c_str())), -1);
    EXPECT_EQ(reader.version_flag, 0);
}

// --- string table ---

TEST(QuenbyStringTable, FileOverridesBuiltInTexts) {
    const std::wstring table = g_scratch + L"lang.ini";  // GOLD_LANG_FILE points here
    const HString path(L"C:\\Program Files\\App\\app.exe");
    ::DeleteFileW(table.c_str());

    const HString builtin = HLanMgrStr::ins().get(L"G_PROT_FIND_NO_DLL", L"pro", path);
    EXPECT_NE(builtin.find(path, 0), -1) << u8(builtin);
    EXPECT_EQ(builtin.find(HString(L"%pro%"), 0), -1);
    EXPECT_NE(HLanMgrStr::ins().get(L"G_PROT_EXE_ACCESS_IP", L"pro", path).find(path, 0), -1);

    write_all(table,
              "\xEF\xBB\xBF; user texts\r\nG_PROT_FIND_NO_DLL=Programm %pro% wurde beendet \xE2\x80\x94 \\n sofort\r\n");
    EXPECT_EQ(u8(HLanMgrStr::ins().get(L"G_PROT_FIND_NO_DLL", L"pro", path)),
              "Programm C:\\Program Files\\App\\app.exe wurde beendet \xE2\x80\x94 \n sofort");
    // The other key still has its built-in text.
    EXPECT_NE(HLanMgrStr::ins().get(L"G_PROT_EXE_ACCESS_IP", L"pro", path).find(path, 0), -1);

    const HString unknown = HLanMgrStr::ins().get(L"G_NO_SUCH_KEY", L"pro", path);
    EXPECT_NE(unknown.find(HString(L"G_NO_SUCH_KEY"), 0), -1);
    EXPECT_NE(unknown.find(path, 0), -1);

    // An oversized file is refused whole: the built-in text comes back.
    write_all(table, "G_PROT_FIND_NO_DLL=huge %pro%\n" + std::string(2 * 1024 * 1024, '#'));
    EXPECT_EQ(HLanMgrStr::ins().get(L"G_PROT_FIND_NO_DLL", L"pro", path), builtin);
    ::DeleteFileW(table.c_str());
}

// --- file log (kept last: the rotation test moves earlier lines into the old generation) ---

std::wstring log_path() { return g_scratch + L"log\\agent.log"; }

std::string all_log_text() { return read_file(log_path() + L".1") + read_file(log_path()); }

TEST(QuenbyFileLog, OneCallIsOneEscapedLineWithItsPrefix) {
    HFileLog& log = HFileLog::ins();
    HString line = log.get(2, L"QuenbyIT", 4242);
    line << L"first\r\nsecond\tthird\x01 C:\\dir\\x " << HString::from_utf8("\xC3\xA9\xE4\xB8\xAD") << L" end\x7F";
    EXPECT_EQ(log.log(line), 0);

    const std::vector<std::string> lines = lines_of(all_log_text());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] QuenbyIT:4242 )");
    EXPECT_TRUE(std::regex_search(last, prefix)) << last;
    // The path's backslashes as they are; what would break or hide the line escaped.
    const std::string tail = "first\\r\\nsecond\\tthird\\x01 C:\\dir\\x \xC3\xA9\xE4\xB8\xAD end\\x7F";
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

TEST(QuenbyFileLog, ConcurrentWritersNeverTearALine) {
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                HString line = HFileLog::ins().get(2, L"QuenbyIT", t);
                line << L"concurrent " << HString(t, 10) << L"/" << HString(i, 10) << L" "
                     << HString::from_utf8(std::string(200, static_cast<char>('a' + t)));
                HFileLog::ins().log(line);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::set<std::string> seen;
    for (const std::string& l : lines_of(all_log_text())) {
        const std::size_t at = l.find("concurrent ");
        if (at == std::string::npos) {
            continue;
        }
        const std::string rest = l.substr(at + 11);
        const std::size_t slash = rest.find('/');
        const std::size_t blank = rest.find(' ');
        ASSERT_NE(slash, std::string::npos) << l;
        ASSERT_NE(blank, std::string::npos) << l;
        const int t = std::stoi(rest.substr(0, slash));
        EXPECT_EQ(rest.substr(blank + 1), std::string(200, static_cast<char>('a' + t))) << l;
        EXPECT_TRUE(seen.insert(rest.substr(0, blank)).second) << "twice: " << l;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(QuenbyFileLog, RotatesIntoOneOldGenerationAtTheBound) {
    constexpr std::uint64_t kBound = 4u * 1024u * 1024u;  // the log's documented bound
    // Lines below the log's cap of 2048 characters per line.
    const std::string filler(2000, 'r');
    HFileLog& log = HFileLog::ins();
    // Enough to pass the bound at least once, whatever the earlier tests left in the file.
    const int lines = static_cast<int>(kBound / filler.size()) + 8;
    for (int i = 0; i < lines; ++i) {
        HString line = log.get(2, L"QuenbyIT", i);
        line << L"rotation " << HString(i, 10) << L" " << HString::from_utf8(filler);
        ASSERT_EQ(log.log(line), 0);
    }
    const std::string old_gen = read_file(log_path() + L".1");
    const std::string live = read_file(log_path());
    ASSERT_FALSE(old_gen.empty());
    EXPECT_LE(old_gen.size(), kBound);
    EXPECT_LE(live.size(), kBound);
    EXPECT_FALSE(file_exists(log_path() + L".2"));

    // Both generations hold whole lines only, and the newest lines are in the live file.
    for (const std::string* text : {&old_gen, &live}) {
        ASSERT_GE(text->size(), 2u);
        EXPECT_EQ(text->substr(text->size() - 2), "\r\n");
    }
    const std::vector<std::string> live_lines = lines_of(live);
    ASSERT_FALSE(live_lines.empty());
    EXPECT_NE(live_lines.back().find("rotation " + std::to_string(lines - 1) + " "), std::string::npos);
}

TEST(QuenbyFileLog, ALineLongerThanTheCapIsCutAndSaysSo) {
    HFileLog& log = HFileLog::ins();
    HString line = log.get(2, L"QuenbyIT", 7);
    line << L"long line " << HString::from_utf8(std::string(5000, 'L'));
    ASSERT_EQ(log.log(line), 0);
    const std::vector<std::string> lines = lines_of(read_file(log_path()));
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_NE(last.find("long line "), std::string::npos) << last.substr(0, 200);
    // The cap counts the text the caller built (its prefix included); the cut note follows it.
    EXPECT_LE(last.size(), 2048u + 128u) << "a line of " << last.size() << " bytes";
    EXPECT_GT(last.size(), 1900u);
    EXPECT_NE(last.find(" characters cut]"), std::string::npos) << last.substr(last.size() - 80);
}

// --- the file log shared by several processes ---

// qz_log_writer with its own log folder.
ChildProcess start_writer(const std::wstring& args) { return ChildProcess(exe_dir() + L"qz_log_writer.exe", args); }

std::wstring fresh_log_dir(const wchar_t* name) {
    const std::wstring dir = g_scratch + name;
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir + L"\\";
}

// A writer that died holding the log's mutex leaves it abandoned: the next writer takes it
// (the file is whole: every line is written in one call) and lets it go again, so the other
// writers of the machine keep waiting their turn rather than giving up on it.
TEST(QuenbyFileLog, AMutexAbandonedByADeadWriterIsTakenAndLetGo) {
    const std::wstring dir = fresh_log_dir(L"abandoned_log");
    const std::wstring path = dir + L"agent.log";
    quenby::RotatingLogFile file(path, [](int, std::u16string_view text) { return std::u16string(text); });
    WinHandle mutex;
    for (const wchar_t* scope : {L"Global\\", L"Local\\"}) {
        if (!mutex) mutex.reset(::OpenMutexW(SYNCHRONIZE, FALSE, quenby::log_mutex_name(path, scope).c_str()));
    }
    ASSERT_TRUE(mutex) << "the log's mutex is not there";
    std::thread([&] { ASSERT_EQ(::WaitForSingleObject(mutex.get(), 5000), WAIT_OBJECT_0); }).join();  // ends holding it

    EXPECT_TRUE(file.write_line(u"after the writer died"));
    DWORD other = WAIT_FAILED;
    std::thread([&] {
        other = ::WaitForSingleObject(mutex.get(), 10000);
        if (other == WAIT_OBJECT_0 || other == WAIT_ABANDONED) ::ReleaseMutex(mutex.get());
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0) << "the writer that took the abandoned mutex kept it";
    EXPECT_TRUE(file.write_line(u"and again"));
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "after the writer died");
    EXPECT_EQ(lines[1], "and again");
}

TEST(QuenbyFileLog, TwoProcessesRotatingTheSameLogLoseNoLine) {
    // Two writers of 10,000 lines of about 650 bytes: some 13 MB, three rotations or more. Each
    // rotation is decided on the file at the path, so no writer moves the other's fresh file over
    // an older generation, and five generations hold everything.
    constexpr int kLines = 10000;
    const std::wstring dir = fresh_log_dir(L"shared_log");
    ChildProcess a = start_writer(L"\"" + dir + L".\" wa " + std::to_wstring(kLines) + L" 600");
    ChildProcess b = start_writer(L"\"" + dir + L".\" wb " + std::to_wstring(kLines) + L" 600");
    ASSERT_TRUE(a.started() && b.started());
    EXPECT_EQ(a.wait_exit(240000), 0u);
    EXPECT_EQ(b.wait_exit(240000), 0u);

    std::set<std::string> seen;
    int generations = 0, duplicates = 0;
    for (int g = 0; g <= 6; ++g) {
        const std::wstring file = dir + L"agent.log" + (g == 0 ? std::wstring() : L"." + std::to_wstring(g));
        if (!file_exists(file)) continue;
        ++generations;
        const std::string text = read_file(file);
        EXPECT_LE(text.size(), 4u * 1024u * 1024u) << "generation " << g << " past the bound";
        for (const std::string& l : lines_of(text)) {
            const std::size_t at = l.find("QzLogWriter:");
            ASSERT_NE(at, std::string::npos) << l.substr(0, 200);
            const std::size_t tag = l.find(' ', at) + 1;
            const std::string key = l.substr(tag, l.find(' ', l.find(' ', tag) + 1) - tag);
            duplicates += seen.insert(key).second ? 0 : 1;
        }
    }
    EXPECT_EQ(seen.size(), 2u * kLines) << "lines lost across " << generations << " generations";
    EXPECT_EQ(duplicates, 0);
    EXPECT_GE(generations, 4);
    EXPECT_FALSE(file_exists(dir + L"agent.log.6")) << "more generations than the default five";
}

TEST(QuenbyFileLog, WithOneGenerationEveryRotationReplacesIt) {
    // 4,500 lines of about 2 KB: 9 MB, two rotations. The second finds agent.log.1 there and
    // replaces it; no line is refused, and no second generation appears.
    constexpr std::uint64_t kBound = 4u * 1024u * 1024u;
    const std::wstring dir = fresh_log_dir(L"one_generation_log");
    ChildOptions options;
    options.env = {{L"GOLD_LOG_GENERATIONS", L"1"}};
    ChildProcess w(exe_dir() + L"qz_log_writer.exe", L"\"" + dir + L".\" w1 4500 2000", options);
    ASSERT_TRUE(w.started());
    EXPECT_EQ(w.wait_exit(240000), 0u) << "some lines were not written";
    const std::string old_gen = read_file(dir + L"agent.log.1");
    const std::string live = read_file(dir + L"agent.log");
    EXPECT_LE(old_gen.size(), kBound);
    EXPECT_LE(live.size(), kBound);
    EXPECT_FALSE(file_exists(dir + L"agent.log.2"));
    const std::vector<std::string> old_lines = lines_of(old_gen);
    ASSERT_FALSE(old_lines.empty());
    EXPECT_EQ(old_lines.front().find(" w1 0 "), std::string::npos) << "the first generation was never replaced";
    const std::vector<std::string> live_lines = lines_of(live);
    ASSERT_FALSE(live_lines.empty());
    EXPECT_NE(live_lines.back().find(" w1 4499 "), std::string::npos) << live_lines.back().substr(0, 200);
    for (const std::string& l : live_lines) EXPECT_EQ(l.find("log full"), std::string::npos) << l;
}

TEST(QuenbyFileLog, AnOldGenerationHeldOpenCapsTheLiveFileNearItsBound) {
    // Another program holds agent.log.1 open without delete sharing, so it cannot be renamed: the
    // live file may pass the bound by the overflow margin only, says so once, and the log rotates
    // again as soon as the old generation is let go, saying how many lines it dropped. Twice: the
    // second episode is told and counted as the first, not after it.
    constexpr std::uint64_t kBound = 4u * 1024u * 1024u, kOverflow = 256u * 1024u;
    const std::wstring dir = fresh_log_dir(L"held_log");
    write_all(dir + L"agent.log.1", "held\r\n");
    auto hold = [&] {
        return WinFileHandle(::CreateFileW((dir + L"agent.log.1").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    };
    WinFileHandle held = hold();
    ASSERT_TRUE(held);
    // Each episode 3,000 lines of about 2 KB: 6 MB, half as much again as the bound; then five.
    const std::wstring go[] = {dir + L"go1", dir + L"go2", dir + L"go3"};
    ChildProcess w =
        start_writer(L"\"" + dir + L".\" wh 3000 2000 \"" + go[0] + L"\" 5 \"" + go[1] + L"\" 3000 \"" + go[2] + L"\" 5");
    ASSERT_TRUE(w.started());
    auto wait_for = [&](const std::wstring& mark) {
        for (int i = 0; i < 12000 && !file_exists(mark); ++i) ::Sleep(20);
        return file_exists(mark);
    };
    auto writer_lines = [](const std::string& text) {
        std::size_t n = 0;
        for (const std::string& l : lines_of(text)) n += l.find("QzLogWriter:") != std::string::npos;
        return n;
    };
    std::vector<std::string> generations{"held\r\n"};  // newest first
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE("episode " + std::to_string(episode + 1));
        const std::size_t first = episode == 0 ? 0 : 3005;  // the number of the episode's first line
        ASSERT_TRUE(wait_for(go[2 * episode] + L".waiting")) << "the writer never finished the episode's lines";

        const std::string capped = read_file(dir + L"agent.log");
        EXPECT_GT(capped.size(), kBound);
        EXPECT_LE(capped.size(), kBound + kOverflow + 512) << "the live file grew past its cap";
        EXPECT_EQ(read_file(dir + L"agent.log.1"), generations.front());
        std::size_t full_notes = 0;
        for (const std::string& l : lines_of(capped)) full_notes += l.find("log full") != std::string::npos;
        EXPECT_EQ(full_notes, 1u);
        // The episode's lines that did not fit; the file also holds the five before them.
        const std::size_t dropped = 3000 - (writer_lines(capped) - (episode == 0 ? 0 : 5));

        held.reset();
        ::Sleep(1200);  // past the back-off after the last failed rotation
        write_all(go[2 * episode], "");
        if (episode == 0) {
            ASSERT_TRUE(wait_for(go[1] + L".waiting")) << "the writer never wrote the lines after the release";
        } else {
            EXPECT_EQ(w.wait_exit(60000), 0u) << "the lines after the release were not all written";
        }
        generations.insert(generations.begin(), capped);
        for (std::size_t g = 0; g < generations.size(); ++g) {
            EXPECT_EQ(read_file(dir + L"agent.log." + std::to_wstring(g + 1)), generations[g])
                << "generation " << g + 1 << " moved up by one";
        }
        const std::vector<std::string> live = lines_of(read_file(dir + L"agent.log"));
        ASSERT_EQ(live.size(), 6u);
        EXPECT_NE(live[0].find(std::to_string(dropped) +
                               " lines of this process were dropped while the log could not be rotated"),
                  std::string::npos)
            << live[0];
        EXPECT_NE(live[5].find("wh " + std::to_string(first + 3004) + " "), std::string::npos);
        if (episode == 0) {
            held = hold();
            ASSERT_TRUE(held);
            write_all(go[1], "");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A folder of this run's own; it goes with everything in it when the tests are done, passed
    // or not.
    const win_test::ScratchDir scratch(L"quenby_it");
    g_scratch = scratch.path() + L"\\";
    // Set before the first log line: the log settles its path once.
    ::SetEnvironmentVariableW(L"GOLD_LOG_DIR", (g_scratch + L"log").c_str());
    ::SetEnvironmentVariableW(L"GOLD_LANG_FILE", (g_scratch + L"lang.ini").c_str());

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
