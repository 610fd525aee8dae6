#include "exchanges/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_server.h"
#include "support/errors.h"

namespace halvane::exchanges {
namespace {

using halvane::testing::message_of;

TEST(ProxyUrl, NormalisesToSchemeHostAndPort) {
  struct Case {
    const char* input;
    const char* normalised;
  };
  for (const Case& c : {Case{"  HTTP://Proxy.Example.COM:3128/  ", "http://proxy.example.com:3128"},
                        Case{"https://proxy.example.com", "https://proxy.example.com"},
                        Case{"http://[::1]:8080", "http://[::1]:8080"}, Case{"http://[FE80::1]", "http://[fe80::1]"},
                        Case{"http://127.0.0.1:", "http://127.0.0.1"}}) {
    EXPECT_EQ(normalize_exchange_proxy_url(std::string(c.input)), std::optional<std::string>(c.normalised)) << c.input;
  }
  EXPECT_EQ(normalize_exchange_proxy_url(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_exchange_proxy_url(std::string("   ")), std::nullopt);
}

TEST(ProxyUrl, RefusesWhatItCannotRoute) {
  struct Case {
    std::string input;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"socks5://127.0.0.1:1080", "当前只支持 http:// 或 https:// 代理地址"},
      {"127.0.0.1:3128", "当前只支持 http:// 或 https:// 代理地址"},
      {"localhost:3128", "当前只支持 http:// 或 https:// 代理地址"},
      {"http://", "代理地址必须包含主机名或 IP"},
      {"http://user:secret@proxy:3128", "代理账号密码不能写入地址；当前只支持无认证代理"},
      {"http://proxy:3128/path", "代理地址不能包含路径、查询参数或片段"},
      {"http://proxy:3128/?x=1", "代理地址不能包含路径、查询参数或片段"},
      {"http://proxy:3128#top", "代理地址不能包含路径、查询参数或片段"},
      {"http://proxy:99999", "代理端口无效"},
      {"http://proxy:80a", "代理端口无效"},
      {"http://pro\nxy:3128", "代理地址格式无效"},
      {"http://proxy:3128\r/", "代理地址格式无效"},
      {"http://pro\txy:3128", "代理地址格式无效"},
      {std::string("http://proxy\0.corp:3128", 23), "代理地址格式无效"},  // libcurl would stop at the NUL
      {"http://proxy:3128\x01", "代理地址格式无效"},
      {"http://" + std::string(2050, 'a'), "代理地址格式无效"},
      {"http://[::1:3128", "代理地址格式无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<ValueError>([&] { normalize_exchange_proxy_url(c.input); }), c.message) << c.input;
  }
}

TEST(ProxyMode, DefaultsToSystemAndAcceptsTheThreeModes) {
  EXPECT_EQ(normalize_proxy_mode(std::nullopt), ProxyMode::system);
  EXPECT_EQ(normalize_proxy_mode(std::string("")), ProxyMode::system);
  EXPECT_EQ(normalize_proxy_mode(std::string("  Direct ")), ProxyMode::direct);
  EXPECT_EQ(normalize_proxy_mode(std::string("CUSTOM")), ProxyMode::custom);
  EXPECT_EQ(message_of<ValueError>([] { normalize_proxy_mode(std::string("auto")); }),
            "代理模式必须是 system、direct 或 custom");
  EXPECT_EQ(message_of<ValueError>([] { exchange_proxy_opener(std::nullopt, std::string("custom")); }),
            "自定义代理模式必须填写代理地址");
  // The URL is checked even when the mode does not use it.
  EXPECT_EQ(message_of<ValueError>([] { exchange_proxy_opener(std::string("ftp://x"), std::string("direct")); }),
            "当前只支持 http:// 或 https:// 代理地址");
}

// Points the environment's proxy variables at a proxy for one test.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::string& url) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", url.c_str(), 1);
  }
  ~ScopedProxyEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyOpener, ModesChooseTheRoute) {
  testing::FakeServer server;
  server.route("/ping", [](const testing::RecordedRequest&) { return testing::FakeResponse{200, "pong"}; });
  testing::ConnectProxy proxy;
  ScopedProxyEnvironment environment(proxy.url());
  HttpRequest request;
  request.url = server.base_url() + "/ping";

  auto through_proxy = [&](const RequestFunction& open) {
    std::size_t before = proxy.request_lines().size();
    EXPECT_EQ(open(request, 5.0).body, "pong");
    return proxy.request_lines().size() > before;
  };
  EXPECT_TRUE(through_proxy(exchange_proxy_opener(std::nullopt, std::nullopt)));  // system: the environment
  EXPECT_FALSE(through_proxy(exchange_proxy_opener(std::nullopt, std::string("direct"))));
  // A URL without a mode means custom; the URL wins over the environment, and
  // the environment's exceptions do not open a way around it.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  testing::ConnectProxy own;
  EXPECT_EQ(exchange_proxy_opener(own.url(), std::nullopt)(request, 5.0).body, "pong");
  EXPECT_EQ(own.request_lines().size(), 1u);
}

}  // namespace
}  // namespace halvane::exchanges
