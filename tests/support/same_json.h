// Whether two documents are the same value down to the bits: nlohmann's ==
// takes 1, 1u and 1.0 for one number and -0.0 for 0.0, and readers must not
// differ there.
#pragma once
#include <bit>
#include <cstdint>

#include "common/json.h"

namespace halvane::testing {

inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    case Json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same_json(i.value(), j.value())) return false;
      return true;
    default: return a == b;
  }
}

}  // namespace halvane::testing
