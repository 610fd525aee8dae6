// The only translation unit that includes the server library (Boost.Beast on
// Asio, header-only and slow to compile).
//
// A few event threads serve every connection. A connection holds no thread
// while it waits for its client, so slow or idle clients cost a socket and a
// small buffer each and delay nobody. A handler runs on the event thread that
// read its request: a slow handler takes that thread until it returns and
// delays no other connection. What a handler reads from its request and writes
// into its answer is in request.cpp, which never sees the server library.
#include "web/http.h"

#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/cpus.h"
#include "common/gzip.h"
#include "common/text.h"
#include "web/raw_request.h"

namespace halvane::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using detail::parse_query;
using detail::percent_decode;
using detail::same_name;

// How long a connection may wait for the first byte of its next request; much
// shorter once many connections are open, so idle ones make room.
constexpr auto kIdleWait = 5s;
constexpr auto kBusyIdleWait = 500ms;
constexpr int kBusyConnections = 64;
// The whole head, from its first byte: a client that sends a line now and then
// is closed, however patient.
constexpr auto kHeadDeadline = 5s;
constexpr auto kBodyDeadline = 30s;
constexpr auto kWriteDeadline = 30s;
// After the last answer on a connection: the peer's unread bytes are taken for
// this long, so closing never resets the connection under the answer.
constexpr auto kDrainTime = 1s;
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::size_t kTargetLimit = 8192;
constexpr int kListenBacklog = 512;
// Handlers may block (SQLite, outgoing requests); a few more threads than
// the cores this process may use keep the other connections moving while some
// of them do. Many more only queue on the event loop's lock and on the cores.
unsigned event_threads() { return static_cast<unsigned>(std::max(8, usable_cpu_count() + 4)); }

// Each thread that allocates would otherwise get an arena of its own, up to
// eight per core, and memory freed after a burst stays in all of them: a
// long-running service shares two, which its handlers barely contend for.
constexpr int kMallocArenas = 2;

const char* const kSecurityHeaders[][2] = {
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "0"},
};

constexpr const char* kCorsMethods[] = {"GET", "POST", "DELETE"};
constexpr const char* kCorsHeaders[] = {"content-type", "authorization", "x-halvane-key", "x-halvane-local-key"};

const char* reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    default: return status >= 500 ? "Internal Server Error" : "Request refused";
  }
}

std::string detail_body(const Json& detail) { return dump_compact(Json{{"detail", detail}}); }

