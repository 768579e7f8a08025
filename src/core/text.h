// Text helpers shared by every subsystem: UTF-8 decoding, Unicode white space,
// the byte-limit cutter for form input, word splitting and tag normalising.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netroster::core {

// One decoded character: the code point (or kBadRune) and its length in bytes.
struct Rune {
  char32_t cp;  // the code point; kBadRune for an invalid sequence
  int len;      // bytes consumed, at least 1
};
inline constexpr char32_t kBadRune = 0xFFFD;

// Decodes the UTF-8 character at the start of `s` (which must not be empty).
// An invalid or truncated sequence yields {kBadRune, 1}.
Rune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of `cp` to `out`.
void appendRune(std::string& out, char32_t cp);

// True for the Unicode white-space class (ASCII space and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t cp);

// Returns `s` unchanged when it has at most `limit` bytes; otherwise its first
// `limit` bytes with every invalid UTF-8 run removed, so a character split by
// the cut disappears whole. Nothing is trimmed and no marker is added.
std::string truncate(std::string_view s, std::size_t limit);

// Splits `s` at every run of Unicode white space and drops empty words.
std::vector<std::string> fields(std::string_view s);

// Joins the words of `s` (see fields) with single spaces.
std::string normalizeTags(std::string_view s);

// Parses an optionally signed decimal 64-bit integer made of digits only.
// Returns false for anything else, including values outside the range.
bool parseInt64(std::string_view s, int64_t& out);

// Like parseInt64, but a number beyond the range saturates to the nearest
// extreme; text that is not a number gives false.
bool parseInt64Saturating(std::string_view s, int64_t& out);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hexEncode(std::string_view bytes);

}  // namespace netroster::core
