// Outgoing HTTP(S) on libcurl. Every request is bounded in time and in body size,
// certificates are always verified, only http and https are spoken (redirects
// included, at most 10), and the proxy route is chosen by the caller.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace halvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A response body larger than this fails the request while it is being read.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The whole exchange, when it must be shorter than three times the time-out.
  double total_timeout_seconds = 0;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names as sent
  std::string body;
};

// Transport failures. Connection failures, time-outs, TLS refusals and bodies
// over their cap are network errors; a response status of 400 or more is a
// status error that carries the code and the body.
//
// cause() says what happened in a fixed form a person can act on: "DNS 解析失败",
// "连接被拒绝", "TLS 证书校验失败", "10 秒内没有响应（超时）", "HTTP 503", ...
class HttpError : public RuntimeError {
 public:
  explicit HttpError(const std::string& message, std::string cause = "网络错误")
      : RuntimeError(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }
 private:
  std::string cause_;
};
class HttpNetworkError : public HttpError { using HttpError::HttpError; };
// The body grew past the request's max_body_bytes while it was being read.
class HttpBodyTooLargeError : public HttpNetworkError { using HttpNetworkError::HttpNetworkError; };
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(long status, std::string body)
      : HttpError("HTTP " + std::to_string(status), "HTTP " + std::to_string(status)),
        status_(status),
        body_(std::move(body)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }
 private:
  long status_;
  std::string body_;
};

enum class ProxyRoute {
  environment,  // the proxy variables of the environment (http_proxy, https_proxy, no_proxy)
  none,         // no proxy, whatever the environment says
  fixed,        // every request through proxy_url; HTTPS by CONNECT tunnelling
};

struct HttpTransport {
  ProxyRoute route = ProxyRoute::environment;
  std::string proxy_url;  // for ProxyRoute::fixed
  // PEM bundle of trusted CAs; empty means the system bundle. When set it is the
  // only trust anchor (the system directory is not consulted as well).
  std::string ca_bundle;
  // Raised by another thread (a service shutting down): the request under way
  // ends as a network error within about a second, and none starts.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

inline constexpr int kMaxRedirects = 10;

// Whether a redirect from `from` may go to `to` (absolute URLs): http or https
// only; from https only to https; from plain http (which is for loopback) only
// to a loopback host. A refused redirect fails the request before anything
// connects to its target.
bool redirect_allowed(std::string_view from, std::string_view to);

// Performs one request. timeout_seconds bounds the connection and any stall
// while reading; the whole exchange is bounded by three times that.
// Throws HttpNetworkError or HttpStatusError as described above.
HttpResponse http_perform(const HttpRequest& request, double timeout_seconds, const HttpTransport& transport);

// What adapters are given (and tests inject): one request, one response.
using RequestFunction = std::function<HttpResponse(const HttpRequest& request, double timeout_seconds)>;

// RFC 3986 percent-encoding of everything but unreserved characters.
std::string url_encode(std::string_view text);
// "k1=v1&k2=v2", keys in the given order, both sides encoded.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);

// A URL split as the usual URL libraries split it. Host is without brackets and
// in its written case; has_port tells "host:" (empty port) from "host".
struct UrlParts {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool has_userinfo = false;
  bool has_port = false;
};
// nullopt when the text cannot be split (an unclosed IPv6 bracket, a missing "//").
std::optional<UrlParts> split_url(std::string_view url);
// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace halvane
