/*
 * Keeps candle series in SQLite and answers candle requests from them, going to the wrapped source
 * when a series is too short or was checked too long ago. MarketDataCache owns the store and the
 * clock, while CachedMarketDataAdapter decides between serving and downloading. A download is
 * upserted together with a check row, then the series is read back, so old and new candles come
 * out merged. Adapters of one cache share its mutex, which also guards each adapter's record of
 * its last access. dataset_metadata reports that record, so it describes a fetch only after
 * fetch_ohlcv has run for the series.
 */
#include "exchanges/market_data_cache.h"


#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "common/errors.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace halvane::exchanges {
namespace {

// How long SQLite waits on another connection's lock before it gives up, here 15 seconds.
constexpr int kBusyTimeoutMs = 15000;

// The primary key on open time is what lets a repeated download replace a candle instead of adding
// a second one. The check table has one row per series and holds when it was last downloaded and
// the source's description of it. IF NOT EXISTS lets the script run on a database that already has
// the tables.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS market_candles (
  source_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  open_time_ms INTEGER NOT NULL,
  open REAL NOT NULL,
  high REAL NOT NULL,
  low REAL NOT NULL,
  close REAL NOT NULL,
  volume REAL NOT NULL,
  fetched_at REAL NOT NULL,
  PRIMARY KEY (source_id, symbol, timeframe, open_time_ms)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_market_candles_lookup
  ON market_candles (source_id, symbol, timeframe, open_time_ms DESC);
CREATE TABLE IF NOT EXISTS market_cache_checks (
  source_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  checked_at REAL NOT NULL,
  metadata_json TEXT NOT NULL,
  PRIMARY KEY (source_id, symbol, timeframe)
);
)sql";

// One prepared upsert of `rows` candles of one series. Downloads write up to
// 100,000 candles, so the series key and the write time are bound once per
// statement and each statement carries many rows: together that roughly halves
// the cost of a large write against one fully rebound row per statement.
class CandleUpsert {
 public:
  CandleUpsert(SqliteConnection& db, int rows, std::string_view source_id, std::string_view key,
               std::string_view timeframe, double now)
      : rows_(rows), stmt_(db.prepare(sql_for(rows))) {
    // SQLite numbers parameters from 1 and each row takes ten, so the second row uses 11 to 20.
    // Positions 1, 2, 3 and 10 of a row are fixed here, and run fills 4 to 9.
    for (int r = 0; r < rows; ++r) {
      stmt_.bind(r * 10 + 1, source_id);
      stmt_.bind(r * 10 + 2, key);
      stmt_.bind(r * 10 + 3, timeframe);
      stmt_.bind(r * 10 + 10, now);
    }
  }

  // Writes the `rows` candles starting at first.
  void run(const core::Candle* first) {
    // The caller must have rows_ candles available from first; there is no length to check
    // against.
    for (int r = 0; r < rows_; ++r) {
      const core::Candle& c = first[r];
      stmt_.bind(r * 10 + 4, c.timestamp.millis());
      stmt_.bind(r * 10 + 5, c.open);
      stmt_.bind(r * 10 + 6, c.high);
      stmt_.bind(r * 10 + 7, c.low);
      stmt_.bind(r * 10 + 8, c.close);
      stmt_.bind(r * 10 + 9, c.volume);
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // rewind must follow before the next run.
    stmt_.step();
    stmt_.rewind();  // the series key and write time stay bound
  }

 private:
  static std::string sql_for(int rows) {
    std::string sql =
        "INSERT INTO market_candles (source_id, symbol, timeframe, open_time_ms, open, high, low, close, volume, "
        "fetched_at) VALUES ";
    for (int r = 0; r < rows; ++r) sql += r ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // A candle already stored for the same open time takes the new prices and write time. If one
    // batch repeats an open time, SQLite applies the rows in turn and the later one stays.
    sql += " ON CONFLICT (source_id, symbol, timeframe, open_time_ms) DO UPDATE SET open = excluded.open, "
           "high = excluded.high, low = excluded.low, close = excluded.close, volume = excluded.volume, "
           "fetched_at = excluded.fetched_at";
    return sql;
  }

  int rows_;
  SqliteStatement stmt_;
};

// 50 rows of 10 parameters stay under the 999-parameter limit of older SQLite builds.
constexpr int kRowsPerStatement = 50;

// Writes full batches first and the remainder one row at a time: 120 candles become two runs of 50
// and twenty single runs. An empty list prepares no statement. It opens no transaction itself and
// relies on the caller's.
void upsert_candles(SqliteConnection& db, std::string_view source_id, std::string_view key,
                    std::string_view timeframe, const std::vector<core::Candle>& candles, double now) {
  std::size_t done = 0;
  if (candles.size() >= kRowsPerStatement) {
    CandleUpsert batch(db, kRowsPerStatement, source_id, key, timeframe, now);
    for (; candles.size() - done >= kRowsPerStatement; done += kRowsPerStatement) batch.run(&candles[done]);
  }
  if (done < candles.size()) {
    CandleUpsert single(db, 1, source_id, key, timeframe, now);
    for (; done < candles.size(); ++done) single.run(&candles[done]);
  }
}

Json default_metadata(const std::string& source_id) {
  return {{"provider", source_id}, {"market", "perpetual"}, {"closed_candles_only", true}};
}

}  // namespace

