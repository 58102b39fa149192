// The pure parts of the shared-memory call channel: the byte form of a call record, the layout
// of the shared mapping, the slot state word, and every bound check on numbers that come out of
// shared memory. Portable, so the native unit tests check them; the Win32 server and client
// (hsharememcall_server_win.cpp, hsharememcall_client_win.cpp) only move bytes and signal events
// around these functions.
//
// Everything read from the mapping is untrusted: any process that may open the channel (SYSTEM
// and the Administrators) may write any byte of it at any time. Readers therefore copy a record out of the mapping before decoding
// it, and every length or count found there goes through the checks below before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenby/api.h"
#include "quenby/hsharememcall.h"
#include "quenby/hstring.h"

namespace quenby::smcall {

// ---------------------------------------------------------------------------------------------
// Record byte form (little-endian, no padding). Requests and replies use the same form.
//
//   0  u32  kRecordMagic
//   4  u32  total bytes of the record, this header included
//   8  u32  call_id
//  12  u32  status
//  16  i32  param_int
//  20  i32  result
//  24  four texts in the order command, param_text, target, caller, each a u32 count of UTF-16
//      code units followed by that many units (2 bytes each, no NUL)
//
// A record is valid only when the stated total fits the bytes given, every text fits inside the
// stated total, and the texts end exactly at the stated total.
// ---------------------------------------------------------------------------------------------
constexpr std::uint32_t kRecordMagic = 0x31524D53u;  // "SMR1" in memory order
constexpr std::size_t kRecordHeaderBytes = 24;
constexpr std::size_t kRecordTexts = 4;
// The smallest valid record: header and four empty texts. Every buffer must hold at least this
// much, so a status-only reply (REPLY_TOO_LARGE, BAD_RECORD, ...) always fits.
constexpr std::size_t kMinRecordBytes = kRecordHeaderBytes + kRecordTexts * 4;

enum class DecodeResult {
    ok,
    too_short,  // fewer bytes than the fixed header, or than the stated total
    bad_magic,
    total_too_small,     // the stated total cannot even hold the header and four counts
    text_beyond_record,  // a text's count runs past the stated total
    trailing_bytes,      // the texts end before the stated total
};

// Bytes that encode(p) will write. 64-bit so that no text length can wrap it.
QUENBY_API std::uint64_t encoded_size(const HSMCallParam& p);

// Writes p into out[0, capacity). Returns the bytes written, or 0 (and writes nothing) when the
// record does not fit.
QUENBY_API std::size_t encode(const HSMCallParam& p, unsigned char* out, std::size_t capacity);

// Reads one record from in[0, size). On ok, `out` holds the record; on any other result `out`
// is left as it was.
QUENBY_API DecodeResult decode(const unsigned char* in, std::size_t size, HSMCallParam& out);

// True when [offset, offset + length) lies inside [0, total); no overflow for any input.
constexpr bool span_within(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
    return offset <= total && length <= total - offset;
}

// ---------------------------------------------------------------------------------------------
// The shared mapping
//
//   0                     channel header (kHeaderBytes)
//   kHeaderBytes + i*stride   slot i, for i in [0, slots):
//        0   u32  slot word: state in the low 8 bits, generation in the upper 24 (changed only
//                 with interlocked compare-exchange)
//        4   u32  pid of the client that claimed the slot (diagnostics only)
//        8   u32  request length in bytes
//       12   u32  reply length in bytes
//       16   u32  call id the reply answers
//       20   reserved up to kSlotHeaderBytes
//       kSlotHeaderBytes                  request buffer (request_bytes)
//       kSlotHeaderBytes + request_bytes  reply buffer (reply_bytes)
//   stride = kSlotHeaderBytes + request_bytes + reply_bytes, rounded up to 8
// ---------------------------------------------------------------------------------------------
constexpr std::uint32_t kMapMagic = 0x4D4D5351u;  // "QSMM" in memory order; written last by the server
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::uint32_t kHeaderBytes = 64;
constexpr std::uint32_t kSlotHeaderBytes = 32;

// Channel header fields (byte offsets; each a u32).
namespace header {
constexpr std::uint32_t magic = 0;
constexpr std::uint32_t version = 4;
constexpr std::uint32_t header_bytes = 8;
constexpr std::uint32_t slots = 12;
constexpr std::uint32_t request_bytes = 16;
constexpr std::uint32_t reply_bytes = 20;
constexpr std::uint32_t slot_stride = 24;
constexpr std::uint32_t timeout_ms = 28;
constexpr std::uint32_t server_pid = 32;
// kServerMarkBytes random bytes that the server draws at its start and keeps: a process that
// runs a server compares them with its own to know that the server under the name is its own.
// Anyone who holds the names can write any process id, but not the mark of a server that never
// published it.
constexpr std::uint32_t server_mark = 36;
}  // namespace header
constexpr std::uint32_t kServerMarkBytes = 16;

// Slot header fields (byte offsets inside a slot; each a u32).
namespace slot {
constexpr std::uint32_t word = 0;
constexpr std::uint32_t client_pid = 4;
constexpr std::uint32_t request_len = 8;
constexpr std::uint32_t reply_len = 12;
constexpr std::uint32_t reply_call_id = 16;
}  // namespace slot

// Bounds of the four start-up numbers. The plug-in asks for 6144 / 15 / 6144 / 10.
// Records are short texts (a command, a disk name, a status line), so 256 KiB per buffer is far
// more than any caller needs, and even 64 slots of that stay at 32 MiB of a 32-bit process.
constexpr std::uint32_t kMaxBufferBytes = 256u * 1024u;
// One worker thread serves each slot; 64 in-flight calls is far beyond what the agent's few
// components produce.
constexpr std::uint32_t kMaxSlots = 64;
// An hour: a call that takes longer is a hung callback, not a slow one.
constexpr std::uint32_t kMaxTimeoutS = 3600;

struct Geometry {
    std::uint32_t slots = 0;
    std::uint32_t request_bytes = 0;
    std::uint32_t reply_bytes = 0;
    std::uint32_t timeout_ms = 0;
    std::uint32_t slot_stride = 0;
    std::uint32_t total_bytes = 0;

