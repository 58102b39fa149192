#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"

namespace {

using namespace quenby::smcall;
using Bytes = std::vector<unsigned char>;

HString h(const char* s) { return HString::from_utf8(s); }

// The fixed fields get values that differ from each other, so that two swapped fields show up in a
// comparison. The result is the complement of the argument: 7 gives -8.
HSMCallParam record(const char* command, const char* text, const char* target, const char* caller, int i) {
    HSMCallParam p;
    p.call_id = 0x01000007u;
    p.status = HSMCALL_REPLY_TOO_LARGE;
    p.command = h(command);
    p.param_text = h(text);
    p.target = h(target);
    p.caller = h(caller);
    p.param_int = i;
    p.result = ~i;
    return p;
}

// The buffer has exactly the computed size, so this also checks that encode writes as many bytes
// as encoded_size promises, and a sanitizer sees any access past the end.
Bytes encoded(const HSMCallParam& p) {
    Bytes b(static_cast<std::size_t>(encoded_size(p)));
    EXPECT_EQ(encode(p, b.data(), b.size()), b.size());
    return b;
}

// Writes the lowest byte first whatever the byte order of the host, as the record and the map
// header store their numbers. There is no bounds check: four bytes must exist from `at` on.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

// Uses EXPECT rather than ASSERT, so one run reports each field that differs.
void expect_same(const HSMCallParam& a, const HSMCallParam& b) {
    EXPECT_EQ(a.call_id, b.call_id);
    EXPECT_EQ(a.status, b.status);
    EXPECT_TRUE(a.command == b.command);
    EXPECT_TRUE(a.param_text == b.param_text);
    EXPECT_TRUE(a.target == b.target);
    EXPECT_TRUE(a.caller == b.caller);
    EXPECT_EQ(a.param_int, b.param_int);
    EXPECT_EQ(a.result, b.result);
}

TEST(SmcallCodec, RecordsSurviveTheRoundTrip) {
    HSMCallParam with_nul = record("adjust-gold-disk", "", "gold", "goldctl", 0);
    const HChar nul_text[] = {u'a', 0, u'b'};
    // The length has to be given: the array has no terminator, and a search for one would stop
    // after the first unit.
    with_nul.param_text = HString(nul_text, 3);  // an embedded NUL is a text unit like any other
    const HSMCallParam cases[] = {
        HSMCallParam(),
        record("get-phy-disk-by-gold-disk", "G:", "gold", "goldctl", 7),
        record("x", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbe", "gold", "", INT_MIN),  // Latin-1 and a surrogate pair
        record("", "", "", "", INT_MAX),
        with_nul,
    };
    for (const auto& c : cases) {
        const Bytes b = encoded(c);
        // The target starts out full of stale values, so a field that decode forgot to set, or an
        // empty text it did not clear, fails the comparison.
        HSMCallParam back = record("stale", "stale", "stale", "stale", 99);
        ASSERT_EQ(decode(b.data(), b.size(), back), DecodeResult::ok);
        expect_same(c, back);
    }
    // A record with four empty texts still carries their four counts, which makes it the smallest
    // valid one.
    EXPECT_EQ(encoded_size(HSMCallParam()), kMinRecordBytes);
    // Three units in all, "ab" and "c", at two bytes each add 6 bytes.
    EXPECT_EQ(encoded_size(record("ab", "c", "", "", 0)), kMinRecordBytes + 6);
}

TEST(SmcallCodec, EncodeRefusesABufferOneByteShort) {
    const HSMCallParam p = record("get-phy-disk-by-gold-disk", "G:", "gold", "goldctl", 1);
    const std::size_t need = static_cast<std::size_t>(encoded_size(p));
    // The fill pattern makes a partial write visible: encode must check the size before it stores
    // the first byte.
    Bytes b(need, 0xAA);
    EXPECT_EQ(encode(p, b.data(), need - 1), 0u);
    EXPECT_EQ(b, Bytes(need, 0xAA));  // nothing written
    EXPECT_EQ(encode(p, b.data(), need), need);
}

// Each case damages a copy of one good record in one place and names the verdict expected. The
// verdict matters as much as the refusal, since it shows which check stopped the record.
TEST(SmcallCodec, DecodeRejectsMalformedRecords) {
    const HSMCallParam p = record("cmd", "text", "gold", "me", 5);
    const Bytes good = encoded(p);
    const std::size_t first_count = kRecordHeaderBytes;  // count of `command`
    struct Case {
        const char* what;
        Bytes bytes;
        DecodeResult want;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", Bytes(), DecodeResult::too_short});
    cases.push_back({"header cut", Bytes(good.begin(), good.begin() + kRecordHeaderBytes - 1), DecodeResult::too_short});
    // The stated total is now one more than the bytes given, so the length check stops it before
    // any text is read.
    cases.push_back({"last byte cut", Bytes(good.begin(), good.end() - 1), DecodeResult::too_short});
    {
        Bytes b = good;
        b[0] ^= 1;
        cases.push_back({"magic", b, DecodeResult::bad_magic});
    }
    {
        Bytes b = good;
        put_u32(b, 4, static_cast<std::uint32_t>(good.size() + 1));
        cases.push_back({"total beyond the bytes given", b, DecodeResult::too_short});
    }
    {
        Bytes b = good;
        put_u32(b, 4, 0xFFFFFFFFu);
        cases.push_back({"total huge", b, DecodeResult::too_short});
    }
    {
        Bytes b = good;
        // The buffer is long enough for this total, so the lower bound on the total has to refuse
        // it.
        put_u32(b, 4, kMinRecordBytes - 1);
        cases.push_back({"total below the minimum", b, DecodeResult::total_too_small});
    }
    {
        Bytes b = good;
        // The last text "me" needs four bytes, but the shortened total leaves two after its count.
        put_u32(b, 4, static_cast<std::uint32_t>(good.size() - 2));
        cases.push_back({"total cuts the last text", b, DecodeResult::text_beyond_record});
    }
    {
        Bytes b = good;
        // The total is raised along with the bytes, so the length checks pass and the four texts
        // decode. What gives the record away is that they end four bytes before the total.
        b.insert(b.end(), {0, 0, 0, 0});
        put_u32(b, 4, static_cast<std::uint32_t>(b.size()));
        cases.push_back({"bytes after the last text", b, DecodeResult::trailing_bytes});
    }
    for (std::uint32_t count : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 4u}) {
        // 4 units of "cmd" run one unit into the next count; the others would wrap 32-bit sums.
        Bytes b = good;
        // Doubled to bytes in 32 bits, 0x80000000 becomes 0 and would seem to fit. With 4, the
        // text takes the low half of the next count, and the following four bytes, 00 00 74 00,
        // read as 0x00740000 units.
        put_u32(b, first_count, count);
        cases.push_back({"text count past the record", b, DecodeResult::text_beyond_record});
    }
    {
        Bytes b = good;
        // The unit left over, "d", joins the low half of the next count: the bytes 64 00 04 00
        // read as 0x00040064 units, far more than the record holds.
        put_u32(b, first_count, 2);  // one unit short: the unit left over is read as part of a count
        cases.push_back({"text count short", b, DecodeResult::text_beyond_record});
    }
    {
        // The last text's count one unit too many, in an allocation that ends with the record: a
        // decoder that did not check a count against the record would read past the buffer
        // (the sanitizer build reports it).
        Bytes b = good;
        // Counted back from the end: two units of two bytes, and before them the four bytes of
        // their count.
        const std::size_t last_count = good.size() - 4 - 2 * 2;  // the caller "me"
        put_u32(b, last_count, 3);
        cases.push_back({"last text count one unit past the end", b, DecodeResult::text_beyond_record});
    }
    {
        // The record (stated total and bytes given) ends two bytes into the last text's count: a
        // decoder that did not check that a count fits the record would read it past the buffer.
        const std::size_t last_count = good.size() - 4 - 2 * 2;
        // The shortened record is still above the minimum size because of its first three texts,
        // so it passes the check of the total and reaches the last count.
        Bytes b(good.begin(), good.begin() + static_cast<long>(last_count + 2));
        put_u32(b, 4, static_cast<std::uint32_t>(b.size()));
        cases.push_back({"record ends inside the last count", b, DecodeResult::text_beyond_record});
    }
    for (const auto& c : cases) {
        // decode must not store fields as it goes: a record refused at its last text would
        // otherwise leave the new command behind.
        HSMCallParam out = record("keep", "keep", "keep", "keep", 1);
        EXPECT_EQ(decode(c.bytes.data(), c.bytes.size(), out), c.want) << c.what;
        EXPECT_TRUE(out.command == h("keep")) << c.what << ": a failed decode leaves the record alone";
    }
}

TEST(SmcallCodec, NoPrefixAndNoSingleByteDamageReadsOutOfBounds) {
    // Run under ASan: each case sits in an allocation of exactly its own bytes, so a read past
    // them is reported. Every prefix of a record, once as it is and once with its stated total
    // made to fit the prefix (so the decoder gets past the total and has only the text counts to
    // stop it at the end), and every byte of the record set to 0xFF, decodes to a verdict
    // without reading outside the bytes given.
    const Bytes good = encoded(record("get-phy-disk-by-gold-disk", "G:", "gold", "goldctl", 1));
    for (std::size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + n);  // its own allocation, so ASan sees its end
        HSMCallParam out;
        EXPECT_NE(decode(cut.data(), cut.size(), out), DecodeResult::ok) << n;
        // The total occupies bytes 4 to 7, so a shorter prefix has no room for it.
        if (n >= 8) {
            put_u32(cut, 4, static_cast<std::uint32_t>(n));
            EXPECT_NE(decode(cut.data(), cut.size(), out), DecodeResult::ok) << n << ", total made to fit";
        }
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes b = good;
        b[i] = 0xFF;
        HSMCallParam out;
        if (decode(b.data(), b.size(), out) == DecodeResult::ok) {
            // Accepted texts fill the total exactly, so a damaged record that still decodes must
            // have the same size when encoded again. A changed text unit alters the content but
            // not the length.
            EXPECT_EQ(encoded_size(out), b.size()) << i;  // only the fixed integers may change
        }
    }
}

TEST(SmcallCodec, GeometryOfTheStartUpNumbers) {
    Geometry g;
    ASSERT_TRUE(make_geometry(6144, 15, 6144, 10, g));  // the plug-in's numbers
    // A slot is a 32-byte head, the request buffer and the reply buffer, here 12320 bytes. Fifteen
    // of them after the 64-byte map header make 184864.
    EXPECT_EQ(g.slot_stride, 32u + 6144u + 6144u);
    EXPECT_EQ(g.total_bytes, 64u + 15u * g.slot_stride);
    EXPECT_EQ(g.timeout_ms, 10000u);
    // The offset points past the slot's head to the buffer itself: 64 + 12320 + 32 = 12416 for
    // slot 1.
    EXPECT_EQ(g.request_offset(1), 64u + g.slot_stride + 32u);
    EXPECT_EQ(g.reply_offset(0), 64u + 32u + 6144u);
    // The last reply buffer ends exactly where the map ends.
    EXPECT_EQ(g.reply_offset(14) + g.reply_bytes, g.total_bytes);

    struct Case {
        // Signed 64-bit values let negative and oversized settings reach make_geometry unchanged;
        // as unsigned 32-bit numbers, -6144 would turn into a huge size.
        long long request, slots, reply, timeout;
        bool ok;
    };
    const long long min = kMinRecordBytes, max = kMaxBufferBytes;
    // The first two rows show that both ends of each range are allowed. The others move one value
    // out of range at a time.
    const Case cases[] = {
        {min, 1, min, 1, true},
        {max, kMaxSlots, max, kMaxTimeoutS, true},
        {min - 1, 1, min, 1, false},
        {min, 1, min - 1, 1, false},
        {max + 1, 1, min, 1, false},
        {min, 1, max + 1, 1, false},
        {min, 0, min, 1, false},
        {min, kMaxSlots + 1, min, 1, false},
        {min, -1, min, 1, false},
        {min, 1, min, 0, false},
        {min, 1, min, kMaxTimeoutS + 1, false},
        {-6144, 15, 6144, 10, false},
        {6144, 15, 6144, -10, false},
    };
    for (const auto& c : cases) {
        Geometry out;
        EXPECT_EQ(make_geometry(c.request, c.slots, c.reply, c.timeout, out), c.ok)
            << c.request << " " << c.slots << " " << c.reply << " " << c.timeout;
    }
    Geometry big;
    ASSERT_TRUE(make_geometry(max, kMaxSlots, max, 1, big));
    EXPECT_EQ(big.total_bytes % 8u, 0u);
    EXPECT_EQ(big.reply_offset(kMaxSlots - 1) + big.reply_bytes, big.total_bytes);
}

TEST(SmcallCodec, ClientReadsOnlyAHeaderThatFitsItsView) {
    Geometry g;
    ASSERT_TRUE(make_geometry(100, 3, 200, 2, g));
    // The view is five bytes longer than the layout: a client accepts a larger view, but not a
    // smaller one.
    Bytes view(g.total_bytes + 5, 0);
    write_header(g, 1234, view.data());
    Geometry out;
    EXPECT_FALSE(read_geometry(view.data(), view.size(), out)) << "no magic yet: the server is still starting";
    // write_header leaves the magic out, and it is set as a separate last step. A client that
    // looks earlier finds no magic and does not use a half-written header.
    put_u32(view, header::magic, kMapMagic);
    ASSERT_TRUE(read_geometry(view.data(), view.size(), out));
    EXPECT_EQ(out.slots, 3u);
    EXPECT_EQ(out.request_bytes, 100u);
    EXPECT_EQ(out.reply_bytes, 200u);
    EXPECT_EQ(out.timeout_ms, 2000u);
    EXPECT_EQ(out.slot_stride, g.slot_stride);
    EXPECT_TRUE(read_geometry(view.data(), g.total_bytes, out));

    struct Case {
        const char* what;
        std::uint32_t field;
        std::uint32_t value;
    };
    // The client recomputes the layout from the header fields, so a stride that disagrees with the
    // buffer sizes is refused as well. A fourth slot would need a whole stride more, while the
    // view has five bytes to spare.
    const Case tampered[] = {
        {"version", header::version, kLayoutVersion + 1},
        {"header size", header::header_bytes, kHeaderBytes + 4},
        {"slots beyond the view", header::slots, 4},
        {"no slots", header::slots, 0},
        {"stride", header::slot_stride, g.slot_stride - 8},
        {"request buffer beyond the view", header::request_bytes, 100 + 64},
        {"reply buffer too small", header::reply_bytes, kMinRecordBytes - 1},
        {"timeout not whole seconds", header::timeout_ms, 1500},
        {"timeout zero", header::timeout_ms, 0},
    };
    for (const auto& c : tampered) {
        // Each row starts from a fresh copy, so just one field is wrong at a time.
        Bytes v = view;
        put_u32(v, c.field, c.value);
        EXPECT_FALSE(read_geometry(v.data(), v.size(), out)) << c.what;
    }
    EXPECT_FALSE(read_geometry(view.data(), g.total_bytes - 1, out)) << "layout one byte past the view";
    EXPECT_FALSE(read_geometry(view.data(), kHeaderBytes - 1, out)) << "view smaller than the header";
}

TEST(SmcallCodec, SlotWordsAndCallIds) {
    const std::uint32_t w = make_word(0x00ABCDEFu, kServing);
    EXPECT_EQ(word_state(w), static_cast<std::uint32_t>(kServing));
    EXPECT_EQ(word_generation(w), 0x00ABCDEFu);
    // Bits above the 24th are dropped, so they cannot spill into the state that shares the word.
    EXPECT_EQ(make_word(0x01000001u, kFree), make_word(1, kFree));  // the generation keeps 24 bits
    EXPECT_EQ(next_generation(kGenerationMask), 0u);
    // The same state under the next generation is a different word, so a comparison with a word
    // from an earlier use of the slot fails.
    EXPECT_NE(make_word(next_generation(5), kClaimed), make_word(5, kClaimed));
    // The slot number takes the top byte, 14 being 0x0E, and the generation the lower three.
    EXPECT_EQ(make_call_id(14, 0x00123456u), 0x0E123456u);
}

TEST(SmcallCodec, ReclaimOnlyWhatALiveClientWouldHaveMovedOn) {
    struct Case {
        std::uint32_t state;
        std::uint32_t busy_ms;
        bool want;
    };
    // The limit is the call timeout plus a grace period, and reaching it exactly is enough: limit
    // - 1 keeps the slot, limit reclaims it.
    const std::uint32_t t = 1000, limit = t + kReclaimGraceMs;
    const Case cases[] = {
        {kFree, 0xFFFFFFFFu, false},  {kPosted, 0xFFFFFFFFu, false},  // the worker serves it instead
        {kClaimed, limit - 1, false}, {kClaimed, limit, true},
        {kReplied, limit, true},                            // the client never collected its reply
        {kServing, limit, true},                            // a word no idle worker would leave: forged
        {kAbandoned, limit, true},    {0x77, limit, true},  // no state at all
        {0x77, limit - 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_reclaim(make_word(9, c.state), c.busy_ms, t), c.want) << c.state << " " << c.busy_ms;
    }
    // Added in 32 bits, the limit would wrap round to a small number and a slot still within its
    // time would be reclaimed.
    EXPECT_FALSE(should_reclaim(make_word(1, kClaimed), 0xFFFFFFFFu - 1, 0xFFFFFFFFu)) << "no 32-bit wrap of the limit";
}

TEST(SmcallCodec, ClientTimeBudget) {
    struct Remaining {
        std::uint32_t start, now, budget, want;
    };
    // Elapsed time is the unsigned difference, which stays right across a wrap: 0x10 - 0xFFFFFF00
    // is 0x110, or 272 ms, leaving 228 of 500. Once the budget is used up the result stays at 0
    // and does not go below it.
    const Remaining rem[] = {
        {100, 100, 500, 500},
        {100, 599, 500, 1},
        {100, 600, 500, 0},
        {100, 5000, 500, 0},
        {0xFFFFFF00u, 0x00000010u, 500, 500 - 0x110},  // the tick counter wrapped
        {0xFFFFFF00u, 0x00000200u, 500, 0},
    };
    for (const auto& c : rem) EXPECT_EQ(remaining_ms(c.start, c.now, c.budget), c.want) << c.start << " " << c.now;

    struct Effective {
        long long caller;
        std::uint32_t server, want;
    };
    // Zero or a negative value means the server's timeout, and a caller can shorten that but not
    // extend it. LLONG_MAX has to be compared before it is narrowed to 32 bits.
    const Effective eff[] = {
        {0, 10000, 10000},     {-5, 10000, 10000},        {250, 10000, 250}, {10000, 10000, 10000},
        {60000, 10000, 10000}, {LLONG_MAX, 10000, 10000}, {1, 1000, 1},
    };
    for (const auto& c : eff) EXPECT_EQ(effective_timeout_ms(c.caller, c.server), c.want) << c.caller;
}

TEST(SmcallCodec, ServerNamesAndObjectNames) {
    struct Case {
        HString name;
        bool ok;
    };
    const HChar with_control[] = {u'a', 0x01, u'b'};
    // A backslash is refused because it separates the namespace prefix in Windows object names,
    // and object_name adds that prefix itself. A forward slash has no such meaning and passes.
    const Case cases[] = {
        {h("QMZKAgentSMMCallServerMark"), true},
        {h(std::string(kMaxServerNameChars, 'x').c_str()), true},
        {h(std::string(kMaxServerNameChars + 1, 'x').c_str()), false},
        {HString(), false},
        {h("Global\\Mark"), false},
        {h("a/b"), true},
        {HString(with_control, 3), false},
        {h("del\x7f"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_server_name(c.name), c.ok) << c.name.to_utf8();

    const HString s = h("QMZKAgentSMMCallServerMark");
    // There is one mapping for each server, so its name carries no number; events exist for each
    // slot and end in the slot index.
    EXPECT_EQ(object_name(s, ObjectKind::mapping, 0).to_utf8(), "Global\\QMZKAgentSMMCallServerMark.smcall.map");
    EXPECT_EQ(object_name(s, ObjectKind::request_event, 0).to_utf8(), "Global\\QMZKAgentSMMCallServerMark.smcall.req.0");
    EXPECT_EQ(object_name(s, ObjectKind::reply_event, 14).to_utf8(), "Global\\QMZKAgentSMMCallServerMark.smcall.rep.14");
}

}  // namespace

TEST(SmcallCodec, RetryPausesStayWithinTheirBoundsForEveryRandomValue) {
    struct Case {
        std::uint32_t random;
        std::uint32_t want_ms;
    };
    const Case cases[] = {
        {0, kRetryMinMs},
        {1, kRetryMinMs + 1},
        {kRetryMaxMs - kRetryMinMs, kRetryMaxMs},
        {kRetryMaxMs - kRetryMinMs + 1, kRetryMinMs},  // wraps round, never past the ceiling
        {0xFFFFFFFFu, kRetryMinMs + 0xFFFFFFFFu % (kRetryMaxMs - kRetryMinMs + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        EXPECT_EQ(retry_pause_ms(c.random), c.want_ms);
        EXPECT_GE(retry_pause_ms(c.random), kRetryMinMs);
        EXPECT_LE(retry_pause_ms(c.random), kRetryMaxMs);
    }
}
