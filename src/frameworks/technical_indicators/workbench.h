// JSON Schemas of the workbench request records, for the control API and for
// assistants that draft requests: each document is the record's own schema with
// every record it refers to under "$defs".
#pragma once
#include <string_view>
#include <vector>

#include "common/json.h"

namespace halvane::frameworks::technical {

// Names of the request records, in the order they are published.
const std::vector<std::string_view>& workbench_request_names();
// The schema document of one of them; KeyError for another name.
Json workbench_json_schema(std::string_view record_name);
// All of them, by name.
Json workbench_json_schemas();

}  // namespace halvane::frameworks::technical
