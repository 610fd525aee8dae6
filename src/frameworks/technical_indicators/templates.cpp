/*
 * Keeps a table of ready-made strategies and turns one of them, with a caller's overrides, into a
 * formula or a full paper strategy. Each row pairs bounded parameters with a formula pattern whose
 * braces name those parameters. On first use the rows become validated TechnicalSystemTemplate
 * objects in a registry that lives for the rest of the program. From there the path is: look up by
 * id, merge and check the overrides, write the values into the pattern, validate the formula, and
 * take its canonical text and hash. The formula step relies on checked values, so nothing may
 * reach the pattern before validate_parameters has run.
 */
#include "frameworks/technical_indicators/templates.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

namespace {

// ---- the template table -----------------------------------------------------
// Every display text of the templates lives here and only here.

constexpr const char* kInteger = "integer";
constexpr const char* kNumber = "number";

// Default, bounds and step are doubles for both value types; build_template converts the default
// of an integer parameter. Default, minimum and maximum stand in that order in the rows, and
// swapping them would still compile.
struct ParameterRow {
  const char* id;
  const char* value_type;
  const char* label;
  const char* description;
  double default_value, minimum, maximum, step;
};
using Params = std::vector<ParameterRow>;
// The left group is taken by value, so extending a shared group leaves the original unchanged.
// Repeated ids are not merged: build_template would keep the last default for such an id, while
// validate_parameters would check overrides against the first row.
Params operator+(Params a, const Params& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each {id} in formula_pattern must be the id of one of the row's parameters. The compiler cannot
// check this; a mismatch shows up as an error when fill_pattern runs.
struct TemplateRow {
  const char* template_id;
  const char* name;
  const char* kind;
  const char* default_role;
  const char* timeframe;
  const char* summary;
  Params parameters;
  const char* formula_pattern;
};

// The table is a function-local static, so it is built on the first call and the returned
// reference stays valid. The order of the rows is the order in which templates are listed.
const std::vector<TemplateRow>& template_rows() {
  // Parameter groups that several templates share; each template gets its own copy.
  static const Params kEmaGroup = {{"fast_period", kInteger, "快速 EMA", "用于捕捉较快价格方向。", 20, 2, 500, 1},
      {"slow_period", kInteger, "慢速 EMA", "用于确认较慢市场趋势。", 50, 3, 1000, 1}};
  // The RSI ranges end at 49 and start at 51, so the two limits cannot cross. The period ranges do
  // overlap: 100 for the fast and 26 for the slow period are each within bounds, and only
  // require_ordered refuses the pair.
  static const Params kMacdRsiGroup = {{"fast_period", kInteger, "MACD 快周期", "MACD 快速 EMA 周期。", 12, 2, 200, 1},
      {"slow_period", kInteger, "MACD 慢周期", "MACD 慢速 EMA 周期。", 26, 3, 500, 1},
      {"signal_period", kInteger, "MACD 信号周期", "MACD 信号线周期。", 9, 2, 100, 1},
      {"rsi_period", kInteger, "RSI 周期", "动量过热过滤周期。", 14, 2, 200, 1},
      {"rsi_low", kNumber, "RSI 下限", "空头信号的过冷保护。", 30, 1, 49, 1},
      {"rsi_high", kNumber, "RSI 上限", "多头信号的过热保护。", 70, 51, 99, 1}};
  // With an average volume of 100 and a multiplier of 1.1, a volume of 120 passes the patterns'
  // test and 105 does not. Multipliers below 1 are allowed and let below-average volume through.
  static const Params kVolumeGroup = {{"volume_period", kInteger, "量能均线周期", "平均成交量观察窗口。", 20, 2, 500, 1},
      {"volume_multiplier", kNumber, "放量倍数", "当前量超过均量的倍数。", 1.1, 0.1, 10, 0.1}};

  // Directional patterns give a positive target, its negative under the mirrored condition, and
  // otherwise 0; the veto rows give only 1 or 0. Patterns that write a minus sign before a
  // placeholder count on a minimum of zero or more, so a new row needs the same bound. In the
  // scale-in row, a fast EMA of 100, a slow one of 98 and a pullback of 0.015 put the floor at
  // 96.53: a close of 101 gives 0.35, 99 gives 0.75, and 96 gives 0.
  static const std::vector<TemplateRow> rows = {
    {"system-ema-trend", "EMA 趋势方向", "trend", "alpha", "4h",
     "用快慢 EMA 和收盘位置输出连续多空方向。",
     kEmaGroup,
     "0.7 if close > ema({fast_period}) and ema({fast_period}) > ema({slow_period}) else (-0.7 if close < ema({fast_period}) and ema({fast_period}) < ema({slow_period}) else 0)"},
    {"system-macd-rsi-swing", "MACD + RSI 波段", "trend", "alpha", "4h",
     "用 MACD 动量方向并用 RSI 过滤过热区域。",
     kMacdRsiGroup,
     "0.75 if macd_hist({fast_period},{slow_period},{signal_period}) > 0 and rsi({rsi_period}) < {rsi_high} else (-0.75 if macd_hist({fast_period},{slow_period},{signal_period}) < 0 and rsi({rsi_period}) > {rsi_low} else 0)"},
    {"system-donchian-breakout", "Donchian 放量突破", "trend", "alpha", "1h",
     "价格创窗口新高/新低且成交量扩张时跟随突破。",
     Params{{"lookback", kInteger, "突破窗口", "Donchian 高低点窗口。", 20, 5, 500, 1}} + kVolumeGroup,
     "0.8 if close >= highest({lookback}) and volume >= volume_sma({volume_period}) * {volume_multiplier} else (-0.8 if close <= lowest({lookback}) and volume >= volume_sma({volume_period}) * {volume_multiplier} else 0)"},
    {"system-ema-pullback", "EMA 趋势回踩", "trend", "alpha", "4h",
     "大方向成立后，只在价格回到快速 EMA 附近时给出波段信号。",
     kEmaGroup + Params{{"pullback_pct", kNumber, "回踩距离", "价格距快速 EMA 的最大比例。", 0.02, 0.001, 0.2, 0.001}},
     "0.65 if ema({fast_period}) > ema({slow_period}) and abs(close - ema({fast_period})) / ema({fast_period}) <= {pullback_pct} else (-0.65 if ema({fast_period}) < ema({slow_period}) and abs(close - ema({fast_period})) / ema({fast_period}) <= {pullback_pct} else 0)"},
    {"system-bollinger-swing", "布林带摆动回归", "mean_reversion", "alpha", "1h",
     "价格离开布林带并进入 RSI 极端区域时观察反向摆动。",
     Params{{"period", kInteger, "布林周期", "价格中枢与波动窗口。", 20, 5, 500, 1},
      {"width", kNumber, "标准差倍数", "布林带宽度。", 2, 0.5, 5, 0.1},
      {"rsi_period", kInteger, "RSI 周期", "极端区域确认周期。", 14, 2, 200, 1},
      {"rsi_low", kNumber, "RSI 下限", "低于此值确认超卖。", 30, 1, 49, 1},
      {"rsi_high", kNumber, "RSI 上限", "高于此值确认超买。", 70, 51, 99, 1}},
     "0.65 if close < bb_lower({period},{width}) and rsi({rsi_period}) < {rsi_low} else (-0.65 if close > bb_upper({period},{width}) and rsi({rsi_period}) > {rsi_high} else 0)"},
    {"system-chan-stroke", "缠论笔与中枢方向", "trend", "alpha", "4h",
     "基于包含处理、严格分型、有效笔和三笔重叠中枢输出方向。",
     Params{{"window", kInteger, "结构窗口", "参与结构识别的最近 K 线数。", 120, 20, 1000, 1},
      {"min_stroke_pct", kNumber, "最小笔振幅", "过滤过小结构笔。", 0.015, 0, 0.3, 0.001}},
     "0.8 if chan_stroke_direction({window}) > 0 and chan_center_position({window}) >= 0 and abs(chan_stroke_strength({window})) >= {min_stroke_pct} else (-0.8 if chan_stroke_direction({window}) < 0 and chan_center_position({window}) <= 0 and abs(chan_stroke_strength({window})) >= {min_stroke_pct} else 0)"},
    {"system-volume-confirmation", "量价方向确认", "trend", "confirmation", "1h",
     "只有成交量超过均量时，才按当前 K 线涨跌方向确认信号。",
     kVolumeGroup,
     "0.5 if volume >= volume_sma({volume_period}) * {volume_multiplier} and return_pct > 0 else (-0.5 if volume >= volume_sma({volume_period}) * {volume_multiplier} and return_pct < 0 else 0)"},
    {"system-volatility-veto", "异常波动否决", "trend", "veto", "1h",
     "ATR 占价格比例过高时输出否决，令母策略暂时归零。",
     Params{{"atr_period", kInteger, "ATR 周期", "波动率观察窗口。", 14, 2, 200, 1},
      {"max_atr_pct", kNumber, "最大 ATR 比例", "超过此比例时否决交易。", 0.06, 0.001, 0.5, 0.001}},
     "1 if atr({atr_period}) / close >= {max_atr_pct} else 0"},
    {"system-rsi-recovery", "RSI 超跌恢复", "mean_reversion", "alpha", "1h",
     "RSI 进入极端区后，只在当前 K 线出现恢复方向时给出反弹信号。",
     Params{{"rsi_period", kInteger, "RSI 周期", "超买超卖观察窗口。", 14, 2, 200, 1},
      {"rsi_low", kNumber, "超卖阈值", "低于此值才考虑向上恢复。", 28, 1, 49, 1},
      {"rsi_high", kNumber, "超买阈值", "高于此值才考虑向下恢复。", 72, 51, 99, 1},
      {"recovery_pct", kNumber, "恢复幅度", "当前 K 线最小反向涨跌幅。", 0.003, 0, 0.2, 0.001}},
     "0.75 if rsi({rsi_period}) <= {rsi_low} and return_pct >= {recovery_pct} else (-0.75 if rsi({rsi_period}) >= {rsi_high} and return_pct <= -{recovery_pct} else 0)"},
    {"system-vwma-trend", "VWMA 量价趋势", "trend", "alpha", "4h",
     "使用成交量加权均线区分多空趋势，减少无量波动影响。",
     kEmaGroup,
     "0.7 if close > vwma({fast_period}) and vwma({fast_period}) > vwma({slow_period}) else (-0.7 if close < vwma({fast_period}) and vwma({fast_period}) < vwma({slow_period}) else 0)"},
    {"system-roc-volume-momentum", "ROC 放量动量", "trend", "alpha", "1h",
     "价格动量突破阈值且成交量扩张时跟随方向。",
     Params{{"roc_period", kInteger, "ROC 周期", "计算动量变化的窗口。", 12, 2, 500, 1}, {"roc_threshold", kNumber, "动量阈值", "触发方向信号的最小 ROC。", 0.02, 0.001, 1, 0.001}} + kVolumeGroup,
     "0.8 if roc({roc_period}) >= {roc_threshold} and volume >= volume_sma({volume_period}) * {volume_multiplier} else (-0.8 if roc({roc_period}) <= -{roc_threshold} and volume >= volume_sma({volume_period}) * {volume_multiplier} else 0)"},
    {"system-atr-channel-breakout", "ATR 通道突破", "trend", "alpha", "1h",
     "价格越过 EMA 与 ATR 构成的自适应通道时跟随。",
     Params{{"ema_period", kInteger, "EMA 中轴", "通道中心的 EMA 周期。", 50, 3, 1000, 1},
      {"atr_period", kInteger, "ATR 周期", "通道宽度的波动窗口。", 14, 2, 200, 1},
      {"atr_multiplier", kNumber, "ATR 倍数", "通道距离的 ATR 倍数。", 1.5, 0.1, 10, 0.1}},
     "0.8 if close > ema({ema_period}) + atr({atr_period}) * {atr_multiplier} else (-0.8 if close < ema({ema_period}) - atr({atr_period}) * {atr_multiplier} else 0)"},
    {"system-squeeze-impulse", "窄幅后动量脉冲", "trend", "alpha", "1h",
     "相对波动仍受控时，用单根动量脉冲捕捉早期突破。",
     Params{{"window", kInteger, "波动窗口", "估计标准差和中枢的周期。", 30, 5, 500, 1},
      {"max_volatility", kNumber, "最大相对波动", "触发前允许的标准差/均线上限。", 0.04, 0.001, 1, 0.001},
      {"impulse_pct", kNumber, "脉冲涨跌幅", "当前 K 线触发的最小涨跌幅。", 0.015, 0.001, 0.5, 0.001}},
     "0.75 if stddev({window}) / sma({window}) <= {max_volatility} and return_pct >= {impulse_pct} else (-0.75 if stddev({window}) / sma({window}) <= {max_volatility} and return_pct <= -{impulse_pct} else 0)"},
    {"system-bounded-trend-scale-in", "受限趋势递进", "trend", "alpha", "4h",
     "趋势方向成立时给基础信号，回踩快线后提高目标信号；不按亏损无限翻倍。",
     kEmaGroup + Params{{"pullback_pct", kNumber, "最大回踩", "仍允许递进的慢线下方距离。", 0.015, 0, 0.2, 0.001},
      {"base_signal", kNumber, "基础信号", "趋势顺畅时的目标强度。", 0.35, 0.05, 0.8, 0.05},
      {"scale_signal", kNumber, "回踩信号", "趋势内回踩时的有界目标强度。", 0.75, 0.1, 1, 0.05}},
     "{scale_signal} if ema({fast_period}) > ema({slow_period}) and close < ema({fast_period}) and close >= ema({slow_period}) * (1 - {pullback_pct}) else ({base_signal} if ema({fast_period}) > ema({slow_period}) and close >= ema({fast_period}) else (-{scale_signal} if ema({fast_period}) < ema({slow_period}) and close > ema({fast_period}) and close <= ema({slow_period}) * (1 + {pullback_pct}) else (-{base_signal} if ema({fast_period}) < ema({slow_period}) and close <= ema({fast_period}) else 0)))"},
    {"system-chan-center-breakout", "缠论中枢突破", "trend", "alpha", "4h",
     "最近有效笔与中枢位置同向时输出结构突破信号。",
     Params{{"window", kInteger, "结构窗口", "参与缠论结构识别的 K 线数。", 160, 20, 1000, 1},
      {"min_strength", kNumber, "最小笔强度", "过滤过小的结构突破。", 0.02, 0, 0.3, 0.001}},
     "0.85 if chan_stroke_direction({window}) > 0 and chan_center_position({window}) > 0 and chan_stroke_strength({window}) >= {min_strength} else (-0.85 if chan_stroke_direction({window}) < 0 and chan_center_position({window}) < 0 and chan_stroke_strength({window}) <= -{min_strength} else 0)"},
    {"system-sharpe-guard-trend", "收益质量趋势守卫", "trend", "alpha", "15m",
     "用快慢 EMA、滚动收益质量与 ATR 波动门共同输出有界趋势目标。",
     kEmaGroup + Params{{"sharpe_period", kInteger, "收益质量窗口", "计算滚动单周期 Sharpe 的窗口。", 192, 10, 1000, 1},
      {"min_sharpe", kNumber, "最小收益质量", "绝对值低于此值时保持空仓。", 0.5, 0, 5, 0.05},
      {"atr_period", kInteger, "ATR 周期", "异常波动过滤窗口。", 14, 2, 200, 1},
      {"max_atr_pct", kNumber, "最大 ATR 比例", "超过此比例时不新增方向信号。", 0.045, 0.001, 0.5, 0.001},
      {"max_signal", kNumber, "最大信号强度", "单个子策略的目标暴露上限。", 0.8, 0.1, 1, 0.05}},
     "{max_signal} if close > ema({fast_period}) and ema({fast_period}) > ema({slow_period}) and rolling_sharpe({sharpe_period}) >= {min_sharpe} and atr({atr_period}) / close <= {max_atr_pct} else (-{max_signal} if close < ema({fast_period}) and ema({fast_period}) < ema({slow_period}) and rolling_sharpe({sharpe_period}) <= -{min_sharpe} and atr({atr_period}) / close <= {max_atr_pct} else 0)"},
    {"system-supertrend-monitor", "Supertrend 动量监控", "trend", "alpha", "15m",
     "Supertrend 方向、MACD 动量、RSI 与 ATR 波动共同确认趋势。",
     Params{{"supertrend_period", kInteger, "Supertrend ATR 周期", "计算 Supertrend 的 ATR 窗口。", 10, 2, 200, 1}, {"supertrend_multiplier", kNumber, "Supertrend 倍数", "Supertrend 通道宽度。", 3, 0.1, 20, 0.1}} + kMacdRsiGroup + Params{{"atr_period", kInteger, "风险 ATR 周期", "风险波动过滤窗口。", 14, 2, 200, 1},
      {"max_atr_pct", kNumber, "最大 ATR 比例", "高于此比例时不输出方向。", 0.06, 0.001, 0.5, 0.001},
      {"signal_size", kNumber, "信号强度", "通过所有条件后的目标信号。", 0.8, 0.1, 1, 0.05}},
     "{signal_size} if supertrend_direction({supertrend_period},{supertrend_multiplier}) > 0 and macd_hist({fast_period},{slow_period},{signal_period}) > 0 and rsi({rsi_period}) < {rsi_high} and atr({atr_period}) / close <= {max_atr_pct} else (-{signal_size} if supertrend_direction({supertrend_period},{supertrend_multiplier}) < 0 and macd_hist({fast_period},{slow_period},{signal_period}) < 0 and rsi({rsi_period}) > {rsi_low} and atr({atr_period}) / close <= {max_atr_pct} else 0)"},
    {"system-adaptive-grid-target", "自适应网格目标", "grid", "alpha", "15m",
     "以 EMA 为中枢、ATR 为动态宽度，把价格偏离量化为离散反向目标仓位。",
     Params{{"center_period", kInteger, "网格中枢周期", "EMA 网格中枢窗口。", 48, 5, 1000, 1},
      {"atr_period", kInteger, "ATR 周期", "动态网格宽度窗口。", 24, 2, 200, 1},
      {"atr_multiplier", kNumber, "网格总宽倍数", "中枢到满目标位置的 ATR 倍数。", 3, 0.1, 20, 0.1},
      {"levels", kInteger, "网格层数", "目标仓位离散层数。", 8, 2, 100, 1},
      {"max_atr_pct", kNumber, "最大 ATR 比例", "波动过高时将网格目标归零。", 0.05, 0.001, 0.5, 0.001}},
     "adaptive_grid_target({center_period},{atr_period},{atr_multiplier},{levels}) if atr({atr_period}) / close <= {max_atr_pct} else 0"},
    {"system-trend-regime-veto", "强趋势网格否决", "grid", "veto", "1h",
     "滚动收益质量与均线分离同时过强时否决逆势网格。",
     kEmaGroup + Params{{"sharpe_period", kInteger, "收益质量窗口", "识别持续单边行情的窗口。", 96, 10, 1000, 1},
      {"max_abs_sharpe", kNumber, "最大绝对收益质量", "超过此值时视为强趋势。", 1.25, 0.1, 10, 0.05},
      {"min_ema_separation", kNumber, "最小均线分离", "快慢均线相对价格的最小分离比例。", 0.012, 0, 0.5, 0.001}},
     "1 if abs(rolling_sharpe({sharpe_period})) >= {max_abs_sharpe} and abs(ema({fast_period}) - ema({slow_period})) / close >= {min_ema_separation} else 0"}
  };
  return rows;
}

// ---- records ----------------------------------------------------------------

bool is_parameter_id(std::string_view s) {
  // Digits may come first, but an underscore may not.
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '_');
  };
  // The pattern stated in the schema needs at least two characters, so "k" is refused and "k1"
  // passes. The size test also has to come before s[0] is read.
  if (s.size() < 2 || !ok(s[0], true)) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return ok(c, false); });
}

