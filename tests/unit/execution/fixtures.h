// Shared pieces of the execution tests: a private state directory, stored
// strategies whose signal the test sets through the price, and a candle port
// whose series the test controls.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "core/accounts.h"
#include "core/exchange.h"
#include "execution/accounts.h"

namespace halvane::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class StateDir {
 public:
  StateDir() {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("halvane-exec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::remove_all(path_);
  }
  ~StateDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A formula strategy whose raw signal is (close - 100) / 100, clamped to -1..1,
// so a candle series at one price gives a chosen signal; no risk control acts.
inline core::StrategySpec priced_strategy(double capital = 1000, double max_position_pct = 0.05,
                                          Json extra_parameters = Json::object()) {
  Json parameters = {{"max_position_pct", max_position_pct},
                     {"risk_controls",
                      {{"stop_loss_pct", 0}, {"take_profit_pct", 0}, {"trailing_stop_pct", 0}, {"cooldown_bars", 0}}}};
  for (auto it = extra_parameters.begin(); it != extra_parameters.end(); ++it) parameters[it.key()] = it.value();
  Json spec = {{"kind", "trend"},
               {"name", "priced"},
               {"capital", capital},
               {"signal_definition", {{"type", "formula"}, {"expression", "(close - 100) / 100"}}},
               {"parameters", parameters}};
  return core::from_json<core::StrategySpec>(spec);
}

// A built-in trend strategy (live bots cannot run formulas) that reads
// +signal_size on a rising series; no risk control acts.
inline core::StrategySpec trend_strategy(double capital, double max_position_pct, double signal_size,
                                         Json extra_parameters = Json::object()) {
  Json parameters = {{"fast_period", 5}, {"slow_period", 12}, {"signal_size", signal_size}};
  for (auto it = extra_parameters.begin(); it != extra_parameters.end(); ++it) parameters[it.key()] = it.value();
  core::StrategySpec spec = priced_strategy(capital, max_position_pct, parameters);
  spec.signal_definition.reset();
  return spec;
}

// Hourly candles whose newest one closed at the last full hour at `price`,
// each older one `slope` lower.
inline std::vector<core::Candle> hourly_candles(double price, int count, double slope = 0, UtcTime now = utc_now()) {
  const std::int64_t hour = 3600LL * 1000000;
  std::int64_t newest = now.micros / hour * hour - hour;
  std::vector<core::Candle> out;
  for (int i = count - 1; i >= 0; --i) {
    double close = price - slope * i;
    out.push_back({UtcTime{newest - i * hour}, close, close, close, close, 1.0});
  }
  return out;
}

// A market-data port over a series the test sets; counts fetches and can fail.
class ScriptedCandles : public core::ExchangePort {
 public:
  explicit ScriptedCandles(std::string id = "binance") : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string&, int limit) override {
    ++fetches;
    if (on_fetch) on_fetch();
    if (fail) throw RuntimeError("market data unavailable");
    return hourly_candles(price, limit, slope);
  }
  core::OrderResult create_order(const core::OrderRequest&) override { throw RuntimeError("not a venue"); }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override { return {}; }

  double price = 150;  // signal 0.5 of priced_strategy
  double slope = 0;
  bool fail = false;
  int fetches = 0;
  std::function<void()> on_fetch;

 private:
  std::string id_;
};

// The credential vault as the engine sees it, in memory.
class FakeAccounts : public execution::AccountDirectory {
 public:
  std::optional<core::TradingAccountRecord> get(const std::string& id) override {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  execution::ResolvedAccount resolve(const std::string& id) override {
    auto record = get(id);
    if (!record) throw KeyError(id);
    core::ExchangeCredentials credentials;
    credentials.api_key = core::Secret("key-" + id);
    credentials.secret = core::Secret("secret-" + id);
    return {*record, credentials};
  }
  core::TradingAccountRecord& add(const std::string& id, const std::string& exchange, const std::string& status) {
    core::TradingAccountRecord record;
    record.id = id;
    record.owner_id = "local";
    record.exchange = exchange;
    record.label = "test";
    record.validation_status = status;
    return records[id] = record;
  }
  std::map<std::string, core::TradingAccountRecord> records;
};

// Runs one statement on a database file, outside every store.
inline void run_sql(const std::string& path, const std::string& sql) {
  SqliteConnection db(path);
  db.exec(sql);
}

}  // namespace halvane::testing
