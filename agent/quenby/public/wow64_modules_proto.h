// The wire format between Quenby (32-bit, under WOW64) and its 64-bit module-list helper,
// modhelper64.exe. Both ends are built from this header, one as i686 and one as x86-64, so every
// field has a fixed width and the records have no padding.
//
//   helper -> agent, once at start:  Hello
//   agent -> helper, per question:   Request, then path_chars UTF-16 code units (no NUL)
//   helper -> agent, per question:   Reply
//
// A Request with kWhereMagic asks instead where modules of that file name are loaded from: the
// Reply (kWhereMagic too) says kLoaded when paths follow, each as a PathHead and path_chars UTF-16
// code units, at most kMaxWherePaths of them, the last with PathHead::more 0.
//
// The helper ends as soon as its pipe breaks or a record is malformed; the agent then starts a
// new one. Nothing else travels on the pipe.
#pragma once

#include <cstdint>

namespace quenby::modhelper {

constexpr std::uint32_t kMagic = 0x31484D51;  // "QMH1"
constexpr std::uint32_t kVersion = 1;
// The longest path Windows can name; a request for more is malformed.
constexpr std::uint32_t kMaxPathChars = 32767;
constexpr std::uint32_t kWhereMagic = 0x57484D51;  // "QMHW"
constexpr std::uint32_t kMaxWherePaths = 16;

enum Answer : std::uint32_t {
    kNotLoaded = 0,
    kLoaded = 1,
    kCannotTell = 2,  // the process is gone, closed to the helper, or its list cannot be read
};

struct Hello {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t pid;  // the helper's own process id, checked against the one the agent started
};

struct Request {
    std::uint32_t magic;
    std::uint32_t seq;
    std::uint32_t pid;
    std::uint32_t path_chars;
};

struct Reply {
    std::uint32_t magic;
    std::uint32_t seq;     // the request's, so that a reply can never answer another question
    std::uint32_t answer;  // Answer
    std::uint32_t error;   // the helper's last error when the answer is kCannotTell, else 0
};

struct PathHead {
    std::uint32_t path_chars;  // 1 to MAX_PATH
    std::uint32_t more;        // 1 when another PathHead follows this path
};

static_assert(sizeof(PathHead) == 8, "fixed record");
static_assert(sizeof(Hello) == 12 && sizeof(Request) == 16 && sizeof(Reply) == 16, "fixed records");

}  // namespace quenby::modhelper
