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

struct TechnicalPreviewRequest {
  TechnicalStrategyDraft draft;
  std::string data_source = "binance_usdm";
  std::int64_t candle_limit = 5000;
  double fee_rate = 0.0006;
  double slippage_rate = 0.0003;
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
struct PaperFormulaStrategy {
  std::string id;
  std::string kind;
  std::string name;
  std::string symbol;
  std::string timeframe;
  std::string risk_level;
  double capital = 1000.0;
  core::FormulaSignalDefinition definition;
  Json parameters = Json::object();
  double max_position_pct = 0.05;
  TechnicalRiskControls risk_controls;
  core::StrategyExecutionRoute execution_route;
  core::StrategyPositionPolicy position_policy;
};
core::StrategySpec build_paper_formula_strategy(const PaperFormulaStrategy& fields);

// The diagnostics' messages of an invalid result, joined by "; ".
std::string formula_failure_text(const FormulaValidationResult& result);

}  // namespace halvane::frameworks::technical
