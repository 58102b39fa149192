// The Win32 pieces that the call channel's server (hsharememcall_server_win.cpp), client
// (hsharememcall_client_win.cpp) and object security (smcall_security_win.cpp) share: the slot
// words in the mapping and the channel's log lines. For those three files only.
#pragma once

#include <windows.h>

#include <cstdint>

#include "agent/quenby/channel/smcall_codec.h"
#include "agent/quenby/public/log_line.h"
#include "quenby/hstring.h"

namespace quenby::smcall {

constexpr int kInfo = kLogInfo;
constexpr int kWarn = kLogWarn;
constexpr int kError = kLogError;

// A line of the channel's, under its source label.
inline void log_line(int level, int line, const HString& text) { quenby::log_line(level, L"HShareMemCall", line, text); }

// The random mark that this process's server wrote into its header (header::server_mark), into
// `mark`; false when this process serves no channel.
bool own_server_mark(unsigned char (&mark)[kServerMarkBytes]);

inline HString num(std::uint32_t v) { return HString(static_cast<unsigned int>(v)); }

inline HString last_error_text() {
    HString s(L" (error ");
    s << num(::GetLastError()) << HString(L")");
    return s;
}

// --- shared-memory access --------------------------------------------------------------------
// Slot words change only through interlocked operations (full barriers). The plain fields are
// read once into a local through a volatile access, so a value is checked and used as one value
// even while a client rewrites it.

inline volatile LONG* word_of(unsigned char* slot_base) { return reinterpret_cast<volatile LONG*>(slot_base + slot::word); }

inline std::uint32_t load_word(volatile LONG* w) {
    return static_cast<std::uint32_t>(::InterlockedCompareExchange(w, 0, 0));
}

inline bool swap_word(volatile LONG* w, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint32_t>(::InterlockedCompareExchange(w, static_cast<LONG>(to), static_cast<LONG>(from))) ==
           from;
}

inline std::uint32_t read_field(const unsigned char* p) { return *reinterpret_cast<const volatile std::uint32_t*>(p); }

inline void write_field(unsigned char* p, std::uint32_t v) { *reinterpret_cast<volatile std::uint32_t*>(p) = v; }

}  // namespace quenby::smcall
