/*
 * Turns the user's proxy settings into a function that performs HTTP requests. The opener settles
 * the mode, normalises the address, fills in a transport and returns a lambda holding its own
 * copy, so later changes to the settings need a new opener. Bad settings throw while the opener is
 * being built, before a request is made.
 */
#include "exchanges/proxy.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace halvane::exchanges {

std::string to_string(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::system: return "system";
    case ProxyMode::direct: return "direct";
    case ProxyMode::custom: return "custom";
  }
  // Reached when the value matches no enumerator, for instance after a cast from an integer.
  return "system";
}

static bool valid_port(const std::string& port) {
  // Five digits at most keep value under 100000, so the sum below can't overflow; "70000" then
  // fails the range check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return value <= 65535;
}

std::optional<std::string> normalize_exchange_proxy_url(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = trim(*value);
  if (text.empty()) return std::nullopt;
  // The limit counts characters in valid UTF-8 and bytes otherwise.
  std::size_t length = is_valid_utf8(text) ? utf8_length(text) : text.size();
  // Besides CR, LF and tab, no control byte either: libcurl would end the URL at
  // a NUL and route through whatever host stands before it.
  bool control = std::any_of(text.begin(), text.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
  if (length > 2048 || control) throw ValueError("代理地址格式无效");
  auto parts = split_url(text);
  if (!parts) throw ValueError("代理地址格式无效");
  std::string scheme = ascii_lower(parts->scheme);
  if (scheme != "http" && scheme != "https") throw ValueError("当前只支持 http:// 或 https:// 代理地址");
  if (parts->host.empty()) throw ValueError("代理地址必须包含主机名或 IP");
  if (parts->has_userinfo) throw ValueError("代理账号密码不能写入地址；当前只支持无认证代理");
  if (!parts->query.empty() || !parts->fragment.empty() || (!parts->path.empty() && parts->path != "/")) {
    throw ValueError("代理地址不能包含路径、查询参数或片段");
  }
  if (!parts->port.empty() && !valid_port(parts->port)) throw ValueError("代理端口无效");
  std::string host = ascii_lower(parts->host);
  // A colon in the host means an IPv6 literal. The brackets keep its colons apart from the port's:
  // ::1 with port 8080 gives [::1]:8080.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  if (!parts->port.empty()) out += ":" + parts->port;
  return out;
}

ProxyMode normalize_proxy_mode(const std::optional<std::string>& value) {
  std::string mode = ascii_lower(trim(value && !value->empty() ? *value : "system"));
  if (mode == "system") return ProxyMode::system;
  if (mode == "direct") return ProxyMode::direct;
  if (mode == "custom") return ProxyMode::custom;
  throw ValueError("代理模式必须是 system、direct 或 custom");
}

RequestFunction exchange_proxy_opener(const std::optional<std::string>& proxy_url,
                                      const std::optional<std::string>& proxy_mode, const std::string& ca_bundle) {
  // An empty mode string still counts as given and resolves to system, even beside a URL; only an
  // absent mode lets the URL decide.
  ProxyMode mode = proxy_mode ? normalize_proxy_mode(proxy_mode)
                              : (proxy_url && !trim(*proxy_url).empty() ? ProxyMode::custom : ProxyMode::system);
  auto url = normalize_exchange_proxy_url(proxy_url);
  HttpTransport transport;
  transport.ca_bundle = ca_bundle;
  switch (mode) {
    case ProxyMode::custom:
      if (!url) throw ValueError("自定义代理模式必须填写代理地址");
      transport.route = ProxyRoute::fixed;
      transport.proxy_url = *url;
      break;
    case ProxyMode::direct:
      transport.route = ProxyRoute::none;
      break;
    case ProxyMode::system:
      transport.route = ProxyRoute::environment;
      break;
  }
  return [transport](const HttpRequest& request, double timeout_seconds) {
    return http_perform(request, timeout_seconds, transport);
  };
}

}  // namespace halvane::exchanges
