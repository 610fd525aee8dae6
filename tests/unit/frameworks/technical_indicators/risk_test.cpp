/*
 * Checks the risk layer from parameters to signals: strategy parameters are filled in and clamped,
 * the risk controls are read from them, and the overlay applies those controls to a raw signal bar
 * by bar. Each overlay call is handed the last signal and state, which Path carries from step to
 * step for the tests. The overlay answers with the signal to use, the next state and diagnostics
 * naming the action taken.
 */
#include "frameworks/technical_indicators/risk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace halvane::frameworks::technical {
namespace {

core::StrategySpec strategy(const std::string& kind, Json parameters, const std::string& risk_level = "low") {
  return core::from_json<core::StrategySpec>(
      {{"name", "test"}, {"kind", kind}, {"risk_level", risk_level}, {"parameters", std::move(parameters)}});
}

TEST(WithRiskDefaults, FillsAndClampsParameters) {
  struct Case {
    const char* kind;
    const char* level;
    Json given;
    Json expected;  // a subset of the normalised parameters
  };
  // Leverage is capped by risk level (5 becomes 1 at low and 3 at high), raised to at least 1 and
  // cut to a whole number (2.9 becomes 2). A slow period not above the fast one moves to fast + 1,
  // so 50 and 20 give 50 and 51. An RSI low of 60 drops to 49 while the high of 55 stands; with 45
  // and 40 it is the high that moves, to 46.
  const Case cases[] = {
      {"trend", "low", {{"leverage", 5}}, {{"leverage", 1}, {"max_position_pct", 0.05}, {"signal_size", 0.4}}},
      {"trend", "high", {{"leverage", 5}}, {{"leverage", 3}, {"max_position_pct", 0.15}, {"signal_size", 0.85}}},
      {"trend", "medium", {{"leverage", 0}}, {{"leverage", 1}, {"signal_size", 0.65}}},
      {"trend", "high", {{"leverage", 2.9}}, {{"leverage", 2}}},
      {"trend", "low", {{"signal_size", -0.7}, {"max_position_pct", 0}}, {{"signal_size", 0.7}, {"max_position_pct", 0.001}}},
      {"trend", "low", {{"signal_size", 1.5}}, {{"signal_size", 1.0}}},
      {"trend", "low", Json::object(), {{"fast_period", 20}, {"slow_period", 50}}},
      {"trend", "low", {{"fast_period", 50}, {"slow_period", 20}}, {{"fast_period", 50}, {"slow_period", 51}}},
      {"trend", "low", {{"fast_period", "7.9"}}, {{"fast_period", 7}}},
      {"grid", "low", {{"lookback", 2}, {"band_pct", 0.9}}, {{"lookback", 5}, {"band_pct", 0.5}}},
      {"mean_reversion", "low", {{"rsi_low", 60}, {"rsi_high", 55}}, {{"rsi_low", 49.0}, {"rsi_high", 55.0}}},
      {"mean_reversion", "low", {{"rsi_low", 45}, {"rsi_high", 40}}, {{"rsi_low", 45.0}, {"rsi_high", 46.0}}},
      {"mean_reversion", "low", {{"rsi_period", 1}}, {{"rsi_period", 2}, {"rsi_low", 30.0}, {"rsi_high", 70.0}}},
  };
  for (const auto& c : cases) {
    core::StrategySpec once = with_risk_defaults(strategy(c.kind, c.given, c.level));
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(once.parameters[it.key()], it.value()) << c.kind << " " << c.given.dump() << " " << it.key();
    // The plugin name spells mean_reversion with a hyphen. Wrapping the literal in std::string
    // makes == compare text, not pointers.
    EXPECT_EQ(once.strategy_plugin, "halvane.strategy." + std::string(c.kind == std::string("mean_reversion") ? "mean-reversion" : c.kind));
    // Idempotent: normalising again changes nothing.
    EXPECT_EQ(with_risk_defaults(once).parameters.dump(), once.parameters.dump());
  }
  core::StrategySpec grid = with_risk_defaults(strategy("grid", Json::object()));
  // Comparing the dumped text also pins the key order and the number types: leverage prints as 1,
  // a stop of zero as 0.0.
  EXPECT_EQ(grid.parameters.dump(),
            R"({"max_position_pct":0.05,"leverage":1,"signal_size":0.4,"risk_controls":{"stop_loss_pct":0.0,)"
            R"("take_profit_pct":0.0,"trailing_stop_pct":0.0,"cooldown_bars":1},"lookback":20,"band_pct":0.02})");
}

TEST(WithRiskDefaults, RefusesUnreadableAndAbsurdNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // These are refused outright, while a leverage of 5 or a numeric string such as "7.9" is
  // accepted and adjusted. Null, true and a one-element array count as unreadable and are not
  // converted to a number.
  const Json refused[] = {
      {{"slow_period", 1e300}},           {{"slow_period", -1e300}},
      {{"fast_period", inf}},             {{"leverage", std::nan("")}},
      {{"max_position_pct", inf}},        {{"signal_size", "nan"}},
      {{"fast_period", "inf"}},           {{"fast_period", "twenty"}},
      {{"slow_period", nullptr}},         {{"leverage", true}},
      {{"leverage", Json::array({2})}},
  };
  for (const auto& given : refused) EXPECT_THROW(with_risk_defaults(strategy("trend", given)), ValueError) << given.dump();
}

TEST(NormalizeRiskControls, NestedWinsOverFlatAndRangesHold) {
  // The nested stop loss 0.02 replaces the flat 0.1, but the flat take profit still counts because
  // the nested object does not set one.
  TechnicalRiskControls c = normalize_risk_controls({{"stop_loss_pct", 0.1}, {"take_profit_pct", 0.3},
                                                     {"risk_controls", {{"stop_loss_pct", 0.02}}}});
  EXPECT_EQ(c.stop_loss_pct, 0.02);
  EXPECT_EQ(c.take_profit_pct, 0.3);
  EXPECT_EQ(c.trailing_stop_pct, 0.0);
  EXPECT_EQ(c.cooldown_bars, 1);
  // An empty array means no controls, just like null, whereas the non-empty array below raises
  // TypeError.
  for (const Json& empty : {Json(nullptr), Json::object(), Json::array()})
    EXPECT_EQ(normalize_risk_controls({{"risk_controls", empty}}).cooldown_bars, 1);
  try {
    normalize_risk_controls({{"risk_controls", Json::array({0.1})}});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "parameters.risk_controls must be an object");
  }
  // Risk controls outside their range are rejected, not clamped as leverage and signal size are.
  for (const Json& bad : {Json{{"stop_loss_pct", 0.6}}, Json{{"take_profit_pct", -0.1}},
                          Json{{"cooldown_bars", 101}}, Json{{"cooldown_bars", 1.5}}})
    EXPECT_THROW(normalize_risk_controls({{"risk_controls", bad}}), ValidationError) << bad.dump();
}

