/*
 * Turns an exception thrown by a route handler into an HTTP failure by rethrowing it and letting
 * the first matching catch choose.
 */
#include "web/errors.h"

namespace halvane::web {

std::optional<HttpFailure> standard_errors(std::exception_ptr error) {
  try {
    // A null `error` is undefined behaviour here; dispatch passes the exception it is handling.
    std::rethrow_exception(error);
  } catch (const KeyError&) {
    return HttpFailure(404, "local bot not found");
  } catch (const JsonError&) {
    return HttpFailure(422, "JSON decode error");
  } catch (const PermissionError& e) {
    return HttpFailure(422, e.what());
  } catch (const TypeError& e) {
    return HttpFailure(422, e.what());
  } catch (const ValueError& e) {
    return HttpFailure(422, e.what());
  } catch (const RuntimeError& e) {
    return HttpFailure(422, e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace halvane::web
