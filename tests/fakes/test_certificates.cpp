/*
 * Creates throwaway certificates for HTTPS tests with the openssl command line program. The first
 * test_pki() call has make_pki() write two CAs and two server certificates to a temporary
 * directory, and later calls return the same paths.
 */
#include "fakes/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace halvane::testing {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: failed: " + command);
  }
}

TestPki make_pki() {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("halvane-pki-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  for (const char* ca : {"ca", "other-ca"}) {
    run("openssl req -x509 " + key + " -keyout " + p(ca) + ".key -out " + p(ca) + ".pem -days 2 -subj /CN=" + ca +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  struct Leaf {
    const char* name;
    const char* san;
  };
  // Both are signed by ca, so wrong-host fails a client's check on its name alone, while trusting
  // other-ca fails on the issuer.
  for (const Leaf& leaf : {Leaf{"server", "IP:127.0.0.1,DNS:localhost"}, Leaf{"wrong-host", "DNS:wrong.example"}}) {
    std::string ext = p(leaf.name) + ".ext";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "subjectAltName=" << leaf.san << "\nbasicConstraints=CA:FALSE\n"
                       << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    run("openssl req " + key + " -keyout " + p(leaf.name) + ".key -out " + p(leaf.name) + ".csr -subj /CN=" +
        leaf.name);
    run("openssl x509 -req -in " + p(leaf.name) + ".csr -CA " + p("ca") + ".pem -CAkey " + p("ca") +
        ".key -CAcreateserial -days 2 -out " + p(leaf.name) + ".pem -extfile " + ext);
  }
  return {p("ca") + ".pem", p("other-ca") + ".pem", p("server") + ".pem", p("server") + ".key",
          p("wrong-host") + ".pem", p("wrong-host") + ".key"};
}

}  // namespace

const TestPki& test_pki() {
  // Removes the files when the test process ends.
  struct Owner {
    TestPki pki = make_pki();
    ~Owner() { std::filesystem::remove_all(std::filesystem::path(pki.ca).parent_path()); }
  };
  // Initialized once, even when several threads call at the same time.
  static const Owner owner;
  return owner.pki;
}

}  // namespace halvane::testing
