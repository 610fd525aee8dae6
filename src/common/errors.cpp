/*
 * Builds the text of a validation failure: a count line, then two lines per issue, where the
 * record's name stands in for an empty location.
 */
#include "common/errors.h"

namespace halvane {

static std::string describe(const std::string& record, const std::vector<ValidationIssue>& issues) {
  std::string text = std::to_string(issues.size()) + (issues.size() == 1 ? " validation error for " : " validation errors for ") + record;
  for (const auto& issue : issues) {
    text += "\n";
    text += issue.loc.empty() ? record : issue.loc;
    text += "\n  ";
    text += issue.message;
  }
  return text;
}

// The base is initialised before the members, so describe reads both arguments before they are
// moved from.
ValidationError::ValidationError(std::string record, std::vector<ValidationIssue> issues)
    : ValueError(describe(record, issues)), record_(std::move(record)), issues_(std::move(issues)) {}

}  // namespace halvane
