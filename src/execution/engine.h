// The trading engine of single-strategy bots. A batch groups the active bots by
// signal key, so bots that compute the same signal share one candle fetch and
// one signal event; each bot then applies its risk controls and turns the
// change of target exposure into an order (paper, or live through the journal
// and the account's connector), and its outcome is saved on it.
//
// Runs, batches and the clearing of the port cache hold one re-entrant run
// mutex. Status changes (pause, resume, activation) do not wait for a run: the
// run saves its outcome onto the record as it is stored then, so a status that
// changed while the run was in progress is kept, never written back.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "core/accounts.h"
#include "core/exchange.h"
#include "core/settings.h"
#include "exchanges/factory.h"
#include "exchanges/market_data_cache.h"
#include "execution/accounts.h"
#include "execution/journal.h"
#include "execution/storage.h"

namespace halvane::execution {

inline constexpr const char* kLiveActivationPhrase = "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG";
inline constexpr const char* kReconciliationPhrase = "A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK";
inline constexpr int kSignalCandles = 300;

using ExchangeFactory = std::function<core::ExchangePortPtr(const std::string& exchange_id, const core::Settings&,
                                                            const exchanges::ExchangeOptions&)>;

struct EngineServices {
  std::shared_ptr<BotRepository> bots;                       // required
  std::shared_ptr<ExecutionJournal> journal;                 // live orders need it
  std::shared_ptr<AccountDirectory> accounts;                // live bots need it
  std::shared_ptr<exchanges::MarketDataCache> candle_cache;  // wraps the public candle connectors
  ExchangeFactory factory;                                   // default: exchanges::create_exchange
  Clock clock;                                               // default: the system clock
};

class TradingEngine {
 public:
  TradingEngine(core::Settings settings, EngineServices services);

  // Validates and stores a new bot (under bot_id when given, replacing a record
  // of that id). Live bots are created as drafts after the live-request checks.
  core::BotRecord create_bot(const core::BotCreateRequest& request,
                             const std::optional<std::string>& bot_id = std::nullopt);
  core::BotRecord activate_live(const std::string& bot_id, const std::string& confirmation);
  core::BotRecord pause_bot(const std::string& bot_id);
  core::BotRecord resume_bot(const std::string& bot_id);

  // One run of one bot; a failure is recorded on the bot, which is returned.
  core::BotRecord run_once(const std::string& bot_id);
  // One run of every active bot. The records it saved are added to `saved`
  // when given. Paper outcomes are saved together in one transaction at the
  // end; a live bot's is saved, durably, as soon as it has run.
  core::SignalBatchSummary run_active_batch(std::vector<core::BotRecord>* saved = nullptr);
  // Manual resolution of an unresolved live order; the bot is paused.
  core::ExecutionIntentRecord reconcile_execution(const std::string& client_order_id, const std::string& resolution,
                                                  const std::string& confirmation);
  // Drops every cached port, e.g. after the network route changed.
  void reset_exchange_connections();

  // The market-data (and paper order) port of an exchange and connector,
  // cached; the public candle connectors read through the candle cache.
  // Safe to call from any thread, also while a run is in progress.
  core::ExchangePortPtr public_port(const std::string& exchange_id, const std::optional<std::string>& connector_id);

  const core::Settings& settings() const { return settings_; }
  BotRepository& bots() { return *services_.bots; }

 private:
  struct Execution;  // one bot's sizing of one event

  core::SignalEvent compute_signal(const core::BotRecord& bot);
  // The bot's outcome of the event, not yet saved (its order is placed).
  core::BotRecord execute_signal(const core::BotRecord& bot, const core::SignalEvent& event);
  core::OrderResult place_live_order(const core::BotRecord& bot, const core::SignalEvent& event,
                                     const core::OrderRequest& order, const Execution& execution);
  core::BotRecord record_error(const core::BotRecord& bot, const std::exception& error);
  core::BotRecord save_outcome(const core::BotRecord& seen, const core::BotRecord& outcome);

  core::ExchangePortPtr live_port(const core::BotRecord& bot);
  core::ExchangePortPtr cached_port(const std::string& key, const std::function<core::ExchangePortPtr()>& build);
  core::TradingAccountRecord lookup_account(const std::string& account_ref);
  void check_live_request(const core::BotCreateRequest& request, const std::string& exchange,
                          const std::string& signal_source, const Json& parameters,
                          const std::optional<std::string>& ignored_bot_id);

  core::Settings settings_;
  EngineServices services_;
  std::recursive_mutex run_mutex_;
  std::mutex ports_mutex_;
  std::map<std::string, core::ExchangePortPtr> ports_;
};

}  // namespace halvane::execution
