// The standard error mapping of the control routes: a missing key is 404 "local
// bot not found" whatever was missing; a permission refusal, type, value or
// runtime error is 422 with the error's text; anything else declines (the
// frame's generic 500). A JSON parse failure is answered without its text,
// which quotes the input.
#pragma once
#include <exception>
#include <optional>

#include "web/http.h"

namespace halvane::web {

std::optional<HttpFailure> standard_errors(std::exception_ptr error);

}  // namespace halvane::web