// Drives the overlay through a price path, carrying signal and state as a caller does.
struct Path {
  core::StrategySpec spec;
  // Holds the overlay's own last signal, not the raw one: after a stop it is 0, which is what lets
  // a cooldown count down.
  double previous = 0;
  Json state = Json::object();
  // Both signal and state must be stored after each call, because the next call needs them to tell
  // a held position from a flat one.
  core::RiskOutcome step(double raw, double price) {
    core::RiskOutcome out = apply_risk_controls(spec, raw, price, previous, state);
    previous = out.signal;
    state = out.state;
    return out;
  }
};

TEST(ApplyRiskControls, StopLossThenCooldownThenReopen) {
  Path path{strategy("trend", {{"risk_controls", {{"stop_loss_pct", 0.05}}}})};
  auto open = path.step(0.5, 100);
  EXPECT_EQ(open.signal, 0.5);
  EXPECT_EQ(open.diagnostics.dump(), R"({"risk_action":"position_initialized"})");
  EXPECT_EQ(open.state.dump(),
            R"({"direction":1,"entry_price":100.0,"peak_price":100.0,"trough_price":100.0,"cooldown_remaining":0})");
  // 95 / 100 - 1 = -0.05 just reaches the limit, and reaching it is enough. The trailing drawdown
  // equals the loss because the peak is still the entry price of 100.
  auto stop = path.step(0.5, 95);
  EXPECT_EQ(stop.signal, 0.0);
  EXPECT_EQ(stop.diagnostics.dump(),
            R"({"risk_action":"stop_loss","pnl_pct":-0.05,"trailing_drawdown_pct":-0.05,"cooldown_remaining":1})");
  EXPECT_EQ(stop.state.dump(), R"({"cooldown_remaining":1})");
  // The raw 0.5 is held at 0 for this one bar, which uses up the cooldown; the next bar opens a
  // new position at its own price, 97.
  auto cool = path.step(0.5, 96);
  EXPECT_EQ(cool.signal, 0.0);
  EXPECT_EQ(cool.diagnostics.dump(), R"({"risk_action":"cooldown","cooldown_remaining":0})");
  auto reopen = path.step(0.5, 97);
  EXPECT_EQ(reopen.diagnostics["risk_action"], "position_initialized");
  EXPECT_EQ(reopen.state["entry_price"], 97.0);
}