void read_default(const Json* v, TechnicalTemplateParameter& out, record::Issues& issues, const std::string& loc) {
  if (!v) return issues.add(loc, "missing", "Field required");
  // Booleans are listed separately because the JSON library does not count them as numbers. Null,
  // arrays and objects are refused, and the record's default is then left untouched. Whether the
  // default fits value_type or the bounds is not checked here.
  if (!(v->is_number() || v->is_boolean() || v->is_string()))
    return issues.add(loc, "union_type", "Input should be a valid integer, number, boolean or string");
  out.default_value = *v;
}

// ---- parameter values -------------------------------------------------------

// The float a parameter value stands for, as float(value) reads it: numbers and
// numeric text. Non-finite text comes back as such so the caller can name it.
std::optional<double> numeric_value(const Json& v) {
  // A boolean matches neither this test nor the next one and so yields nothing, which
  // checked_value reports as not numeric.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string text = ascii_lower(trim(v.get_ref<const std::string&>()));
  // The sign is stripped only to recognise the words, so "-inf", "+Infinity" and " NaN " are all
  // understood. Ordinary numbers are parsed from the full text with the sign still in place.
  std::string_view body = text;
  bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  return parse_number_text(text);  // "1e500" is a number, just not a finite one
}

// Returns the value in the form to be stored, not just a verdict. For an integer parameter, 20,
// 20.0 and "20" all come back as the integer 20, so they lead to the same formula text and hash.
Json checked_value(const TechnicalTemplateParameter& p, const Json& v) {
  const std::string& label = p.label;
  // Strict on type: neither 1 nor "true" is accepted as a boolean.
  if (p.value_type == "boolean") {
    if (!v.is_boolean()) throw ValueError(label + " 必须是布尔值");
    return v;
  }
  if (p.value_type == "choice") {
    if (!v.is_string() || std::find(p.options.begin(), p.options.end(), v.get<std::string>()) == p.options.end())
      throw ValueError(label + " 不是可用选项");
    return v;
  }
  std::optional<double> number = v.is_boolean() ? std::nullopt : numeric_value(v);
  if (!number) throw ValueError(label + " 必须是数值");
  double x = *number;
  // Must come before the bounds. NaN compares false with both limits, so a number parameter would
  // otherwise let it through.
  if (!std::isfinite(x)) throw ValueError(label + " 必须是有限数值");
  bool integer = p.value_type == "integer";
  // A fraction is refused, not truncated: 20.5 is an error here, although integer_parameter would
  // read it as 20.
  if (integer && std::trunc(x) != x) throw ValueError(label + " 必须是整数");
  // Bounds are inclusive, and a missing bound is not tested. For a range of 2 to 500, both 2 and
  // 500 pass and 1 does not.
  if (p.minimum && x < *p.minimum) throw ValueError(label + " 不能小于 " + format_short(*p.minimum));
  if (p.maximum && x > *p.maximum) throw ValueError(label + " 不能大于 " + format_short(*p.maximum));
  // A number parameter stays a float even when whole, so an override of 2 is stored as 2.0, just
  // like a default of 2 from the table.
  if (!integer) return x;
  // Bounds have been checked on the float, so the conversion cannot overflow
  // for any bounded parameter; an unbounded one is guarded all the same.
  if (std::fabs(x) >= 9.2e18) throw ValueError(label + " 必须是整数");
  return static_cast<std::int64_t>(x);
}

