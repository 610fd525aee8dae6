// `formula-eval`: evaluates a formula over the candles of a CSV or JSON file,
// offline, and prints the signal result.
#include "core/candle_file.h"
#include "frameworks/technical_indicators/formula_eval.h"
#include "local/cli/commands.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

// The frame prints what(); a formula refusal must also show its code and position.
[[noreturn]] void rethrow_with_code(const technical::FormulaError& e) {
  std::string text = e.code() + ": " + e.what();
  if (e.line() && e.column())
    text += " (line " + std::to_string(*e.line()) + ", column " + std::to_string(*e.column()) + ")";
  throw technical::FormulaError(e.code(), text, e.line(), e.column());
}

void formula_eval_command(const ParsedArgs& args) {
  core::FormulaSignalDefinition definition;
  definition.expression = args.require("--expression");
  std::vector<core::Candle> candles = core::read_candle_file(args.require("--candles"));
  try {
    print_result(technical::evaluate_formula(definition, candles).to_json());
  } catch (const technical::FormulaError& e) {
    rethrow_with_code(e);
  }
}

}  // namespace

std::vector<CommandSpec> formula_eval_commands() {
  return {CommandSpec{"formula-eval",
                      "在本地 K 线文件上计算公式信号",
                      {OptionSpec{.name = "--expression", .kind = OptionKind::text, .help = "公式文本", .required = true},
                       OptionSpec{.name = "--candles",
                                  .kind = OptionKind::path,
                                  .help = "K 线文件：CSV（timestamp,open,high,low,close,volume）或 Candle JSON 数组",
                                  .required = true}},
                      formula_eval_command}};
}

}  // namespace halvane::local
