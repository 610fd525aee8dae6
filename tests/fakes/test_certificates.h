// Certificates made at test time with the openssl command: a test CA, a server
// certificate for 127.0.0.1 signed by it, a certificate for another host name
// signed by it, and an unrelated second CA. Made once per test process.
#pragma once
#include <string>

namespace halvane::testing {

struct TestPki {
  std::string ca;                      // PEM of the test CA
  std::string other_ca;                // PEM of a CA that signed nothing here
  std::string server_cert, server_key;  // for IP 127.0.0.1 and localhost
  std::string wrong_host_cert, wrong_host_key;  // for wrong.example only
};

const TestPki& test_pki();

}  // namespace halvane::testing
