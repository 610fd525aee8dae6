// Control authentication of the local services: a per-process token that the
// page hands to the browser in an HttpOnly cookie, the guard that compares it,
// and the guard that keeps credential entry on loopback-only services.
//
// The token defends against web pages only: any process of this user can read
// it from the page, as it can read the state directory itself.
#pragma once
#include <string>
#include <string_view>

#include "web/http.h"

namespace halvane::web {

inline constexpr const char* kControlCookie = "halvane_local_token";
inline constexpr const char* kControlHeader = "X-Halvane-Local-Key";

// 32 bytes of the CSPRNG as URL-safe Base64 without padding (43 characters).
std::string make_control_token();
std::string base64url(std::string_view bytes);

// The Set-Cookie value that hands the token to the page.
std::string control_cookie(const std::string& token);

// GET handler of a page that hands the token over: `page` answers with the
// markup; the answer is never kept by a cache and carries the control cookie.
Handler token_page(Handler page, const std::string& token);

// The header when present and not empty, else the cookie, else "".
std::string supplied_credential(const Request& request);

// 401 "local control authentication required" unless the credential equals the
// token (compared in constant time).
Guard control_guard(std::string token);

// 403 "凭证只能在本机 loopback 工作台录入" when the service was built for a host
// other than localhost, ::1 and 127.0.0.1.
Guard loopback_guard(std::string bound_host);

}  // namespace halvane::web
