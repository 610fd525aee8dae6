// Request records of the technical workbench: formula checks, strategy drafts,
// previews and the AI conversation. They are data only; the control API reads
// them from request bodies and hands the resulting strategies to the framework.
// A draft is always a paper formula strategy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "core/ids.h"
#include "core/models.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::frameworks::technical {

// Market-data connectors a draft may name (the first is the default).
extern const std::vector<std::string> kWorkbenchSignalConnectors;
// Candle sources of a preview (the first is the default).
extern const std::vector<std::string> kPreviewDataSources;
inline constexpr const char* kCreateLocalPaperDraftConfirmation = "CREATE_LOCAL_PAPER_DRAFT";

struct FormulaValidationRequest {
  std::string language = DSL_VERSION;
  std::string indicator_set = INDICATOR_SET_VERSION;
  std::string expression;
  std::optional<std::string> formula_hash;
  static const record::Schema<FormulaValidationRequest>& schema();

  // The formula checked as a definition, so a pinned hash is checked too.
  FormulaValidationResult validate_definition() const;
};

struct TechnicalStrategyDraft {
  std::string local_id;
  std::string name;
  std::string category = "trend";  // trend, grid, mean_reversion
  std::string symbol = "BTC/USDT";
  std::string timeframe = "1h";
  double capital = 1000.0;
  std::string risk_level = "low";
  double max_position_pct = 0.05;
  FormulaValidationRequest formula;
  TechnicalRiskControls risk_controls;
  std::string signal_connector = core::ids::kBinancePublicConnector;
  core::StrategyExecutionRoute execution_route;
  core::StrategyPositionPolicy position_policy;
  bool start_immediately = false;
  static const record::Schema<TechnicalStrategyDraft>& schema();

  // The paper formula strategy of this draft; ValueError when the formula is invalid.
  core::StrategySpec strategy() const;
};

// A preview of a draft: the draft, the candles it replays and the costs it pays.
// Every kind of draft is previewed with these same fields.
template <class Draft>
struct PreviewRequest {
  Draft draft;
  std::string data_source = "binance_usdm";
  std::int64_t candle_limit = kDefaultBacktestCandles;
  double fee_rate = 0.0006;
  double slippage_rate = 0.0003;
};

// The record of a preview request `T` (a PreviewRequest, or a record built on one).
template <class T, class Draft>
record::Schema<T> preview_request_schema(std::string name, const record::Schema<Draft>& (*draft)()) {
  auto rate = [](double def) { return record::Num().range(0.0, 0.05).default_(def); };
  record::Schema<T> s(std::move(name));
  s.template nested<Draft>("draft", &T::draft, draft)
      .string("data_source", &T::data_source,
              record::Str().one_of(kPreviewDataSources).default_(kPreviewDataSources.front()))
      .template integer<std::int64_t>("candle_limit", &T::candle_limit,
                                      record::Num()
                                          .range(100, static_cast<double>(kMaxBacktestCandles))
                                          .default_(static_cast<double>(kDefaultBacktestCandles)))
      .number("fee_rate", &T::fee_rate, rate(0.0006))
      .number("slippage_rate", &T::slippage_rate, rate(0.0003));
  return s;
}

struct TechnicalPreviewRequest : PreviewRequest<TechnicalStrategyDraft> {
  static const record::Schema<TechnicalPreviewRequest>& schema();
};

struct TechnicalAIConversationRequest {
  std::string message;
  std::optional<std::string> bot_id;
  std::optional<TechnicalStrategyDraft> draft;
  static const record::Schema<TechnicalAIConversationRequest>& schema();
};

struct TechnicalAIDraftApplyRequest {
  TechnicalStrategyDraft draft;
  std::string confirmation;
  static const record::Schema<TechnicalAIDraftApplyRequest>& schema();
};

// A paper formula strategy of the technical framework: the shape shared by
// workbench drafts and system templates. `parameters` come first; the sizing,
// risk and route keys follow and win over entries of the same name.
// Where a paper formula strategy trades and how much: its market, its size
// and risk, its route and its position rules.
struct StrategyPlacement {
  std::string name;
  std::string symbol;
  std::string timeframe;
  std::string risk_level = "low";
  double capital = 1000.0;
  double max_position_pct = 0.05;
  TechnicalRiskControls risk_controls;
  core::StrategyExecutionRoute execution_route;
  core::StrategyPositionPolicy position_policy;
};

struct PaperFormulaStrategy : StrategyPlacement {
  std::string id;
  std::string kind;
  core::FormulaSignalDefinition definition;
  Json parameters = Json::object();
};
core::StrategySpec build_paper_formula_strategy(const PaperFormulaStrategy& fields);

// The diagnostics' messages of an invalid result, joined by "; ".
std::string formula_failure_text(const FormulaValidationResult& result);

}  // namespace halvane::frameworks::technical
