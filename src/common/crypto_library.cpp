// libcrypto, opened at the first digest or random draw (see
// common/lazy_library.h): loading and relocating it costs more than the rest
// of a `--version` start together, and many commands never hash anything.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/lazy_library.h"

namespace {
// constinit guarantees initialisation without run-time code, so the object is ready even if
// another file's static initialiser hashes something.
constinit halvane::LazyLibrary crypto_library{"libcrypto.so.3"};
}  // namespace

extern "C" {

// The parentheses around the name keep a function-like macro of that name from expanding. This
// defines the symbol callers link against, with the header's signature, and passes the call to
// real, which the macro line provides.
int(EVP_Digest)(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                ENGINE* impl) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_Digest);
  return real(data, count, md, size, type, impl);
}

// The returned algorithm object belongs to libcrypto and is not freed by callers.
const EVP_MD*(EVP_sha256)(void) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_sha256);
  return real();
}

// Allocation and release both go through crypto_library, so one copy of libcrypto owns the
// context.
EVP_MD_CTX*(EVP_MD_CTX_new)(void) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_MD_CTX_new);
  return real();
}

void(EVP_MD_CTX_free)(EVP_MD_CTX* context) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_MD_CTX_free);
  real(context);
}

int(EVP_DigestInit_ex)(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* impl) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_DigestInit_ex);
  return real(context, type, impl);
}

int(EVP_DigestUpdate)(EVP_MD_CTX* context, const void* data, size_t count) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_DigestUpdate);
  return real(context, data, count);
}

int(EVP_DigestFinal_ex)(EVP_MD_CTX* context, unsigned char* md, unsigned int* size) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_DigestFinal_ex);
  return real(context, md, size);
}

int(EVP_EncodeBlock)(unsigned char* out, const unsigned char* in, int length) {
  HALVANE_LAZY_FORWARD(crypto_library, EVP_EncodeBlock);
  return real(out, in, length);
}

// The result passes through unchanged, since random_bytes treats anything but 1 as failure.
int(RAND_bytes)(unsigned char* out, int count) {
  HALVANE_LAZY_FORWARD(crypto_library, RAND_bytes);
  return real(out, count);
}

int(CRYPTO_memcmp)(const void* a, const void* b, size_t length) {
  HALVANE_LAZY_FORWARD(crypto_library, CRYPTO_memcmp);
  return real(a, b, length);
}

}  // extern "C"
