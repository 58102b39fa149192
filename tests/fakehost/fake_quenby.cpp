// The foundation library's system-facing calls, answered from the fake host's script.
#include <mutex>
#include <string>
#include <vector>

#include "fakehost.h"
#include "tests/support/test_text.h"

using fakehost::Host;

namespace {

using test_text::u8;

// Pid of the last successful GetFullPathNameByPID (see is_system_process).
std::uint32_t last_looked_up_pid = 0;

// "[<level> <source>:<line>] " split back into its parts; a text that does not start with a
// prefix keeps level 0 and is taken whole as the message.
fakehost::LogLine parse_log_line(const std::string& text) {
    fakehost::LogLine line;
    // Set first, so that each early return below hands back the whole text with level 0.
    line.message = text;
    if (text.empty() || text[0] != '[') {
        return line;
    }
    const std::size_t close = text.find("] ");
    const std::size_t space = text.find(' ');
    const std::size_t colon = text.rfind(':', close);
    if (close == std::string::npos || space == std::string::npos || colon == std::string::npos ||
        !(space < colon && colon < close)) {
        return line;
    }
    // std::stoi throws when the text is no number or does not fit an int. The level may already be
    // stored by then: "[2 x:y] m" sets level 2 before "y" fails, so the handler returns a new line
    // instead of the half-filled one.
    try {
        line.level = std::stoi(text.substr(1, space - 1));
        line.line = std::stoi(text.substr(colon + 1, close - colon - 1));
    } catch (const std::exception&) {
        return fakehost::LogLine{0, std::string(), 0, text};
    }
    line.source = text.substr(space + 1, colon - space - 1);
    line.message = text.substr(close + 2);
    return line;
}

}  // namespace

// --- file log ---

HFileLog& HFileLog::ins() {
    static HFileLog log;
    return log;
}

HString HFileLog::get(int level, const HString& source, int line) {
    // parse_log_line takes this prefix apart again, so the two must change together. The blank
    // after the bracket is part of the "] " it searches for.
    return HString::from_utf8("[" + std::to_string(level) + " " + u8(source) + ":" + std::to_string(line) + "] ");
}

int HFileLog::log(const HString& text) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        fakehost::LogLine line = parse_log_line(u8(text));
        // The journal gets the message without its prefix, so an entry does not change when the
        // logging statement moves to another source line. Level, source and line number remain
        // available in log_lines.
        h.record("log(" + line.message + ")");
        h.log_lines.push_back(std::move(line));
    }
    h.maybe_throw("log");
    return h.log_result;
}

// --- call channel ---

HShareMemCall* HShareMemCall::pins() {
    static HShareMemCall server;
    return &server;
}

int HShareMemCall::add_callback(HSMCallCallBack* callback) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // The name is read at this moment, so the handler must be named before it is registered, as
    // toviInit does.
    h.record("add_callback(" + (callback ? u8(callback->name) : std::string("null")) + ")");
    // Raised before the pointer is stored in either list: toviInit still owns the handler at that
    // point and frees it during unwinding, so a stored pointer would dangle.
    h.maybe_throw("add_callback");
    h.callbacks.push_back(callback);
    // The real server keeps every handler for good, and the module never frees one; so does
    // this list, which reset() leaves alone, so that leak checkers see the handlers as held.
    // (Never destroyed itself: exit-time destructors run before the leak check.)
    static std::vector<HSMCallCallBack*>* const kept_for_good = new std::vector<HSMCallCallBack*>();
    kept_for_good->push_back(callback);
    return h.add_callback_result;
}

int HShareMemCall::init_server(const HString& name, int request_bytes, int slots, int reply_bytes, int timeout_s) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // No server thread is started; the arguments are only written down. toviInit's call appears as
    // "init_server(QMZKAgentSMMCallServerMark, 6144, 15, 6144, 10)".
    h.record("init_server(" + u8(name) + ", " + std::to_string(request_bytes) + ", " + std::to_string(slots) + ", " +
             std::to_string(reply_bytes) + ", " + std::to_string(timeout_s) + ")");
    h.maybe_throw("init_server");
    return h.init_server_result;
}