// Equal values are refused as well, so 50 and 50 fails. Templates that lack either name are
// skipped, which lets the same checks run for all of them. Both values must already be numeric.
void require_ordered(const Json& values, const char* low, const char* high, const char* message) {
  if (values.contains(low) && values.contains(high) && values[low].get<double>() >= values[high].get<double>())
    throw ValueError(message);
}

// Integers as plain decimals, floats in the short number form.
std::string placeholder_text(const Json& value) {
  // The two forms keep a period of 20 an integer in the formula text and a multiplier of 1.5 a
  // decimal.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return format_short(value.get<double>());
}

// Parameters are stored twice: as a map of default values, which later becomes the base for
// overrides, and as a schema list with labels and bounds that overrides are checked against. Both
// come from the same row, so they cannot drift apart.
TechnicalSystemTemplate build_template(const TemplateRow& row) {
  TechnicalChildTemplateDescriptor d{.template_id = row.template_id, .name = row.name, .summary = row.summary,
                                     .kind = row.kind, .default_role = row.default_role, .timeframe = row.timeframe};
  for (const auto& r : row.parameters) {
    // Integer parameters hold integers and number parameters floats, defaults
    // included, so a default and the same value given explicitly hash alike.
    bool integer = std::string_view(r.value_type) == kInteger;
    d.parameters[r.id] = integer ? Json(static_cast<std::int64_t>(r.default_value)) : Json(r.default_value);
    // The default is copied from the converted map entry, not from the raw double, so both places
    // hold the same JSON type. Options stay empty, because the table has only integer and number
    // parameters.
    d.parameter_schema.push_back({.id = r.id, .label = r.label, .description = r.description,
                                  .value_type = r.value_type, .default_value = d.parameters[r.id],
                                  .minimum = r.minimum, .maximum = r.maximum, .step = r.step});
  }
  // Table rows go through the same schema as any other descriptor, so a mistyped kind, role or
  // timeframe in the table is caught while the registry is being built.
  return TechnicalSystemTemplate(TechnicalChildTemplateDescriptor::schema().validate(d), row.formula_pattern);
}

}  // namespace

