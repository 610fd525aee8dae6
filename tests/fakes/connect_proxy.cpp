#include "fakes/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvane::testing {
namespace {

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE, which by default would kill the
// test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 100 ms limit makes an idle tunnel look at stopping again.
    int ready = ::poll(fds, 2, 100);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

// "host:port" of a loopback target, or 0 when it is anything else.
int loopback_port(const std::string& authority) {
  // A missing port, or one that is not a number, yields 0 and so counts as refused; localhost:8443
  // gives 8443.
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  return std::atoi(authority.c_str() + colon + 1);
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the system picks a free port, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("connect proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Starts last, when port_ is set and the socket already listens.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : workers_) t.join();
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // "CONNECT localhost:8443 HTTP/1.1" has its spaces at 7 and 22, so the target is the 14
  // characters from index 8.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int upstream = -1;
  if (method == "CONNECT") {
    int port = loopback_port(target);
    upstream = port ? connect_loopback(port) : -1;
    const char* answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    send_all(client, answer, std::char_traits<char>::length(answer));
    // One recv may bring bytes past the blank line, such as early tunnel data. They have already
    // left the socket, so relay() would never see them.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (upstream >= 0 && !rest.empty()) send_all(upstream, rest.data(), rest.size());
  } else if (target.rfind("http://", 0) == 0) {
    std::string after = target.substr(7);
    auto slash = after.find('/');
    int port = loopback_port(after.substr(0, slash));
    upstream = port ? connect_loopback(port) : -1;
    if (upstream >= 0) {
      std::string origin = method + " " + (slash == std::string::npos ? "/" : after.substr(slash)) + line.substr(sp2);
      std::string forwarded = origin + head.substr(line_end);
      send_all(upstream, forwarded.data(), forwarded.size());
    }
  }
  if (upstream >= 0) {
    relay(client, upstream, stopping_);
    ::close(upstream);
  }
  ::close(client);
}

}  // namespace halvane::testing