// Applying this twice changes nothing, which matters because the adapter passes an already
// normalized key to read, check and write, and they normalize it again.
std::string cache_symbol_key(const std::string& symbol) { return ascii_upper(trim(symbol)); }

// Throws for an unknown timeframe, so fetch_ohlcv fails before it touches the store or the source.
static std::int64_t interval_seconds(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  if (!seconds) throw ValueError("不支持的 K 线周期 " + timeframe);
  return *seconds;
}

double cache_freshness_seconds(const std::string& timeframe) {
  double interval = static_cast<double>(interval_seconds(timeframe));
  // A one-minute series gives 15 and is raised to 60 seconds, fifteen minutes gives 225, and one
  // hour reaches the 900 cap that longer timeframes also get.
  return std::min(900.0, std::max(60.0, interval / 4.0));
}

MarketDataCache::MarketDataCache(std::string path, Clock clock)
    : store_(std::move(path),
             StoreSetup{.schema = kSchema, .wal = true, .busy_timeout_ms = kBusyTimeoutMs, .check_integrity = false}),
      clock_(std::move(clock)) {}

double MarketDataCache::now_seconds() const { return static_cast<double>(clock_().micros) / 1e6; }

std::shared_ptr<CachedMarketDataAdapter> MarketDataCache::wrap(const std::string& source_id,
                                                               core::ExchangePortPtr source) {
  return std::make_shared<CachedMarketDataAdapter>(shared_from_this(), source_id, std::move(source));
}

std::vector<core::Candle> MarketDataCache::read(const std::string& source_id, const std::string& symbol,
                                                const std::string& timeframe, int limit) const {
  return store_.read([&](SqliteConnection& db) {
    std::vector<core::Candle> out;
    // Descending order with a limit selects the newest rows, which the reverse below puts back in
    // time order. SQLite treats a negative limit as no limit; fetch_ohlcv asks for at least 2.
    auto stmt = db.prepare(
        "SELECT open_time_ms, open, high, low, close, volume FROM market_candles "
        "WHERE source_id = ? AND symbol = ? AND timeframe = ? ORDER BY open_time_ms DESC LIMIT ?");
    const std::string key = cache_symbol_key(symbol);
    stmt.bind(1, std::string_view(source_id)).bind(2, std::string_view(key)).bind(3, std::string_view(timeframe)).bind(4, std::int64_t{limit});
    while (stmt.step()) {
      core::Candle c;
      c.timestamp = UtcTime::from_millis(stmt.column_int(0));
      c.open = stmt.column_double(1);
      c.high = stmt.column_double(2);
      c.low = stmt.column_double(3);
      c.close = stmt.column_double(4);
      c.volume = stmt.column_double(5);
      out.push_back(c);
    }
    std::reverse(out.begin(), out.end());
    return out;
  });
}

