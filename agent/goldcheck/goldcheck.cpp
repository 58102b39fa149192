// goldcheck: the administrator's dry run ("what would the watchdog do now, and why") and the
// policy check. See docs/running.md for options, output and exit codes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "agent/goldcheck/dry_scan.h"
#include "agent/goldcheck/lint.h"
#include "agent/goldcheck/options.h"
#include "agent/goldcheck/report.h"
#include "agent/cli/console_win.h"
#include "agent/ostrel/explain.h"
#include "agent/win/file.h"
#include "agent/win/handle.h"
#include "agent/win/path.h"
#include "ostrel/ostrel.h"
#include "quenby/hstring.h"

namespace {

using namespace goldcheck;

constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024 + 1;  // one more than any file the readers take

std::wstring wide(const std::string& utf8) { return HString::from_utf8(utf8).wc_str(); }
std::string narrow(const std::wstring& w) { return HString(w.c_str()).to_utf8(); }

void print(const std::string& text, bool to_error = false) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::wstring line = wide(text.substr(start, end - start));
        to_error ? gold_cli::err_line(line) : gold_cli::out_line(line);
        start = end + 1;
    }
}

void fail(const std::string& text) { print("goldcheck: " + text, true); }

std::wstring exe_folder() { return agent_win::module_folder(nullptr); }

// A file that a reader would open: exists and is not a folder. Says why not in `why`.
bool openable(const std::wstring& path, std::string& why) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        why = narrow(gold_cli::error_text(::GetLastError()));
        return false;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        why = "it is a folder, not a file";
        return false;
    }
    return true;
}

// Enough of the file to tell whether it is larger than the readers take.
bool read_bytes(const std::wstring& path, std::string& out, std::string& why) {
    agent_win::FileRead r = agent_win::read_whole_file(path, kMaxReadBytes, agent_win::Oversize::cut);
    if (r.state != agent_win::FileRead::State::read) {
        why = narrow(gold_cli::error_text(r.error));
        return false;
    }
    out = std::move(r.bytes);
    return true;
}

// The libraries log through the agent's file log. goldcheck gives them a folder of its own, so
// that the agent's log holds only what the agent did, and shows their policy-store lines.
// The log stays open until the process ends, so its folder goes at the next run: every
// "goldcheck-<pid>" folder whose process has ended is removed then.
struct PrivateLog {
    std::wstring dir;
    PrivateLog() {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD n = ::GetTempPathW(MAX_PATH, temp);
        const std::wstring base(temp, n);
        remove_stale(base);
        dir = base + L"goldcheck-" + std::to_wstring(::GetCurrentProcessId());
        ::SetEnvironmentVariableW(L"GOLD_LOG_DIR", dir.c_str());
    }
    static void remove_stale(const std::wstring& base) {
        WIN32_FIND_DATAW found{};
        const WinFindHandle find(::FindFirstFileW((base + L"goldcheck-*").c_str(), &found));
        if (!find) return;
        do {
            const std::wstring name = found.cFileName;
            const std::wstring digits = name.substr(10);
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || digits.empty() ||
                digits.find_first_not_of(L"0123456789") != std::wstring::npos || digits.size() > 9) {
                continue;
            }
            const WinHandle owner(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(digits))));
            if (owner && ::WaitForSingleObject(owner.get(), 0) == WAIT_TIMEOUT) continue;  // still running
            ::DeleteFileW((base + name + L"\\agent.log").c_str());
            ::DeleteFileW((base + name + L"\\agent.log.1").c_str());
            ::RemoveDirectoryW((base + name).c_str());
        } while (::FindNextFileW(find.get(), &found));
    }
    // The policy store's lines since the last call, without their time and level prefix.
    std::vector<std::string> store_lines() {
        std::string bytes, why;
        std::vector<std::string> out;
        if (!read_bytes(dir + L"\\agent.log", bytes, why)) return out;
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            std::string line = bytes.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t at = line.find("] HDataCenter:");
            if (at == std::string::npos) continue;
            const std::size_t text = line.find(' ', at + 2);
            if (text != std::string::npos) out.push_back(line.substr(text + 1));
        }
        std::vector<std::string> fresh(out.begin() + static_cast<std::ptrdiff_t>(std::min(seen, out.size())), out.end());
        seen = out.size();
        return fresh;
    }
    std::size_t seen = 0;
};