// Delivers the call straight to the registered callback of that name, on the caller's thread.
int HShareMemCall::call(const HString& server, const HSMCallParam& call, HSMCallParam& reply, int timeout_ms) {
    Host& h = Host::get();
    // Held while the handler runs. The handler calls other fakes that lock the same mutex on this
    // thread, which works only because the mutex is recursive. A handler that waited for another
    // thread using the host would deadlock here.
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("call(" + u8(server) + ", " + u8(call.target) + ", " + u8(call.command) + ")");
    h.maybe_throw("call");
    for (HSMCallCallBack* cb : h.callbacks) {
        // Names are compared exactly, case included, and the first match in registration order
        // answers. `server` and `timeout_ms` have no influence on the delivery.
        if (cb != nullptr && cb->name == call.target) {
            // The handler works on a copy, so it cannot change the caller's const parameter. The
            // reply is emptied first so that nothing from an earlier call survives in it.
            HSMCallParam request(call);
            reply = HSMCallParam();
            reply.call_id = request.call_id;
            // The handler's own result travels in reply.result, while the value returned below
            // only says whether the call was delivered.
            reply.result = cb->on_call(&request, &reply);
            reply.status = HSMCALL_OK;
            return HSMCALL_OK;
        }
    }
    // Only the status is written here; the other reply fields keep what the caller had in them.
    reply.status = HSMCALL_NO_SUCH_TARGET;
    return HSMCALL_NO_SUCH_TARGET;
}

// --- environment ---

HString HEnvironment::GetWindowsDir(bool with_separator) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        h.record(with_separator ? "GetWindowsDir(1)" : "GetWindowsDir(0)");
    }
    h.maybe_throw("GetWindowsDir");
    // A copy, because operator<< appends in place and would otherwise lengthen the scripted folder
    // with every call.
    HString dir = h.windows_dir;
    if (with_separator) {
        dir << HString(L"\\");
    }
    return dir;
}

HString HEnvironment::GetWindowsSystem32Dir(bool with_separator) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record(with_separator ? "GetWindowsSystem32Dir(1)" : "GetWindowsSystem32Dir(0)");
    h.maybe_throw("GetWindowsSystem32Dir");
    // The scripted value already ends in a separator, as reset() sets it, and is returned
    // unchanged. A script that replaces system32_dir has to keep that ending, since none is added
    // here.
    if (with_separator) {
        return h.system32_dir;
    }
    std::u16string dir = h.system32_dir.to_u16();
    // Removes every trailing separator of either kind, so "C:\W\system32\" becomes
    // "C:\W\system32". The empty test comes first because back() on an empty string is undefined.
    while (!dir.empty() && (dir.back() == u'\\' || dir.back() == u'/')) {
        dir.pop_back();
    }
    return HString::from_u16(dir);
}

HString HEnvironment::GetMyExeFullFilePath(bool full_path) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record(full_path ? "GetMyExeFullFilePath(1)" : "GetMyExeFullFilePath(0)");
    h.maybe_throw("GetMyExeFullFilePath");
    if (full_path) {
        return h.exe_path;
    }
    std::u16string path = h.exe_path.to_u16();
    const std::size_t sep = path.find_last_of(u"\\/");
    // Without full_path the answer is the folder with its separator: the default path gives
    // "C:\Program Files\Agent\". A path with no separator gives an empty string.
    return HString::from_u16(sep == std::u16string::npos ? std::u16string() : path.substr(0, sep + 1));
}

// --- processes ---

int HProcess::get_process_list(HList<std::uint32_t>& pids) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("get_process_list");
    h.maybe_throw("get_process_list");
    // A scripted failure leaves `pids` as it was; on success the pids are appended without
    // clearing it.
    if (h.process_list_result >= 0) {
        for (const auto& entry : h.processes) {
            pids.push_back(entry.first);
        }
    }
    return h.process_list_result;
}

HString HProcess::GetFullPathNameByPID(std::uint32_t pid) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        h.record("GetFullPathNameByPID(" + std::to_string(pid) + ")");
    }
    h.maybe_throw("GetFullPathNameByPID");
    const auto it = h.processes.find(pid);
    // An unknown pid gives an empty path and leaves last_looked_up_pid alone, so the shortcut in
    // is_system_process keeps pointing at the last process found.
    if (it == h.processes.end()) {
        return HString();
    }
    last_looked_up_pid = pid;
    return it->second.path;
}