const record::Schema<TechnicalTemplateParameter>& TechnicalTemplateParameter::schema() {
  using T = TechnicalTemplateParameter;
  // Built once and shared by every later call. The default needs its own reader and writer because
  // it may hold any of four JSON types. The options list matters only for choice parameters, where
  // checked_value looks the value up in it.
  static const auto s =
      record::Schema<T>("TechnicalTemplateParameter", /*closed=*/true)
          .string("id", &T::id, record::Str().match(is_parameter_id, "^[a-z0-9][a-z0-9_]+$"))
          .string("label", &T::label, record::Str())
          .string("description", &T::description, record::Str())
          .string("value_type", &T::value_type, record::Str().one_of({"integer", "number", "boolean", "choice"}))
          .custom("default", true, read_default, [](const T& in, Json& o) { o["default"] = in.default_value; },
                  Json{{"anyOf", Json::array({Json{{"type", "integer"}}, Json{{"type", "number"}},
                                              Json{{"type", "boolean"}}, Json{{"type", "string"}}})}})
          .optional_number("minimum", &T::minimum, record::Num())
          .optional_number("maximum", &T::maximum, record::Num())
          .optional_number("step", &T::step, record::Num())
          .string_list("options", &T::options);
  return s;
}

const record::Schema<TechnicalChildTemplateDescriptor>& TechnicalChildTemplateDescriptor::schema() {
  using T = TechnicalChildTemplateDescriptor;
  // Limiting kind to the supported list means a strategy built from a template carries a kind that
  // materialize_strategy_reference accepts. The nested parameter schema is passed as a function,
  // not as a finished object.
  static const auto s =
      record::Schema<T>("TechnicalChildTemplateDescriptor", /*closed=*/true)
          .string("template_id", &T::template_id, record::Str().match(record::kSystemTemplateIdPattern))
          .string("name", &T::name, record::Str())
          .string("summary", &T::summary, record::Str())
          .string("kind", &T::kind, record::Str().one_of(kSupportedKinds))
          .string("default_role", &T::default_role,
                  record::Str().default_("alpha").one_of({"alpha", "confirmation", "veto"}))
          .string("symbol", &T::symbol, record::Str().default_("BTC/USDT"))
          .string("timeframe", &T::timeframe, record::Str().default_("1h").match(record::kTimeframePattern))
          .map("parameters", &T::parameters)
          .list("parameter_schema", &T::parameter_schema, &TechnicalTemplateParameter::schema);
  return s;
}

