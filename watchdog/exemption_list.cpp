#include "watchdog/exemption_list.h"

#include "quenby/henvironment.h"
#include "quenby/hinifile.h"
#include "quenby/hlist.h"
#include "watchdog/screening_trace.h"

namespace {

// An exemption key and the text of the process that its entries are tested against.
struct ExemptionKey {
    const wchar_t* key;
    const HString* text;
    bool also_mui;  // also try each entry with ".mui": language-resource files record their
                    // original file name that way
};

}  // namespace

bool is_exempt_process(const HString& path, const HFileVersion2* version) {
    HIniFileHelper ini;
    ini.setFile(HEnvironment::GetWindowsDir(false) + HString(L"\\") + HString(kExemptionFileName));

    const HString short_name = path.get_short_name();

    // These two are never exempt, whatever the file or the marker say. devenv.exe is refused by
    // its version resource, nlnotes.exe by its file name.
    if (version->original_filename.is_equal(HString(L"devenv.exe"), false)) {
        SCREENING_TRACE(refused(screening_trace::Refusal::devenv));
        return false;
    }
    if (short_name.is_equal(HString(L"nlnotes.exe"), false)) {
        SCREENING_TRACE(refused(screening_trace::Refusal::nlnotes));
        return false;
    }

    const ExemptionKey keys[] = {
        {L"Short", &short_name, false},
        {L"Org", &version->original_filename, true},
        {L"Com", &version->company_name, false},
        {L"Product", &version->product_name, false},
        {L"Desc", &version->file_description, false},
        {L"Int", &version->internal_name, false},
    };
    const HString section(L"Main");
    const HString separator(L"|");
    HString value;
    HList<HString> entries;
    for (const ExemptionKey& k : keys) {
        value.clear();
        entries.clear();
        ini.read_string(section, HString(k.key), value);
        value.get_vt_str_by_sep(entries, separator);
        for (const HString& entry : entries) {
            if (entry.is_match_me(*k.text, false)) {
                SCREENING_TRACE(exempt_by_entry(k.key, entry, *k.text));
                return true;
            }
            if (k.also_mui) {
                HString mui(entry);
                mui << HString(L".mui");
                if (mui.is_match_me(*k.text, false)) {
                    SCREENING_TRACE(exempt_by_entry(k.key, mui, *k.text));
                    return true;
                }
            }
        }
    }

    if (version->internal_name.find(HString(kExemptionMarker), 0) >= 0) {
        SCREENING_TRACE(exempt_by_marker());
        return true;
    }
    SCREENING_TRACE(not_exempt());
    return false;
}
