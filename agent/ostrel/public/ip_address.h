// Address texts of the data-centre library: parsing IPv4 and IPv6 texts into one comparable
// form. Portable and pure; is_ip_port_in_vt and the policy-file parser both use it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

// An address in one 16-byte form. IPv4 addresses, and IPv6 addresses in the IPv4-mapped block
// ::ffff:0:0/96, are held as that mapped form with v4 set, so "1.2.3.4" and "::ffff:1.2.3.4"
// are the same address. Byte order is network order, so comparing bytes compares addresses.
struct IpAddress {
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};

    bool same_family(const IpAddress& o) const { return v4 == o.v4; }
    int compare(const IpAddress& o) const;  // <0, 0, >0; only meaningful within one family
};

// Strict parsers: no blanks, no brackets, no zone index ("%eth0"), no leading zeros in IPv4
// parts (they read as octal to some parsers, so "010.0.0.1" is refused rather than guessed).
// IPv6: up to eight groups of one to four hex digits, one "::" at most, an optional dotted
// IPv4 tail. Return false for anything else and leave `out` unspecified.
bool parse_ipv4(std::u16string_view text, std::array<std::uint8_t, 4>& out);
bool parse_ipv6(std::u16string_view text, std::array<std::uint8_t, 16>& out);
// Either family; the family is decided by the text (':' means IPv6).
bool parse_ip(std::u16string_view text, IpAddress& out);

// A port text: one to five decimal digits, 0..65535, nothing else.
bool parse_port(std::u16string_view text, int& out);

}  // namespace ostrel
