/*
 * Creates the local control token, hands it to the browser and checks it on later requests. A page
 * wrapped by token_page sets the cookie, and control_guard compares what the next request
 * supplies. Both must be given the same token, or the cookie would never match.
 */
#include "web/control.h"

#include "common/crypto.h"

namespace halvane::web {

std::string base64url(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written stay above the low `bits` ones; the mask below drops them.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  // One leftover byte leaves 2 bits, two leave 4; zeros fill the sextet, so the single byte 0xFF
  // gives "_w".
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::string make_control_token() { return base64url(random_bytes(32)); }

std::string control_cookie(const std::string& token) {
  std::string cookie = kControlCookie;
  cookie.append("=").append(token).append("; HttpOnly; Path=/; SameSite=Strict");
  return cookie;
}

Handler token_page(Handler page, const std::string& token) {
  // The page carries the token in its cookie: no cache may keep it.
  return [page = std::move(page), cookie = control_cookie(token)](const Request& request, Response& res) {
    // Runs first: if it throws, the cookie is never added.
    page(request, res);
    res.set_header("Cache-Control", "no-store");
    res.add_header("Set-Cookie", cookie);
  };
}

std::string supplied_credential(const Request& request) {
  if (auto header = request.header(kControlHeader); header && !header->empty()) return *header;
  return request.cookie(kControlCookie).value_or("");
}

Guard control_guard(std::string token) {
  return [token = std::move(token)](const Request& request) {
    if (!constant_time_equals(supplied_credential(request), token))
      throw HttpFailure(401, "local control authentication required");
  };
}

Guard loopback_guard(std::string bound_host) {
  // Judged once from the configured host, not from each request.
  bool loopback = is_loopback_name(bound_host);
  return [loopback](const Request&) {
    if (!loopback) throw HttpFailure(403, "凭证只能在本机 loopback 工作台录入");
  };
}

}  // namespace halvane::web
