/*
 * Covers the catalogue of ready-made child strategies, from descriptor and parameter checks to the
 * formula and the finished strategy. A template takes overrides, validates them against its
 * parameter schema, fills its formula pattern and wraps the result in a strategy with the caller's
 * sizing. Digests and full canonical expressions pin the catalogue, so an edit to a template's
 * text, bounds or pattern has to be matched here. The final test runs a built strategy through the
 * framework to see the formula act on candles.
 */
#include "frameworks/technical_indicators/templates.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "common/json.h"
#include "frameworks/technical_indicators/runtime.h"

using namespace halvane;
using namespace halvane::frameworks::technical;

namespace {

// Returns an empty string when the overrides are accepted, which is how the case table marks
// success. An unknown template id would also come back as a message, because the lookup sits
// inside the try.
std::string failure_of(const std::string& template_id, const Json& overrides) {
  try {
    get_technical_child_template(template_id).validate_parameters(overrides);
    return "";
  } catch (const ValueError& e) {
    return e.what();
  }
}

// All candles are identical apart from their time. As long as close lies between low and high,
// every true range is simply high - low.
std::vector<core::Candle> hourly_candles(int count, double close, double high, double low) {
  std::vector<core::Candle> out;
  for (int i = 0; i < count; ++i)
    out.push_back({UtcTime::from_seconds(1704067200 + 3600LL * i), close, high, low, close, 10.0});
  return out;
}

// The symbol is padded and in lower case so that the build test can see it normalised. Parameters
// stay unset, which leaves a template at its defaults until a test adds overrides.
TemplateStrategyArguments arguments() {
  TemplateStrategyArguments a;
  a.strategy_id = "parent.child";
  a.name = "child strategy";
  a.symbol = " eth/usdt ";
  a.timeframe = "15m";
  a.capital = 2500.0;
  a.risk_level = "medium";
  a.max_position_pct = 0.2;
  a.execution_route.leverage = 3;
  return a;
}

}  // namespace

TEST(SystemTemplates, RegistryOrderAndRoles) {
  auto list = list_technical_child_templates();
  // ASSERT guards the front() and back() calls that follow, which need a non-empty list.
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list.front().template_id, "system-ema-trend");
  EXPECT_EQ(list.back().template_id, "system-trend-regime-veto");
  std::vector<std::string> confirmation, veto;
  for (const auto& d : list) {
    EXPECT_EQ(d.symbol, "BTC/USDT");
    if (d.default_role == "confirmation") confirmation.push_back(d.template_id);
    if (d.default_role == "veto") veto.push_back(d.template_id);
  }
  // Exact list comparison also pins the negative: no other template may take one of these two
  // roles by default.
  EXPECT_EQ(confirmation, std::vector<std::string>{"system-volume-confirmation"});
  EXPECT_EQ(veto, (std::vector<std::string>{"system-volatility-veto", "system-trend-regime-veto"}));
}

// Every display text, parameter bound and formula pattern, pinned by a digest
// computed independently from the published template list. A failure prints
// the JSON so the differing text can be found.
TEST(SystemTemplates, TextsAndPatternsMatchThePublishedList) {
  // The array follows registry order, so moving a template changes the digest just as editing one
  // does.
  Json items = Json::array();
  for (const auto& t : system_template_registry())
    items.push_back({{"descriptor", TechnicalChildTemplateDescriptor::schema().write(t.descriptor())},
                     {"formula_pattern", t.formula_pattern()}});
  EXPECT_EQ(canonical_digest(items), "sha256:51680c40081dccd86676c5892222fd7428159d58c6d13162e13395f7f689b223")
      << dump_canonical(items);
  // A few texts are checked in the clear as well, so that a damaged encoding is visible at once
  // and not only as a different digest.
  const auto& ema = get_technical_child_template("system-ema-trend").descriptor();
  EXPECT_EQ(ema.name, "EMA 趋势方向");
  EXPECT_EQ(ema.summary, "用快慢 EMA 和收盘位置输出连续多空方向。");
  EXPECT_EQ(ema.parameter_schema[0].label, "快速 EMA");
  EXPECT_EQ(ema.parameter_schema[0].description, "用于捕捉较快价格方向。");
}

