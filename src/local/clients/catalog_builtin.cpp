/*
 * Turns a static table of preset strategies into JSON catalog candidates. For each row the
 * composition settings are parsed, its children are built into complete records by the builders of
 * catalog_records and written back to JSON, and the composition is placed inside the preset's
 * parameters, where normalize_catalog_item looks for it. The table is the only state and does not
 * change after its first use. The candidates carry the framework, status, runtime and execution
 * mode that normalisation tests for, so a change to one of these values must be made with that
 * test in view.
 */
#include "local/clients/catalog_builtin.h"

#include "frameworks/technical_indicators/strategies.h"
#include "local/clients/catalog_records.h"

namespace halvane::local {

namespace {

// Stamped on every candidate and on its children as their origin version.
// LocalCatalogClient::get_strategy compares it with the version a caller asks for, so raising it
// makes callers that hold the old one refresh their template.
constexpr const char* kBuiltinVersion = "0.2.0";

// A child of a built-in composition. `template_id` null: a catalog child of the
// preset's own kind, with its name, summary and the preset's parameters.
struct ChildRow {
  const char* child_id;
  // For a system child the preset's kind and parameters play no part: kind, name, summary and
  // defaults come from the template's descriptor.
  const char* template_id;
  const char* role;       // null: the template's default role
  // A row without template_id must give one, because build_catalog_child has no template to fall
  // back on and turns a missing timeframe into empty text.
  const char* timeframe;  // null: the template's own
  // Read for catalog children; build_system_child takes both texts from its descriptor. System
  // rows that set a weight still write two empty strings, since the members are filled by
  // position.
  const char* name = "";
  const char* summary = "";
  // Must lie above 0 and at most 100, the range in the child schema.
  double weight = 1.0;
  // Overrides for a system template, such as {"max_atr_pct":0.08} in sol-rsi-reversion. A catalog
  // child ignores this and takes the preset's parameters.
  const char* parameters = "{}";
};

struct PresetRow {
  const char* slug;
  const char* kind;
  const char* name;
  const char* summary;
  const char* symbol;
  const char* timeframe;
  const char* risk;
  // A JSON object whose keys are the parameter ids that parameter_definitions gives for the kind.
  // It serves twice: as the preset's own parameters and as those of its catalog children.
  const char* parameters;
  // Settings left out take the schema's defaults, for example signal_threshold 0.05 and deadband
  // 0.05.
  const char* combination;  // the composition's settings other than its children
  std::vector<ChildRow> children;
};

// Slugs must stay distinct here: builtin_response does not merge duplicates, and get_strategy
// stops at the first item with a matching slug.
const std::vector<PresetRow>& preset_rows() {
  // Built once, on the first call, and kept until the program ends, so the returned reference and
  // the literals it points to stay valid.
  static const std::vector<PresetRow> rows = {
      {"btc-ema-trend", "trend", "BTC 双均线趋势", "用快慢均线与价格位置确认方向。", "BTC/USDT", "4h", "low",
       R"({"fast_period":20,"slow_period":50})", R"({"combination_mode":"weighted_average"})",
       {{"ema-trend-alpha", nullptr, "alpha", "4h", "BTC EMA 趋势", "主方向信号。"},
        {"volume-confirmation", "system-volume-confirmation", nullptr, "1h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"btc-conservative-grid", "grid", "BTC 保守区间网格", "围绕近期价格中枢产生受控反向信号。", "BTC/USDT", "1h", "low",
       R"({"lookback":20,"band_pct":0.02})", R"({"combination_mode":"weighted_average"})",
       {{"range-grid-alpha", nullptr, "alpha", "1h", "BTC 区间网格", "围绕价格中枢产生反向信号。"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"btc-rsi-reversion", "mean_reversion", "BTC RSI 均值回归", "在 RSI 进入极端区域时观察回归。", "BTC/USDT", "1h",
       "low", R"({"rsi_period":14,"rsi_low":28,"rsi_high":72})", R"({"combination_mode":"weighted_average"})",
       {{"rsi-reversion-alpha", nullptr, "alpha", "1h", "BTC RSI 回归", "RSI 极端区域的反向信号。"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"eth-balanced-grid", "grid", "ETH 均衡区间网格", "ETH 区间回归主信号，增加长周期趋势确认和异常波动否决。",
       "ETH/USDT", "1h", "medium", R"({"lookback":30,"band_pct":0.028})", R"({"combination_mode":"weighted_vote"})",
       {{"range-grid-alpha", nullptr, "alpha", "1h", "ETH 区间回归", "围绕近期价格中枢产生反向信号。"},
        {"trend-confirmation", "system-ema-trend", "confirmation", "4h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"eth-ema-swing", "trend", "ETH 波段趋势", "用 4H EMA 主趋势、MACD/RSI 波段动量和波动否决组成低频主策略。",
       "ETH/USDT", "4h", "medium", R"({"fast_period":18,"slow_period":55})", R"({"combination_mode":"weighted_average"})",
       {{"ema-trend-alpha", nullptr, "alpha", "4h", "ETH EMA 波段方向", "中周期快慢均线主方向。"},
        {"momentum-confirmation", "system-macd-rsi-swing", "confirmation", "4h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"eth-rsi-reversion", "mean_reversion", "ETH RSI 回归观察", "RSI 极值主信号由布林带摆动确认，异常波动时否决。",
       "ETH/USDT", "2h", "medium", R"({"rsi_period":16,"rsi_low":30,"rsi_high":70})",
       R"({"combination_mode":"unanimous"})",
       {{"rsi-reversion-alpha", nullptr, "alpha", "2h", "ETH RSI 极值回归", "两小时级别 RSI 极值反向信号。"},
        {"bollinger-confirmation", "system-bollinger-swing", "confirmation", "2h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"sol-fast-trend", "trend", "SOL 快速趋势观察", "SOL 快速 EMA 趋势只在量能同向时通过，并在异常波动时停止。",
       "SOL/USDT", "1h", "high", R"({"fast_period":12,"slow_period":32})",
       R"({"combination_mode":"weighted_vote","signal_threshold":0.08})",
       {{"fast-trend-alpha", nullptr, "alpha", "1h", "SOL 快速 EMA 趋势", "缩短均线周期以跟踪高波动趋势。"},
        {"volume-confirmation", "system-volume-confirmation", nullptr, nullptr},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"sol-rsi-reversion", "mean_reversion", "SOL 极端波动回归", "用更极端的 RSI 阈值产生主信号，再用布林带和 ATR 限制逆势风险。",
       "SOL/USDT", "1h", "high", R"({"rsi_period":14,"rsi_low":24,"rsi_high":76})",
       R"({"combination_mode":"unanimous","signal_threshold":0.08})",
       {{"rsi-reversion-alpha", nullptr, "alpha", "1h", "SOL RSI 极值回归", "只在较极端 RSI 区域输出逆势信号。"},
        {"bollinger-confirmation", "system-bollinger-swing", "confirmation", nullptr},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr, "", "", 1.0, R"({"max_atr_pct":0.08})"}}},
      {"btc-chan-swing", "trend", "BTC 缠论结构波段", "用包含处理、严格分型、有效笔和三笔中枢识别 BTC 结构方向。",
       "BTC/USDT", "4h", "medium", R"({"fast_period":12,"slow_period":26})",
       R"({"combination_mode":"max_conviction","deadband":0.08})",
       {{"chan-structure-alpha", "system-chan-stroke", nullptr, "4h", "", "", 1.4},
        {"momentum-confirmation", "system-macd-rsi-swing", "confirmation", "4h"},
        {"volatility-veto", "system-volatility-veto", nullptr, "1h"}}},
      {"eth-ema-pullback-swing", "trend", "ETH 趋势回踩波段", "等待 ETH 中周期趋势成立后回踩快速 EMA，再由量价方向确认。",
       "ETH/USDT", "4h", "medium", R"({"fast_period":20,"slow_period":55})", R"({"combination_mode":"weighted_average"})",
       {{"pullback-alpha", "system-ema-pullback", nullptr, "4h"},
        {"volume-confirmation", "system-volume-confirmation", nullptr, "1h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"sol-donchian-volume-breakout", "trend", "SOL 放量突破波段", "Donchian 新高新低配合成交量扩张，并用 EMA 大方向过滤。",
       "SOL/USDT", "1h", "high", R"({"fast_period":20,"slow_period":50})", R"({"combination_mode":"weighted_average"})",
       {{"breakout-alpha", "system-donchian-breakout", nullptr, "1h", "", "", 1.3},
        {"trend-confirmation", "system-ema-trend", "confirmation", "4h"},
        {"volatility-veto", "system-volatility-veto", nullptr, nullptr}}},
      {"btc-multi-cycle-swing", "trend", "BTC 多周期波段共振", "组合 4H 趋势、1H 动量和 4H 缠论结构，降低单周期误判。",
       "BTC/USDT", "4h", "medium", R"({"fast_period":20,"slow_period":50})",
       R"({"combination_mode":"robust_median","signal_threshold":0.08,"deadband":0.08})",
       {{"trend-4h-alpha", "system-ema-trend", nullptr, "4h"},
        {"momentum-1h-alpha", "system-macd-rsi-swing", nullptr, "1h"},
        {"chan-4h-confirmation", "system-chan-stroke", "confirmation", "4h"},
        {"volatility-veto", "system-volatility-veto", nullptr, "1h"}}},
  };
  return rows;
}

// Builds one child and returns it as JSON. The symbol is the preset's for both sorts of child, so
// a system template's own symbol is overridden here.
Json child_json(const PresetRow& preset, const ChildRow& row) {
  CatalogChildArgs args;
  args.child_id = row.child_id;
  // An unset role lets the builder choose: alpha for a catalog child, the descriptor's default for
  // a system child.
  if (row.role) args.role = row.role;
  args.name = row.name;
  args.summary = row.summary;
  args.symbol = preset.symbol;
  if (row.timeframe) args.timeframe = row.timeframe;
  args.weight = row.weight;
  LocalCatalogChildTemplate child;
  if (row.template_id) {
    args.parameters = Json::parse(row.parameters);
    // The preset's slug becomes the origin, which keeps equal child ids apart: volatility-veto
    // occurs in many presets with different settings. The false marks the child as part of a
    // preset rather than a stand-alone system default.
    child = build_system_child(row.template_id, args, preset.slug, kBuiltinVersion, false);
  } else {
    args.parameters = Json::parse(preset.parameters);
    child = build_catalog_child(preset.kind, preset.slug, kBuiltinVersion, args);
  }
  // Written back to JSON because normalisation reads the composition through its schema, as it
  // does for a remote preset.
  return LocalCatalogChildTemplate::schema().write(child);
}

}  // namespace

// Builds the list anew on each call. An error in a row's JSON or in a child's build leaves this
// function and ends the whole list, whereas a candidate refused later by normalisation is dropped
// alone, so new rows need children that build.
std::vector<Json> builtin_catalog_candidates() {
  std::vector<Json> out;
  for (const auto& preset : preset_rows()) {
    Json composition = Json::parse(preset.combination);
    // Set before the loop so that the member exists as an array even for a row without children.
    composition["children"] = Json::array();
    for (const auto& row : preset.children) composition["children"].push_back(child_json(preset, row));
    Json parameters = Json::parse(preset.parameters);
    // The composition travels as one more parameter. Normalisation reads it from there and then
    // rebuilds the parameters from the local definitions, so it does not reappear among the
    // strategy's tunable values.
    parameters["composition"] = std::move(composition);
    out.push_back(Json{{"slug", preset.slug},
                       {"version", kBuiltinVersion},
                       {"framework_id", frameworks::technical::kFrameworkId},
                       {"framework_version", frameworks::technical::kFrameworkVersion},
                       {"status", "paper_ready"},
                       {"runtimes", Json::array({"local"})},
                       {"execution_modes", Json::array({"paper"})},
                       {"kind", preset.kind},
                       {"name", preset.name},
                       {"ai_summary", preset.summary},
                       {"symbol", preset.symbol},
                       {"timeframe", preset.timeframe},
                       {"risk_level", preset.risk},
                       {"parameters", std::move(parameters)}});
  }
  return out;
}

}  // namespace halvane::local
