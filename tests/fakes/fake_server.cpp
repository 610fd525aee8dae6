/*
 * Runs a cpp-httplib server on a background thread and hands each request to a handler chosen by
 * exact path. A constructor creates the plain or TLS server and calls Impl::start(), which binds
 * the port before the thread starts; routes can be added while it serves. Impl::handle() records a
 * request before it calls the handler, so a test can see the request even while its answer is held
 * back.
 */
#include "fakes/fake_server.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/text.h"

namespace halvane::testing {

// A repeated key gives its first value. An empty result can also mean an empty value; has_param()
// tells the two apart.
std::string RecordedRequest::param(const std::string& key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

bool RecordedRequest::has_param(const std::string& key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return true;
  }
  return false;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == ascii_lower(name)) return v;
  }
  return {};
}

// The mutex guards routes, fallback and requests, which test and server threads share.
struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, FakeHandler> routes;
  FakeHandler fallback;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    // Parsed from the raw target to keep the parameters' order and any repeats as sent.
    auto q = req.target.find('?');
    if (q != std::string::npos) {
      std::string query = req.target.substr(q + 1);
      std::size_t start = 0;
      while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = pair.find('=');
        rec.params.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                                eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    // The handler is copied under the lock and called after its release, so a slow one blocks
    // neither other requests nor requests().
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      auto it = routes.find(req.path);
      handler = it != routes.end() ? it->second : fallback;
    }
    FakeResponse out = handler ? handler(rec) : FakeResponse{404, "{}"};
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k.c_str(), v);
    res.set_content(out.body, out.content_type.c_str());
  }

  void start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    // 500 rounds of 2 ms allow about one second for the thread to begin listening.
    for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

FakeServer::FakeServer(const std::string& cert_path, const std::string& key_path) : impl_(std::make_unique<Impl>()) {
  auto server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  if (!server->is_valid()) throw std::runtime_error("fake server: bad certificate or key");
  impl_->server = std::move(server);
  impl_->tls = true;
  impl_->start();
}

// stop() makes listen_after_bind() return; without it join() would wait forever.
FakeServer::~FakeServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Replaces an earlier handler for the same path; a request already being answered keeps its own
// copy.
void FakeServer::route(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

void FakeServer::fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace halvane::testing
