/*
 * Checks a user's draft of a catalog strategy and turns it into a strategy the local runtime can
 * create. The draft's schema holds the field limits and the rules that span several fields.
 * resolve_catalog_draft then fetches the pinned item, fills what the draft leaves open from that
 * item, and builds the create request. catalog_strategy takes that result and builds the strategy
 * with the item's plugin from the registry. The resolved item, route and policy travel together
 * with the request, so later steps need no second catalog lookup.
 */
#include "local/http/catalog_requests.h"

#include "common/errors.h"
#include "common/text.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::local::http {
namespace tech = frameworks::technical;
using record::Num;
using record::Schema;
using record::Str;

const Schema<CatalogStrategyDraft>& CatalogStrategyDraft::schema() {
  using R = CatalogStrategyDraft;
  // Built on the first call and shared by later ones. The field entries check one value each; the
  // rules after them compare fields.
  static const auto s =
      Schema<R>("CatalogStrategyDraft")
          .string("local_id", &R::local_id, Str().len(1, 100).match(record::kLocalIdPattern))
          .string("catalog_slug", &R::catalog_slug, Str().len(1, 100).match(record::kLocalIdPattern))
          .string("catalog_version", &R::catalog_version, Str().len(1, 100))
          .optional_string("name", &R::name, Str().len(2, 100))
          .optional_string("symbol", &R::symbol, Str().len(3, 40))
          .optional_string("timeframe", &R::timeframe, Str().match(record::kTimeframePattern))
          .number("capital", &R::capital, Num().gt(0).le(100000000).default_(1000.0))
          .optional_string("risk_level", &R::risk_level, Str().one_of(core::kRiskLevels))
          .number("max_position_pct", &R::max_position_pct, Num().gt(0).le(tech::kMaxPositionPct).default_(0.05))
          .map("parameters", &R::parameters)
          .nested("risk_controls", &R::risk_controls, &tech::TechnicalRiskControls::schema, true)
          .string("signal_connector", &R::signal_connector,
                  Str().one_of(tech::kWorkbenchSignalConnectors).default_(core::ids::kBinancePublicConnector))
          .string("execution_mode", &R::execution_mode, Str().one_of({"paper", "live"}).default_("paper"))
          .optional_string("account_ref", &R::account_ref, Str().len(0, 100))
          .optional_nested("execution_route", &R::execution_route, &core::StrategyExecutionRoute::schema)
          .optional_nested("position_policy", &R::position_policy, &core::StrategyPositionPolicy::schema)
          .boolean("start_immediately", &R::start_immediately, false)
          .rule([](R& r) {
            // Tests whether account_ref is present, not what it holds.
            if (r.execution_mode == "paper" && r.account_ref) record::fail("Paper 策略不使用 account_ref");
          })
          .rule([](R& r) {
            if (r.execution_mode == "live" && !r.account_ref) record::fail("实盘策略必须选择已验证账户");
          })
          .rule([](R& r) {
            if (r.execution_mode == "live" && r.start_immediately) record::fail("实盘策略必须先创建草稿再单独激活");
          })
          .rule([](R& r) {
            // Checked only for a route the draft itself sends; the item's default route is not
            // known until resolve_catalog_draft has fetched the item.
            if (r.execution_route && r.execution_route->mode != r.execution_mode)
              record::fail("execution_route.mode 与 execution_mode 不一致");
          })
          .rule([](R& r) {
            // Together with the paper rule above, this means a paper draft's route cannot name an
            // account either.
            if (r.execution_route && r.execution_route->account_ref != r.account_ref)
              record::fail("execution_route.account_ref 与策略 account_ref 不一致");
          })
          .rule([](R& r) {
            // Without a policy in the draft, the default value of StrategyPositionPolicy decides,
            // because the item's own default policy has not been fetched yet.
            const bool shorts = r.position_policy ? r.position_policy->allow_short : core::StrategyPositionPolicy{}.allow_short;
            if (r.execution_route && r.execution_route->market == "spot" && shorts)
              record::fail("现货策略必须设置 allow_short=false");
          });
  return s;
}