TEST(SystemTemplates, DescriptorsAreValidClosedRecords) {
  for (const auto& d : list_technical_child_templates()) {
    Json written = TechnicalChildTemplateDescriptor::schema().write(d);
    // What write produces must be readable by the same schema, so every descriptor has to satisfy
    // its own constraints.
    EXPECT_NO_THROW(TechnicalChildTemplateDescriptor::schema().read(written)) << d.template_id;
    for (const auto& p : d.parameter_schema) {
      EXPECT_TRUE(p.minimum && p.maximum && p.step) << d.template_id << "." << p.id;
      // The default is held twice, in the parameters object and in the schema entry, and the two
      // have to stay equal.
      EXPECT_EQ(d.parameters[p.id], p.default_value);
      // Integers stay integers and numbers floats: 20 and 20.0 hash differently.
      EXPECT_EQ(p.default_value.is_number_integer(), p.value_type == "integer") << d.template_id << "." << p.id;
    }
  }
  Json extra = TechnicalChildTemplateDescriptor::schema().write(list_technical_child_templates()[0]);
  // A closed record refuses unknown fields instead of ignoring them, so adding one field to a
  // valid descriptor is enough to fail the read.
  extra["unexpected"] = 1;
  EXPECT_THROW(TechnicalChildTemplateDescriptor::schema().read(extra), ValidationError);
}

