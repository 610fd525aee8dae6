// The pages' markup, stylesheets and scripts from assets/, compiled into the
// binary so the program serves them without any file beside it.
#pragma once
#include <optional>
#include <string_view>

namespace halvane::local {

// The bytes of assets/<name> ("options-workbench.js"), or nothing.
std::optional<std::string_view> embedded_asset(std::string_view name);

}  // namespace halvane::local