bool is_unsafe(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(const std::string& content_type) {
  return ascii_lower(trim(std::string_view(content_type).substr(0, content_type.find(';'))));
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = ascii_lower(trim(std::string_view(text).substr(start, end - start)));
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

template <size_t N>
bool listed(const char* const (&list)[N], const std::string& value) {
  for (const char* item : list)
    if (value == item) return true;
  return false;
}

}  // namespace

// ---- application ------------------------------------------------------------

struct HttpApp::Impl {
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    RouteOptions options;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool path_known = false;  // another method serves this path
  };
  class Connection;

  AppInfo info;
  std::string title;
  std::vector<Route> routes;
  std::string host;
  int port = -1;
  std::vector<std::string> allowed_hosts;  // "127.0.0.1:P" ...: the Host values of this service

  // Declared before the acceptor, which must go first.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  std::atomic<int> open_connections{0};

  std::mutex state_mutex;  // stop_requested and the end of io
  bool stop_requested = false;

  Match match(const std::string& method, const std::string& path) const {
    Match found;
    if (path.empty() || path[0] != '/') return found;
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    auto parts = split_path(path);
    for (const auto& route : routes) {
      if (route.segments.size() != parts.size()) continue;
      std::vector<std::pair<std::string, std::string>> params;
      bool ok = true;
      for (size_t i = 0; ok && i < parts.size(); ++i) {
        const std::string& seg = route.segments[i];
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          if (parts[i].empty()) ok = false;
          else params.emplace_back(seg.substr(1, seg.size() - 2), parts[i]);
        } else {
          ok = seg == parts[i];
        }
      }
      if (!ok) continue;
      if (route.method != wanted) {
        found.path_known = true;
        continue;
      }
      found.route = &route;
      found.params = std::move(params);
      return found;
    }
    return found;
  }

  bool origin_allowed(const std::string& origin) const {
    for (const auto& allowed : info.settings.cors_origins)
      if (origin == allowed) return true;
    return false;
  }

  // Same-origin writes carry the page's own origin, which is this Host.
  bool write_origin_allowed(const detail::RawRequest& req) const {
    const std::string* origin = req.find("Origin");
    return !origin || origin_allowed(*origin) || *origin == "http://" + ascii_lower(req.value("Host"));
  }

  bool host_value_allowed(std::string_view value) const {
    std::string lower = ascii_lower(value);
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), lower) != allowed_hosts.end();
  }

  bool host_allowed(const detail::RawRequest& req) const {
    return req.count("Host") == 1 && host_value_allowed(*req.find("Host"));
  }

  // The same judgement on a head the parser refused: its Host line is looked
  // up in the bytes, so a head that cannot be read is not an answer to anyone
  // the Host check would refuse (a control byte in the Host among them).
  bool raw_host_allowed(std::string_view head) const {
    int hosts = 0;
    bool allowed = false;
    // Every line: the parser may have taken the request line already.
    size_t start = 0;
    while (start < head.size()) {
      size_t end = head.find("\r\n", start);
      std::string_view text = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
      start = end == std::string_view::npos ? head.size() : end + 2;
      size_t colon = text.find(':');
      if (colon != std::string_view::npos && same_name(text.substr(0, colon), "Host")) {
        ++hosts;
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        allowed = host_value_allowed(value);
      }
    }
    return hosts == 1 && allowed;
  }

  static Response failure_answer(const HttpFailure& failure) {
    Response out;
    out.content(detail_body(failure.detail()), "application/json", failure.status());
    return out;
  }

  // Everything that can be decided before the body is read: an answer (a
  // refusal or a preflight) or nothing, and then `m` holds the route.
  std::optional<Response> before_body(const detail::RawRequest& req, Match& m) const {
    try {
      if (!host_allowed(req)) throw HttpFailure(403, "request host is not this service's loopback address");
      if (req.target.size() > kTargetLimit) throw HttpFailure(414, reason_of(414));
      if (req.has("Transfer-Encoding")) throw HttpFailure(411, "a request body needs a Content-Length");
      if (req.has("Content-Encoding") && ascii_lower(req.value("Content-Encoding")) != "identity")
        throw HttpFailure(415, "compressed request bodies are not accepted");
      if (req.method == "OPTIONS" && req.has("Origin") && req.has("Access-Control-Request-Method"))
        return preflight(req);
      m = match(req.method, req.path);
      if (!m.route) throw HttpFailure(m.path_known ? 405 : 404, reason_of(m.path_known ? 405 : 404));
      const RouteOptions& options = m.route->options;
      bool unsafe = is_unsafe(req.method);
      if (unsafe && !write_origin_allowed(req)) throw HttpFailure(403, "cross-origin request refused");
      Request view(req, m.params);
      for (const auto& guard : options.guards) guard(view);
      if (unsafe && options.json_body && media_type(req.value("Content-Type")) != "application/json")
        throw HttpFailure(415, "request body must be application/json");
      if (unsafe && req.method != "DELETE" && !req.has("Content-Length"))
        throw HttpFailure(411, "a request body needs a Content-Length");
      if (req.has("Content-Length")) {
        std::string text = req.value("Content-Length");
        std::uint64_t length = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
          throw HttpFailure(400, "invalid Content-Length");
        if (length > options.max_body_bytes) throw HttpFailure(413, "request body is too large");
      }
      return std::nullopt;
    } catch (const HttpFailure& failure) {
      return failure_answer(failure);
    } catch (...) {
      return failure_answer(HttpFailure(500, "Internal Server Error"));
    }
  }

  Response preflight(const detail::RawRequest& req) const {
    std::string origin = req.value("Origin");
    std::string method = req.value("Access-Control-Request-Method");
    bool ok = origin_allowed(origin) && listed(kCorsMethods, method);
    for (const auto& name : split_list(req.value("Access-Control-Request-Headers")))
      ok = ok && listed(kCorsHeaders, name);
    if (!ok) throw HttpFailure(400, "Disallowed CORS request");
    Response out;
    out.content("{}", "application/json");
    out.set_header("Access-Control-Allow-Origin", origin);
    out.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
    out.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Halvane-Key, X-Halvane-Local-Key");
    out.set_header("Access-Control-Max-Age", "600");
    out.set_header("Vary", "Origin");
    return out;
  }

  Response dispatch(const detail::RawRequest& req, Match& m) const {
    const Route& route = *m.route;
    Request view(req, std::move(m.params));
    Response out;
    try {
      route.handler(view, out);
      return out;
    } catch (const HttpFailure& failure) {
      return failure_answer(failure);
    } catch (...) {
      std::optional<HttpFailure> mapped;
      if (route.options.errors) {
        try {
          mapped = route.options.errors(std::current_exception());
        } catch (...) {
        }
      }
      return failure_answer(mapped ? *mapped : HttpFailure(500, "Internal Server Error"));
    }
  }

  // Every answer, the refusals of heads that could not be read included.
  void finish(const detail::RawRequest* req, Response& out) const {
    auto has = [&](std::string_view name) {
      return std::any_of(out.headers.begin(), out.headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    };
    static const std::string policy = content_security_policy();
    if (!has("Content-Security-Policy")) out.add_header("Content-Security-Policy", policy);
    for (const auto& header : kSecurityHeaders)
      if (!has(header[0])) out.add_header(header[0], header[1]);
    // An answer of the API is the state of one moment: a cache would show it later as now.
    if (media_type(out.content_type) == "application/json" && !has("Cache-Control"))
      out.add_header("Cache-Control", "no-store");
    if (req && req->has("Origin") && origin_allowed(req->value("Origin")) && !has("Access-Control-Allow-Origin")) {
      out.add_header("Access-Control-Allow-Origin", req->value("Origin"));
      out.add_header("Vary", "Origin");
    }
  }

  void accept();
  void run_events();
};

