// The two files of the options framework: the runner configuration and the
// offline snapshot file that stands in for the chain in debugging runs. Numbers
// are read from their original text, never through a double.
#pragma once
#include <map>
#include <string>

#include "common/json.h"
#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

using SnapshotMap = std::map<std::string, OptionsMarketSnapshot>;  // by underlying

// Applies the version migrations to the raw document and validates it.
OptionsIncomeRunnerConfig options_config_from_json(Json document);
// Reads and validates a runner configuration file. OsError when unreadable,
// JsonError when malformed, ValidationError when a rule fails.
OptionsIncomeRunnerConfig load_options_config(const std::string& path);

// One snapshot object, or an object whose "snapshots" holds a list of them.
// ValueError "snapshot file contains duplicate underlying values".
SnapshotMap snapshots_from_json(const Json& document);
SnapshotMap load_options_snapshots(const std::string& path);

}  // namespace halvane::frameworks::options
