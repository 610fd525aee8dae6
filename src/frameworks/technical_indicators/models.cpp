/*
 * Turns workbench request records into paper formula strategies. Each record's schema is a
 * function-local static holding field limits and defaults, and the preview, conversation and apply
 * records nest the draft's schema. A draft's strategy() validates its formula first, then copies
 * its fields into a PaperFormulaStrategy; build_paper_formula_strategy adds the sizing, risk and
 * route parameters and passes the spec through the StrategySpec schema.
 */
#include "frameworks/technical_indicators/models.h"

#include "common/errors.h"
#include "common/text.h"
#include "core/ids.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

using record::Num;
using record::Schema;
using record::Str;

namespace {
// Collects one member of each CandleSourceKind in the order of kCandleSources, so entry i of both
// lists below describes the same source and their defaults match.
template <class Column>
std::vector<std::string> candle_source_column(Column column) {
  std::vector<std::string> out;
  for (const auto& kind : core::ids::kCandleSources) out.emplace_back(kind.*column);
  return out;
}
}  // namespace

const std::vector<std::string> kWorkbenchSignalConnectors =
    candle_source_column(&core::ids::CandleSourceKind::connector);
const std::vector<std::string> kPreviewDataSources = candle_source_column(&core::ids::CandleSourceKind::preview_source);

namespace {
// The first value becomes the default, so the order of a list matters, and it must not be empty:
// front() of an empty vector is undefined.
Str choice(const std::vector<std::string>& values) { return Str().one_of(values).default_(values.front()); }
}  // namespace

const Schema<FormulaValidationRequest>& FormulaValidationRequest::schema() {
  using R = FormulaValidationRequest;
  // The one-element choices make the current language and indicator set both the default and the
  // only accepted value.
  static const auto s =
      Schema<R>("FormulaValidationRequest")
          .string("language", &R::language, choice({DSL_VERSION}))
          .string("indicator_set", &R::indicator_set, choice({INDICATOR_SET_VERSION}))
          .string("expression", &R::expression, Str().len(1, MAX_EXPRESSION_LENGTH))
          .optional_string("formula_hash", &R::formula_hash,
                           Str().match(record::kSha256RefPattern));
  return s;
}

// Copies just the expression and the optional hash; language and indicator_set stay behind, as the
// schema admits a single value for each.
FormulaValidationResult FormulaValidationRequest::validate_definition() const {
  core::FormulaSignalDefinition definition;
  definition.expression = expression;
  definition.formula_hash = formula_hash;
  return validate_formula(definition);
}

// Field limits come first, then two rules that compare fields across the nested records.
// max_position_pct is a fraction of capital, not a percentage: the defaults 0.05 and 1000 commit
// 50 before leverage.
const Schema<TechnicalStrategyDraft>& TechnicalStrategyDraft::schema() {
  using R = TechnicalStrategyDraft;
  static const auto s =
      Schema<R>("TechnicalStrategyDraft")
          .string("local_id", &R::local_id, Str().len(1, 100).match(record::kLocalIdPattern))
          .string("name", &R::name, Str().len(2, 100))
          .string("category", &R::category, choice(kSupportedKinds))
          .string("symbol", &R::symbol, Str().default_("BTC/USDT").len(3, 40).trimmed(record::Case::upper))
          .string("timeframe", &R::timeframe, Str().default_("1h").match(record::kTimeframePattern))
          .number("capital", &R::capital, Num().gt(0).le(100000000).default_(1000.0))
          .string("risk_level", &R::risk_level, choice(core::kRiskLevels))
          .number("max_position_pct", &R::max_position_pct, Num().gt(0).le(kMaxPositionPct).default_(0.05))
          .nested("formula", &R::formula, &FormulaValidationRequest::schema)
          .nested("risk_controls", &R::risk_controls, &TechnicalRiskControls::schema, true)
          .string("signal_connector", &R::signal_connector, choice(kWorkbenchSignalConnectors))
          .nested("execution_route", &R::execution_route, &core::StrategyExecutionRoute::schema, true)
          .nested("position_policy", &R::position_policy, &core::StrategyPositionPolicy::schema, true)
          .boolean("start_immediately", &R::start_immediately, false)
          .rule([](R& r) {
            // build_paper_formula_strategy writes execution_mode "paper" whatever the route says,
            // so a route with another mode would contradict the strategy built from it.
            if (r.execution_route.mode != "paper") record::fail("Formula v1 当前只允许 Paper 执行位置");
          })
          .rule([](R& r) {
            // Shorting needs a derivative or borrowed asset, so a spot route passes only with
            // allow_short false.
            if (r.execution_route.market == "spot" && r.position_policy.allow_short)
              record::fail("现货 Formula 策略必须设置 allow_short=false");
          });
  return s;
}