std::optional<CacheCheck> MarketDataCache::check(const std::string& source_id, const std::string& symbol,
                                                 const std::string& timeframe) const {
  return store_.read([&](SqliteConnection& db) -> std::optional<CacheCheck> {
    auto stmt = db.prepare(
        "SELECT checked_at, metadata_json FROM market_cache_checks WHERE source_id = ? AND symbol = ? AND timeframe = ?");
    const std::string key = cache_symbol_key(symbol);
    stmt.bind(1, std::string_view(source_id)).bind(2, std::string_view(key)).bind(3, std::string_view(timeframe));
    // No row means the series has not been downloaded, which the adapter treats as infinitely old
    // in practice.
    if (!stmt.step()) return std::nullopt;
    return CacheCheck{stmt.column_double(0), stmt.column_text(1)};
  });
}

void MarketDataCache::write(const std::string& source_id, const std::string& symbol, const std::string& timeframe,
                            const std::vector<core::Candle>& candles, const Json& metadata) const {
  // The time is taken once, so the candles and the check row of one write agree. The check row is
  // written even when candles is empty, which marks the series as checked.
  const double now = now_seconds();
  const std::string key = cache_symbol_key(symbol);
  const std::string metadata_text = dump_compact(metadata);
  store_.write([&](SqliteConnection& db) {
    upsert_candles(db, source_id, key, timeframe, candles, now);
    auto check = db.prepare(
        "INSERT INTO market_cache_checks (source_id, symbol, timeframe, checked_at, metadata_json) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (source_id, symbol, timeframe) DO UPDATE SET "
        "checked_at = excluded.checked_at, metadata_json = excluded.metadata_json");
    check.bind(1, std::string_view(source_id)).bind(2, std::string_view(key)).bind(3, std::string_view(timeframe));
    check.bind(4, now).bind(5, std::string_view(metadata_text));
    check.step();
  });
}

CachedMarketDataAdapter::CachedMarketDataAdapter(std::shared_ptr<MarketDataCache> cache, std::string source_id,
                                                 core::ExchangePortPtr source)
    : cache_(std::move(cache)), id_(source->id()), source_id_(std::move(source_id)), source_(std::move(source)) {}

Json CachedMarketDataAdapter::source_metadata(const std::string& symbol, const std::string& timeframe,
                                              const std::vector<core::Candle>& candles) const {
  // Describing candles is an optional ability of a source, found by a cast at run time; sources
  // without it get the default description.
  if (auto* provenance = dynamic_cast<CandleProvenance*>(source_.get())) {
    return provenance->dataset_metadata(symbol, timeframe, candles);
  }
  return default_metadata(source_id_);
}

Json CachedMarketDataAdapter::stored_metadata(const std::optional<CacheCheck>& check) const {
  // Missing, malformed or non-object metadata all become an empty object, so a damaged row adds no
  // keys and does not block serving the candles.
  if (!check) return Json::object();
  try {
    Json stored = parse_json(check->metadata_json);
    return stored.is_object() ? stored : Json::object();
  } catch (const JsonError&) {
    return Json::object();
  }
}

void CachedMarketDataAdapter::record_access(const std::string& key, const std::string& timeframe, Json metadata,
                                            const std::string& status, std::size_t cached, std::size_t downloaded) {
  // These keys are added after the metadata has been written to the store, so they describe one
  // access and are not persisted. The entry replaces the previous one for the series, and the
  // caller must hold the cache mutex.
  metadata["cache_status"] = status;
  metadata["cache_path"] = cache_->path();
  metadata["cached_candles"] = cached;
  metadata["downloaded_candles"] = downloaded;
  last_access_[{key, timeframe}] = std::move(metadata);
}

