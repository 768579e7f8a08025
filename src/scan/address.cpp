// Address parsing, formatting, prefixes and enumeration.
#include "scan/address.h"

#include <fmt/format.h>

namespace netroster::scan {

namespace {

// Reads exactly four dot-separated decimal parts with nothing after them; checking v > 255 after
// each digit rejects "256" at its last digit, so v never grows large.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    // A part of more than one digit that starts with 0, such as "01", is rejected; a lone "0"
    // passes.
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // leading zero
    out[static_cast<std::size_t>(part++)] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (!s.empty()) {
    // A group of up to four hex digits, or an embedded IPv4 address at the end.
    std::size_t i = 0;
    unsigned v = 0;
    while (i < s.size() && i < 5 && hexVal(s[i]) >= 0) {
      v = (v << 4) | static_cast<unsigned>(hexVal(s[i]));
      ++i;
    }
    if (i == 0 || i > 4) {
      if (i > 4) return std::nullopt;
    }
    // Digits followed by '.' start an embedded IPv4 address, reparsed as decimal from the group's
    // start; it must fill the last four bytes, so 12 bytes must already be written or a "::" must
    // exist to pad.
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k)
        out[static_cast<std::size_t>(n + k)] = (*v4)[static_cast<std::size_t>(k)];
      n += 4;
      s = {};
      break;
    }
    if (i == 0) return std::nullopt;
    if (n + 2 > 16) return std::nullopt;
    out[static_cast<std::size_t>(n)] = static_cast<uint8_t>(v >> 8);
    out[static_cast<std::size_t>(n + 1)] = static_cast<uint8_t>(v);
    n += 2;
    s.remove_prefix(i);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;  // trailing single colon
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
    if (n == 16) return std::nullopt;
  }
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) {
      out[static_cast<std::size_t>(k + shift)] = out[static_cast<std::size_t>(k)];
    }
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<std::size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

// Mapped means IPv6 with ten zero bytes, then 0xff 0xff, then the IPv4 bytes in 12..15.
bool IPAddr::isV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

IPAddr IPAddr::unmap() const {
  if (!isV4Mapped()) return *this;
  IPAddr r;
  r.v6 = false;
  for (int i = 0; i < 4; ++i)
    r.b[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(12 + i)];
  return r;
}

std::optional<IPAddr> parseIP(std::string_view s) {
  IPAddr a;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseV4(s);
    if (!v4) return std::nullopt;
    for (int i = 0; i < 4; ++i)
      a.b[static_cast<std::size_t>(i)] = (*v4)[static_cast<std::size_t>(i)];
    return a;
  }
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  auto v6 = parseV6(s);
  if (!v6) return std::nullopt;
  a.v6 = true;
  a.b = *v6;
  return a;
}

std::string formatIP(const IPAddr& a) {
  if (!a.v6) return fmt::format("{}.{}.{}.{}", a.b[0], a.b[1], a.b[2], a.b[3]);
  if (a.isV4Mapped()) return fmt::format("::ffff:{}.{}.{}.{}", a.b[12], a.b[13], a.b[14], a.b[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) {
    g[i] = static_cast<uint16_t>((a.b[static_cast<std::size_t>(2 * i)] << 8) |
                                 a.b[static_cast<std::size_t>(2 * i + 1)]);
  }
  // The longest run of two or more zero groups, leftmost on a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only runs of two or more qualify, and the comparison is strict, so for 2001:db8:0:0:1:0:0:1
    // the first run wins, giving 2001:db8::1:0:0:1; a single zero group prints as 0.
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<Prefix> parsePrefix(std::string_view s) {
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail(fmt::format("invalid CIDR \"{}\": no '/'", s));
  std::string_view addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (addr.find('%') != std::string_view::npos) {
    return fail(fmt::format("invalid CIDR \"{}\": zone not allowed", s));
  }
  auto ip = parseIP(addr);
  if (!ip) return fail(fmt::format("invalid CIDR \"{}\": bad address \"{}\"", s, addr));
  // Bits must be one to three digits with no leading zero, so "0" is allowed but "08" and "1234"
  // are not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) {
    return fail(fmt::format("invalid CIDR \"{}\": bad bits after slash: \"{}\"", s, bits));
  }
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') {
      return fail(fmt::format("invalid CIDR \"{}\": bad bits after slash: \"{}\"", s, bits));
    }
    n = n * 10 + (c - '0');
  }
  // The limit follows the parsed family: /33 fails for IPv4 but is fine for IPv6.
  if (n > ip->bits()) {
    return fail(fmt::format("invalid CIDR \"{}\": prefix length out of range", s));
  }
  return Prefix{*ip, n};
}

Result<std::vector<IPAddr>> enumerateIPs(std::string_view cidr) {
  auto p = parsePrefix(cidr);
  if (!p) return std::unexpected(p.error());
  // H is the number of host bits, capped by M: an IPv4 /24 gives H=8 and 256 addresses, while an
  // IPv4 /15 (H=17) or an IPv6 /119 (H=9) is rejected.
  const int B = p->addr.bits();
  const int M = p->addr.v6 ? 8 : 16;
  const int H = B - p->len;
  if (H > M)
    return fail(fmt::format("prefix /{} too large (max /{} for this family)", p->len, B - M));
  IPAddr cur = p->addr;
  const int nbytes = B / 8;
  // Clears every host bit so that counting starts at the network address, even when the text had
  // host bits set.
  for (int bit = p->len; bit < B; ++bit) {
    cur.b[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  const uint32_t count = uint32_t{1} << H;
  // Network and broadcast are dropped only for IPv4 with at least two host bits: a /24 yields 254
  // addresses, a /31 both of its 2, and a /32 its single one.
  const bool dropEnds = !p->addr.v6 && H >= 2;
  std::vector<IPAddr> out;
  out.reserve(count);
  for (uint32_t j = 0; j < count; ++j) {
    if (!(dropEnds && (j == 0 || j == count - 1))) out.push_back(cur);
    // Increment; stop at the end of the address space.
    int k = nbytes - 1;
    while (k >= 0) {
      auto& byte = cur.b[static_cast<std::size_t>(k)];
      if (++byte != 0) break;
      --k;
    }
    if (k < 0) break;
  }
  return out;
}

// Text that does not parse keeps rank 0 and zero bytes, so all such texts compare equal to each
// other and sort before every address.
AddrKey addrKey(std::string_view text) {
  AddrKey k;
  auto a = parseIP(text);
  if (!a) return k;
  k.rank = a->v6 ? 2 : 1;
  k.b = a->b;
  return k;
}

int compareAddrText(std::string_view a, std::string_view b) {
  auto ka = addrKey(a), kb = addrKey(b);
  if (ka < kb) return -1;
  if (kb < ka) return 1;
  return 0;
}

}  // namespace netroster::scan
