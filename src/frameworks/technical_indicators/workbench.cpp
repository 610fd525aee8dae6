/*
 * Turns a record name into a self-contained JSON Schema document. workbench_json_schema admits the
 * published request names, fetches the record's schema from a lookup table, follows its "$ref"
 * links until no new name turns up, and attaches the definitions it gathered.
 * workbench_json_schemas repeats this for each published name. The shared state is two static
 * lists, built on first use and not changed afterwards.
 */
#include "frameworks/technical_indicators/workbench.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "core/models.h"
#include "frameworks/technical_indicators/models.h"

namespace halvane::frameworks::technical {

namespace {

struct NamedSchema {
  std::string_view name;
  std::function<Json()> schema;
};

template <class T>
NamedSchema named() {
  // The lambda puts off building the schema until schema_of picks this entry; filling the table
  // reads just the names.
  return {T::schema().name(), [] { return T::schema().json_schema(); }};
}

// Every record a workbench schema can refer to.
const std::vector<NamedSchema>& known_schemas() {
  // A record that a listed schema comes to refer to must be added here too, or schema_of throws
  // KeyError and the whole document fails.
  static const std::vector<NamedSchema> all = {
      named<FormulaValidationRequest>(),      named<TechnicalStrategyDraft>(),
      named<TechnicalPreviewRequest>(),       named<TechnicalAIConversationRequest>(),
      named<TechnicalAIDraftApplyRequest>(),  named<TechnicalRiskControls>(),
      named<core::StrategyExecutionRoute>(),  named<core::StrategyPositionPolicy>(),
  };
  return all;
}

Json schema_of(std::string_view name) {
  for (const auto& s : known_schemas())
    if (s.name == name) return s.schema();
  throw KeyError(std::string(name));
}

void collect_refs(const Json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    auto ref = node.find("$ref");
    if (ref != node.end() && ref->is_string()) {
      // The prefix is cut off by length, not compared, so references must have the form
      // "#/$defs/Name", which yields "Name".
      constexpr std::string_view prefix = "#/$defs/";
      std::string target = ref->get<std::string>().substr(prefix.size());
      // Skipping names already collected is what ends the walk when records refer to each other.
      if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
  }
  if (node.is_structured())
    for (const auto& child : node) collect_refs(child, out);
}

}  // namespace

const std::vector<std::string_view>& workbench_request_names() {
  static const std::vector<std::string_view> names = {
      "FormulaValidationRequest", "TechnicalStrategyDraft", "TechnicalPreviewRequest",
      "TechnicalAIConversationRequest", "TechnicalAIDraftApplyRequest"};
  return names;
}

Json workbench_json_schema(std::string_view record_name) {
  // Nested records are refused as a starting point: "TechnicalRiskControls" is in known_schemas,
  // yet asking for it here gives KeyError.
  if (std::find(workbench_request_names().begin(), workbench_request_names().end(), record_name) ==
      workbench_request_names().end())
    throw KeyError(std::string(record_name));
  Json document = schema_of(record_name);
  // Walk the references breadth first; nested records may refer to further ones.
  std::vector<std::string> pending;
  collect_refs(document, pending);
  Json defs = Json::object();
  // Loop by index and re-read the size: collect_refs appends to pending inside the body, which
  // could invalidate iterators.
  for (size_t i = 0; i < pending.size(); ++i) {
    Json def = schema_of(pending[i]);
    collect_refs(def, pending);
    defs[pending[i]] = std::move(def);
  }
  if (!defs.empty()) document["$defs"] = std::move(defs);
  return document;
}

Json workbench_json_schemas() {
  Json out = Json::object();
  for (auto name : workbench_request_names()) out[std::string(name)] = workbench_json_schema(name);
  return out;
}

}  // namespace halvane::frameworks::technical