std::vector<core::Candle> CachedMarketDataAdapter::fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                                               int limit) {
  // Requests below two candles are raised to two, for the store and the source alike.
  const int requested = std::max(2, limit);
  const std::int64_t interval = interval_seconds(timeframe);
  const double freshness = cache_freshness_seconds(timeframe);
  const std::string key = cache_symbol_key(symbol);

  std::lock_guard lock(cache_->mutex());
  std::vector<core::Candle> cached = cache_->read(source_id_, key, timeframe, requested);
  auto check = cache_->check(source_id_, key, timeframe);
  // Without a check row the age runs from the epoch, far past any freshness limit. A clock set
  // back would give a negative age, which is clamped to zero and counts as fresh.
  const double age = std::max(0.0, cache_->now_seconds() - (check ? check->checked_at : 0.0));
  const bool enough = cached.size() >= static_cast<std::size_t>(requested);

  // Served from the store: the stored provenance describes these candles, so
  // its keys win over what the source says about its own last fetch.
  auto serve_stored = [&](const std::string& status) {
    Json merged = source_metadata(symbol, timeframe, cached);
    Json stored = stored_metadata(check);
    for (auto& [k, v] : stored.items()) merged[k] = v;
    record_access(key, timeframe, std::move(merged), status, cached.size(), 0);
    return cached;
  };
  // Both conditions are needed: a recent check does not help if fewer candles are stored than
  // requested.
  if (enough && age <= freshness) return serve_stored("hit");

  int download = requested;
  // A short series is downloaded at full length, whether it is empty or only needs to be longer.
  std::string status = cached.empty() ? "miss" : "expanded";
  if (enough) {
    // With enough stored, only the gap since the last check is fetched, plus three candles and at
    // least 20. For hourly candles checked 100 hours ago that is 103; a request for 50 caps it at
    // 50. The minimum is taken as a double, before the cast, so a huge age cannot overflow int.
    double behind = std::ceil(age / static_cast<double>(std::max<std::int64_t>(1, interval)));
    download = static_cast<int>(std::min<double>(requested, std::max(20.0, behind + 3)));
    status = "refreshed";
  }

  std::vector<core::Candle> downloaded;
  try {
    // The source gets the caller's own spelling of the symbol, while the store uses the normalized
    // key.
    downloaded = source_->fetch_ohlcv(symbol, timeframe, download);
  } catch (const std::exception&) {
    // A failed download reaches the caller only when the store cannot fill the request. In the
    // fallback nothing is written, so the check time stays old and the next call tries the source
    // again.
    if (!enough) throw;
    return serve_stored("stale_fallback");
  }
  // Asked right after the download, while the source's last fetch is still this one.
  Json metadata = source_metadata(symbol, timeframe, downloaded);
  cache_->write(source_id_, key, timeframe, downloaded, metadata);
  // Reading back joins the new candles with the older stored ones and trims to the newest
  // requested. It can still return fewer if the source had less history.
  std::vector<core::Candle> merged = cache_->read(source_id_, key, timeframe, requested);
  record_access(key, timeframe, std::move(metadata), status, merged.size(), downloaded.size());
  return merged;
}

core::CapabilityMap CachedMarketDataAdapter::capabilities() {
  core::CapabilityMap caps = source_->capabilities();
  caps.set("persistent_market_data_cache", true);
  return caps;
}

Json CachedMarketDataAdapter::dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                               const std::vector<core::Candle>& candles) {
  std::lock_guard lock(cache_->mutex());
  auto it = last_access_.find({cache_symbol_key(symbol), timeframe});
  // This is a copy, so the fields set below do not alter the stored record. A series not fetched
  // through this adapter starts from an empty object and gets only those fields.
  Json out = it == last_access_.end() ? Json::object() : it->second;
  out["symbol"] = symbol;
  out["timeframe"] = timeframe;
  out["timezone"] = "UTC";
  out["sample_count"] = candles.size();
  core::add_time_span(out, candles);
  return out;
}

Json CachedMarketDataAdapter::list_symbols() {
  // Listing symbols is another optional ability; the result comes straight from the source and is
  // not cached.
  auto* catalog = dynamic_cast<SymbolCatalog*>(source_.get());
  if (!catalog) throw RuntimeError("当前行情源不支持查询交易对");
  return catalog->list_symbols();
}

}  // namespace halvane::exchanges