// The pattern is taken as it is; placeholders that do not fit the parameters are found only when a
// formula is requested.
TechnicalSystemTemplate::TechnicalSystemTemplate(TechnicalChildTemplateDescriptor descriptor,
                                                 std::string formula_pattern)
    : descriptor_(std::move(descriptor)), formula_pattern_(std::move(formula_pattern)) {}

// Works in three passes: refuse unknown names, lay the checked overrides over the defaults, then
// test pairs that depend on each other. The result holds a value for each parameter of the
// template, so the pattern can be filled without further defaults.
Json TechnicalSystemTemplate::validate_parameters(const Json& overrides) const {
  const auto& schema = descriptor_.parameter_schema;
  auto find = [&](const std::string& id) {
    return std::find_if(schema.begin(), schema.end(), [&](const auto& p) { return p.id == id; });
  };
  // Null means "no overrides" and yields the defaults; an array, a string or a number is a type
  // error.
  if (!overrides.is_null() && !overrides.is_object()) throw TypeError("system template parameters must be an object");
  // All unknown names are gathered before failing, so one message tells the caller about every one
  // of them; sorting keeps its wording stable.
  std::vector<std::string> unknown;
  for (auto it = overrides.begin(); !overrides.is_null() && it != overrides.end(); ++it)
    if (find(it.key()) == schema.end()) unknown.push_back(it.key());
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    throw ValueError("不支持的系统子策略参数：" + join(unknown, ", "));
  }
  // Starts from a copy, because the template is shared and must keep its own defaults. For
  // system-ema-trend, an override of "30" for fast_period gives 30 beside the default slow_period
  // of 50.
  Json values = descriptor_.parameters;
  // Dereferencing the search result relies on the first pass having refused names that are not in
  // the schema.
  for (auto it = overrides.begin(); !overrides.is_null() && it != overrides.end(); ++it)
    values[it.key()] = checked_value(*find(it.key()), it.value());
  // Compared on the merged values, so a single override can clash with a default: fast_period 60
  // alone fails against the default slow_period of 50.
  require_ordered(values, "fast_period", "slow_period", "快速周期必须小于慢速周期");
  require_ordered(values, "rsi_low", "rsi_high", "RSI 下限必须小于上限");
  return values;
}

