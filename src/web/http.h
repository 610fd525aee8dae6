// The HTTP frame every loopback service of the program is built on. Route files
// register handlers here and never see the server library. The frame answers
// every request with the security headers, checks the Host header against the
// bound loopback address before anything else, admits the configured CORS
// origins only, refuses cross-origin writes, bounds request bodies, and turns
// failures into JSON answers with a `detail` that never quotes the request.
// Slow and idle clients hold no thread: the head of a request has one overall
// deadline, and idle kept-alive connections are closed early when many are open.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/record.h"
#include "core/settings.h"

namespace halvane::web {

namespace detail {
struct RawRequest;  // the parsed request, known to the frame only
}

inline constexpr std::size_t kDefaultMaxBodyBytes = 1u << 20;

// An answer with a status and a `detail` (text or structured JSON); thrown by
// guards and handlers alike.
class HttpFailure : public std::exception {
 public:
  HttpFailure(int status, Json detail) : status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const char* what() const noexcept override { return "HTTP failure answer"; }
 private:
  int status_;
  Json detail_;
};

// 422 with `detail` = [{type, loc, msg}] for a request value that failed its
// record's validation. `source` is where the value came from: body, query, path.
HttpFailure request_invalid(const ValidationError& error, std::string_view source);
HttpFailure request_invalid(std::string_view source, std::string_view field, std::string type, std::string msg);

// A read-only view of one request.
class Request {
 public:
  Request(const detail::RawRequest& raw, std::vector<std::pair<std::string, std::string>> path_params);
  const std::string& method() const;
  const std::string& path() const;
  std::optional<std::string> header(std::string_view name) const;  // first value; names case-insensitive
  std::optional<std::string> cookie(std::string_view name) const;
  // The first value, decoded; a value that is not valid UTF-8 answers 422.
  std::optional<std::string> query(std::string_view key) const;
  const std::string& path_param(std::string_view name) const;      // "" when the route has none of that name
  const std::string& body() const;
  // The body as JSON; a body that does not parse answers 422 without quoting it.
  const Json& json() const;
  // The body read as a record; a failure answers 422 with the locations under "body".
  template <class T>
  T body_record(const record::Schema<T>& schema) const {
    try {
      return schema.read(json());
    } catch (const ValidationError& e) {
      throw request_invalid(e, "body");
    }
  }
  // Typed query values; a bad value answers 422 naming ["query", key].
  std::int64_t query_integer(std::string_view key, std::int64_t minimum, std::int64_t maximum,
                             std::int64_t fallback) const;
  bool query_boolean(std::string_view key, bool fallback) const;

 private:
  const detail::RawRequest& raw_;
  std::vector<std::pair<std::string, std::string>> path_params_;
  mutable std::optional<Json> json_;
};

// Bytes prepared once and sent to many clients without a copy: the text and,
// when it was worth making, its gzip form for the clients that accept gzip.
struct SharedBody {
  std::string identity;
  std::string gzip;  // empty: everyone gets the identity
};

// What a handler fills in. Headers a handler sets are never replaced by the
// frame's defaults.
class Response {
 public:
  void json(const Json& value, int status = 200);
  void content(std::string body, std::string content_type, int status = 200);
  void shared(std::shared_ptr<const SharedBody> body, std::string content_type, int status = 200);
  void set_header(std::string name, std::string value);  // replaces a header of that name
  void add_header(std::string name, std::string value);  // another value (Set-Cookie)

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const SharedBody> shared_body;  // when set, sent instead of `body`
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs before the handler and before the body is read (body() is empty then);
// refuses by throwing HttpFailure.
using Guard = std::function<void(const Request&)>;
// Turns a handler's failure (the current exception) into an answer, or declines.
using ErrorMapping = std::function<std::optional<HttpFailure>(std::exception_ptr)>;

struct RouteOptions {
  std::vector<Guard> guards;
  // The route reads a JSON body: unsafe requests must say application/json.
  bool json_body = false;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  ErrorMapping errors;  // none: any failure but HttpFailure is the generic 500
};

struct AppInfo {
  core::Settings settings;
  std::string profile;      // "local", "local-options"
  std::string description;
};

// The bind address could not be taken (a port in use among them).
class BindError : public OsError { using OsError::OsError; };

// A listening socket, taken before the service that will serve it is built:
// a start whose address is taken then changes nothing else.
class BoundAddress {
 public:
  BoundAddress(std::string host, int port, int fd, bool ipv6) : host(std::move(host)), port(port), fd_(fd), ipv6_(ipv6) {}
  ~BoundAddress();
  BoundAddress(BoundAddress&& other) noexcept;
  BoundAddress& operator=(BoundAddress&&) = delete;
  BoundAddress(const BoundAddress&) = delete;
  int release() { return std::exchange(fd_, -1); }
  bool ipv6() const { return ipv6_; }
  std::string host;
  int port;  // the one taken (a free one for 0)
 private:
  int fd_;
  bool ipv6_;
};
// BindError when the address cannot be taken.
BoundAddress take_address(const std::string& host, int port);

// One application: routes, then bind, then serve until stop().
class HttpApp {
 public:
  explicit HttpApp(AppInfo info);
  ~HttpApp();
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  const std::string& title() const;  // app name + " " + profile
  const AppInfo& info() const;

  // Paths are literal segments and {name} parameters: "/v1/local/bots/{identifier}".
  // Methods: GET (HEAD too), POST, PUT, PATCH, DELETE. Every route is added
  // before bind(); the table is read by the workers without a lock.
  void route(std::string method, std::string pattern, Handler handler, RouteOptions options = {});

  // Takes the address; port 0 takes a free one. BindError when it cannot.
  void bind(const std::string& host, int port);
  void bind(BoundAddress address);
  int port() const;
  const std::string& host() const;

  // Serves until stop(): on_start runs after the bind and the start of the
  // event threads and before the first request is accepted, on_stop after the
  // last handler finished and every connection closed. OsError when the
  // threads cannot be started (nothing is served then).
  void serve(const std::function<void()>& on_start = {}, const std::function<void()>& on_stop = {});
  // From any thread, at any time (before serve too); serve() then returns.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET handler of an answer fixed at start (a page or its asset): gzip made
// once here, bytes sent without a copy, never kept by a cache.
Handler fixed_answer(std::string body, std::string content_type);

// The frame's content-security policy; `style_source` (a hash source, e.g.
// "'sha256-…'") admits one inline style block more for a page that sets this
// as its own header.
std::string content_security_policy(std::string_view style_source = {});

// The application of one service: `info`, the frame, and GET /health.
std::unique_ptr<HttpApp> create_http_app(AppInfo info);

// "http://" + host + ":" + port, an IPv6 host in brackets.
std::string http_origin(std::string_view host, int port);
// localhost, 127.0.0.1 and ::1: the hosts a local service may be reached on.
bool is_loopback_name(std::string_view host);

}  // namespace halvane::web
