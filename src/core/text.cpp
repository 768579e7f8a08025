// Text helpers: UTF-8, white space, truncate, fields, normalizeTags, integers.
#include "core/text.h"

#include <limits>

namespace netroster::core {

// The lead byte decides how many continuation bytes follow and how many payload bits it holds.
// Bytes 0x80..0xC1 and 0xF5 and up are never valid leads. For example, C3 A9 gives need 1 and cp
// 0x03, then (0x03 << 6) | 0x29 = 0xE9, returned as {0xE9, 2}.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kBadRune, 1};
  }
  // A sequence cut short by the end of `s` counts as invalid, and only its lead byte is consumed.
  if (s.size() < static_cast<std::size_t>(need) + 1) return {kBadRune, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return {kBadRune, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would decode to 0, below 0x800), values past U+10FFFF, and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBadRune, 1};
  return {cp, need + 1};
}

// The input is not checked. The branch is chosen purely by magnitude, so callers pass real code
// points. kBadRune encodes as EF BF BD.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000..U+200A, the run of typographic spaces.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// For example, "aé" (61 C3 A9) with limit 2 cuts to 61 C3. The lone C3 decodes as bad and is
// dropped, giving "a". Invalid bytes anywhere in the cut are dropped, not only the split one.
std::string truncate(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string_view cut = s.substr(0, limit);
  std::string out;
  out.reserve(cut.size());
  while (!cut.empty()) {
    Rune r = decodeRune(cut);
    // A genuine U+FFFD in the input decodes with len 3, so only a single byte at or above 0x80
    // counts as bad.
    const bool bad = r.len == 1 && static_cast<unsigned char>(cut[0]) >= 0x80;
    if (!bad) out.append(cut.substr(0, static_cast<std::size_t>(r.len)));
    cut.remove_prefix(static_cast<std::size_t>(r.len));
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    const bool bad = r.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    const bool space = !bad && isUnicodeSpace(r.cp);
    if (space) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<std::size_t>(r.len);
  }
  // Flushes a word that runs to the end of `s`.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// For example, "  x\ty  " becomes "x y", and text made only of space becomes "".
std::string normalizeTags(std::string_view s) {
  std::string out;
  for (const auto& w : fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

namespace {
// Parses sign and digits; `overflow` reports a value beyond the range.
bool parseDigits(std::string_view s, int64_t& out, bool& overflow) {
  overflow = false;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The negative limit is 2^63 so that INT64_MIN's magnitude fits. The positive limit is 2^63-1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // After overflow, scanning goes on so that a later non-digit still makes the whole text
    // invalid.
    if (overflow) continue;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v*10+d > limit without overflowing. For v=922337203685477580, d=8 gives (limit-8)/10 =
    // 922337203685477579, which is exceeded. d=7 passes and yields INT64_MAX.
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return true;
  }
  // The negation is done in unsigned arithmetic. v = 2^63 wraps to the bit pattern of INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}
}  // namespace

// `out` is written only on success.
bool parseInt64(std::string_view s, int64_t& out) {
  bool overflow;
  int64_t v;
  if (!parseDigits(s, v, overflow) || overflow) return false;
  out = v;
  return true;
}

// `out` is never written when false is returned.
bool parseInt64Saturating(std::string_view s, int64_t& out) {
  bool overflow;
  return parseDigits(s, out, overflow);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace netroster::core