// Validates the formula itself, so callers need no earlier check. signal_connector and
// start_immediately do not enter the spec; a caller that needs them must read them from the draft.
core::StrategySpec TechnicalStrategyDraft::strategy() const {
  FormulaValidationResult result = formula.validate_definition();
  if (!result.valid) throw ValueError(formula_failure_text(result));
  PaperFormulaStrategy fields;
  fields.id = local_id;
  fields.kind = category;
  fields.name = name;
  fields.symbol = symbol;
  fields.timeframe = timeframe;
  fields.risk_level = risk_level;
  fields.capital = capital;
  // Expression and hash both come from the validation result, not from the request, so they
  // describe the same text. The dereference relies on the result.valid check above.
  fields.definition.expression = *result.normalized_expression;
  fields.definition.formula_hash = result.formula_hash;
  fields.max_position_pct = max_position_pct;
  fields.risk_controls = risk_controls;
  fields.execution_route = execution_route;
  fields.position_policy = position_policy;
  return build_paper_formula_strategy(fields);
}

const Schema<TechnicalPreviewRequest>& TechnicalPreviewRequest::schema() {
  // Source, candle and cost limits come from the shared template, so changing them there changes
  // each preview type built on it.
  static const auto s = preview_request_schema<TechnicalPreviewRequest>("TechnicalPreviewRequest",
                                                                        &TechnicalStrategyDraft::schema);
  return s;
}

const Schema<TechnicalAIConversationRequest>& TechnicalAIConversationRequest::schema() {
  using R = TechnicalAIConversationRequest;
  // An empty bot_id is accepted as well as an absent one, so readers must handle both.
  static const auto s = Schema<R>("TechnicalAIConversationRequest")
                            .string("message", &R::message, Str().len(1, 4000))
                            .optional_string("bot_id", &R::bot_id, Str().len(0, 100))
                            .optional_nested("draft", &R::draft, &TechnicalStrategyDraft::schema);
  return s;
}

const Schema<TechnicalAIDraftApplyRequest>& TechnicalAIDraftApplyRequest::schema() {
  using R = TechnicalAIDraftApplyRequest;
  // The confirmation must equal the constant exactly; any other text is refused with the message
  // given here.
  static const auto s = Schema<R>("TechnicalAIDraftApplyRequest")
                            .nested("draft", &R::draft, &TechnicalStrategyDraft::schema)
                            .string("confirmation", &R::confirmation,
                                    Str().one_of({kCreateLocalPaperDraftConfirmation}).msg("缺少创建本地 Paper 草稿确认"));
  return s;
}

core::StrategySpec build_paper_formula_strategy(const PaperFormulaStrategy& fields) {
  // Starts from a copy of the caller's parameters, so the assignments below replace entries with
  // the same key and leave the others alone.
  Json parameters = fields.parameters;
  parameters["max_position_pct"] = fields.max_position_pct;
  parameters["leverage"] = fields.execution_route.leverage;
  // Fixed at 1.0 even if the caller supplied another signal_size; position size is set through
  // max_position_pct and leverage.
  parameters["signal_size"] = 1.0;
  parameters["risk_controls"] = TechnicalRiskControls::schema().write(fields.risk_controls);
  parameters["execution_route"] = core::to_json(fields.execution_route);
  parameters["position_policy"] = core::to_json(fields.position_policy);

  // Designated initialisers must follow the member order of StrategySpec, so reordering members
  // there breaks this list. The local parameters object is moved from here and must not be read
  // afterwards.
  core::StrategySpec spec{.id = fields.id, .version = "0.1.0", .kind = fields.kind, .framework_id = kFrameworkId,
                          .framework_version = kFrameworkVersion, .strategy_plugin = kFormulaPlugin,
                          .name = fields.name, .symbol = fields.symbol, .timeframe = fields.timeframe,
                          .risk_level = fields.risk_level, .capital = fields.capital,
                          .signal_definition = fields.definition, .parameters = std::move(parameters),
                          .enabled = true, .execution_mode = "paper"};
  // Validation trims and upper-cases the symbol as reading the record would.
  return core::StrategySpec::schema().validate(spec);
}

// Does not look at result.valid: the caller decides that the result is a failure. Messages keep
// the order of the diagnostics.
std::string formula_failure_text(const FormulaValidationResult& result) {
  std::vector<std::string> messages;
  for (const auto& d : result.diagnostics) messages.push_back(d.message);
  return join(messages, "; ");
}

}  // namespace halvane::frameworks::technical