// Canonical forms and hashes of every template with its defaults, computed
// independently from the filled patterns.
TEST(SystemTemplates, DefaultsValidateToTheirCanonicalFormulas) {
  struct Case {
    const char* id;
    const char* canonical;
    const char* hash;
  };
  // The expected texts show the canonical style: a whole number such as the Bollinger width prints
  // as 2, not 2.0, and the brackets around some conditions are kept. The hash goes with exactly
  // this text, so a change to the formatter would affect hashes even where the meaning stays the
  // same.
  const Case cases[] = {
    {"system-ema-trend",
     "0.7 if close > ema(20) and ema(20) > ema(50) else -0.7 if close < ema(20) and ema(20) < ema(50) else 0",
     "sha256:0a901a7eb51ca9609ce40e359056afaeaebb19fac60a924dbbbc5845378ddcda"},
    {"system-macd-rsi-swing",
     "0.75 if macd_hist(12, 26, 9) > 0 and rsi(14) < 70 else -0.75 if macd_hist(12, 26, 9) < 0 and rsi(14) > 30 else 0",
     "sha256:24b0c929e61ea80f407fcc4b308d35aa9eabc6fa767338ff7ea8009d9134c892"},
    {"system-donchian-breakout",
     "0.8 if close >= highest(20) and volume >= volume_sma(20) * 1.1 else -0.8 if close <= lowest(20) and volume >= volume_sma(20) * 1.1 else 0",
     "sha256:f451e9351ab12aef6d90269a7b946a12cf229bd13324dd73cf0331125f15a5ca"},
    {"system-ema-pullback",
     "0.65 if ema(20) > ema(50) and abs(close - ema(20)) / ema(20) <= 0.02 else -0.65 if ema(20) < ema(50) and abs(close - ema(20)) / ema(20) <= 0.02 else 0",
     "sha256:66b024a228561093fe4a6cdccf90dc7a8bf9428475643917e0f05221410f8610"},
    {"system-bollinger-swing",
     "0.65 if close < bb_lower(20, 2) and rsi(14) < 30 else -0.65 if close > bb_upper(20, 2) and rsi(14) > 70 else 0",
     "sha256:bbc7ad758f795e0e28cc607bc6ae742b604e8c8565ee3d83148efdfabd3782ee"},
    {"system-chan-stroke",
     "0.8 if chan_stroke_direction(120) > 0 and chan_center_position(120) >= 0 and (abs(chan_stroke_strength(120)) >= 0.015) else -0.8 if chan_stroke_direction(120) < 0 and chan_center_position(120) <= 0 and (abs(chan_stroke_strength(120)) >= 0.015) else 0",
     "sha256:e07c2dac4bffa31597f7ef7481cb51a913d34ded61a65811d878d595e4bb9b11"},
    {"system-volume-confirmation",
     "0.5 if volume >= volume_sma(20) * 1.1 and return_pct > 0 else -0.5 if volume >= volume_sma(20) * 1.1 and return_pct < 0 else 0",
     "sha256:11ebb1a294310f0286804446ebd29612a576d1337aa48f96a5bcc695aadb95ba"},
    {"system-volatility-veto",
     "1 if atr(14) / close >= 0.06 else 0",
     "sha256:ae212dfe10a76f7b0d6a7c569ae9cec92feef553fa1b7f8c08bfa92632568601"},
    {"system-rsi-recovery",
     "0.75 if rsi(14) <= 28 and return_pct >= 0.003 else -0.75 if rsi(14) >= 72 and return_pct <= -0.003 else 0",
     "sha256:fd2667342ddfc0549a8a9f5e89490c3e851656a2603b6df69571c1979d3e1165"},
    {"system-vwma-trend",
     "0.7 if close > vwma(20) and vwma(20) > vwma(50) else -0.7 if close < vwma(20) and vwma(20) < vwma(50) else 0",
     "sha256:2d3b878e7cab2349eaa3ab3beac7eeb5d9b1e54e76c99667f6db61a3482ac4f1"},
    {"system-roc-volume-momentum",
     "0.8 if roc(12) >= 0.02 and volume >= volume_sma(20) * 1.1 else -0.8 if roc(12) <= -0.02 and volume >= volume_sma(20) * 1.1 else 0",
     "sha256:92880878a401546e67066f9375897d3c2276f6c82499d5b8d6c064fdd5b2e414"},
    {"system-atr-channel-breakout",
     "0.8 if close > ema(50) + atr(14) * 1.5 else -0.8 if close < ema(50) - atr(14) * 1.5 else 0",
     "sha256:f6bb80079f6df19ffd27477fa04d8d2749db1bb74f4ebaf7ea6acbfcd39d1d2e"},
    {"system-squeeze-impulse",
     "0.75 if stddev(30) / sma(30) <= 0.04 and return_pct >= 0.015 else -0.75 if stddev(30) / sma(30) <= 0.04 and return_pct <= -0.015 else 0",
     "sha256:c5dd89ee383c49a859955eec830678e2988cb4d6aae08ee3b679ea0091a24ebf"},
    {"system-bounded-trend-scale-in",
     "0.75 if ema(20) > ema(50) and close < ema(20) and (close >= ema(50) * (1 - 0.015)) else 0.35 if ema(20) > ema(50) and close >= ema(20) else -0.75 if ema(20) < ema(50) and close > ema(20) and (close <= ema(50) * (1 + 0.015)) else -0.35 if ema(20) < ema(50) and close <= ema(20) else 0",
     "sha256:4e6138e6734cc4c7d57ec2a3cf07be8e9677e532b6fc7e5d447e714fe40ed8ea"},
    {"system-chan-center-breakout",
     "0.85 if chan_stroke_direction(160) > 0 and chan_center_position(160) > 0 and (chan_stroke_strength(160) >= 0.02) else -0.85 if chan_stroke_direction(160) < 0 and chan_center_position(160) < 0 and (chan_stroke_strength(160) <= -0.02) else 0",
     "sha256:961075727c03957b771e08142647e0a8c1414cf534941d206ada4c12f11b08e9"},
    {"system-sharpe-guard-trend",
     "0.8 if close > ema(20) and ema(20) > ema(50) and (rolling_sharpe(192) >= 0.5) and (atr(14) / close <= 0.045) else -0.8 if close < ema(20) and ema(20) < ema(50) and (rolling_sharpe(192) <= -0.5) and (atr(14) / close <= 0.045) else 0",
     "sha256:ac3d50540aadc5037c99e2f8b36b5de6f72dc6f85f80184f7940eead34914c97"},
    {"system-supertrend-monitor",
     "0.8 if supertrend_direction(10, 3) > 0 and macd_hist(12, 26, 9) > 0 and (rsi(14) < 70) and (atr(14) / close <= 0.06) else -0.8 if supertrend_direction(10, 3) < 0 and macd_hist(12, 26, 9) < 0 and (rsi(14) > 30) and (atr(14) / close <= 0.06) else 0",
     "sha256:bc453a75d0f4b2f52a6f8af502f23b7fb014b82b6eb622e9e11c2a1038c4c972"},
    {"system-adaptive-grid-target",
     "adaptive_grid_target(48, 24, 3, 8) if atr(24) / close <= 0.05 else 0",
     "sha256:1af9b5b1ee1388b20d0a0cb665da366c9bb58fbc54f1b61bc936b8206660071c"},
    {"system-trend-regime-veto",
     "1 if abs(rolling_sharpe(96)) >= 1.25 and abs(ema(20) - ema(50)) / close >= 0.012 else 0",
     "sha256:70e995d03291330c80bf1838be58cd689291c9bc16637c1cb27d6688e1fe049c"}
  };
  // A template added to the registry fails here until it gets a case of its own.
  ASSERT_EQ(std::size(cases), system_template_registry().size());
  for (const auto& c : cases) {
    // An empty object overrides nothing, so the pattern is filled with the defaults alone.
    auto definition = get_technical_child_template(c.id).formula_definition(Json::object());
    EXPECT_EQ(definition.expression, c.canonical) << c.id;
    EXPECT_EQ(definition.formula_hash, std::optional<std::string>(c.hash)) << c.id;
    EXPECT_EQ(definition.type, "formula");
  }
}

