// Black-box HTTP tests: a service on a free loopback port, raw requests that
// may break any rule of the protocol, and the table of hostile bodies every
// route with a body must refuse without echoing them.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "web/http.h"

namespace halvane::testing {

// Serves `app` on 127.0.0.1 at a free port until destroyed.
class RunningApp {
 public:
  explicit RunningApp(std::unique_ptr<web::HttpApp> app, std::string host = "127.0.0.1");
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  web::HttpApp& app() { return *app_; }
  int port() const { return app_->port(); }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host_header(); }

 private:
  std::unique_ptr<web::HttpApp> app_;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;  // 0: no parsable answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool has_header(const std::string& name) const;
  std::string detail_text() const;  // the `detail` of a JSON body as compact text; "" when none
};

// Sends exactly these bytes to 127.0.0.1:port and reads until the peer closes
// (a request without "Connection: close" waits out the keep-alive time).
RawResponse send_raw(int port, const std::string& bytes);

// `count` connections to 127.0.0.1:port that each sent `prefix` (perhaps
// nothing) and then wait; closed when this is destroyed.
class HeldConnections {
 public:
  HeldConnections(int port, int count, const std::string& prefix = "");
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  int fd(int index) const { return fds_[static_cast<size_t>(index)]; }

 private:
  std::vector<int> fds_;
};

// The bytes of a gzip body; "" when it is not one.
std::string gunzip(const std::string& body);

// Sends `bytes` as send_raw does and says how long the answer took to end
// (the peer closing the connection).
std::pair<RawResponse, double> timed_send_raw(int port, const std::string& bytes);

// A well-formed request with a few knobs; Host defaults to 127.0.0.1:port and
// Content-Length follows the body unless a test sets it.
struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool omit_host = false;
  bool omit_length = false;
  Call& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Call& json(std::string text) {
    body = std::move(text);
    return header("Content-Type", "application/json");
  }
};
Call make_call(std::string method, std::string target);
Call get(std::string target);
Call post(std::string target);
Call put(std::string target);
Call del(std::string target);
RawResponse send(int port, const Call& call);

// Credentials a guarded route must answer with 401 (never 500): none, wrong,
// another instance's token, a good cookie under a wrong header, a prefix of the
// token, non-ASCII bytes. Each is a list of headers to add to a request.
struct CredentialCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
};
std::vector<CredentialCase> refused_credentials(const std::string& good_token, const std::string& other_token);
Call with_headers(Call call, const std::vector<std::pair<std::string, std::string>>& headers);

// Host header lines (possibly none or two) the service must refuse with 403.
std::vector<std::string> foreign_host_lines(int port);
// Origins an unsafe request must be refused from (403) on a service at `port`.
std::vector<std::string> foreign_origins(int port);

// Bodies a JSON route must answer with a 4xx and a `detail`, never a 500,
// never quoting the marker planted in them.
struct HostileBody {
  std::string name;
  std::string body;
  std::string content_type = "application/json";
};
std::vector<HostileBody> hostile_bodies(const std::string& marker);

// From a valid body: each top-level field missing, of the wrong type, and a
// huge number, and one unknown field; values carry the marker where they can.
struct BodyMutation {
  std::string name;
  Json body;
};
std::vector<BodyMutation> field_mutations(const Json& valid, const std::string& marker);

// From a valid body: every number-bearing place (each top-level field and each
// field of a top-level object) replaced by a number no double or integer holds
// (1e400, -1e400, 2^70), as raw JSON text.
struct TextMutation {
  std::string name;
  std::string text;
};
std::vector<TextMutation> number_overflow_mutations(const Json& valid);

// Fails the test (naming `what`) unless the answer is a refusal with a detail
// and the marker appears nowhere in it.
void expect_refused_without_echo(const RawResponse& response, const std::string& marker, const std::string& what);

}  // namespace halvane::testing
