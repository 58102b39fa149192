// The plug-in's four exports as goldhost finds and calls them.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

#include "plugin/tovi_exports.h"
#include "quenby/hstring.h"

namespace gold_host {

struct Exports {
    toviInit_fn init = nullptr;
    toviInit2_fn init2 = nullptr;
    toviSetConfig_fn set_config = nullptr;
    toviUninstall_fn uninstall = nullptr;
};

// Loads the plug-in (never to be unloaded: its watchdog thread runs inside it until the process
// ends) and resolves its exports, each by its ordinal and checked against its name. Before it
// runs, a warning about who could have replaced it, its policy or its logs comes first. False,
// with the reason on the console and the exit code in `exit_code`, when it cannot be used.
bool load_plugin(const std::wstring& plugin, const std::wstring& policy, const std::wstring& log_dir, Exports& exports,
                 int& exit_code);

// An exception that left an export: the plug-in, or a library it called, failed in a way the
// plug-in did not handle. The host names the export and ends instead of going on with a plug-in
// in an unknown state.
struct ExportFailed {
    const wchar_t* export_name;
    std::wstring what;
};

template <class Call>
void call_export(const wchar_t* export_name, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        std::wstring what = L"an exception of unknown text";
        try {
            what = HString::from_utf8(e.what()).wc_str();
        } catch (...) {
        }
        throw ExportFailed{export_name, what};
    } catch (...) {
        throw ExportFailed{export_name, L"an exception that is no std::exception"};
    }
}


}  // namespace gold_host
