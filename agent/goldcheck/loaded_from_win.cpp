#include "agent/goldcheck/loaded_from_win.h"

#include "agent/quenby/public/loader_list_win.h"
#include "agent/quenby/public/wow64_modules_win.h"

namespace goldcheck {

// Read as the library reads the list, bounded in entries and time: the list is the process's own
// data, and a toolhelp walk follows whatever links it holds.
std::vector<std::string> core_module_loaded_from(std::uint32_t pid, const HString& module_path) {
    std::vector<std::string> out;
    const HString name = module_path.get_short_name();
    if (quenby::wow64::is_native64_target(pid)) {
        // A 32-bit process cannot read a 64-bit process's list: the library's 64-bit helper can.
        std::vector<std::wstring> paths;
        quenby::wow64::loaded_from_in_native64(pid, std::wstring(name.wc_str(), name.length()), paths);
        for (const std::wstring& p : paths) out.push_back(HString(p.c_str()).to_utf8());
        return out;
    }
    std::vector<std::u16string> names;
    if (!quenby::loader_list_names(pid, names)) return out;
    for (const std::u16string& n : names) {
        const HString full = HString::from_u16(n);
        if (full.get_short_name().is_equal(name, false)) out.push_back(full.to_utf8());
    }
    return out;
}

}  // namespace goldcheck
