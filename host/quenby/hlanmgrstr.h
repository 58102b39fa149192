#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

// Localised user messages.
class QUENBY_API HLanMgrStr {
public:
    static HLanMgrStr& ins();
    // The user-language text for `key`, with `value` put where the text names `name`
    // (written "%name%" in the string table).
    HString get(const HString& key, const HString& name, const HString& value);

private:
    HLanMgrStr() = default;
};
