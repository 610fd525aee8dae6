// The only translation unit that includes the server library: its compile
// definitions come from its pkg-config module, and a unit built without them
// would disagree with the library about the layout of its types.
#include "web/http.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/text.h"

namespace halvane::web {

namespace {

constexpr int kWorkerThreads = 16;
constexpr int kKeepAliveSeconds = 2;
constexpr int kSocketTimeoutSeconds = 5;
constexpr int kListenBacklog = 256;

const char* const kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; form-action 'self'; "
     "connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'"},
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
    case 422: return "Unprocessable Entity";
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

// The issue's dotted location as the answer writes it: list indices as numbers.
Json location_of(std::string_view source, const std::string& dotted) {
  Json loc = Json::array({std::string(source)});
  if (dotted.empty()) return loc;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    std::string part = dotted.substr(start, end - start);
    std::int64_t index = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    bool numeric = !part.empty() && ec == std::errc() && ptr == part.data() + part.size() && part[0] != '-';
    loc.push_back(numeric ? Json(index) : Json(part));
    start = end + 1;
  }
  return loc;
}

}  // namespace

// ---- failures ---------------------------------------------------------------

HttpFailure request_invalid(const ValidationError& error, std::string_view source) {
  Json detail = Json::array();
  for (const auto& issue : error.issues())
    detail.push_back(Json{{"type", issue.code}, {"loc", location_of(source, issue.loc)}, {"msg", issue.message}});
  return HttpFailure(422, std::move(detail));
}

HttpFailure request_invalid(std::string_view source, std::string_view field, std::string type, std::string msg) {
  Json loc = Json::array({std::string(source)});
  if (!field.empty()) loc.push_back(std::string(field));
  return HttpFailure(422, Json::array({Json{{"type", std::move(type)}, {"loc", std::move(loc)}, {"msg", std::move(msg)}}}));
}

// ---- request ----------------------------------------------------------------

Request::Request(const httplib::Request& raw, std::vector<std::pair<std::string, std::string>> path_params)
    : raw_(raw), path_params_(std::move(path_params)) {}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
const std::string& Request::body() const { return raw_.body; }

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = raw_.headers.find(std::string(name));
  if (it == raw_.headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  auto range = raw_.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view key) const {
  auto it = raw_.params.find(std::string(key));
  if (it == raw_.params.end()) return std::nullopt;
  // A value that is not text would reach answers and stores as invalid UTF-8.
  if (!is_valid_utf8(it->second)) throw request_invalid("query", key, "string_unicode", "Input should be a valid string");
  return it->second;
}

const std::string& Request::path_param(std::string_view name) const {
  static const std::string none;
  for (const auto& [key, value] : path_params_)
    if (key == name) return value;
  return none;
}

const Json& Request::json() const {
  if (!json_) {
    try {
      json_ = parse_json(raw_.body);
    } catch (const std::exception&) {
      // The parser's own text quotes the input, and a body may hold a secret.
      throw request_invalid("body", "", "json_invalid", "JSON decode error");
    }
  }
  return *json_;
}

std::int64_t Request::query_integer(std::string_view key, std::int64_t minimum, std::int64_t maximum,
                                    std::int64_t fallback) const {
  auto text = query(key);
  if (!text) return fallback;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end)
    throw request_invalid("query", key, "int_parsing", "Input should be a valid integer");
  if (value < minimum)
    throw request_invalid("query", key, "greater_than_equal", "Input should be greater than or equal to " + std::to_string(minimum));
  if (value > maximum)
    throw request_invalid("query", key, "less_than_equal", "Input should be less than or equal to " + std::to_string(maximum));
  return value;
}

bool Request::query_boolean(std::string_view key, bool fallback) const {
  auto text = query(key);
  if (!text) return fallback;
  std::string v = ascii_lower(*text);
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  throw request_invalid("query", key, "bool_parsing", "Input should be a valid boolean");
}

// ---- response ---------------------------------------------------------------

void Response::json(const Json& value, int code) { content(dump_compact(value), "application/json", code); }

void Response::content(std::string text, std::string type, int code) {
  body = std::move(text);
  content_type = std::move(type);
  status = code;
}

