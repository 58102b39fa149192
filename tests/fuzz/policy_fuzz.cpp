// The policy file over arbitrary file content: decoding, then the line parser. Bytes that are not
// UTF-8 are read as Latin-1 here, standing in for the ANSI code page that only Windows can apply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ostrel/policy_file.h"
#include "agent/ostrel/public/ip_address.h"
#include "agent/ostrel/public/range_index.h"
#include "agent/text/config_text.h"

namespace {

// Every problem the parser reports is quoted into the log; a message stays short and on one line.
constexpr std::size_t kMaxIssueLines = 51;     // 50 reports and the "and N more" line
constexpr std::size_t kMaxMessageChars = 200;  // fixed wording plus a quote of at most 60 characters

void check_range(const HIPPortFromTo_Local& r) {
    ostrel::IpAddress from, to;
    if (!ostrel::parse_ip(r.ip_from.to_u16(), from) || !ostrel::parse_ip(r.ip_to.to_u16(), to) || !from.same_family(to) ||
        from.compare(to) > 0 || r.port_from < 0 || r.port_from > r.port_to || r.port_to > 65535)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string text;
    if (!agent_text::decode_unicode_text(bytes, text)) {
        text.clear();
        for (unsigned char c : bytes) text += static_cast<char16_t>(c);
    }
    const ostrel::PolicyParse parse = ostrel::parse_policy_text(text);

    if (parse.issues.size() > kMaxIssueLines) __builtin_trap();
    for (const ostrel::PolicyIssue& issue : parse.issues) {
        const std::u16string m = issue.message.to_u16();
        if (issue.line < 1 || m.size() > kMaxMessageChars) __builtin_trap();
        for (char16_t c : m) {
            if (c < 0x20) __builtin_trap();
        }
    }
    for (const DBDataControlPolicy5_Local& p : parse.policies) {
        if (!p.name.not_empty()) __builtin_trap();
        for (const HString& app : p.app_patterns) {
            if (!app.not_empty()) __builtin_trap();
        }
        for (const HIPGroup_Local& g : p.ip_groups) {
            if (!g.name.not_empty()) __builtin_trap();
            for (const HIPPortFromTo_Local& r : g.ip_ranges) check_range(r);
        }
    }

    // The index answers as the texts do: probed at every range's ends and just past them.
    for (const DBDataControlPolicy5_Local& p : parse.policies) {
        for (const HIPGroup_Local& g : p.ip_groups) {
            HIPGroup_Local indexed = g;
            ostrel::attach_index(indexed, ostrel::RangeIndex::build(indexed.ip_ranges));
            const HList<HIPPortFromTo_Local> plain = g.ip_ranges;
            for (const HIPPortFromTo_Local& r : g.ip_ranges) {
                for (const HString* addr : {&r.ip_from, &r.ip_to}) {
                    for (int port : {r.port_from - 1, r.port_from, r.port_to, r.port_to + 1}) {
                        const bool a = ostrel::find_range(indexed.ip_ranges, *addr, port) >= 0;
                        const bool b = ostrel::find_range(plain, *addr, port) >= 0;
                        if (a != b) __builtin_trap();
                    }
                }
            }
        }
    }
    return 0;
}
