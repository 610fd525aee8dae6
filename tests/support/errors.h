// Small helpers for tests that look at the text of a failure.
#pragma once
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace halvane::testing {

// The what() of the E that fn raises, or "<no error>".
template <class E = Error>
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// The validation failure text of reading `json` as record T, or "" when accepted.
template <class T>
std::string record_failure(const std::string& json) {
  try {
    T::schema().read(Json::parse(json));
    return "";
  } catch (const ValidationError& e) {
    return e.what();
  }
}

}  // namespace halvane::testing
