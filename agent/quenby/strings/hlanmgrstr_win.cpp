// Localised user messages on Win32. The string table is read afresh for every message: messages
// are rare, and a corrected table then applies without restarting the agent.
#include <windows.h>

#include <string>

#include "agent/quenby/strings/lanmgr_table.h"
#include "agent/win/env_win.h"
#include "agent/win/file.h"
#include "quenby/henvironment.h"
#include "quenby/hlanmgrstr.h"

namespace {

constexpr wchar_t kTableFileVariable[] = L"GOLD_LANG_FILE";
constexpr wchar_t kTableFileName[] = L"lang.ini";

HString table_path() {
    const std::wstring configured = agent_win::env_value(kTableFileVariable);
    if (!configured.empty()) {
        return HString(configured.c_str());
    }
    HString path = HEnvironment::GetMyExeFullFilePath(false);
    path << HString(kTableFileName);
    return path;
}

}  // namespace

HLanMgrStr& HLanMgrStr::ins() {
    static HLanMgrStr strings;
    return strings;
}

HString HLanMgrStr::get(const HString& key, const HString& name, const HString& value) {
    quenby::StringTable table;
    // A missing, unreadable or oversized file leaves the table empty: the built-in texts apply.
    const agent_win::FileRead file = agent_win::read_whole_file(table_path().wc_str(), quenby::kMaxStringTableBytes);
    if (file.state == agent_win::FileRead::State::read) {
        table = quenby::parse_string_table(file.bytes);
    }
    return HString::from_u16(quenby::compose_message(table, key.to_u16(), name.to_u16(), value.to_u16()));
}
