#include "agent/quenby/channel/smcall_codec.h"

#include <vector>

namespace quenby::smcall {

namespace {

void put_u32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

const HString* texts_of(const HSMCallParam& p, std::size_t i) {
    switch (i) {
        case 0: return &p.command;
        case 1: return &p.param_text;
        case 2: return &p.target;
        default: return &p.caller;
    }
}

HString* texts_of(HSMCallParam& p, std::size_t i) {
    return const_cast<HString*>(texts_of(static_cast<const HSMCallParam&>(p), i));
}

std::uint32_t round_up8(std::uint32_t v) { return (v + 7u) & ~7u; }

}  // namespace

std::uint64_t encoded_size(const HSMCallParam& p) {
    std::uint64_t n = kMinRecordBytes;
    for (std::size_t i = 0; i < kRecordTexts; ++i) {
        n += 2u * static_cast<std::uint64_t>(texts_of(p, i)->length());
    }
    return n;
}

std::size_t encode(const HSMCallParam& p, unsigned char* out, std::size_t capacity) {
    const std::uint64_t total = encoded_size(p);
    // The stated total is a u32; a record that could not state its own size does not fit either.
    if (total > capacity || total > 0xFFFFFFFFu) {
        return 0;
    }
    put_u32(out + 0, kRecordMagic);
    put_u32(out + 4, static_cast<std::uint32_t>(total));
    put_u32(out + 8, p.call_id);
    put_u32(out + 12, p.status);
    put_u32(out + 16, static_cast<std::uint32_t>(p.param_int));
    put_u32(out + 20, static_cast<std::uint32_t>(p.result));
    std::size_t pos = kRecordHeaderBytes;
    for (std::size_t i = 0; i < kRecordTexts; ++i) {
        const HString& s = *texts_of(p, i);
        const std::size_t units = s.length();
        put_u32(out + pos, static_cast<std::uint32_t>(units));
        pos += 4;
        const HChar* c = s.wc_str();
        for (std::size_t k = 0; k < units; ++k) {
            const auto u = static_cast<std::uint16_t>(c[k]);
            out[pos++] = static_cast<unsigned char>(u);
            out[pos++] = static_cast<unsigned char>(u >> 8);
        }
    }
    return pos;
}

DecodeResult decode(const unsigned char* in, std::size_t size, HSMCallParam& out) {
    if (size < kRecordHeaderBytes) {
        return DecodeResult::too_short;
    }
    if (get_u32(in) != kRecordMagic) {
        return DecodeResult::bad_magic;
    }
    const std::uint32_t total = get_u32(in + 4);
    if (total < kMinRecordBytes) {
        return DecodeResult::total_too_small;
    }
    if (total > size) {
        return DecodeResult::too_short;
    }
    HSMCallParam rec;
    rec.call_id = get_u32(in + 8);
    rec.status = get_u32(in + 12);
    rec.param_int = static_cast<std::int32_t>(get_u32(in + 16));
    rec.result = static_cast<std::int32_t>(get_u32(in + 20));
    std::uint64_t pos = kRecordHeaderBytes;
    std::vector<HChar> units;
    for (std::size_t i = 0; i < kRecordTexts; ++i) {
        if (!span_within(pos, 4, total)) {
            return DecodeResult::text_beyond_record;
        }
        const std::uint64_t count = get_u32(in + pos);
        pos += 4;
        if (!span_within(pos, 2 * count, total)) {
            return DecodeResult::text_beyond_record;
        }
        units.resize(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < units.size(); ++k) {
            const unsigned char* b = in + pos + 2 * k;
            units[k] = static_cast<HChar>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
        }
        pos += 2 * count;
        *texts_of(rec, i) = HString(units.data(), units.size());
    }
    if (pos != total) {
        return DecodeResult::trailing_bytes;
    }
    out = rec;
    return DecodeResult::ok;
}

bool make_geometry(long long request_bytes, long long slots, long long reply_bytes, long long timeout_s, Geometry& out) {
    const auto buffer_ok = [](long long b) {
        return b >= static_cast<long long>(kMinRecordBytes) && b <= static_cast<long long>(kMaxBufferBytes);
    };
    if (!buffer_ok(request_bytes) || !buffer_ok(reply_bytes) || slots < 1 || slots > kMaxSlots || timeout_s < 1 ||
        timeout_s > kMaxTimeoutS) {
        return false;
    }
    Geometry g;
    g.slots = static_cast<std::uint32_t>(slots);
    g.request_bytes = static_cast<std::uint32_t>(request_bytes);
    g.reply_bytes = static_cast<std::uint32_t>(reply_bytes);
    g.timeout_ms = static_cast<std::uint32_t>(timeout_s) * 1000u;
    // Within the bounds above: stride <= 32 + 2 * 256 KiB, total <= 64 + 64 * stride < 2^26.
    g.slot_stride = round_up8(kSlotHeaderBytes + g.request_bytes + g.reply_bytes);
    g.total_bytes = kHeaderBytes + g.slots * g.slot_stride;
    out = g;
    return true;
}

void write_header(const Geometry& g, std::uint32_t server_pid, unsigned char* h) {
    for (std::uint32_t i = 0; i < kHeaderBytes; ++i) {
        h[i] = 0;
    }
    put_u32(h + header::version, kLayoutVersion);
    put_u32(h + header::header_bytes, kHeaderBytes);
    put_u32(h + header::slots, g.slots);
    put_u32(h + header::request_bytes, g.request_bytes);
    put_u32(h + header::reply_bytes, g.reply_bytes);
    put_u32(h + header::slot_stride, g.slot_stride);
    put_u32(h + header::timeout_ms, g.timeout_ms);
    put_u32(h + header::server_pid, server_pid);
}

bool read_geometry(const unsigned char* view, std::size_t view_bytes, Geometry& out) {
    if (view_bytes < kHeaderBytes) {
        return false;
    }
    if (get_u32(view + header::magic) != kMapMagic || get_u32(view + header::version) != kLayoutVersion ||
        get_u32(view + header::header_bytes) != kHeaderBytes) {
        return false;
    }
    const std::uint32_t timeout_ms = get_u32(view + header::timeout_ms);
    if (timeout_ms % 1000u != 0) {
        return false;
    }
    Geometry g;
    if (!make_geometry(get_u32(view + header::request_bytes), get_u32(view + header::slots),
                       get_u32(view + header::reply_bytes), timeout_ms / 1000u, g)) {
        return false;
    }
    if (get_u32(view + header::slot_stride) != g.slot_stride || g.total_bytes > view_bytes) {
        return false;
    }
    out = g;
    return true;
}

bool should_reclaim(std::uint32_t word, std::uint32_t busy_ms, std::uint32_t timeout_ms) {
    const std::uint32_t state = word_state(word);
    if (state == kFree || state == kPosted) {
        return false;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(timeout_ms) + kReclaimGraceMs;
    return busy_ms >= limit;
}

std::uint32_t effective_timeout_ms(long long caller_ms, std::uint32_t server_ms) {
    if (caller_ms <= 0 || caller_ms >= static_cast<long long>(server_ms)) {
        return server_ms;
    }
    return static_cast<std::uint32_t>(caller_ms);
}

bool valid_server_name(const HString& server) {
    const std::size_t n = server.length();
    if (n == 0 || n > kMaxServerNameChars) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint16_t>(server.at(i));
        if (c == u'\\' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

HString object_name(const HString& server, ObjectKind kind, std::uint32_t index) {
    HString name(L"Global\\");
    name << server;
    switch (kind) {
        case ObjectKind::mapping: name << HString(L".smcall.map"); break;
        case ObjectKind::request_event: name << HString(L".smcall.req.") << HString(index); break;
        case ObjectKind::reply_event: name << HString(L".smcall.rep.") << HString(index); break;
    }
    return name;
}

}  // namespace quenby::smcall
