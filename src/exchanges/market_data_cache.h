// A persistent SQLite store of closed candles (market-data.db) and the port that
// answers fetch_ohlcv from it while the stored series is long and fresh enough,
// downloading only what is missing or stale from the public source it wraps.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/store.h"
#include "common/time.h"
#include "core/exchange.h"
#include "exchanges/public/public_candles.h"

namespace halvane::exchanges {

struct CacheCheck {
  double checked_at = 0;  // seconds since the epoch of the last successful download
  std::string metadata_json;
};

class CachedMarketDataAdapter;

class MarketDataCache : public std::enable_shared_from_this<MarketDataCache> {
 public:
  // Creates the parent directories and the schema. Build it with make_shared:
  // wrap() hands the adapters a share of the cache.
  explicit MarketDataCache(std::string path, Clock clock = system_clock());

  std::shared_ptr<CachedMarketDataAdapter> wrap(const std::string& source_id, core::ExchangePortPtr source);

  // The newest `limit` stored candles of the series, oldest first.
  std::vector<core::Candle> read(const std::string& source_id, const std::string& symbol,
                                 const std::string& timeframe, int limit) const;
  std::optional<CacheCheck> check(const std::string& source_id, const std::string& symbol,
                                  const std::string& timeframe) const;
  // Upserts the candles and the check row in one transaction.
  void write(const std::string& source_id, const std::string& symbol, const std::string& timeframe,
             const std::vector<core::Candle>& candles, const Json& metadata) const;

  const std::string& path() const { return store_.path(); }
  double now_seconds() const;
  // Shared by every adapter of this cache and held across each download, so
  // two callers of one series never download it twice.
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  Store store_;
  Clock clock_;
  std::recursive_mutex mutex_;
};

// The series key of a caller's symbol: trimmed and upper-cased.
std::string cache_symbol_key(const std::string& symbol);
// min(900, max(60, timeframe seconds / 4)).
double cache_freshness_seconds(const std::string& timeframe);

class CachedMarketDataAdapter : public core::ExchangePort, public CandleProvenance, public SymbolCatalog {
 public:
  CachedMarketDataAdapter(std::shared_ptr<MarketDataCache> cache, std::string source_id, core::ExchangePortPtr source);

  std::string id() const override { return id_; }
  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;
  core::OrderResult create_order(const core::OrderRequest& order) override { return source_->create_order(order); }
  core::CapabilityMap capabilities() override;
  core::CredentialCheck validate_credentials() override { return source_->validate_credentials(); }

  // The last access of the series (cache_status, cache_path, cached_candles,
  // downloaded_candles and the provenance) with this candle set's span on top.
  Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                        const std::vector<core::Candle>& candles) override;
  Json list_symbols() override;

  const std::string& source_id() const { return source_id_; }
  const core::ExchangePortPtr& source() const { return source_; }

 private:
  Json source_metadata(const std::string& symbol, const std::string& timeframe,
                       const std::vector<core::Candle>& candles) const;
  Json stored_metadata(const std::optional<CacheCheck>& check) const;
  void record_access(const std::string& key, const std::string& timeframe, Json metadata, const std::string& status,
                     std::size_t cached, std::size_t downloaded);

  std::shared_ptr<MarketDataCache> cache_;
  std::string id_;
  std::string source_id_;
  core::ExchangePortPtr source_;
  std::map<std::pair<std::string, std::string>, Json> last_access_;
};

}  // namespace halvane::exchanges
