/*
 * Computes SHA-256 digests and draws secure random bytes through OpenSSL, then renders them as
 * hex, Base64 or UUID text. The hex digest runs through the incremental Sha256 class, while the
 * Base64 one is computed in a single call. The random text functions build on random_bytes, and
 * hex output shares one helper. A failed digest or random draw throws RuntimeError, so no partial
 * result gets out.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/errors.h"

namespace halvane {

static std::string to_hex(const unsigned char* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xA7 becomes "a7".
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hex();
}

std::string sha256_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) throw RuntimeError("sha256 failed");
  // Sized for the largest digest, 89 bytes; SHA-256's 32 bytes fill 44 characters plus a NUL,
  // which n leaves out.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, md, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // A throwing constructor gets no destructor call, so the context is freed here; null is
    // accepted.
    EVP_MD_CTX_free(context_);
    throw RuntimeError("sha256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(context_, data.data(), data.size()) != 1) throw RuntimeError("sha256 failed");
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(context_, md, &len) != 1) throw RuntimeError("sha256 failed");
  return to_hex(md, len);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw RuntimeError("secure random source unavailable");
  return out;
}

std::string random_hex(std::size_t digits) {
  // Rounds up for odd counts: 5 digits draw 3 bytes, giving 6 digits cut to 5.
  std::string bytes = random_bytes((digits + 1) / 2);
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).substr(0, digits);
}

std::string uuid4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Forces the variant bits, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(reinterpret_cast<const unsigned char*>(b.data()), 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths; only a length mismatch returns early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halvane
