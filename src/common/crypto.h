// Digests and secure randomness (OpenSSL).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

std::string sha256_hex(std::string_view data);          // 64 lower-case hex digits
std::string sha256_base64(std::string_view data);       // standard Base64 with padding (CSP hashes)
std::string random_bytes(std::size_t count);             // from the OS CSPRNG; throws RuntimeError on failure
std::string random_hex(std::size_t digits);              // `digits` lower-case hex digits
std::string uuid4();                                      // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace halvane