TEST(SystemTemplates, ParameterValidationMessages) {
  struct Case {
    const char* id;
    const char* overrides;
    const char* message;  // empty: accepted
  };
  // The table also fixes the order of checks. Unknown names are reported first, in sorted order,
  // even when a known value is bad too. 1e300 is a whole number and reaches the range check, so
  // the bound has to be applied before any conversion to an integer type. Text such as "1e500"
  // exceeds the range of a double and counts as not finite. A fast period of 60 fails alone
  // because it is compared with the default slow period of 50, and passes once slow_period is 120.
  const Case cases[] = {
      {"system-ema-trend", R"({"fast_period":60})", "快速周期必须小于慢速周期"},
      {"system-ema-trend", R"({"fast_period":60,"slow_period":120})", ""},
      {"system-ema-trend", R"({"fast_period":20.5})", "快速 EMA 必须是整数"},
      {"system-ema-trend", R"({"fast_period":true})", "快速 EMA 必须是数值"},
      {"system-ema-trend", R"({"fast_period":null})", "快速 EMA 必须是数值"},
      {"system-ema-trend", R"({"fast_period":"fast"})", "快速 EMA 必须是数值"},
      {"system-ema-trend", R"({"fast_period":"inf"})", "快速 EMA 必须是有限数值"},
      {"system-ema-trend", R"({"fast_period":"1e500"})", "快速 EMA 必须是有限数值"},
      {"system-ema-trend", R"({"fast_period":"-1e500"})", "快速 EMA 必须是有限数值"},
      {"system-ema-trend", R"({"fast_period":1})", "快速 EMA 不能小于 2"},
      {"system-ema-trend", R"({"fast_period":1e300})", "快速 EMA 不能大于 500"},
      {"system-ema-trend", R"({"foo":1,"bar":2})", "不支持的系统子策略参数：bar, foo"},
      {"system-ema-trend", R"({"fast_period":"abc","foo":1})", "不支持的系统子策略参数：foo"},
      {"system-donchian-breakout", R"({"volume_multiplier":0.05})", "放量倍数 不能小于 0.1"},
      {"system-volatility-veto", R"({"max_atr_pct":0.6})", "最大 ATR 比例 不能大于 0.5"},
      {"system-rsi-recovery", R"({"recovery_pct":0})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.id, Json::parse(c.overrides)), c.message) << c.overrides;
}

TEST(SystemTemplates, ValidatedValuesKeepSchemaOrderAndTypes) {
  const auto& t = get_technical_child_template("system-macd-rsi-swing");
  // The overrides come in the wrong order and with loose types: the text "10" must become an
  // integer, and the integer 25 a float. The result follows the schema's order, with defaults
  // filled in between.
  Json values = t.validate_parameters(Json::parse(R"({"rsi_low":25,"fast_period":"10"})"));
  EXPECT_EQ(dump_compact(values),
            R"({"fast_period":10,"slow_period":26,"signal_period":9,"rsi_period":14,"rsi_low":25.0,"rsi_high":70.0})");
  // Types are checked apart from the text because 20 and 20.0 hash differently, so a wrong number
  // type would change identities built from the parameters.
  EXPECT_TRUE(values["fast_period"].is_number_integer());
  EXPECT_TRUE(values["rsi_low"].is_number_float());
}

TEST(SystemTemplates, FormulaFollowsTheParameters) {
  auto ema = get_technical_child_template("system-ema-trend")
                 .formula_definition(Json::parse(R"({"fast_period":60,"slow_period":120})"));
  EXPECT_EQ(ema.expression,
            "0.7 if close > ema(60) and ema(60) > ema(120) else -0.7 if close < ema(60) and ema(60) < ema(120) else 0");
  auto recovery = get_technical_child_template("system-rsi-recovery").formula_definition(Json::parse(R"({"recovery_pct":0})"));
  // The pattern puts a minus sign before the value, so zero gives "-0" and the formula must still
  // parse. The trailing space in the search text makes sure the number ends there and is not the
  // start of something like -0.003.
  EXPECT_NE(recovery.expression.find("return_pct <= -0 "), std::string::npos) << recovery.expression;
  auto again = get_technical_child_template("system-rsi-recovery").formula_definition(Json::parse(R"({"recovery_pct":0})"));
  // A repeated build must give the same hash, so the negative zero may not make the canonical form
  // unstable.
  EXPECT_EQ(recovery.formula_hash, again.formula_hash);
}

TEST(SystemTemplates, UnknownTemplate) {
  try {
    get_technical_child_template("system-unknown");
    // Reached only if the lookup returns. Unknown ids must throw and not yield a fallback
    // template.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "未知系统子策略模板：system-unknown");
  }
}

TEST(SystemTemplates, BuildStrategyIsAPaperFormulaStrategyWithTheCallersSizing) {
  auto args = arguments();
  // One override is enough to tell the two meanings of signal_size apart: 0.5 has to appear in the
  // formula, not in the strategy's parameters.
  args.parameters = Json::parse(R"({"signal_size":0.5})");
  const auto& t = get_technical_child_template("system-supertrend-monitor");
  core::StrategySpec spec = t.build_strategy(args);
  EXPECT_EQ(spec.id, "parent.child");
  EXPECT_EQ(spec.kind, "trend");
  // The caller's " eth/usdt " is trimmed and put in upper case on the way into the strategy.
  EXPECT_EQ(spec.symbol, "ETH/USDT");
  EXPECT_EQ(spec.timeframe, "15m");
  EXPECT_EQ(spec.risk_level, "medium");
  EXPECT_EQ(spec.framework_id, std::optional<std::string>("technical-indicators"));
  EXPECT_EQ(spec.framework_version, std::optional<std::string>("0.1.0"));
  EXPECT_EQ(spec.strategy_plugin, std::optional<std::string>("halvane.strategy.formula-v1"));
  EXPECT_TRUE(spec.enabled);
  EXPECT_EQ(spec.execution_mode, "paper");
  // The template's signal_size shapes the formula; the strategy's own is 1.0,
  // in the template value's place.
  const auto* formula = core::as_formula(spec.signal_definition);
  // The formula pointer is used here and again in the last check, so a missing formula has to end
  // the test.
  ASSERT_NE(formula, nullptr);
  EXPECT_EQ(formula->expression.rfind("0.5 if supertrend_direction(10, 3) > 0", 0), 0u) << formula->expression;
  // Order matters here. The template's parameters come first in schema order, and the keys added
  // by the build follow. signal_size keeps its template position although its value is replaced.
  std::vector<std::string> keys;
  for (auto it = spec.parameters.begin(); it != spec.parameters.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supertrend_period", "supertrend_multiplier", "fast_period", "slow_period",
                                            "signal_period", "rsi_period", "rsi_low", "rsi_high", "atr_period",
                                            "max_atr_pct", "signal_size", "system_template_id", "max_position_pct",
                                            "leverage", "risk_controls", "execution_route", "position_policy"}));
  // The formula already emits the sized signal, 0.5 in this case. A strategy value of 1.0 keeps
  // the size from being applied a second time by anything that multiplies by it.
  EXPECT_EQ(spec.parameters["signal_size"], Json(1.0));
  EXPECT_EQ(spec.parameters["system_template_id"], "system-supertrend-monitor");
  EXPECT_EQ(spec.parameters["max_position_pct"], Json(0.2));
  EXPECT_EQ(spec.parameters["leverage"], Json(3));
  // The arguments set no risk controls, so these are the defaults: the three percentage stops at
  // zero and a cooldown of one bar.
  EXPECT_EQ(spec.parameters["risk_controls"],
            Json::parse(R"({"stop_loss_pct":0.0,"take_profit_pct":0.0,"trailing_stop_pct":0.0,"cooldown_bars":1})"));
  EXPECT_EQ(spec.parameters["execution_route"], core::to_json(args.execution_route));
  EXPECT_EQ(spec.parameters["position_policy"], core::to_json(args.position_policy));
  // The framework accepts it as it is.
  core::StrategySpec materialized = framework().materialize(spec);
  EXPECT_EQ(core::as_formula(materialized.signal_definition)->formula_hash, formula->formula_hash);
}