bool HProcess::is_system_process(const HString& image_path) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        h.record("is_system_process(" + u8(image_path) + ")");
    }
    h.maybe_throw("is_system_process");
    // The answer depends on the path alone. The process whose path was looked up last is tried
    // first, so that a scan over P processes costs O(P) here and not O(P^2).
    const auto last = h.processes.find(last_looked_up_pid);
    // The remembered pid may have been killed or reset away since, in which case the scan below
    // decides. Processes that share a path need the same `system` flag in the script, because this
    // shortcut returns the flag of one process without consulting the others.
    if (last != h.processes.end() && last->second.path == image_path) {
        return last->second.system;
    }
    for (const auto& entry : h.processes) {
        if (entry.second.system && entry.second.path == image_path) {
            return true;
        }
    }
    return false;
}

bool HProcess::is_load_dll_by_pid(std::uint32_t pid, const HString& module_path) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("is_load_dll_by_pid(" + std::to_string(pid) + ", " + u8(module_path) + ")");
    h.maybe_throw("is_load_dll_by_pid");
    const auto it = h.processes.find(pid);
    if (it == h.processes.end()) {
        return false;
    }
    for (const HString& m : it->second.modules) {
        // Module paths match without regard to case, whereas is_system_process compares image
        // paths exactly.
        if (m.is_equal(module_path, false)) {
            return true;
        }
    }
    return false;
}

int HProcess::KillProcessByPID(std::uint32_t pid) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("KillProcessByPID(" + std::to_string(pid) + ")");
    h.maybe_throw("KillProcessByPID");
    const auto it = h.processes.find(pid);
    // Also the answer to a second kill of the same process, since a successful one normally erases
    // its entry.
    if (it == h.processes.end()) {
        return KILL_OPEN_FAILED;
    }
    // Copied out first because erase() destroys the entry it is read from.
    const int status = it->second.kill_status;
    // With dies_when_killed off, the kill reports KILL_OK yet the process stays listed, which lets
    // a test present a process that survives.
    if (status == KILL_OK && it->second.dies_when_killed) {
        h.processes.erase(it);
    }
    return status;
}

int HProcess::get_parent_pid(std::uint32_t pid, std::uint32_t& parent) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("get_parent_pid(" + std::to_string(pid) + ")");
    h.maybe_throw("get_parent_pid");
    const auto it = h.processes.find(pid);
    if (it == h.processes.end()) {
        return -1;
    }
    // A scripted parent of 0 stands for no parent and leaves the caller's variable untouched.
    if (it->second.parent != 0) {
        parent = it->second.parent;
    }
    // An explicit result overrides the derived one, so a script can report success without a
    // parent or failure with one. Left unset, the result is 0 when there is a parent and -1 when
    // there is none.
    if (it->second.parent_result) {
        return *it->second.parent_result;
    }
    return it->second.parent != 0 ? 0 : -1;
}

// --- user messages ---

HLanMgrStr& HLanMgrStr::ins() {
    static HLanMgrStr strings;
    return strings;
}

HString HLanMgrStr::get(const HString& key, const HString& name, const HString& value) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("lan_get(" + u8(key) + ", " + u8(name) + ", " + u8(value) + ")");
    h.maybe_throw("lan_get");
    // Builds "key(name=value)" in place of a translated message, so a test can read from the text
    // which key and value the module asked for.
    HString text(key);
    text << HString(L"(") << name << HString(L"=") << value << HString(L")");
    return text;
}

// --- version resources ---

int HFileVersion::get(const HString& path) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        h.record("HFileVersion::get(" + u8(path) + ")");
    }
    h.maybe_throw("HFileVersion::get");
    const auto it = h.versions.find(path.to_u16());
    if (it == h.versions.end()) {
        // The caller may reuse one object for several files; without clearing, the fields of the
        // previous file would pass for this one's.
        version_text_1.clear();
        version_text_2.clear();
        file_description.clear();
        product_name.clear();
        company_name.clear();
        internal_name.clear();
        original_filename.clear();
        version_flag = 0;
        return -1;
    }
    const fakehost::VersionInfo& v = it->second;
    version_text_1 = v.version_text_1;
    version_text_2 = v.version_text_2;
    file_description = v.file_description;
    product_name = v.product_name;
    company_name = v.company_name;
    internal_name = v.internal_name;
    original_filename = v.original_filename;
    version_flag = v.version_flag;
    // The fields are filled even when the scripted result is a failure code, so callers can be
    // tested on whether they check it.
    return v.result;
}
