/*
 * Tests whether a library failure's class chain holds an exact name; other origins never match.
 */
#include "exchanges/live/library_client.h"

#include <algorithm>

namespace halvane::exchanges::live {

bool LibraryError::is(const std::string& library_class) const {
  return origin_ == FailureOrigin::library && std::find(classes_.begin(), classes_.end(), library_class) != classes_.end();
}

}  // namespace halvane::exchanges::live