TEST(SystemTemplates, BuildStrategyRefusesBadParametersAndNames) {
  auto args = arguments();
  args.parameters = Json::parse(R"({"fast_period":1})");
  EXPECT_THROW(get_technical_child_template("system-ema-trend").build_strategy(args), ValueError);
  // Starting again from fresh arguments drops the bad fast_period; otherwise the second build
  // would fail on the parameter and never get to the name.
  args = arguments();
  args.name = "x";  // names need two characters
  // The short name is refused by the strategy record and not by the template's parameter check,
  // hence the different exception type.
  EXPECT_THROW(get_technical_child_template("system-ema-trend").build_strategy(args), ValidationError);
}

// A veto child: 1 exactly when ATR(14) / close reaches the limit.
TEST(SystemTemplates, VolatilityVetoFiresAtTheLimit) {
  auto args = arguments();
  // The helper's arguments use 15m, but the candles below are an hour apart, so the timeframe is
  // set to match them.
  args.timeframe = "1h";
  core::StrategySpec veto = get_technical_child_template("system-volatility-veto").build_strategy(args);
  // Every true range is 6 on a close of 100: ATR / close == 0.06.
  EXPECT_EQ(framework().evaluate(veto, hourly_candles(30, 100.0, 103.0, 97.0)).signal, 1.0);
  // Here the range is 102.9 - 97.1 = 5.8, which gives 0.058, just under the limit of 0.06. Thirty
  // candles are more than the ATR period of 14 needs.
  EXPECT_EQ(framework().evaluate(veto, hourly_candles(30, 100.0, 102.9, 97.1)).signal, 0.0);
}