namespace {

bool header_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Faults of a body the parser reports: answered; anything else (the client
// went away, a deadline passed) ends the connection without a word.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

}  // namespace

class HttpApp::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& app, tcp::socket socket) : app_(app), stream_(std::move(socket)) { ++app_.open_connections; }
  ~Connection() { --app_.open_connections; }
  void start() { wait_for_request(); }

 private:
  void wait_for_request() {
    if (buffer_.size() > 0) return read_head();  // pipelined
    stream_.expires_after(app_.open_connections > kBusyConnections ? std::chrono::nanoseconds(kBusyIdleWait)
                                                                    : std::chrono::nanoseconds(kIdleWait));
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  // The head is gathered whole before it is parsed: a refused head is still
  // in the buffer, to be judged by its Host line.
  void read_head() {
    stream_.expires_after(kHeadDeadline);
    scanned_ = 0;
    gather_head();
  }

  void gather_head() {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t end = data.find("\r\n\r\n", scanned_);
    if (end != std::string_view::npos) return on_head(data.substr(0, end + 4));
    if (data.size() > kHeadLimit) return refuse_head(data, 431);
    scanned_ = data.size() < 3 ? 0 : data.size() - 3;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->gather_head();
    });
  }

  void refuse_head(std::string_view head, int status) {
    if (!app_.raw_host_allowed(head)) status = 403;
    refuse(HttpFailure(status, status == 403 ? "request host is not this service's loopback address" : reason_of(status)),
           nullptr);
  }

  void on_head(std::string_view head) {
    if (head.size() > kHeadLimit) return refuse_head(head, 431);
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The route's limit is applied once the route is known. (Not boost::none:
    // this version of the parser compares a length with an empty limit as larger.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    size_t used = parser_->put(net::buffer(head.data(), head.size()), ec);
    if (ec || !parser_->is_header_done() || used != head.size()) return refuse_head(head, 400);
    buffer_.consume(used);
    auto& message = parser_->get();
    request_ = detail::RawRequest{};
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    size_t query = request_.target.find('?');
    request_.path = percent_decode(std::string_view(request_.target).substr(0, query), false);
    if (query != std::string::npos) request_.params = parse_query(std::string_view(request_.target).substr(query + 1));
    for (const auto& field : message) request_.headers.emplace_back(field.name_string(), field.value());
    keep_alive_ = message.keep_alive();
    http10_ = message.version() == 10;
    head_only_ = request_.method == "HEAD";
    match_ = Match{};
    if (auto early = app_.before_body(request_, match_)) {
      // A body left unread would be taken for the next request.
      bool unread = !parser_->is_done();
      app_.finish(&request_, *early);
      return send(std::move(*early), keep_alive_ && !unread);
    }
    parser_->body_limit(match_.route->options.max_body_bytes);
    if (parser_->is_done()) return handle();
    if (ascii_lower(request_.value("Expect")) == "100-continue") {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteDeadline);
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (!ec) self->read_body();
                              });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(kBodyDeadline);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse(HttpFailure(413, "request body is too large"), &self->request_);
      if (ec && is_parse_error(ec)) return self->refuse(HttpFailure(400, reason_of(400)), &self->request_);
      if (ec) return;
      self->handle();
    });
  }

  void handle() {
    request_.body = std::move(parser_->get().body());
    Response out = app_.dispatch(request_, match_);
    app_.finish(&request_, out);
    send(std::move(out), keep_alive_);
  }

  void refuse(const HttpFailure& failure, const detail::RawRequest* request) {
    Response out = failure_answer(failure);
    app_.finish(request, out);
    send(std::move(out), false);
  }

  void send(Response out, bool keep_alive) {
    response_ = std::move(out);
    keep_alive_ = keep_alive;
    bool gzip = false;
    std::string_view body = response_.body;
    if (response_.shared_body) {
      gzip = !response_.shared_body->gzip.empty() && accepts_gzip(request_);
      body = gzip ? response_.shared_body->gzip : response_.shared_body->identity;
    }
    head_ = "HTTP/1.1 " + std::to_string(response_.status) + " " + reason_of(response_.status) + "\r\n";
    bool typed = false;
    for (const auto& [name, value] : response_.headers) {
      if (!header_text_ok(name) || !header_text_ok(value) || same_name(name, "Content-Length")) continue;
      typed = typed || same_name(name, "Content-Type");
      head_ += name + ": " + value + "\r\n";
    }
    if (!typed && header_text_ok(response_.content_type)) head_ += "Content-Type: " + response_.content_type + "\r\n";
    if (gzip) head_ += "Content-Encoding: gzip\r\n";
    if (response_.shared_body && !response_.shared_body->gzip.empty()) head_ += "Vary: Accept-Encoding\r\n";
    head_ += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive_) head_ += "Connection: close\r\n";
    else if (http10_) head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
    std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                             head_only_ ? net::const_buffer() : net::buffer(body.data(), body.size())};
    stream_.expires_after(kWriteDeadline);
    net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->keep_alive_) return self->wait_for_request();
      self->close_gently();
    });
  }

  // "gzip" listed without q=0 ("gzip;q=0.5" accepts, "gzip;q=0" refuses).
  static bool accepts_gzip(const detail::RawRequest& request) {
    for (const auto& coding : split_list(request.value("Accept-Encoding"))) {
      size_t semicolon = coding.find(';');
      if (trim(std::string_view(coding).substr(0, semicolon)) != "gzip") continue;
      if (semicolon == std::string::npos) return true;
      std::string params = coding.substr(semicolon + 1);
      size_t q = params.find("q=");
      if (q == std::string::npos) return true;
      std::string value = trim(std::string_view(params).substr(q + 2));
      return value.empty() || value.find_first_not_of("0.") != std::string::npos;
    }
    return false;
  }

  // The answer is out: the peer sees the end at once, and what it still sends
  // is read and dropped for a moment before the socket closes.
  void close_gently() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  Impl& app_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  detail::RawRequest request_;
  Match match_;
  Response response_;
  std::string head_;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool head_only_ = false;
  size_t scanned_ = 0;
  char scratch_[4096];
};

