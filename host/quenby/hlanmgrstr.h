#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

// Localised user messages. The string table is the UTF-8 file named by the environment variable
// GOLD_LANG_FILE, else "lang.ini" beside the host executable, read afresh for every message
// (format: agent/quenby/strings/lanmgr_table.h). Built-in English texts stand in for keys the file lacks
// ("G_PROT_FIND_NO_DLL", "G_PROT_EXE_ACCESS_IP"); a key known to neither gives a text that names
// the key and carries the value.
class QUENBY_API HLanMgrStr {
public:
    static HLanMgrStr& ins();
    // The user-language text for `key`, with `value` put where the text names `name`
    // (written "%name%" in the string table).
    HString get(const HString& key, const HString& name, const HString& value);

private:
    HLanMgrStr() = default;
};
