// The formula language "halvane-formula-v1": a bounded expression over price
// variables and whitelisted indicator calls. A formula is data, never code: it is
// parsed by a hand-written tokenizer and parser, checked against fixed limits in a
// fixed order (the first fault wins), and pinned by its canonical text and hash.
//
// parse_formula raises FormulaError on the first fault and caches its successes
// process-wide; validate_formula never raises for a faulty formula and reports
// the fault as one diagnostic instead.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/models.h"

namespace halvane::frameworks::technical {

inline constexpr const char* DSL_VERSION = "halvane-formula-v1";
inline constexpr const char* INDICATOR_SET_VERSION = "technical-v1";
inline constexpr std::size_t MAX_EXPRESSION_LENGTH = 2000;  // code points
inline constexpr int MAX_AST_NODES = 200;
inline constexpr int MAX_AST_DEPTH = 24;
inline constexpr int MAX_INDICATOR_CALLS = 32;
inline constexpr int MIN_PERIOD = 2;
inline constexpr int MAX_PERIOD = 1000;
inline constexpr int MAX_LOOKBACK = 5000;
inline constexpr double MAX_NUMBER_MAGNITUDE = 1e12;  // equal is allowed
inline constexpr int MIN_HELPER_ARITY = 1;
inline constexpr int MAX_HELPER_ARITY = 8;
inline constexpr std::size_t FORMULA_CACHE_SIZE = 512;

// ---- names ----------------------------------------------------------------

enum class PriceVariable : std::uint8_t { open, high, low, close, volume, previous_close, return_pct };

// Every callable name: the 28 indicator functions in their published order,
// then the three helpers. `none` marks a name that is neither.
enum class FormulaFunction : std::uint8_t {
  sma, ema, vwma, volume_sma, rsi, atr, roc, highest, lowest, stddev, rolling_sharpe,
  supertrend_direction, adaptive_grid_target, macd_line, macd_signal, macd_hist,
  bb_upper, bb_mid, bb_lower, obv, rising, falling, cross_ema_above, cross_ema_below,
  chan_fractal, chan_stroke_direction, chan_stroke_strength, chan_center_position,
  abs, min, max,
  none,
};

// Published name lists, always in this order.
std::span<const std::string_view> price_variable_names();    // 7
std::span<const std::string_view> fixed_alias_names();       // 7
std::span<const std::string_view> indicator_function_names();  // 28
std::span<const std::string_view> helper_function_names();   // 3

std::optional<PriceVariable> find_price_variable(std::string_view name);
// The function of a callable name (indicator or helper), or FormulaFunction::none.
FormulaFunction find_formula_function(std::string_view name);
std::string_view formula_function_name(FormulaFunction f);
bool is_indicator_function(FormulaFunction f);  // the 28, not the helpers
bool is_helper_function(FormulaFunction f);

// ---- call signatures --------------------------------------------------------

// A period is an integer-valued number literal in MIN_PERIOD..MAX_PERIOD; a
// number is any number literal (not a boolean).
enum class FormulaArgKind : std::uint8_t { period, number };

// How a call's lookback follows from its argument values a[0..]:
enum class LookbackRule : std::uint8_t {
  two,                  // 2 (obv)
  first,                // a0
  first_plus_one,       // a0 + 1
  chan,                 // max(7, a0)
  second_plus_one,      // a1 + 1
  second_plus_third,    // a1 + a2
  first_plus_two,       // a0 + 2
  max_first_second_plus_two,  // max(a0, a1) + 2
};

struct FormulaSignature {
  FormulaFunction function;
  std::string_view name;
  std::vector<FormulaArgKind> args;
  LookbackRule lookback;
  std::string_view arity_message;  // invalid_arity message, name already filled in
};

// The signature of one of the 28 indicator functions; nullptr for helpers and none.
const FormulaSignature* formula_signature(FormulaFunction f);

// Lookback of an indicator call with validated argument values.
int call_lookback(const FormulaSignature& sig, std::span<const double> args);
// "name(a,b)": arguments in the short number form, no spaces ("bb_upper(20,2)", "obv()").
std::string indicator_label(std::string_view name, std::span<const double> args);

// A bare alias name stands for its indicator with these default arguments.
struct FixedAlias {
  std::string_view name;
  FormulaFunction function;
  std::vector<double> default_args;
  int lookback;
  std::string_view call_label;  // label of the call with the default arguments
};
// The seven aliases in their published order.
std::span<const FixedAlias> fixed_aliases();
const FixedAlias* find_fixed_alias(std::string_view name);

// ---- syntax tree ------------------------------------------------------------

enum class FormulaNodeKind : std::uint8_t {
  root, number, boolean, name, call, unary, binary, bool_chain, comparison, conditional,
};

enum class FormulaOp : std::uint8_t {
  none,
  pos, neg, not_,           // unary
  add, sub, mul, div,       // binary
  and_, or_,                // boolean chain
  lt, le, gt, ge, eq, ne,   // comparison
};
std::string_view formula_op_text(FormulaOp op);  // "+", "not", "<=", ...

// One node of an accepted formula. Nodes live in ParsedFormula::nodes and refer
// to their operands by index; the tree is at most MAX_AST_DEPTH deep.
//
// children by kind:
//   root         {expression}
//   unary        {operand}                 op: pos / neg / not_
//   binary       {left, right}             op: add / sub / mul / div
//   bool_chain   {operand, operand, ...}   op: and_ / or_ (two or more operands)
//   comparison   {first, second, ...}      comparators[i] sits between children[i] and children[i+1]
//   conditional  {condition, if_true, if_false}
//   call         {argument, ...}           name = callee, function = its function
//   number, boolean, name: none
struct FormulaNode {
  FormulaNodeKind kind = FormulaNodeKind::root;
  FormulaOp op = FormulaOp::none;
  std::vector<FormulaOp> comparators;
  std::vector<std::int32_t> children;