void HttpApp::Impl::accept() {
  acceptor->async_accept(net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly instead of spinning.
      accept_retry->expires_after(100ms);
      accept_retry->async_wait([this](beast::error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    try {
      beast::error_code ignored;
      // Head and body may leave in separate writes; none waits for the peer's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(*this, std::move(socket))->start();
    } catch (const std::exception&) {
      // No memory for this connection: it closes, the next ones are served.
    }
    accept();
  });
}

void HttpApp::Impl::run_events() {
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception&) {
      // A connection that failed (out of memory) is dropped; the others go on.
    }
  }
}

HttpApp::HttpApp(AppInfo info) : impl_(std::make_unique<Impl>()) {
  impl_->title = info.settings.app_name + " " + info.profile;
  impl_->info = std::move(info);
}

HttpApp::~HttpApp() { stop(); }

const std::string& HttpApp::title() const { return impl_->title; }
const AppInfo& HttpApp::info() const { return impl_->info; }
int HttpApp::port() const { return impl_->port; }
const std::string& HttpApp::host() const { return impl_->host; }

void HttpApp::route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  impl_->routes.push_back(Impl::Route{std::move(method), split_path(pattern), std::move(handler), std::move(options)});
}

BoundAddress::~BoundAddress() {
  if (fd_ >= 0) ::close(fd_);
}

