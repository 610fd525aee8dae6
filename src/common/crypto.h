// Digests and secure randomness (OpenSSL).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace halvane {

std::string sha256_hex(std::string_view data);          // 64 lower-case hex digits
std::string sha256_base64(std::string_view data);       // standard Base64 with padding (CSP hashes)
std::string random_bytes(std::size_t count);             // from the OS CSPRNG; throws RuntimeError on failure
std::string random_hex(std::size_t digits);              // `digits` lower-case hex digits
std::string uuid4();                                      // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
bool constant_time_equals(std::string_view a, std::string_view b);

// SHA-256 of text fed in pieces, so that a large text need never be whole in
// memory: the digest is sha256_hex of the pieces joined.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex();  // once, after the last piece

 private:
  evp_md_ctx_st* context_;
};

}  // namespace halvane
