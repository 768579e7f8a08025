// Secure random bytes, constant-time comparison and SHA-256 via libcrypto.
#include "core/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text.h"

namespace netroster::core {

// Sizes the buffer first and fills it in place. On failure, the first queued libcrypto error is
// turned into text and prefixed with "random source: ", and no bytes are returned.
Result<std::string> randomBytes(std::size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return fail(std::string("random source: ") + msg);
  }
  return buf;
}

// An error from randomBytes is passed on unchanged. For example, 16 bytes become 32 hex
// characters.
Result<std::string> randomHex(std::size_t n) {
  auto b = randomBytes(n);
  if (!b) return std::unexpected(b.error());
  return hexEncode(*b);
}

// Only the length check can return early, so timing can reveal the lengths but not where the bytes
// differ. Two empty views are equal without calling CRYPTO_memcmp.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len is set to 32, so the hex text is 64 characters.
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace netroster::core