BoundAddress::BoundAddress(BoundAddress&& other) noexcept
    : host(std::move(other.host)), port(other.port), fd_(other.release()), ipv6_(other.ipv6_) {}

BoundAddress take_address(const std::string& host, int port) {
  std::string where = http_origin(host, port).substr(7);
  net::io_context io;
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || found.empty()) throw BindError("无法监听 " + where + "：" + (ec ? ec.message() : std::string("无此地址")));
  tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor acceptor(io);
  // Address reuse lets a restart bind while old connections linger; a shared
  // port (SO_REUSEPORT) would let a second service take half of the connections.
  if (!acceptor.open(endpoint.protocol(), ec)) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec == net::error::address_in_use) throw BindError("无法监听 " + where + "：端口已被占用");
  if (ec) throw BindError("无法监听 " + where + "：" + ec.message());
  int bound = acceptor.local_endpoint().port();
  return BoundAddress(host, bound, acceptor.release(), endpoint.protocol() == tcp::v6());
}

void HttpApp::bind(const std::string& host, int port) { bind(take_address(host, port)); }

void HttpApp::bind(BoundAddress address) {
  impl_->acceptor.emplace(*impl_->io, address.ipv6() ? tcp::v6() : tcp::v4(), address.release());
  impl_->accept_retry.emplace(*impl_->io);
  impl_->host = address.host;
  impl_->port = address.port;
  std::string suffix = ":" + std::to_string(address.port);
  impl_->allowed_hosts = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
  if (!is_loopback_name(address.host))
    impl_->allowed_hosts.push_back(ascii_lower(http_origin(address.host, address.port).substr(7)));
}

void HttpApp::serve(const std::function<void()>& on_start, const std::function<void()>& on_stop) {
  {
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    if (impl_->stop_requested || impl_->port < 0) return;
  }
  // Before the event threads and the on_start hook's threads allocate anything.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // The event threads wait for work until stopped, even before the first accept.
  auto work = net::make_work_guard(*impl_->io);
  std::vector<std::thread> threads;
  auto join = [&] {
    work.reset();
    impl_->io->stop();
    for (auto& t : threads) t.join();
  };
  try {
    for (unsigned i = 1; i < event_threads(); ++i) threads.emplace_back([this] { impl_->run_events(); });
    if (on_start) on_start();
  } catch (const std::system_error&) {
    join();
    throw OsError("无法启动 HTTP 服务的工作线程");
  } catch (...) {
    join();
    throw;
  }
  impl_->accept();
  impl_->run_events();
  join();
  {
    // Closes every connection still open: their pending operations go with the context.
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    impl_->acceptor.reset();
    impl_->accept_retry.reset();
    impl_->io.reset();
  }
  if (on_stop) on_stop();
}

void HttpApp::stop() {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  impl_->stop_requested = true;
  if (impl_->io) impl_->io->stop();
}

Handler fixed_answer(std::string body, std::string content_type) {
  auto shared = std::make_shared<SharedBody>();
  shared->gzip = gzip_compress(body);
  shared->identity = std::move(body);
  return [shared = std::shared_ptr<const SharedBody>(shared), type = std::move(content_type)](const Request&,
                                                                                             Response& res) {
    res.shared(shared, type);
    res.set_header("Cache-Control", "no-store");
  };
}

std::unique_ptr<HttpApp> create_http_app(AppInfo info) {
  auto app = std::make_unique<HttpApp>(std::move(info));
  const core::Settings& s = app->info().settings;
  Json health = {{"status", "ok"}, {"service", s.app_name}, {"profile", app->info().profile},
                 {"version", HALVANE_VERSION}, {"mode", s.mode}, {"live_trading_enabled", s.live_trading_enabled}};
  app->route("GET", "/health", [health](const Request&, Response& res) { res.json(health); });
  return app;
}

std::string content_security_policy(std::string_view style_source) {
  std::string policy =
      "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; form-action 'self'; "
      "connect-src 'self'; img-src 'self' data:; style-src 'self'";
  if (!style_source.empty()) policy.append(" ").append(style_source);
  return policy.append("; script-src 'self'");
}

std::string http_origin(std::string_view host, int port) {
  bool ipv6 = host.find(':') != std::string_view::npos;
  return "http://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

bool is_loopback_name(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace halvane::web