const Schema<CatalogStrategyPreviewRequest>& CatalogStrategyPreviewRequest::schema() {
  // The preview schema is given the draft's own schema, so a rule changed there needs no second
  // copy here.
  static const auto s = tech::preview_request_schema<CatalogStrategyPreviewRequest>("CatalogStrategyPreviewRequest",
                                                                                    &CatalogStrategyDraft::schema);
  return s;
}

ResolvedCatalogDraft resolve_catalog_draft(LocalCatalogClient& catalog, const CatalogStrategyDraft& draft) {
  ResolvedCatalogDraft out;
  out.item = catalog.get_strategy(draft.catalog_slug, draft.catalog_version);
  // Validate before the keys below are added, so that the catalog sees only the parameters the
  // user sent.
  Json parameters = catalog.validate_parameters(out.item, draft.parameters);
  out.route = draft.execution_route.value_or(out.item.default_execution_route);
  out.policy = draft.position_policy.value_or(out.item.default_position_policy);
  // These assignments replace keys of the same name that came through validation. If the
  // parameters hold leverage 5 and the chosen route has leverage 2, the strategy gets 2.
  parameters["max_position_pct"] = draft.max_position_pct;
  parameters["leverage"] = out.route.leverage;
  parameters["risk_controls"] = tech::TechnicalRiskControls::schema().write(draft.risk_controls);
  parameters["catalog_strategy_slug"] = out.item.slug;
  parameters["catalog_strategy_version"] = out.item.version;
  parameters["execution_route"] = core::StrategyExecutionRoute::schema().write(out.route);
  parameters["position_policy"] = core::StrategyPositionPolicy::schema().write(out.policy);

  // The draft's execution_mode and account_ref are not copied into the request; catalog_strategy
  // takes the mode as its own argument.
  LocalStrategyCreateRequest& r = out.request;
  r.local_id = draft.local_id;
  r.strategy_plugin = out.item.strategy_plugin;
  r.kind = out.item.kind;
  r.signal_connector = draft.signal_connector;
  r.execution_connector = core::ids::kPaperConnector;
  r.name = draft.name.value_or(out.item.name);
  // Trimmed and upper-cased whether it comes from the draft or the item: " btc/usdt " becomes
  // "BTC/USDT".
  r.symbol = ascii_upper(trim(draft.symbol.value_or(out.item.symbol)));
  r.timeframe = draft.timeframe.value_or(out.item.timeframe);
  r.risk_level = draft.risk_level.value_or(out.item.risk_level);
  r.capital = draft.capital;
  // Moved out, so every write to the local parameters has to come before this line.
  r.parameters = std::move(parameters);
  r.start_immediately = draft.start_immediately;
  return out;
}

core::StrategySpec catalog_strategy(const core::PluginRegistry& registry, const ResolvedCatalogDraft& resolved,
                                    const std::string& execution_mode, bool builtin_signal) {
  // The lookup names plugin, kind, framework id and framework version together, so an item is not
  // paired with a plugin by its name alone.
  const auto& plugin = registry.require_strategy(resolved.item.strategy_plugin, resolved.item.kind,
                                                 std::string(tech::kFrameworkId), std::string(tech::kFrameworkVersion));
  const LocalStrategyCreateRequest& r = resolved.request;
  // The plugin is the item's, of the technical framework (required above).
  core::StrategySpec spec = requested_strategy(r, plugin, resolved.item.kind, execution_mode);
  // When builtin_signal is false, the signal definition stays as requested_strategy left it.
  // Composite children pass true.
  if (builtin_signal) spec.signal_definition = core::BuiltinSignalDefinition{"builtin", resolved.item.kind};
  return spec;
}

}  // namespace halvane::local::http
