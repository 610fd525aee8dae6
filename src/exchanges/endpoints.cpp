#include "exchanges/endpoints.h"

#include <filesystem>
#include <string_view>

#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/text.h"

namespace halvane::exchanges {
namespace {

// Letters, digits, "-", "." and "_" (and ":" of an IPv6 address, which the
// split only leaves inside brackets): nothing that libcurl would read as
// another URL once the paths are appended (blanks, control bytes, a NUL that
// ends the text early).
bool is_host_text(std::string_view host) {
  for (unsigned char ch : host) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum && ch != '-' && ch != '.' && ch != '_' && ch != ':') return false;
  }
  return true;
}

// A bundle that cannot be read would only show later as every request failing
// to connect; say so while the settings are read.
std::string checked_ca_bundle(const std::string& path) {
  std::error_code error;
  if (!path.empty() && !std::filesystem::is_regular_file(path, error)) {
    throw ValueError("端点 ca_bundle 无效：找不到 CA 证书文件 " + path);
  }
  return path;
}

}  // namespace

std::string normalize_endpoint_base(const std::string& key, const std::string& value) {
  auto refuse = [&key](const std::string& why) { return ValueError("端点 " + key + " 无效：" + why); };
  std::string text = trim(value);
  auto parts = split_url(text);
  if (!parts || parts->host.empty() || !is_host_text(parts->host)) {
    throw refuse("必须是 https://主机[:端口]");
  }
  std::string scheme = ascii_lower(parts->scheme);
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(parts->host))) {
    throw refuse("只支持 https://，http:// 只用于本机地址");
  }
  if (parts->has_userinfo || !parts->query.empty() || !parts->fragment.empty() ||
      (!parts->path.empty() && parts->path != "/")) {
    throw refuse("只能包含协议、主机和端口");
  }
  if (parts->has_port && (parts->port.empty() || parts->port.size() > 5 ||
                          parts->port.find_first_not_of("0123456789") != std::string::npos ||
                          std::stoi(parts->port) > 65535 || std::stoi(parts->port) == 0)) {
    throw refuse("端口无效");
  }
  std::string host = ascii_lower(parts->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + (parts->has_port ? ":" + parts->port : "");
}

Endpoints endpoints_from_json(const Json& value) {
  if (!value.is_object()) throw ValueError("端点设置必须是 JSON 对象");
  Endpoints out;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) throw ValueError("端点 " + key + " 必须是文本");
    const std::string& text = item.get_ref<const std::string&>();
    if (key == "binance_usdm") out.binance_usdm = normalize_endpoint_base(key, text);
    else if (key == "binance_vision") out.binance_vision = normalize_endpoint_base(key, text);
    else if (key == "okx") out.okx = normalize_endpoint_base(key, text);
    else if (key == "hyperliquid") out.hyperliquid = normalize_endpoint_base(key, text);
    else if (key == "binance_options") out.binance_options = normalize_endpoint_base(key, text);
    else if (key == "egress_ip") out.egress_ip = normalize_endpoint_base(key, text);
    else if (key == "binance_usdm_private") out.binance_usdm_private = normalize_endpoint_base(key, text);
    else if (key == "okx_private") out.okx_private = normalize_endpoint_base(key, text);
    else if (key == "hyperliquid_private") out.hyperliquid_private = normalize_endpoint_base(key, text);
    else if (key == "ca_bundle") out.ca_bundle = checked_ca_bundle(text);
    else throw ValueError("未知端点设置：" + key);
  }
  return out;
}

Endpoints load_endpoints(const std::string& path) {
  // A few hundred bytes in practice; the cap keeps a device or a huge file
  // (--endpoints /dev/zero) from being read without end.
  constexpr std::size_t kMaxBytes = 1 << 20;
  std::string text;
  try {
    text = read_file_limited(path, kMaxBytes);
  } catch (const FileTooLargeError&) {
    throw ValueError("端点设置文件过大：" + path);
  }
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const JsonError& e) {
    throw JsonError("端点设置文件 " + path + " 不是有效的 JSON：" + e.what());
  }
  return endpoints_from_json(parsed);
}

}  // namespace halvane::exchanges
