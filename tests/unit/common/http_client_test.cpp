/*
 * Runs the HTTP client against fake servers on loopback, with and without a recording proxy.
 * Requests go through http_perform with a transport that sets the proxy route and the CA bundle.
 * Refused redirects, failed certificate checks, oversized bodies and timeouts surface as
 * HttpNetworkError, while an error status such as 418 surfaces as HttpStatusError with its body.
 * Where a redirect must not be followed, the requests recorded by the target server or the proxy
 * show whether it was. The last test covers the URL helpers and needs no network.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/connect_proxy.h"
#include "fakes/fake_server.h"
#include "fakes/test_certificates.h"

namespace halvane {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::test_pki;

// No proxy, so the CA bundle is the only thing callers vary.
HttpTransport direct(const std::string& ca_bundle = "") { return {ProxyRoute::none, "", ca_bundle}; }

HttpResponse get(const std::string& url, const HttpTransport& transport, double timeout = 5.0) {
  HttpRequest request;
  request.url = url;
  return http_perform(request, timeout, transport);
}

void serve_hello(FakeServer& server) {
  server.route("/hello", [](const RecordedRequest&) { return FakeResponse{200, "hello", "text/plain"}; });
}

TEST(HttpsVerification, TrustsTheConfiguredCaAndNothingElse) {
  const auto& pki = test_pki();
  FakeServer good(pki.server_cert, pki.server_key);
  serve_hello(good);
  EXPECT_EQ(get(good.base_url() + "/hello", direct(pki.ca)).body, "hello");

  // Another CA, or the system bundle, does not vouch for the test server.
  EXPECT_THROW(get(good.base_url() + "/hello", direct(pki.other_ca)), HttpNetworkError);
  EXPECT_THROW(get(good.base_url() + "/hello", direct()), HttpNetworkError);

  // A certificate from the trusted CA for another host name is refused too.
  FakeServer wrong_host(pki.wrong_host_cert, pki.wrong_host_key);
  // The path is served here too, so the failure below cannot come from a missing route.
  serve_hello(wrong_host);
  EXPECT_THROW(get(wrong_host.base_url() + "/hello", direct(pki.ca)), HttpNetworkError);
}

TEST(HttpsVerification, NeverFollowsARedirectDownToPlainHttp) {
  const auto& pki = test_pki();
  FakeServer tls(pki.server_cert, pki.server_key);
  FakeServer plain;
  // The plain server would answer `/hello`, so following the redirect would succeed. Its empty
  // request list shows that the client stopped before contacting it.
  serve_hello(plain);
  std::string target = plain.base_url() + "/hello";
  tls.route("/moved", [target](const RecordedRequest&) {
    return FakeResponse{302, "", "text/plain", {{"Location", target}}};
  });
  EXPECT_THROW(get(tls.base_url() + "/moved", direct(pki.ca)), HttpNetworkError);
  EXPECT_TRUE(plain.requests().empty());
}

// Plain HTTP is for loopback only, and a redirect does not lead out of it. The
// requests go through a recording proxy: had a refused target been followed,
// the proxy would have seen it.
TEST(HttpRedirects, APlainHttpStartStaysOnLoopback) {
  FakeServer start;
  FakeServer other;
  serve_hello(other);
  std::string target;
  // `target` is captured by reference, so this one route redirects to whatever the loops below
  // last assigned.
  start.route("/moved", [&target](const RecordedRequest&) {
    return FakeResponse{302, "", "text/plain", {{"Location", target}}};
  });
  testing::ConnectProxy proxy;
  HttpTransport via_proxy{ProxyRoute::fixed, proxy.url(), ""};
  std::size_t seen = 0;
  // `//example.com/x` has no scheme and takes `http` from the starting URL. The last entry begins
  // like a loopback address but is an ordinary host name, so a prefix test on the host would
  // wrongly let it through.
  for (const char* refused : {"http://192.0.2.1/x", "https://192.0.2.1/x", "http://example.com/x",
                                     "https://example.com:8443/x", "//example.com/x", "http://127.0.0.1.example.com/"}) {
    target = refused;
    try {
      get(start.base_url() + "/moved", via_proxy);
      // ADD_FAILURE does not leave the test, so the remaining targets are still tried.
      ADD_FAILURE() << refused;
    } catch (const HttpNetworkError& e) {
      // `rfind(text, 0) == 0` means "starts with". The prefix matters because a failing proxy also
      // raises HttpNetworkError, and only this wording shows that the redirect itself was refused.
      EXPECT_EQ(std::string(e.what()).rfind("redirect refused", 0), 0u) << e.what();
    }
    auto lines = proxy.request_lines();
    // Each round may add one line only, the request to `/moved`. A second one would mean the
    // redirect had been followed.
    ASSERT_EQ(lines.size(), ++seen) << refused;
    EXPECT_EQ(lines.back().rfind("GET " + start.base_url() + "/moved ", 0), 0u) << lines.back();
  }
  for (const std::string& allowed :
       {other.base_url() + "/hello", "http://localhost:" + std::to_string(other.port()) + "/hello"}) {
    target = allowed;
    EXPECT_EQ(get(start.base_url() + "/moved", direct()).body, "hello") << allowed;
  }
  // From https another https host is fine, but plain http is refused even on loopback. Between
  // loopback URLs the port may change, 80 to 81 here, but the scheme may not become ftp.
  EXPECT_TRUE(redirect_allowed("https://a.example/x", "https://b.example/y"));
  EXPECT_FALSE(redirect_allowed("https://a.example/x", "http://127.0.0.1/y"));
  EXPECT_TRUE(redirect_allowed("http://[::1]:80/x", "http://[::1]:81/y"));
  EXPECT_FALSE(redirect_allowed("http://127.0.0.1/x", "ftp://127.0.0.1/y"));
}

TEST(HttpProxyRoute, FixedRouteTunnelsHttpsAndForwardsHttpThroughTheProxy) {
  const auto& pki = test_pki();
  FakeServer tls(pki.server_cert, pki.server_key);
  FakeServer plain;
  serve_hello(tls);
  serve_hello(plain);
  testing::ConnectProxy proxy;
  HttpTransport via_proxy{ProxyRoute::fixed, proxy.url(), pki.ca};

  EXPECT_EQ(get(tls.base_url() + "/hello", via_proxy).body, "hello");
  EXPECT_EQ(get(plain.base_url() + "/hello", via_proxy).body, "hello");
  auto lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  // For https the proxy sees only CONNECT with host and port, since the request itself travels
  // inside the tunnel. For plain http it gets a GET with the full URL.
  EXPECT_EQ(lines[0].rfind("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("GET " + plain.base_url() + "/hello ", 0), 0u) << lines[1];
  // The tunnel does not loosen the check of the server's certificate.
  HttpTransport untrusted{ProxyRoute::fixed, proxy.url(), pki.other_ca};
  EXPECT_THROW(get(tls.base_url() + "/hello", untrusted), HttpNetworkError);

  // No route around it: a dead proxy fails the request.
  HttpTransport dead{ProxyRoute::fixed, "http://127.0.0.1:9", ""};
  EXPECT_THROW(get(plain.base_url() + "/hello", dead), HttpNetworkError);
}

TEST(HttpLimits, BodyCapStatusErrorsAndRedirects) {
  FakeServer server;
  server.route("/big", [](const RecordedRequest&) { return FakeResponse{200, std::string(5000, 'x'), "text/plain"}; });
  server.route("/teapot", [](const RecordedRequest&) { return FakeResponse{418, "short and stout", "text/plain"}; });
  // Answers the paths that have no route of their own. For `/hop/10`, `substr(5)` leaves `10`, and
  // the reply points to `/hop/9`.
  server.fallback([&](const RecordedRequest& r) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    if (r.path.rfind("/hop/", 0) != 0) return FakeResponse{404, ""};
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return FakeResponse{200, "landed", "text/plain"};
    return FakeResponse{302, "", "text/plain", {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  server.route("/to-file", [](const RecordedRequest&) {
    return FakeResponse{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}};
  });

  HttpRequest capped;
  capped.url = server.base_url() + "/big";
  // The cap is inclusive: the body has 5000 bytes, so a cap of 4999 fails and 5000 passes.
  capped.max_body_bytes = 4999;
  EXPECT_THROW(http_perform(capped, 5.0, direct()), HttpNetworkError);
  capped.max_body_bytes = 5000;
  EXPECT_EQ(http_perform(capped, 5.0, direct()).body.size(), 5000u);

  try {
    get(server.base_url() + "/teapot", direct());
    FAIL() << "expected a status error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 418);
    EXPECT_EQ(e.body(), "short and stout");
  }

  // `/hop/10` needs ten redirects to reach `/hop/0` and `/hop/11` needs eleven, so ten is the most
  // the client follows.
  EXPECT_EQ(get(server.base_url() + "/hop/10", direct()).body, "landed");
  EXPECT_THROW(get(server.base_url() + "/hop/11", direct()), HttpNetworkError);
  EXPECT_THROW(get(server.base_url() + "/to-file", direct()), HttpNetworkError);
  EXPECT_THROW(get("ftp://127.0.0.1:9/x", direct()), HttpNetworkError);
}

TEST(HttpLimits, ASilentServerTimesOut) {
  // Declared before the server, so it outlives the handler that reads it by reference.
  std::atomic<bool> released{false};
  FakeServer server;
  server.route("/slow", [&](const RecordedRequest&) {
    // The handler waits up to 500 × 10 ms, about 5 seconds, well past the client's 0.3. Setting
    // `released` ends the wait early, so the test need not sit through the rest.
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FakeResponse{200, "late"};
  });
  EXPECT_THROW(get(server.base_url() + "/slow", direct(), 0.3), HttpNetworkError);
  released = true;
}

TEST(UrlParts, SplitsLikeTheUsualUrlLibraries) {
  // The scheme keeps its case, the host loses its brackets, and query and fragment come without
  // `?` and `#`.
  auto p = split_url("HTTP://user:pw@[::1]:8080/a?b#c");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "HTTP");
  EXPECT_EQ(p->userinfo, "user:pw");
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "8080");
  EXPECT_EQ(p->path, "/a");
  EXPECT_EQ(p->query, "b");
  EXPECT_EQ(p->fragment, "c");
  EXPECT_FALSE(split_url("http://[::1:80").has_value());
  EXPECT_EQ(split_url("localhost:3128")->scheme, "localhost");  // no "//": a scheme and a path
  // A scheme must begin with a letter, so this one stays empty, unlike `localhost` above.
  EXPECT_EQ(split_url("127.0.0.1:3128")->scheme, "");

  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "LOCALHOST"}) EXPECT_TRUE(is_loopback_host(host));
  for (const char* host : {"127.0.0.1.example", "128.0.0.1", "127.0.0.256", "example.com", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  // A space becomes `%20`, not `+`, and `&` inside a value is escaped so that it cannot start a
  // new parameter.
  EXPECT_EQ(build_query({{"instId", "BTC-USDT-SWAP"}, {"q", "a b&c"}}), "instId=BTC-USDT-SWAP&q=a%20b%26c");
}

}  // namespace
}  // namespace halvane
