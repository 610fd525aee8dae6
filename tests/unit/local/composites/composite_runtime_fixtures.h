// Shared pieces of the composite runtime tests: a state directory with the
// stores of halvane.db, requests whose children read their signal from the
// price ((close - 100) / 100), a candle port with a price per symbol, and a
// scripted linear-perpetual venue.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "core/exchange.h"
#include "execution/journal.h"
#include "local/composites/child_resolution.h"
#include "local/composites/composite_runtime.h"
#include "local/stores/memory_secret_backend.h"
#include "unit/execution/fixtures.h"

namespace halvane::testing {

using namespace halvane::local::composites;

// With the default expression a price of 140 gives the signal 0.4 and a price of 95 gives -0.05,
// so a test picks its signal by picking a price.
inline Json formula_child(const std::string& id, const std::string& symbol,
                          const std::string& expression = "(close - 100) / 100") {
  return {{"child_id", id},
          {"source_type", "formula"},
          {"name", "Child " + id},
          {"kind", "trend"},
          {"symbol", symbol},
          {"timeframe", "1h"},
          {"signal_definition", {{"type", "formula"}, {"expression", expression}}}};
}

// capital 1000 at max_position_pct 1 and leverage 1: the gross limit is 1000,
// so one symbol's desired notional is 1000 * signal = 10 * (price - 100).
inline CompositeStrategyRequest composite_request(const std::string& local_id, Json children,
                                                  Json extra = Json::object()) {
  // Deadband and risk controls are zero so that orders follow from the signal alone. A test that
  // needs them passes its own values in extra.
  Json draft = {{"local_id", local_id},
                {"name", "Parent " + local_id},
                {"capital", 1000.0},
                {"max_position_pct", 1.0},
                {"deadband", 0.0},
                {"children", std::move(children)},
                {"risk_controls",
                 {{"stop_loss_pct", 0}, {"take_profit_pct", 0}, {"trailing_stop_pct", 0}, {"cooldown_bars", 0}}}};
  // Top-level keys are replaced whole, not merged: passing risk_controls with one field drops the
  // zeros set above for the others. The schema reads the draft afterwards, so overrides are
  // validated too.
  for (auto it = extra.begin(); it != extra.end(); ++it) draft[it.key()] = it.value();
  return CompositeStrategyRequest::schema().read(draft);
}

// Formula children resolve only on paper routes: a live request borrows the
// children of its paper twin.
inline std::vector<CompositeChildSpec> children_of(CompositeStrategyRequest request) {
  // The request is a by-value copy, so the caller's live request keeps its mode and account. The
  // fields are changed together because mode, route and account have to agree.
  request.execution_mode = "paper";
  request.execution_route.mode = "paper";
  request.execution_route.account_ref.reset();
  request.start_immediately = true;
  return resolve_children_offline(request);
}

// The market data side of the world. It serves candles and refuses orders, so an order sent to the
// wrong port fails the test loudly instead of vanishing.
class PricedCandles : public core::ExchangePort {
 public:
  std::string id() const override { return "binance"; }
  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string&, int limit) override {
    // Records how much history each call asked for, so tests can check the window the runtime
    // requests.
    fetch_limits.push_back(limit);
    // A symbol without a price gets 100, which the default formula turns into a signal of exactly
    // 0. Tests can therefore ignore symbols they do not care about.
    auto it = prices.find(symbol);
    return hourly_candles(it == prices.end() ? 100.0 : it->second, limit, slope);
  }
  core::OrderResult create_order(const core::OrderRequest&) override { throw RuntimeError("not a venue"); }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override { return {}; }

  std::map<std::string, double> prices;
  // Zero gives a level series. Tests that depend on history, such as those with an average, need
  // another value.
  double slope = 0;
  std::vector<int> fetch_limits;
};

// Fills orders at once by default, moving its positions by the order's
// notional; `on_order` may answer otherwise or throw.
class ScriptedVenue : public core::ExchangePort {
 public:
  // The id may be changed to "paper" so that the same class also stands in for the paper exchange.
  explicit ScriptedVenue(std::string id = "binance") : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string&, int) override {
    // Signals must come from the candle port, so a fetch that reaches the venue is an error.
    throw RuntimeError("not a candle source");
  }
  core::OrderResult create_order(const core::OrderRequest& order) override {
    // Stored before on_order runs, so an order that is then refused or times out still counts as
    // sent. Tests rely on this to prove that no second order went out.
    orders.push_back(order);
    std::string status = "closed";
    // If the callback throws, the positions stay as they were and the caller sees the exception,
    // as with a venue that fails during the request. A status other than "closed", such as "open",
    // also leaves them alone.
    if (on_order) status = on_order(order);
    if (status == "closed") {
      // Positions are signed notionals: buying 0.5 at 100 adds 50, selling it takes 50 away. An
      // order without a price counts as 0 and moves nothing.
      double notional = order.amount * order.price.value_or(0);
      positions[order.symbol] += order.side == "buy" ? notional : -notional;
    }
    core::OrderResult r;
    // Numbered by orders received, including failed ones, so the first order is "ex-1".
    r.id = "ex-" + std::to_string(orders.size());
    r.status = status;
    r.symbol = order.symbol;
    r.side = order.side;
    r.amount = order.amount;
    r.client_order_id = order.client_order_id;
    return r;
  }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override { return {}; }
  core::AccountSnapshot fetch_account_snapshot(const std::string& asset) override {
    // Lets a test count how often the account was read during a cycle.
    ++snapshots;
    core::AccountSnapshot s;
    s.settlement_asset = asset;
    s.equity = equity;
    for (const auto& [symbol, notional] : positions) {
      core::PositionRecord p;
      // Reports the contract form, such as "BTC/USDT:USDT", while the map is keyed by "BTC/USDT".
      // The runtime has to bring both to one key before it can compare them.
      p.symbol = symbol + ":USDT";
      // Negative for a short position, since the map holds signed values.
      p.notional = notional;
      p.mark_price = 100;
      s.positions.push_back(p);
    }
    return s;
  }
  Json preflight_live(const std::vector<std::string>& symbols, const std::string& asset) override {
    Json markets = Json::array();
    // Every requested symbol gets a market entry, so the preflight succeeds for whatever a test
    // trades.
    for (const auto& s : symbols) markets.push_back({{"requested_symbol", s}});
    return {{"valid", true}, {"equity", equity}, {"markets", markets}, {"settlement_asset", asset}};
  }
  std::optional<core::OrderResult> fetch_order(const std::string&, const std::optional<std::string>&,
                                               const std::optional<std::string>&) override {
    // The arguments are ignored: an empty probe_answer means the order was not found, and a set
    // one answers for every id asked about.
    return probe_answer;
  }

  std::vector<core::OrderRequest> orders;
  std::map<std::string, double> positions;  // by composite symbol
  double equity = 10000;
  int snapshots = 0;
  // Runs inside create_order, before positions move, so a callback can look at the journal or
  // request a stop while the cycle is waiting for its order.
  std::function<std::string(const core::OrderRequest&)> on_order;
  std::optional<core::OrderResult> probe_answer;

 private:
  std::string id_;
};

