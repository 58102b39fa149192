// The tests' one way to show a library string in an assertion: as UTF-8, the text GoogleTest
// prints and compares. Header only, for every test program (native and under wine) and the fake
// host.
#pragma once

#include <string>

#include "quenby/hstring.h"

namespace test_text {

inline std::string u8(const HString& s) { return s.to_utf8(); }
inline std::string u8(const std::u16string& s) { return HString::from_u16(s).to_utf8(); }
inline std::string u8(const std::wstring& s) { return HString(s.c_str()).to_utf8(); }
// Literals and C strings convert to both string types above; these take them directly.
inline std::string u8(const wchar_t* s) { return HString(s).to_utf8(); }
inline std::string u8(const char16_t* s) { return HString(s).to_utf8(); }

}  // namespace test_text
