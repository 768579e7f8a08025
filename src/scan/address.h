// IP addresses, CIDR prefixes and the one text form of an address that every
// part of discovery writes and compares: IPv4 dotted decimal, IPv6 in RFC 5952
// form, IPv4-mapped IPv6 as ::ffff:a.b.c.d.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace netroster::scan {

struct IPAddr {
  bool v6 = false;              // IPv6 family (IPv4-mapped included)
  std::array<uint8_t, 16> b{};  // IPv4: bytes 0..3; IPv6: all 16

  int bits() const { return v6 ? 128 : 32; }
  bool isV4Mapped() const;
  // The plain IPv4 address of an IPv4-mapped one; other addresses unchanged.
  IPAddr unmap() const;
  auto operator<=>(const IPAddr&) const = default;
};

// Parses an IPv4 (no leading zeros) or IPv6 address; no zone.
std::optional<IPAddr> parseIP(std::string_view s);

// The text form of an address.
std::string formatIP(const IPAddr& a);

struct Prefix {
  IPAddr addr;  // as written, host bits not cleared
  int len = 0;  // prefix length
};

// Parses "address/length"; the error names the problem.
Result<Prefix> parsePrefix(std::string_view s);

// The addresses of the subnet `cidr` in ascending order: at most 16 host bits
// for IPv4 (network and broadcast left out from /30 down), 8 for IPv6.
Result<std::vector<IPAddr>> enumerateIPs(std::string_view cidr);

// Total order of address texts for sorting hosts: texts that are not
// addresses first, then IPv4, then IPv6 (mapped counted as IPv6), each in
// numeric order. Returns <0, 0 or >0.
int compareAddrText(std::string_view a, std::string_view b);

// A sort key for compareAddrText's order: family rank then bytes.
struct AddrKey {
  int rank = 0;                 // 0 not an address, 1 IPv4, 2 IPv6
  std::array<uint8_t, 16> b{};  // address bytes
  auto operator<=>(const AddrKey&) const = default;
};
AddrKey addrKey(std::string_view text);

// Sorts `rows` by the address text that `ip` reads from each, in
// compareAddrText's order; each text is parsed once.
template <class T, class IP>
void sortByAddress(std::vector<T>& rows, IP ip) {
  std::vector<std::pair<AddrKey, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(addrKey(ip(rows[i])), i);
  std::sort(keys.begin(), keys.end());
  std::vector<T> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
}

}  // namespace netroster::scan