void Response::set_header(std::string name, std::string value) {
  std::string lower = ascii_lower(name);
  std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == lower; });
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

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

  AppInfo info;
  std::string title;
  std::vector<Route> routes;
  httplib::Server server;
  std::string host;
  int port = -1;
  std::vector<std::string> allowed_hosts;  // "127.0.0.1:P" ...: the Host values of this service
  int listening_socket = -1;

  std::mutex state_mutex;
  bool stop_requested = false;
  bool serving = false;
  std::atomic<bool> listen_done{false};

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
  bool write_origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin_allowed(origin) || origin == "http://" + ascii_lower(req.get_header_value("Host"));
  }

  bool host_allowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string value = ascii_lower(req.get_header_value("Host"));
    for (const auto& allowed : allowed_hosts)
      if (value == allowed) return true;
    return false;
  }

  static void answer(httplib::Response& res, const Response& out) {
    res.status = out.status;
    for (const auto& [name, value] : out.headers) {
      if (ascii_lower(name) != "set-cookie") res.headers.erase(name);
      res.headers.emplace(name, value);
    }
    res.set_content(out.body, out.content_type.c_str());
  }

  static void answer(httplib::Response& res, const HttpFailure& failure) {
    res.status = failure.status();
    res.set_content(detail_body(failure.detail()), "application/json");
  }

  static void answer_internal_error(httplib::Response& res) { answer(res, HttpFailure(500, "Internal Server Error")); }

  // Everything that can be decided before the body is read.
  httplib::Server::HandlerResponse before_body(const httplib::Request& req, httplib::Response& res) const {
    try {
      if (!host_allowed(req))
        throw HttpFailure(403, "request host is not this service's loopback address");
      if (req.has_header("Transfer-Encoding"))
        throw HttpFailure(411, "a request body needs a Content-Length");
      if (req.has_header("Content-Encoding") && ascii_lower(req.get_header_value("Content-Encoding")) != "identity")
        throw HttpFailure(415, "compressed request bodies are not accepted");
      if (req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
        preflight(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      Match m = match(req.method, req.path);
      if (!m.route) throw HttpFailure(m.path_known ? 405 : 404, reason_of(m.path_known ? 405 : 404));
      const RouteOptions& options = m.route->options;
      bool unsafe = is_unsafe(req.method);
      if (unsafe && !write_origin_allowed(req)) throw HttpFailure(403, "cross-origin request refused");
      Request view(req, std::move(m.params));
      for (const auto& guard : options.guards) guard(view);
      if (unsafe && options.json_body && media_type(req.get_header_value("Content-Type")) != "application/json")
        throw HttpFailure(415, "request body must be application/json");
      if (unsafe && req.method != "DELETE" && !req.has_header("Content-Length"))
        throw HttpFailure(411, "a request body needs a Content-Length");
      if (req.has_header("Content-Length")) {
        std::string text = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
          throw HttpFailure(400, "invalid Content-Length");
        if (length > options.max_body_bytes) throw HttpFailure(413, "request body is too large");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    } catch (const HttpFailure& failure) {
      answer(res, failure);
    } catch (...) {
      answer_internal_error(res);
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  void preflight(const httplib::Request& req, httplib::Response& res) const {
    std::string origin = req.get_header_value("Origin");
    std::string method = req.get_header_value("Access-Control-Request-Method");
    bool ok = origin_allowed(origin) && listed(kCorsMethods, method);
    for (const auto& name : split_list(req.get_header_value("Access-Control-Request-Headers")))
      ok = ok && listed(kCorsHeaders, name);
    if (!ok) throw HttpFailure(400, "Disallowed CORS request");
    res.status = 200;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Halvane-Key, X-Halvane-Local-Key");
    res.set_header("Access-Control-Max-Age", "600");
    res.set_header("Vary", "Origin");
    res.set_content("{}", "application/json");
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) const {
    Match m = match(req.method, req.path);
    if (!m.route) return answer(res, HttpFailure(404, "Not Found"));
    const Route& route = *m.route;
    if (req.body.size() > route.options.max_body_bytes)
      return answer(res, HttpFailure(413, "request body is too large"));
    Request view(req, std::move(m.params));
    Response out;
    try {
      route.handler(view, out);
      answer(res, out);
    } catch (const HttpFailure& failure) {
      answer(res, failure);
    } catch (...) {
      std::optional<HttpFailure> mapped;
      if (route.options.errors) {
        try {
          mapped = route.options.errors(std::current_exception());
        } catch (...) {
        }
      }
      if (mapped) answer(res, *mapped);
      else answer_internal_error(res);
    }
  }

  // Every answer, the library's own refusals included.
  void finish(const httplib::Request& req, httplib::Response& res) const {
    for (const auto& header : kSecurityHeaders)
      if (!res.has_header(header[0])) res.set_header(header[0], header[1]);
    if (req.has_header("Origin") && origin_allowed(req.get_header_value("Origin")) &&
        !res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Vary", "Origin");
    }
  }

  void configure() {
    // The library's default shares the port (SO_REUSEPORT): a second service on
    // the same port would bind without error and take half of the connections.
    server.set_socket_options([this](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listening_socket = sock;
    });
    // Headers and body leave in separate writes; without this each answer
    // waits for the peer's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_read_timeout(kSocketTimeoutSeconds, 0);
    server.set_write_timeout(kSocketTimeoutSeconds, 0);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Answers on loopback gain nothing from compression, and the library
      // would compress text and JSON with brotli at its slowest setting (tens
      // of milliseconds for the page or the status of many bots). The request
      // is the library's own object for this exchange, read by nothing else.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return before_body(req, res);
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      answer_internal_error(res);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
          if (res.body.empty()) res.set_content(detail_body(reason_of(res.status)), "application/json");
          return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) { finish(req, res); });
  }
};

HttpApp::HttpApp(AppInfo info) : impl_(std::make_unique<Impl>()) {
  impl_->title = info.settings.app_name + " " + info.profile;
  impl_->info = std::move(info);
  impl_->configure();
}

HttpApp::~HttpApp() { stop(); }

const std::string& HttpApp::title() const { return impl_->title; }
const AppInfo& HttpApp::info() const { return impl_->info; }
int HttpApp::port() const { return impl_->port; }
const std::string& HttpApp::host() const { return impl_->host; }

void HttpApp::route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  impl_->routes.push_back(Impl::Route{std::move(method), split_path(pattern), std::move(handler), std::move(options)});
}

void HttpApp::bind(const std::string& host, int port) {
  std::size_t largest = kDefaultMaxBodyBytes;
  for (const auto& route : impl_->routes) largest = std::max(largest, route.options.max_body_bytes);
  impl_->server.set_payload_max_length(largest);
  errno = 0;
  int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    int error = errno;
    std::string where = http_origin(host, port).substr(7);
    if (error == EADDRINUSE) throw BindError("无法监听 " + where + "：端口已被占用");
    throw BindError("无法监听 " + where + (error ? std::string("：") + std::strerror(error) : std::string()));
  }
  // The library listens with a backlog of 5: a burst of new connections would
  // overflow it and wait a second for the SYN to be resent. Listening again
  // only raises the backlog.
  ::listen(impl_->listening_socket, kListenBacklog);
  impl_->host = host;
  impl_->port = bound;
  std::string suffix = ":" + std::to_string(bound);
  impl_->allowed_hosts = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
  if (!is_loopback_name(host)) impl_->allowed_hosts.push_back(ascii_lower(http_origin(host, bound).substr(7)));
}

