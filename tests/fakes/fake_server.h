// A loopback HTTP or HTTPS server for tests: routes answer with canned or
// computed responses, and every request is recorded in arrival order.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and raw query, as sent
  std::vector<std::pair<std::string, std::string>> params;  // query parameters in the order sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string param(const std::string& key) const;  // empty when absent
  bool has_param(const std::string& key) const;
  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
 public:
  // Plain HTTP on 127.0.0.1 at a free port.
  FakeServer();
  // HTTPS with the given PEM certificate chain and key.
  FakeServer(const std::string& cert_path, const std::string& key_path);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Exact-path routes, for any method; unrouted paths go to the fallback (404).
  void route(const std::string& path, FakeHandler handler);
  void fallback(FakeHandler handler);

  int port() const;
  std::string base_url() const;  // http(s)://127.0.0.1:PORT
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::testing
