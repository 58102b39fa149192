// Texts for the plug-in's exports in tests. The exports take tovi_wchar: wchar_t on Windows,
// char16_t elsewhere, UTF-16 code units in both builds, so a u"..." literal serves either way.
#pragma once

#include "plugin/tovi_exports.h"

// `text` as the exports take it; null stays null.
inline const tovi_wchar* tovi_text(const char16_t* text) { return reinterpret_cast<const tovi_wchar*>(text); }