TEST(ApplyRiskControls, TrailingStopBoundaryAndShortTakeProfit) {
  auto trailing = [](double last) {
    Path path{strategy("trend", {{"trailing_stop_pct", 0.1}})};
    path.step(1, 100);
    path.step(1, 120);
    return path.step(1, last);
  };
  // The fall is measured from the peak: 107 / 120 - 1 = -0.108 is beyond the 0.1 limit, so the
  // position closes although it is still 7% above its entry.
  EXPECT_EQ(trailing(107).diagnostics["risk_action"], "trailing_stop");
  auto held = trailing(108);  // 108/120 - 1 lies just above -0.1
  EXPECT_EQ(held.diagnostics["risk_action"], "pass");
  EXPECT_EQ(held.state["peak_price"], 120.0);
  EXPECT_EQ(held.state["entry_price"], 100.0);

  Path shorted{strategy("trend", {{"take_profit_pct", 0.1}})};
  shorted.step(-0.4, 100);
  auto pass = shorted.step(-0.4, 95);
  EXPECT_EQ(pass.signal, -0.4);
  EXPECT_EQ(pass.state["trough_price"], 95.0);
  // A short's gain is entry / price - 1, so it is 100 / 90 - 1 = 0.1111 here, not 0.10, and is
  // reported to eight decimals. At 95 it was only 0.0526, below the target.
  auto take = shorted.step(-0.4, 90);
  EXPECT_EQ(take.signal, 0.0);
  EXPECT_EQ(take.diagnostics["risk_action"], "take_profit");
  EXPECT_EQ(take.diagnostics["pnl_pct"], 0.11111111);
}

TEST(ApplyRiskControls, ReversalFlatAndCooldownOnlyWhileFlat) {
  Path path{strategy("trend", {{"risk_controls", {{"stop_loss_pct", 0.01}, {"cooldown_bars", 2}}}})};
  path.step(0.5, 100);
  // A change of sign starts a new position at once, with entry 101 and no cooldown in between.
  auto flip = path.step(-0.3, 101);
  EXPECT_EQ(flip.signal, -0.3);
  EXPECT_EQ(flip.diagnostics["risk_action"], "position_initialized");
  EXPECT_EQ(flip.state["entry_price"], 101.0);
  // A raw signal of 0 clears the whole state, entry price included.
  auto flat = path.step(0.0, 101);
  EXPECT_EQ(flat.state.dump(), "{}");
  EXPECT_EQ(flat.diagnostics.dump(), R"({"risk_action":"flat"})");

  // A cooldown counts down only on calls whose previous signal was 0.
  core::RiskOutcome out = apply_risk_controls(path.spec, 0.5, 100, 0.5, {{"cooldown_remaining", 2}});
  EXPECT_EQ(out.diagnostics["risk_action"], "pass");
  EXPECT_EQ(out.state["cooldown_remaining"], 2);
  out = apply_risk_controls(path.spec, 0.5, 100, 0.0, {{"cooldown_remaining", 2}});
  EXPECT_EQ(out.diagnostics.dump(), R"({"risk_action":"cooldown","cooldown_remaining":1})");
  // Keys the overlay does not know survive a continuing position.
  out = apply_risk_controls(path.spec, 0.5, 100.5, 0.5,
                            {{"direction", 1}, {"entry_price", 100.0}, {"note", "kept"}});
  EXPECT_EQ(out.state["note"], "kept");
  EXPECT_EQ(out.state["entry_price"], 100.0);
  // The state passed in has no trough, so it starts from the current price 100.5, not from the
  // entry of 100.
  EXPECT_EQ(out.state["trough_price"], 100.5);
  // A stored price that is not a number raises an error; the overlay does not quietly start a new
  // position.
  EXPECT_THROW(apply_risk_controls(path.spec, 0.5, 100, 0.5, {{"entry_price", "x"}}), ValueError);
}

}  // namespace
}  // namespace halvane::frameworks::technical
