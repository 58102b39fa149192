// HString: the agent's wide string. UTF-16 storage in every build, 32 bytes inside records in the
// 32-bit layout. Built from L"..." literals everywhere; on Windows wc_str() is a wchar_t text that
// Win32 calls take directly.
//
// Comparison flag: `case_sensitive`. false (what every caller in the module passes) compares
// case-insensitively, ordinal, as Windows compares file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quenby/api.h"
#include "quenby/hlist.h"

#if defined(_WIN32)
using HChar = wchar_t;
#else
using HChar = char16_t;
#endif
static_assert(sizeof(HChar) == 2, "HString holds UTF-16 code units");

class QUENBY_API HString {
public:
    HString();
    HString(const wchar_t* text);   // NUL-terminated; null gives an empty string
    HString(const char16_t* text);  // NUL-terminated UTF-16; null gives an empty string
    HString(const HChar* text, std::size_t count);
    HString(int value, int radix);         // signed number text (radix 2..36)
    explicit HString(unsigned int value);  // unsigned decimal number text
    HString(const HString& other);
    HString(HString&& other) noexcept;
    ~HString();

    HString& operator=(const HString& other);
    HString& operator=(HString&& other) noexcept;
    HString& operator=(const wchar_t* text);

    // NUL-terminated characters, valid until the string is next changed or destroyed.
    const HChar* wc_str() const;
    std::size_t length() const;
    HChar at(std::size_t i) const;

    HString& operator<<(const HString& tail);  // appends in place
    friend QUENBY_API HString operator+(const HString& left, const HString& right);
    bool operator==(const HString& other) const;  // exact equality
    bool operator!=(const HString& other) const { return !(*this == other); }

    bool is_equal(const HString& other, bool case_sensitive) const;
    bool is_begin_by(const HString& prefix, bool case_sensitive) const;
    // This string is a pattern ('*' any run, '?' any one character) over the whole of `text`.
    // Linear in pattern x text in the worst case; never backtracks exponentially.
    bool is_match_me(const HString& text, bool case_sensitive) const;
    // Position of `sub` at or after `start` (exact match), or -1.
    int find(const HString& sub, int start) const;

    bool not_empty() const;
    void clear();
    // The file-name part of a path: the text after the last '\' or '/' (the whole text if none).
    HString get_short_name() const;
    // Cuts the text at `sep` into `out` (appended), each piece trimmed of surrounding blanks;
    // empty pieces are dropped. Returns the number of pieces added.
    int get_vt_str_by_sep(HList<HString>& out, const HString& sep) const;

    // Conversions for our own code (files, logs, tests).
    std::string to_utf8() const;
    static HString from_utf8(std::string_view text);
    std::u16string to_u16() const;
    static HString from_u16(std::u16string_view text);

private:
    std::basic_string<HChar> text_;
    [[maybe_unused]] std::uint32_t reserved_[2] = {0, 0};  // keeps the record width of the agent's string
};

#if HOST_LAYOUT_I686
static_assert(sizeof(HString) == 32, "HString is 32 bytes in records");
#endif
