// Any byte string, of any length, must come back as a validation result or a
// FormulaError: never a crash, a hang, another exception or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frameworks/technical_indicators/formula.h"

namespace technical = halvane::frameworks::technical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  technical::FormulaValidationResult result = technical::validate_formula(text);
  // A valid result carries no diagnostic, an invalid one exactly one.
  if (result.diagnostics.size() != (result.valid ? 0u : 1u)) std::abort();
  try {
    auto parsed = technical::parse_formula(text);
    // The canonical form is itself a formula with the same canonical form.
    if (technical::parse_formula(parsed->normalized_expression)->formula_hash != parsed->formula_hash) std::abort();
  } catch (const technical::FormulaError&) {
    if (result.valid) std::abort();
  }
  return 0;
}
