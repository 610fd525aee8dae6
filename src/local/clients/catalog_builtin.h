// The twelve presets the workbench shows when the hosted catalog is off or
// cannot be read, as catalog candidates: they pass the same normalisation as
// remote presets, so both sources give records of one shape.
#pragma once
#include <vector>

#include "common/json.h"

namespace halvane::local {

std::vector<Json> builtin_catalog_candidates();

}  // namespace halvane::local
