// bcrypt password hashing ("$2a$", cost 10) through libxcrypt.
#pragma once

#include <string>

#include "core/error.h"

namespace netroster::auth {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Returns the 60-character bcrypt text of `password`. A password over 72
// bytes, or one holding a NUL byte, is refused before hashing.
Result<std::string> HashPassword(const std::string& password);

// True exactly when `password` matches `hash`; a malformed hash gives false.
bool CheckPassword(const std::string& hash, const std::string& password);

// Makes the dummy hash once; call before any request is served. Returns the
// hasher's error on failure.
Result<void> InitDummyHash();

// The hash unknown user names are checked against.
const std::string& DummyHash();

}  // namespace netroster::auth