// One pass from left to right, so inserted text is never searched for placeholders again. With a
// fast_period of 20, "ema({fast_period})" becomes "ema(20)".
std::string TechnicalSystemTemplate::fill_pattern(const Json& values) const {
  std::string out;
  size_t i = 0;
  while (i < formula_pattern_.size()) {
    size_t open = formula_pattern_.find('{', i);
    if (open == std::string::npos) break;
    size_t close = formula_pattern_.find('}', open);
    std::string id = formula_pattern_.substr(open + 1, close - open - 1);
    // A brace without a partner makes the length passed to substr above wrap to a huge value,
    // which substr clips to the end of the text. This test then rejects it before close is used as
    // a position. Values that are not numbers are refused too, since they have no form in the
    // formula.
    if (close == std::string::npos || !values.contains(id) || !values[id].is_number())
      throw RuntimeError("system template " + template_id() + " has a broken placeholder");
    out.append(formula_pattern_, i, open - i);
    out += placeholder_text(values[id]);
    i = close + 1;
  }
  // Copies what follows the last placeholder, or the whole pattern when it has none.
  out.append(formula_pattern_, i, std::string::npos);
  return out;
}

core::FormulaSignalDefinition TechnicalSystemTemplate::formula_definition(const Json& overrides) const {
  return definition_of(validate_parameters(overrides));
}

