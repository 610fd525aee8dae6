// The request function of the hosted services: certificates always verified
// against the system's CA bundle, the environment's proxy variables honoured
// (the exchange egress route is for exchange traffic only).
#pragma once
#include "common/http_client.h"

namespace halvane::local {

// Fails with the transport's HttpError.
HttpResponse verified_urlopen(const HttpRequest& request, double timeout_seconds);

}  // namespace halvane::local
