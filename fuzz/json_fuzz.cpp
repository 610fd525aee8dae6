// Any byte string: the reader accepts what nlohmann's own reader accepts and
// gives the same value down to the type and the bits, refusing beyond that
// only for its depth and width limits and the checks of the whole text (which
// also cover bytes after a NUL, where nlohmann stops reading). Keeping the
// number text changes nothing but the doubles, which arrive as their text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../tests/support/same_json.h"
#include "common/errors.h"
#include "common/json.h"

using halvane::Json;

namespace {

bool same_but_number_text(const Json& plain, const Json& kept) {
  if (plain.is_number_float()) {
    if (!kept.is_string()) return false;
    Json reread = Json(std::strtod(kept.get_ref<const std::string&>().c_str(), nullptr));
    return halvane::testing::same_json(plain, reread);
  }
  if (plain.type() != kept.type()) return false;
  if (plain.is_array()) {
    if (plain.size() != kept.size()) return false;
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (!same_but_number_text(plain[i], kept[i])) return false;
    return true;
  }
  if (plain.is_object()) {
    if (plain.size() != kept.size()) return false;
    for (auto i = plain.begin(), j = kept.begin(); i != plain.end(); ++i, ++j)
      if (i.key() != j.key() || !same_but_number_text(i.value(), j.value())) return false;
    return true;
  }
  return halvane::testing::same_json(plain, kept);
}

bool refused_by_a_limit(const std::string& message) {
  return message.rfind("JSON nesting deeper than", 0) == 0 || message.rfind("JSON object has more than", 0) == 0 ||
         message == "JSON text is not valid UTF-8";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> reference, plain, kept;
  std::string refusal;
  try {
    reference = Json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    plain = halvane::parse_json(text);
  } catch (const halvane::JsonError& e) {
    refusal = e.what();
  }
  try {
    kept = halvane::parse_json_keep_number_text(text);
  } catch (const halvane::JsonError& e) {
    if (e.what() != refusal) std::abort();
  }
  if (plain.has_value() != kept.has_value()) std::abort();
  if (plain) {
    if (!reference || !halvane::testing::same_json(*plain, *reference) || !same_but_number_text(*plain, *kept))
      std::abort();
  } else if (reference && !refused_by_a_limit(refusal)) {
    std::abort();
  }
  return 0;
}
