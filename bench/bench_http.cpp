// The HTTP frame under load: GET /health from 64 keep-alive connections at once
// (requests/s and each connection's p99 latency), and from one connection.
//
//   bench_http                      the Google Benchmark runs
//   bench_http --serve SECONDS      serves /health on a free loopback port for a
//                                   while and prints the port (for wrk; see
//                                   bench/wrk_health.sh)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/http.h"

namespace {

using halvane::web::HttpApp;

// Binding to port 0 lets the system pick a free port, and it happens before the thread starts, so
// the port can be read as soon as the constructor returns. On destruction stop() must come before
// join(), which waits for serve() to return.
struct Server {
  Server() {
    app = halvane::web::create_http_app({halvane::core::Settings(), "local", "bench"});
    app->bind("127.0.0.1", 0);
    thread = std::thread([this] { app->serve(); });
  }
  ~Server() {
    app->stop();
    thread.join();
  }
  std::unique_ptr<HttpApp> app;
  std::thread thread;
};

// Built once on first use, even when 64 benchmark threads arrive together, and shared by them
// until the process exits.
Server& server() {
  static Server s;
  return s;
}

// One keep-alive connection that reconnects when the server closes it.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {
    request_ = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~Connection() { close_fd(); }

  // Connects lazily, so the first request after a close also pays for the connect. A failed send
  // is retried on a new connection, while a failure during the receive returns false and leaves
  // reconnecting to the next call.
  bool get() {
    if (fd_ < 0 && !open()) return false;
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it SIGPIPE would end the process.
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      close_fd();
      return open() && get();
    }
    std::string data;
    char buf[8192];
    size_t head_end = std::string::npos;
    size_t length = 0;
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        close_fd();
        return false;
      }
      data.append(buf, static_cast<size_t>(n));
      // The headers may arrive over several reads, so the search covers all data so far and stops
      // once the blank line is found. With head_end at 100 and a length of 20, the response is
      // complete at 124 bytes, the 4 being the blank line's own characters. Without a
      // Content-Length the body counts as empty.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const char* cl = ::strcasestr(data.c_str(), "Content-Length:");
        length = cl ? std::strtoul(cl + 15, nullptr, 10) : 0;
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    }
    if (::strcasestr(data.c_str(), "Connection: close")) close_fd();
    return data.compare(0, 12, "HTTP/1.1 200") == 0;
  }
  void close() { close_fd(); }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_fd();
      return false;
    }
    return true;
  }
  // Resetting fd_ to -1 makes a repeated close harmless and tells get() to connect again.
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port_;
  int fd_ = -1;
  std::string request_;
};

void BM_Health(benchmark::State& state) {
  Connection connection(server().app->port());
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  std::int64_t errors = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!connection.get()) ++errors;
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A connection left idle while the other threads finish would hold a
    // server worker for the whole keep-alive time.
    if (static_cast<benchmark::IterationCount>(latencies.size()) >= state.max_iterations) connection.close();
  }
  std::sort(latencies.begin(), latencies.end());
  // The index stays below the size for any non-empty list: 200 samples give index 198, and one
  // sample gives 0.
  double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
  // Each thread reports its own p99 and kAvgThreads averages them, so this is not the p99 of all
  // requests pooled. The errors counter below is summed over the threads.
  state.counters["p99_ms"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["errors"] = benchmark::Counter(static_cast<double>(errors));
}
// Wall time is used because the threads spend much of each request blocked on the socket, which
// CPU time would leave out.
BENCHMARK(BM_Health)->Threads(1)->Threads(64)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    Server& s = server();
    std::printf("%d\n", s.app->port());
    // A piped stdout is buffered, so without the flush a reading script would not see the port
    // until the sleep is over.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
