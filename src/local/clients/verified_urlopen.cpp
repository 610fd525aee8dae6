/*
 * Forwards a request and its timeout to the shared HTTP transport, using the environment's
 * proxies.
 */
#include "local/clients/verified_urlopen.h"

namespace halvane::local {

HttpResponse verified_urlopen(const HttpRequest& request, double timeout_seconds) {
  return http_perform(request, timeout_seconds, HttpTransport{ProxyRoute::environment, "", ""});
}

}  // namespace halvane::local