// The stores of one state directory and a runtime over them.
struct CompositeWorld {
  // Members are built in the order written and destroyed in reverse. The directory must stay
  // first, because the path and all stores below depend on it.
  StateDir dir;
  std::string db = dir.file("halvane.db");
  std::shared_ptr<local::LocalEventRepository> events = std::make_shared<local::LocalEventRepository>(db);
  std::shared_ptr<local::LocalCredentialRepository> vault =
      std::make_shared<local::LocalCredentialRepository>(db, std::make_shared<local::MemorySecretBackend>());
  std::shared_ptr<execution::ExecutionJournal> journal = std::make_shared<execution::ExecutionJournal>(db);
  std::shared_ptr<local::stores::LocalTradingLedger> ledger = std::make_shared<local::stores::LocalTradingLedger>(db);
  std::shared_ptr<PricedCandles> candles = std::make_shared<PricedCandles>();
  std::shared_ptr<ScriptedVenue> venue = std::make_shared<ScriptedVenue>();
  core::ExchangePortPtr paper;  // none: the real paper exchange of the factory
  // Counts how often the factory was asked for a live port.
  int live_ports_built = 0;
  execution::ExchangeFactory custom_factory;  // replaces factory() when set
  // The live gate is open by default. Settings are handed over when a runtime is built, so a test
  // must change them before calling runtime().
  core::Settings settings = core::Settings{}.with([](core::Settings& s) { s.live_trading_enabled = true; });

  execution::ExchangeFactory factory() {
    // Captures this, so the world must outlive each runtime built from it. Fields such as paper
    // are read at the time of the call, not when the factory is made.
    return [this](const std::string& id, const core::Settings& s, const exchanges::ExchangeOptions& o) {
      // Tested first, so a live request for any exchange id gets the scripted venue. Without the
      // live flag the same id leads to the candle source.
      if (o.live_enabled.value_or(false)) {
        ++live_ports_built;
        return core::ExchangePortPtr(venue);
      }
      if (id == "paper") return paper ? paper : exchanges::create_exchange(id, s, o);
      return core::ExchangePortPtr(candles);
    };
  }

  // Each call returns a new runtime over the same database and stores. Dropping one and building
  // another is how a test plays a restart.
  std::unique_ptr<LocalCompositeRuntime> runtime() {
    CompositeRuntimeServices services;
    services.events = events;
    services.exchange_factory = custom_factory ? custom_factory : factory();
    services.credentials = vault;
    services.journal = journal;
    services.ledger = ledger;
    return std::make_unique<LocalCompositeRuntime>(db, services, settings);
  }

  // A validated perpetual account with both live capabilities.
  std::string account(const std::string& exchange = "binance",
                      Json capabilities = {{"private_positions", true}, {"market_orders", true}}) {
    core::TradingAccountCreateRequest request;
    request.owner_id = "local";
    request.exchange = exchange;
    request.credentials.api_key = core::Secret("key-test");
    request.credentials.secret = core::Secret("secret-test");
    request.credentials.password = core::Secret("pass-test");
    request.permissions_confirmation = "LVMQV_GKEE_XI_YJVEPQJDFB";
    auto record = vault->create(request);
    // Creating the account is not enough: the validation status and the capabilities, which the
    // live route checks read, are set in this second step. Passing fewer capabilities gives an
    // account that those checks refuse.
    return vault->update_validation(record.id, "valid", capabilities).id;
  }

  CompositeStrategyRequest live_request(const std::string& local_id, const std::string& account_ref, Json children,
                                        const std::string& exchange = "binance") {
    // Live requests must not start at once, and the mode is set both on the request and on its
    // route because the schema demands that they match. The result is a draft until it is
    // activated.
    return composite_request(local_id, std::move(children),
                             {{"execution_mode", "live"},
                              {"start_immediately", false},
                              {"execution_route",
                               {{"mode", "live"},
                                {"exchange", exchange},
                                {"connector_id", core::ids::kLiveConnectorPrefix + exchange},
                                {"account_ref", account_ref}}}});
  }
};

}  // namespace halvane::testing