  // number: is_integer keeps an integer literal apart from a real one; `number`
  // holds the value either way (integers are at most 10^12, so exact).
  bool is_integer = false;
  std::int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;

  // name and call: the name text. A name is a price variable (price set) or a
  // fixed alias (function = the alias's indicator); a call names an indicator
  // or a helper (function), and indicator calls carry their label.
  std::string name;
  std::optional<PriceVariable> price;
  FormulaFunction function = FormulaFunction::none;
  std::string label;

  // Where the construct's own text starts: line 1-based, column 0-based in
  // UTF-8 bytes. line == 0 for the root, which has no position.
  int line = 0;
  int column = 0;
};

// ---- errors and results -------------------------------------------------------

struct FormulaDiagnostic {
  std::string code;
  std::string message;
  std::optional<int> line;
  std::optional<int> column;
  Json to_json() const;  // code, message, line, column (null when absent)
};

// Every refusal of the language and of evaluation. what() is the message.
class FormulaError : public ValueError {
 public:
  FormulaError(std::string code, const std::string& message, std::optional<int> line = std::nullopt,
               std::optional<int> column = std::nullopt);
  // Positioned at a node (none for the root).
  FormulaError(std::string code, const std::string& message, const FormulaNode& node);
  const std::string& code() const { return code_; }
  std::optional<int> line() const { return line_; }
  std::optional<int> column() const { return column_; }
  FormulaDiagnostic diagnostic() const;

 private:
  std::string code_;
  std::optional<int> line_;
  std::optional<int> column_;
};

// Immutable once built; shared by every caller of the parse cache.
struct ParsedFormula {
  std::string expression;               // the text as given
  std::vector<FormulaNode> nodes;       // nodes[root_index] is the root
  std::int32_t root_index = 0;
  std::string normalized_expression;    // canonical text
  std::string formula_hash;             // "sha256:" + 64 hex digits
  int required_lookback = 2;
  std::vector<std::string> indicators;  // used labels, sorted by code point

  const FormulaNode& root() const { return nodes[static_cast<std::size_t>(root_index)]; }
  const FormulaNode& node(std::int32_t index) const { return nodes[static_cast<std::size_t>(index)]; }
  // The expression below the root.
  const FormulaNode& expression_node() const { return node(root().children.front()); }
};

struct FormulaValidationResult {
  bool valid = false;
  std::string language = DSL_VERSION;
  std::string indicator_set = INDICATOR_SET_VERSION;
  std::optional<std::string> normalized_expression;
  std::optional<std::string> formula_hash;
  int required_lookback = 0;
  std::vector<std::string> indicators;
  std::vector<FormulaDiagnostic> diagnostics;
  Json to_json() const;  // fields in the order above
};

// ---- operations ---------------------------------------------------------------

// Runs every check and raises FormulaError at the first failure. Successful
// results are cached by exact text (512 most recently used); safe to call from
// any thread.
std::shared_ptr<const ParsedFormula> parse_formula(std::string_view expression);

// Never raises for a faulty formula.
FormulaValidationResult validate_formula(std::string_view expression);
// Also checks a pinned formula_hash against the computed one.
FormulaValidationResult validate_formula(const core::FormulaSignalDefinition& definition);

// "sha256:" + SHA-256 of the canonical JSON of {expression, indicator_set, language}.
std::string formula_hash_of(std::string_view normalized_expression);

// The capabilities document published to the workbench and to assistants.
Json formula_capabilities();

}  // namespace halvane::frameworks::technical
