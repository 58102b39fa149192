// Localised user messages on Win32. The string table is read afresh for every message: messages
// are rare, and a corrected table then applies without restarting the agent.
#include <windows.h>

#include <string>

#include "file_io.h"
#include "lanmgr_table.h"
#include "quenby/henvironment.h"
#include "quenby/hlanmgrstr.h"
#include "agent/win/env.h"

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
    std::string bytes;
    quenby::StringTable table;
    // A missing, unreadable or oversized file leaves the table empty: the built-in texts apply.
    if (quenby::read_file_bytes(table_path(), bytes, quenby::kMaxStringTableBytes)) {
        table = quenby::parse_string_table(bytes);
    }
    return HString::from_u16(quenby::compose_message(table, key.to_u16(), name.to_u16(), value.to_u16()));
}
