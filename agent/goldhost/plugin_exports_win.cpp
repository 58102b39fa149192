#include "agent/goldhost/plugin_exports_win.h"

#include "agent/cli/console_win.h"
#include "agent/goldhost/host_options.h"
#include "agent/goldhost/write_access_win.h"

namespace gold_host {

using gold_cli::err_line;
using gold_cli::error_text;

namespace {

// One export, resolved by its ordinal (as the agent does) and checked against its name: a DLL
// whose ordinals are shuffled would otherwise be called with the wrong arguments.
template <class Fn>
bool resolve(HMODULE module, const char* name, WORD ordinal, Fn& out, std::wstring& why) {
    const FARPROC by_ordinal = ::GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    const FARPROC by_name = ::GetProcAddress(module, name);
    const std::wstring wname(name, name + std::char_traits<char>::length(name));
    const std::wstring which = wname + L" (ordinal " + std::to_wstring(ordinal) + L")";
    if (by_ordinal == nullptr && by_name == nullptr) {
        why = L"has no export " + which;
    } else if (by_ordinal == nullptr) {
        why = L"exports " + wname + L" but has no ordinal " + std::to_wstring(ordinal);
    } else if (by_name == nullptr) {
        why = L"has ordinal " + std::to_wstring(ordinal) + L" but no export named " + wname;
    } else if (by_ordinal != by_name) {
        why = L"exports ordinal " + std::to_wstring(ordinal) + L" and " + wname + L" as two different functions";
    } else {
        // Through a generic function pointer: GetProcAddress knows no signatures.
        out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(by_ordinal));
        return true;
    }
    return false;
}

bool resolve_all(HMODULE module, Exports& e, std::wstring& why) {
    // Ordinals of tovi070Gold.def.
    return resolve(module, "toviInit2", 1, e.init2, why) && resolve(module, "toviInit", 2, e.init, why) &&
           resolve(module, "toviSetConfig", 3, e.set_config, why) && resolve(module, "toviUninstall", 4, e.uninstall, why);
}

}  // namespace

bool load_plugin(const std::wstring& plugin, const std::wstring& policy, const std::wstring& log_dir, Exports& exports,
                 int& exit_code) {
    warn_if_writable_by_others(plugin, policy, log_dir);
    // Altered search path: the plug-in's own folder is searched for the libraries it imports.
    const HMODULE module = ::LoadLibraryExW(plugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        err_line(L"goldhost: cannot load the plug-in " + plugin + L": " + error_text(::GetLastError()));
        exit_code = kExitPluginNotLoadable;
        return false;
    }
    std::wstring why;
    if (!resolve_all(module, exports, why)) {
        err_line(L"goldhost: the plug-in " + plugin + L" " + why);
        exit_code = kExitPluginExport;
        return false;
    }
    return true;
}


}  // namespace gold_host
