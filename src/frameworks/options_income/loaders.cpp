/*
 * Loads runner configurations and snapshot files: size-limited read, parse that keeps number text,
 * then record validation. Configurations are migrated as raw JSON first, because the schema
 * accepts only config_version 2 and the current framework version.
 */
#include "frameworks/options_income/loaders.h"

#include "common/errors.h"
#include "common/files.h"

namespace halvane::frameworks::options {

namespace {
constexpr std::size_t kMaxConfigBytes = 16u << 20;
// 20000 contracts and their quotes per snapshot, for a few underlyings.
constexpr std::size_t kMaxSnapshotBytes = 64u << 20;

void set_framework_version(Json& object, bool set_when_missing) {
  // Only the text "0.1.0" is upgraded. Any other value stays as it is, for the schema to judge.
  auto it = object.find("framework_version");
  if (it == object.end()) {
    if (set_when_missing) object["framework_version"] = kFrameworkVersion;
  } else if (it->is_string() && it->get<std::string>() == "0.1.0") {
    *it = kFrameworkVersion;
  }
}

void migrate_runner_config(Json& doc) {
  if (!doc.is_object()) return;
  auto version = doc.find("config_version");
  if (version != doc.end() && version->is_number_integer() && version->get<std::int64_t>() == 1) {
    // A version-1 file was a polling configuration.
    *version = 2;
    // Explicit settings win. The schema defaults are manual and false, so without these two lines
    // a version-1 file that leaves them out would load as a manual configuration.
    if (!doc.contains("operation_mode")) doc["operation_mode"] = "scheduled";
    if (!doc.contains("auto_open_uninitialized")) doc["auto_open_uninitialized"] = true;
  }
  set_framework_version(doc, false);
  auto strategies = doc.find("strategies");
  if (strategies == doc.end() || !strategies->is_array()) return;
  for (auto& strategy : *strategies)
    if (strategy.is_object()) set_framework_version(strategy, true);
}
}  // namespace

OptionsIncomeRunnerConfig options_config_from_json(Json document) {
  migrate_runner_config(document);
  return from_json<OptionsIncomeRunnerConfig>(document);
}

OptionsIncomeRunnerConfig load_options_config(const std::string& path) {
  return options_config_from_json(parse_json_keep_number_text(read_file_limited(path, kMaxConfigBytes)));
}

SnapshotMap snapshots_from_json(const Json& document) {
  std::vector<OptionsMarketSnapshot> snapshots;
  auto list = document.is_object() ? document.find("snapshots") : document.end();
  if (document.is_object() && list != document.end() && list->is_array()) {
    for (const auto& item : *list) snapshots.push_back(from_json<OptionsMarketSnapshot>(item));
  } else {
    // Anything but an object with a "snapshots" array is validated as one snapshot.
    snapshots.push_back(from_json<OptionsMarketSnapshot>(document));
  }
  SnapshotMap out;
  for (auto& snapshot : snapshots) {
    // The key is copied before the next line moves the snapshot away. emplace refuses a key
    // already present, which is how duplicates are found.
    std::string underlying = snapshot.underlying;
    if (!out.emplace(underlying, std::move(snapshot)).second)
      throw ValueError("snapshot file contains duplicate underlying values");
  }
  return out;
}

SnapshotMap load_options_snapshots(const std::string& path) {
  return snapshots_from_json(parse_json_keep_number_text(read_file_limited(path, kMaxSnapshotBytes)));
}

}  // namespace halvane::frameworks::options