    std::uint32_t slot_offset(std::uint32_t i) const { return kHeaderBytes + i * slot_stride; }
    std::uint32_t request_offset(std::uint32_t i) const { return slot_offset(i) + kSlotHeaderBytes; }
    std::uint32_t reply_offset(std::uint32_t i) const { return request_offset(i) + request_bytes; }
};

// The layout for the server's start-up numbers. false when a number is outside its bounds
// (buffers below kMinRecordBytes or above kMaxBufferBytes, slots outside [1, kMaxSlots], timeout
// outside [1, kMaxTimeoutS]).
QUENBY_API bool make_geometry(long long request_bytes, long long slots, long long reply_bytes, long long timeout_s, Geometry& out);

// Writes every header field but the magic, which the server publishes last.
QUENBY_API void write_header(const Geometry& g, std::uint32_t server_pid, unsigned char* header_bytes);

// The layout a client finds in a mapped view of `view_bytes` bytes. false unless the header
// is complete (magic, version, header size), its numbers are within bounds, its stride is the
// one they imply, and the whole layout fits inside the view.
QUENBY_API bool read_geometry(const unsigned char* view, std::size_t view_bytes, Geometry& out);

// ---------------------------------------------------------------------------------------------
// Slot word
//
//   free -> claimed (client) -> posted (client) -> serving (server) -> replied (server) -> free (client)
//   a client that gives up: posted -> free, or serving -> abandoned; the server frees an abandoned
//   slot when its late callback returns. A new claim bumps the generation, so a reply can never be
//   mistaken for the answer to a later call on the same slot, and the server runs a request only
//   when the record's call id is the slot's current call.
// ---------------------------------------------------------------------------------------------
enum SlotState : std::uint32_t {
    kFree = 0,
    kClaimed = 1,
    kPosted = 2,
    kServing = 3,
    kReplied = 4,
    kAbandoned = 5,
};

constexpr std::uint32_t kGenerationMask = 0x00FFFFFFu;

constexpr std::uint32_t word_state(std::uint32_t word) { return word & 0xFFu; }
constexpr std::uint32_t word_generation(std::uint32_t word) { return word >> 8; }
constexpr std::uint32_t make_word(std::uint32_t generation, std::uint32_t state) {
    return ((generation & kGenerationMask) << 8) | (state & 0xFFu);
}
constexpr std::uint32_t next_generation(std::uint32_t generation) { return (generation + 1) & kGenerationMask; }
// The call id a client sees: slot in the top byte, generation below.
constexpr std::uint32_t make_call_id(std::uint32_t slot_index, std::uint32_t generation) {
    return ((slot_index & 0xFFu) << 24) | (generation & kGenerationMask);
}

// How long past the call timeout the server lets a slot stay busy before it takes it back.
// A live client moves a slot on within microseconds of each step, and never waits longer than
// the call timeout, so anything left this long belongs to a client that died or misbehaves.
constexpr std::uint32_t kReclaimGraceMs = 250;

// Whether the server, while its worker for this slot is idle, should free a slot that has been
// busy for `busy_ms` by the server's own clock: since the server first saw it taken after its
// own last step on the slot (serving it, taking it back, or finding it free). What clients write
// into the word meanwhile does not restart that clock, so rewriting a word cannot hold a slot.
// Free slots are left alone; a posted slot is served, not reclaimed; every other state
// (including values no state names) is taken back after the call timeout and the grace.
QUENBY_API bool should_reclaim(std::uint32_t word, std::uint32_t busy_ms, std::uint32_t timeout_ms);

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

// The wait budget of one client call: the caller's timeout, capped by the server's call timeout;
// a caller's timeout of 0 or less means "the server's".
QUENBY_API std::uint32_t effective_timeout_ms(long long caller_ms, std::uint32_t server_ms);

// Milliseconds left of `budget_ms` since `start_tick`, for 32-bit millisecond tick counters that
// wrap (GetTickCount); 0 once the budget is spent.
constexpr std::uint32_t remaining_ms(std::uint32_t start_tick, std::uint32_t now_tick, std::uint32_t budget_ms) {
    const std::uint32_t spent = now_tick - start_tick;  // unsigned wrap gives the true elapsed time
    return spent >= budget_ms ? 0u : budget_ms - spent;
}

// ---------------------------------------------------------------------------------------------
// Object names
// ---------------------------------------------------------------------------------------------

// Longest server name taken. Object names are "Global\" + name + a short suffix, well inside
// the 260-character limit the kernel object namespace allows.
constexpr std::size_t kMaxServerNameChars = 200;

// A server name is 1..kMaxServerNameChars characters, none of them a backslash (the namespace
// separator) or a control character.
// While one of its names cannot be had, the server tries again after a pause drawn at random
// from [kRetryMinMs, kRetryMaxMs]: a holder that takes the name for a moment of every period
// cannot lock onto the tries, as it could onto a fixed interval. The floor keeps a try (every
// object created and closed again) rare next to the scan cycle; the ceiling keeps the server's
// start within about a second and a half of the name coming free.
constexpr std::uint32_t kRetryMinMs = 200;
constexpr std::uint32_t kRetryMaxMs = 1500;

// The pause for a random 32-bit value, within the bounds above for every value.
constexpr std::uint32_t retry_pause_ms(std::uint32_t random) {
    return kRetryMinMs + random % (kRetryMaxMs - kRetryMinMs + 1);
}

QUENBY_API bool valid_server_name(const HString& server);

enum class ObjectKind { mapping, request_event, reply_event };

// "Global\<server>.smcall.map", "Global\<server>.smcall.req.<i>", "Global\<server>.smcall.rep.<i>".
// Global, not session-local: the agent serves from session 0 as a service and its clients run in
// the users' sessions. (A private namespace would also keep the names from being squatted, but
// wine does not implement boundary descriptors; the server's refusal of an existing name and the
// client's check of each object's owner and DACL do that job here.) Only for names that pass
// valid_server_name.
QUENBY_API HString object_name(const HString& server, ObjectKind kind, std::uint32_t index);

}  // namespace quenby::smcall