// Expects values that validate_parameters has already returned. build_strategy calls it directly,
// so the stored parameters and the formula come from one and the same set.
core::FormulaSignalDefinition TechnicalSystemTemplate::definition_of(const Json& values) const {
  // The filled text goes through the full validator, and the definition takes its canonical form.
  // Spacing and layout in the table are therefore not what callers receive.
  FormulaValidationResult result = validate_formula(fill_pattern(values));
  if (!result.valid) throw ValueError("系统子策略公式无效：" + formula_failure_text(result));
  core::FormulaSignalDefinition definition;
  definition.expression = *result.normalized_expression;
  definition.formula_hash = result.formula_hash;
  return definition;
}

// The template supplies the kind and the formula, while the caller supplies the id, the placement
// and the overrides. Errors in the overrides surface before anything is built.
core::StrategySpec TechnicalSystemTemplate::build_strategy(const TemplateStrategyArguments& args) const {
  PaperFormulaStrategy fields;
  // Assigns only the StrategyPlacement part of the arguments. Id and parameters lie outside it and
  // are set separately below, the parameters only after checking.
  static_cast<StrategyPlacement&>(fields) = args;
  fields.parameters = validate_parameters(args.parameters);
  fields.definition = definition_of(fields.parameters);
  // Added after the check, because no template declares this name. Passing the stored parameters
  // back in as overrides would therefore fail as unknown unless this entry is taken out first.
  fields.parameters["system_template_id"] = template_id();
  fields.id = args.strategy_id;
  fields.kind = descriptor_.kind;
  return build_paper_formula_strategy(fields);
}

const std::vector<TechnicalSystemTemplate>& system_template_registry() {
  // The lambda fills the vector during static initialisation, so callers never see a partly built
  // registry. If a row fails, the exception leaves this function and the next call tries again.
  static const std::vector<TechnicalSystemTemplate> registry = [] {
    std::vector<TechnicalSystemTemplate> out;
    for (const auto& row : template_rows()) out.push_back(build_template(row));
    return out;
  }();
  return registry;
}

// Returns copies in table order, so a caller may change them without touching the registry. The
// formula pattern is not part of a descriptor and is not exposed here.
std::vector<TechnicalChildTemplateDescriptor> list_technical_child_templates() {
  std::vector<TechnicalChildTemplateDescriptor> out;
  for (const auto& t : system_template_registry()) out.push_back(t.descriptor());
  return out;
}

// The id must match exactly. The returned reference points into the static registry and stays
// valid after the call; an unknown id is an error, never an empty template.
const TechnicalSystemTemplate& get_technical_child_template(std::string_view template_id) {
  for (const auto& t : system_template_registry())
    if (t.template_id() == template_id) return t;
  throw ValueError("未知系统子策略模板：" + std::string(template_id));
}

}  // namespace halvane::frameworks::technical