void HttpApp::serve(const std::function<void()>& on_start, const std::function<void()>& on_stop) {
  {
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    if (impl_->stop_requested || impl_->port < 0) return;
    impl_->serving = true;
  }
  if (on_start) on_start();
  impl_->server.listen_after_bind();
  impl_->listen_done = true;
  if (on_stop) on_stop();
}

void HttpApp::stop() {
  bool serving;
  {
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    impl_->stop_requested = true;
    serving = impl_->serving;
  }
  if (!serving) return;
  // The library ignores a stop that comes before its accept loop has started.
  while (!impl_->server.is_running() && !impl_->listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

std::unique_ptr<HttpApp> create_http_app(AppInfo info) {
  auto app = std::make_unique<HttpApp>(std::move(info));
  const core::Settings& s = app->info().settings;
  Json health = {{"status", "ok"}, {"service", s.app_name}, {"profile", app->info().profile},
                 {"version", HALVANE_VERSION}, {"mode", s.mode}, {"live_trading_enabled", s.live_trading_enabled}};
  app->route("GET", "/health", [health](const Request&, Response& res) { res.json(health); });
  return app;
}

std::string http_origin(std::string_view host, int port) {
  bool ipv6 = host.find(':') != std::string_view::npos;
  return "http://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

bool is_loopback_name(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace halvane::web
