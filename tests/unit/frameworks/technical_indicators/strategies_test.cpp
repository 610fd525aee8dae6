/*
 * Tests the step that pins a strategy to its framework, plugin and formula, and the evaluation
 * that turns candles into a signal. Strategies come from partial JSON and candles from bare
 * closes, so expected values can be worked out by hand. The refusal cases compare exact messages,
 * and the signal cases sit on or next to the thresholds. The last test holds the series evaluation
 * of a whole history against a fresh evaluation of each window, bit for bit.
 */
#include "frameworks/technical_indicators/strategies.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "common/errors.h"
#include "frameworks/technical_indicators/formula.h"

namespace halvane::frameworks::technical {
namespace {

// Callers give only the fields their case is about. The name is overwritten in any event, while
// kind falls back to "trend" only when absent.
core::StrategySpec spec_of(Json fields) {
  fields["name"] = "test";
  if (!fields.contains("kind")) fields["kind"] = "trend";
  return core::from_json<core::StrategySpec>(fields);
}

// Open, high, low and close are all equal and volume is constant, so closes alone decide the
// result.
std::vector<core::Candle> candles_of(const std::vector<double>& closes) {
  std::vector<core::Candle> out;
  for (std::size_t i = 0; i < closes.size(); ++i)
    out.push_back({UtcTime::from_seconds(static_cast<std::int64_t>(i) * 60), closes[i], closes[i], closes[i], closes[i], 1});
  return out;
}

// Written without spaces on purpose: the expression differs from its normalised form, so a test
// can tell whether normalising took place.
const Json kFormula = {{"type", "formula"}, {"expression", "close>sma(20)"}};

TEST(MaterializeStrategyReference, RefusesWithTheFrameworkMessages) {
  struct Case {
    Json fields;
    std::string message;
  };
  // The last two cases show what the expected plugin depends on. A plain trend strategy needs the
  // plugin of its kind, but once a formula is present formula-v1 is required and the trend plugin,
  // valid before, is refused.
  const Case cases[] = {
      {{{"framework_id", "options-income"}, {"framework_version", "0.1.0"}},
       "technical-indicators cannot run framework_id=options-income"},
      {{{"framework_id", "technical-indicators"}, {"framework_version", "0.2.0"}},
       "technical-indicators requires framework_version=0.1.0; received 0.2.0"},
      {{{"kind", "arbitrage_monitor"}}, "technical-indicators does not support strategy kind=arbitrage_monitor"},
      {{{"signal_definition", {{"type", "builtin"}, {"strategy_kind", "grid"}}}},
       "builtin signal_definition.strategy_kind must match strategy.kind"},
      {{{"signal_definition", kFormula}, {"execution_mode", "live"}},
       "formula-v1 is paper-only until dedicated live validation is complete"},
      {{{"strategy_plugin", "halvane.strategy.grid"}},
       "technical-indicators kind=trend requires strategy_plugin=halvane.strategy.trend; received halvane.strategy.grid"},
      {{{"signal_definition", kFormula}, {"strategy_plugin", "halvane.strategy.trend"}},
       "technical-indicators kind=trend requires strategy_plugin=halvane.strategy.formula-v1; received "
       "halvane.strategy.trend"},
  };
  for (const auto& c : cases) {
    // Only the framework's own exception type is caught. Anything else escapes and fails the test,
    // so a formula or JSON error cannot pass for a refusal.
    try {
      materialize_strategy_reference(spec_of(c.fields));
      ADD_FAILURE() << c.message;
    } catch (const FrameworkCompatibilityError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  Json pinned = kFormula;
  pinned["formula_hash"] = "sha256:" + std::string(64, '0');
  // One definition carries a pinned hash, the other calls a function named nope. Both must surface
  // as the framework's exception and not as the formula parser's own.
  for (const Json& definition : {pinned, Json{{"type", "formula"}, {"expression", "close > nope(3)"}}}) {
    try {
      materialize_strategy_reference(spec_of({{"signal_definition", definition}}));
      ADD_FAILURE() << definition.dump();
    } catch (const FrameworkCompatibilityError& e) {
      // rfind with start position 0 matches only at the beginning, which makes it a prefix test.
      // The rest of the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind("invalid formula strategy: ", 0), 0u) << e.what();
    }
  }
}

TEST(MaterializeStrategyReference, PinsReferencesAndCanonicalFormula) {
  core::StrategySpec builtin = materialize_strategy_reference(spec_of({{"kind", "mean_reversion"}}));
  EXPECT_EQ(builtin.framework_id, "technical-indicators");
  EXPECT_EQ(builtin.framework_version, "0.1.0");
  // The kind is spelled with an underscore and the plugin id with a hyphen, so the id is not
  // simply the kind appended to a prefix.
  EXPECT_EQ(builtin.strategy_plugin, "halvane.strategy.mean-reversion");

  // The kind is grid, yet the plugin becomes formula-v1: a formula takes precedence over the kind.
  core::StrategySpec formula = materialize_strategy_reference(spec_of({{"kind", "grid"}, {"signal_definition", kFormula}}));
  EXPECT_EQ(formula.strategy_plugin, "halvane.strategy.formula-v1");
  const auto* def = core::as_formula(formula.signal_definition);
  // ASSERT rather than EXPECT, because the pointer is dereferenced right below.
  ASSERT_NE(def, nullptr);
  auto parsed = parse_formula("close>sma(20)");
  EXPECT_EQ(def->expression, parsed->normalized_expression);
  EXPECT_EQ(def->formula_hash, parsed->formula_hash);
  // A materialised strategy materialises to itself.
  core::StrategySpec again = materialize_strategy_reference(formula);
  // Comparing dumped text is stricter than comparing JSON values: key order and the difference
  // between 20 and 20.0 count too.
  EXPECT_EQ(core::to_json(again).dump(), core::to_json(formula).dump());
}

TEST(EvaluateSignal, BuiltInRulesAreStrict) {
  // An empty history is not an error for a built-in rule; it gives a result whose diagnostics hold
  // nothing but the reason.
  EXPECT_EQ(evaluate_signal(spec_of({}), {}).diagnostics.dump(), R"({"reason":"no candles"})");

  auto grid = spec_of({{"kind", "grid"}, {"parameters", {{"lookback", 5}, {"band_pct", 0.5}}}});
  // centre 8, lower band exactly 4: on the band is not below it.
  SignalResult on_band = evaluate_signal(grid, candles_of({9, 9, 9, 9, 4}));
  EXPECT_EQ(on_band.signal, 0.0);
  EXPECT_EQ(on_band.diagnostics.dump(), R"({"center":8.0,"lower":4.0,"upper":12.0})");
  // The centre is now 39.9 / 5 = 7.98 and the lower band 3.99. A close of 3.9 lies below it and
  // triggers the buy.
  EXPECT_EQ(evaluate_signal(grid, candles_of({9, 9, 9, 9, 3.9})).signal, 0.4);

  auto rising = candles_of({1, 2, 3, 4, 5, 6, 7, 8});
  auto reversion = spec_of({{"kind", "mean_reversion"}, {"parameters", {{"signal_size", 0.7}}}});
  SignalResult overbought = evaluate_signal(reversion, rising);
  // Closes that only rise have no losses, which puts the RSI at 100. The sale is sized by
  // signal_size, so -0.7 replaces the default of 0.4.
  EXPECT_EQ(overbought.signal, -0.7);
  EXPECT_EQ(overbought.diagnostics.dump(), R"({"rsi":100.0})");

  auto trend = spec_of({{"parameters", {{"fast_period", 2}, {"slow_period", 4}}}});
  SignalResult up = evaluate_signal(trend, rising);
  EXPECT_EQ(up.signal, 0.4);
  EXPECT_TRUE(up.diagnostics.contains("fast_ema") && up.diagnostics.contains("slow_ema"));
  EXPECT_EQ(evaluate_signal(trend, candles_of({8, 7, 6, 5, 4, 3, 2, 1})).signal, -0.4);
  // On constant closes both averages equal 5, and neither lies above the other, so the rule takes
  // no side.
  EXPECT_EQ(evaluate_signal(trend, candles_of({5, 5, 5, 5})).signal, 0.0);
}

TEST(EvaluateSignal, FormulaSignalIsTheFormulaValue) {
  auto spec = spec_of({{"signal_definition", {{"type", "formula"}, {"expression", "0.3 if close > sma(3) else -2"}}},
                       {"parameters", {{"signal_size", 0.1}}}});
  // sma(3) over 2, 3, 4 is 3, and the last close of 4 is above it, so the first branch yields 0.3.
  SignalResult up = evaluate_signal(spec, candles_of({1, 2, 3, 4}));
  EXPECT_EQ(up.signal, 0.3);  // the signal size does not apply to formulas
  EXPECT_EQ(up.diagnostics["signal_engine"], "formula_v1");
  EXPECT_EQ(up.diagnostics["required_lookback"], 3);
  // The custom delimiter j is needed because the expected text itself contains a closing bracket
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(up.diagnostics["indicators"].dump(), R"j({"sma(3)":3.0})j");
  EXPECT_EQ(up.diagnostics["reason"], "formula emitted a bounded target exposure");
  // Here sma(3) is 2 and the close is 1, so the formula gives -2, which is limited to -1.
  EXPECT_EQ(evaluate_signal(spec, candles_of({4, 3, 2, 1})).signal, -1.0);
  // Two candles fall short of the required lookback of 3. A formula throws in that case instead of
  // returning a neutral signal.
  EXPECT_THROW(evaluate_signal(spec, candles_of({1, 2})), FormulaError);
}

}  // namespace
}  // namespace halvane::frameworks::technical

namespace halvane::frameworks::technical {
namespace {

TEST(SeriesSignals, EqualTheSignalOfEveryWindowBitForBit) {
  std::vector<double> closes;
  // A slow and a fast wave plus a slight drift make the averages cross often and keep the windows
  // from repeating exactly.
  for (int i = 0; i < 1500; ++i) closes.push_back(100 + 9 * std::sin(i * 0.05) + 2 * std::sin(i * 0.9) + i * 0.001);
  auto candles = candles_of(closes);
  const Json cases[] = {
      {{"parameters", {{"fast_period", 20}, {"slow_period", 50}}}},
      {{"parameters", {{"fast_period", 3}, {"slow_period", 7}}}},  // a window of 10, shorter than a block of lanes
      {{"parameters", {{"fast_period", 12}, {"slow_period", 301}}}},
      {{"kind", "grid"}, {"parameters", {{"lookback", 20}, {"band_pct", 0.01}}}},
      {{"kind", "mean_reversion"}, {"parameters", {{"rsi_low", 45}, {"rsi_high", 55}}}},
      {{"signal_definition", {{"type", "formula"}, {"expression", "macd_hist > 0 and close > ema(30)"}}}},
  };
  for (const Json& fields : cases) {
    core::StrategySpec spec = materialize_strategy_reference(spec_of(fields));
    SignalEvaluator evaluator(spec);
    // A built-in trend gets its slow period but at least 10 bars, so the three trend cases use 50,
    // 10 and 301. The formula case is a trend too, and the signal_definition test must come first
    // there, since its fields have no "parameters" to read. The fixed 40 covers the grid's 20 bars
    // and the formula's ema(30).
    std::size_t window = spec.kind == "trend" && !spec.signal_definition
                             ? std::max<std::size_t>(10, fields["parameters"]["slow_period"].get<std::size_t>())
                             : 40;
    SeriesSignals series(evaluator, candles, closes, window);
    std::size_t nonzero = 0;
    for (std::size_t bar = window; bar < closes.size(); ++bar) {
      // The window ends at `bar` inclusive: with a window of 10, bar 10 covers bars 1 to 10.
      std::size_t first = bar + 1 - window;
      // The reference evaluates the window by itself, so averages start at its first candle. The
      // series has to reproduce that start for each bar and may not carry an average over from
      // earlier bars.
      double expected = evaluator.signal(std::span<const core::Candle>(candles).subspan(first, window),
                                         std::span<const double>(closes).subspan(first, window));
      double got = series.at(bar);
      // Comparing bit patterns also tells 0.0 from -0.0 and lets identical NaNs match, which ==
      // would not do. ASSERT stops at the first difference instead of reporting hundreds of bars.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << fields.dump() << bar;
      nonzero += got != 0;
    }
    // Guards against an empty success: two evaluators that return 0 throughout would agree on
    // every bar.
    EXPECT_GT(nonzero, 0u) << fields.dump();
  }
}

}  // namespace
}  // namespace halvane::frameworks::technical
