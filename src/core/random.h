// The cryptographically secure random source and constant-time comparison.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace netroster::core {

// Returns `n` bytes from the secure random source, or the source's error.
Result<std::string> randomBytes(std::size_t n);

// Returns `n` random bytes written as 2n lower-case hexadecimal characters.
Result<std::string> randomHex(std::size_t n);

// True when `a` and `b` have the same length and bytes; the time taken does not
// depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// SHA-256 digest of `s` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view s);

}  // namespace netroster::core
