// bcrypt via crypt_gensalt_rn / crypt_rn.
#include "auth/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/random.h"

namespace netroster::auth {

namespace {
std::string g_dummy;  // written once by InitDummyHash, read-only afterwards

// The shape of the hash is checked before crypt_rn sees it: 60 characters, a $2a$, $2b$ or $2y$
// prefix, two cost digits, '$' at index 6, and then only characters of the bcrypt alphabet.
bool wellFormed(const std::string& hash) {
  if (hash.size() != 60) return false;
  if (hash.compare(0, 4, "$2a$") != 0 && hash.compare(0, 4, "$2b$") != 0 &&
      hash.compare(0, 4, "$2y$") != 0) {
    return false;
  }
  if (hash[6] != '$') return false;
  for (std::size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    const bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  // hash[4] must be '0'–'3' and hash[5] any digit, so costs from 00 to 39 pass.
  return hash[4] >= '0' && hash[4] <= '3' && hash[5] >= '0' && hash[5] <= '9';
}
}  // namespace

Result<std::string> HashPassword(const std::string& password) {
  if (password.size() > kMaxPasswordBytes) {
    return fail("bcrypt: password length exceeds 72 bytes");
  }
  // A NUL byte would cut off the c_str() passed to crypt_rn, so only the part before it would be
  // hashed.
  if (password.find('\0') != std::string::npos) return fail("bcrypt: password contains a NUL byte");
  // These 16 random bytes are passed to crypt_gensalt_rn as the entropy for the salt.
  auto salt = core::randomBytes(16);
  if (!salt) return std::unexpected(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof setting) == nullptr) {
    return fail(std::string("bcrypt: gensalt: ") + std::strerror(errno));
  }
  // crypt_data is a large struct, so it goes on the heap; each call gets its own copy, so
  // concurrent calls share no state.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt reports failure either by returning null or by returning a string that starts with
  // '*'.
  if (out == nullptr || out[0] == '*') return fail(std::string("bcrypt: ") + std::strerror(errno));
  return std::string(out);
}

bool CheckPassword(const std::string& hash, const std::string& password) {
  if (!wellFormed(hash)) return false;
  if (password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  // The recomputed text is compared with the stored hash in constant time, so the time taken does
  // not depend on where the two differ.
  return core::constantTimeEqual(out, hash);
}

Result<void> InitDummyHash() {
  // The password is a fixed one; only the resulting hash is used, so checks for unknown names
  // still cost a real bcrypt run.
  auto h = HashPassword("nr!x");
  if (!h) return std::unexpected(h.error());
  g_dummy = std::move(*h);
  return {};
}

const std::string& DummyHash() {
  return g_dummy;
}

}  // namespace netroster::auth