int lint_policy_file(const std::string& file, PrivateLog& log) {
    const std::wstring path = wide(file);
    std::string why, bytes;
    if (!openable(path, why) || !read_bytes(path, bytes, why)) {
        fail("the policy file " + file + " cannot be read: " + why);
        return kExitPolicyUnreadable;
    }
    // Whether the library takes the file at all is its own call, made as the watchdog makes it.
    HDataCenter::set_policy_file(HString(path.c_str()));
    HPolicyList fetched;
    if (HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(fetched) < 0) {
        LintResult refused;
        Finding f;
        f.why = "the policy store refuses the file, so the watchdog would have no policy";
        for (const std::string& l : log.store_lines()) f.why += ": " + l;
        refused.findings.push_back(f);
        print(render_lint(file, refused));
        return refused.exit_code();
    }
    HString text;
    HPolicyList policies;
    std::vector<ParserIssue> issues;
    const bool unicode = explain_policy_bytes(
        bytes.data(), bytes.size(), text, policies,
        [](int line, const HString& message, void* context) {
            static_cast<std::vector<ParserIssue>*>(context)->push_back(ParserIssue{line, message});
        },
        &issues);
    const LintResult result = lint_policy(text, unicode, policies, issues);
    print(render_lint(file, result));
    return result.exit_code();
}

int lint_exemption_file(const std::string& file) {
    const std::wstring path = wide(file);
    std::string why, bytes;
    if (!openable(path, why) || !read_bytes(path, bytes, why)) {
        fail("the exemption file " + file + " cannot be read: " + why);
        return kExitPolicyUnreadable;
    }
    const LintResult result = lint_exemptions(bytes);
    print(render_lint(file, result));
    return result.exit_code();
}

int scan(const Options& o, PrivateLog& log) {
    // The policy file as the library finds it (for goldhost beside this program, the same).
    if (!o.policy.empty()) HDataCenter::set_policy_file(HString(wide(o.policy).c_str()));
    const std::wstring policy = HDataCenter::policy_file().wc_str();
    std::string why;
    if (!openable(policy, why)) {
        fail("the policy file " + narrow(policy) + " cannot be read: " + why);
        return kExitPolicyUnreadable;
    }
    const std::wstring agent = o.agent.empty() ? exe_folder() + L"goldhost.exe" : wide(o.agent);

    Scan result;
    result.policy_file = narrow(policy);
    int status = 0;
    const ScanOutcome outcome = run_dry_scan(HString(agent.c_str()), result, status);
    for (const std::string& l : log.store_lines()) fail("policy store: " + l);
    if (outcome == ScanOutcome::policy_unreadable) {
        fail("the policy file " + result.policy_file + " cannot be used (status " + std::to_string(status) +
             "): the watchdog would have no policy");
        return kExitPolicyUnreadable;
    }
    if (outcome == ScanOutcome::no_policy) {
        fail("the policy file " + result.policy_file +
             " holds no policy: the watchdog would scan nothing and look again in 10 s (goldcheck --lint shows why)");
    }
    print(o.json ? render_json(result, o.only_affected) : render_table(result, o.only_affected));
    for (const Verdict& v : result.verdicts) {
        if (v.kind == Verdict::Kind::terminate) return kExitSomething;
    }
    return kExitNothing;
}

// A fault inside goldcheck (a hardware exception no code of ours catches) ends it with its own
// exit code, never with one that means an answer: Windows would report the exception's code,
// whose low byte (5 for an access violation) is all that a Unix parent under wine sees.
LONG WINAPI crashed(EXCEPTION_POINTERS* info) {
    char line[96];
    std::snprintf(line, sizeof line, "goldcheck: crashed: exception 0x%08lX; no answer\n",
                  info && info->ExceptionRecord ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode) : 0ul);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    ::ExitProcess(kExitCrashed);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::SetUnhandledExceptionFilter(crashed);
    std::set_terminate([] { crashed(nullptr); });
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
        Options o;
        std::string error;
        if (!parse_options(args, o, error)) {
            fail(error);
            print(kUsage, true);
            return kExitBadArguments;
        }
        if (o.mode == Options::Mode::help) {
            print(kUsage);
            return kExitNothing;
        }
        PrivateLog log;
        switch (o.mode) {
            case Options::Mode::lint: return lint_policy_file(o.file, log);
            case Options::Mode::lint_exemptions: return lint_exemption_file(o.file);
            default: return scan(o, log);
        }
    } catch (const std::exception& e) {
        fail(std::string("failed: ") + e.what());
    } catch (...) {
        fail("failed: unexpected exception");
    }
    return kExitFailure;
}
