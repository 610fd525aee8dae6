// Closed candles of Binance USD-M linear perpetuals from the public REST kline
// endpoint, falling back to the public archive of daily and monthly ZIP files
// when REST is unreachable, rate-limited or blocked. Read-only, no credentials.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/endpoints.h"
#include "exchanges/public/public_candles.h"

namespace halvane::exchanges {

inline constexpr int kBinanceMaxKlinesPerRequest = 1500;
// The archive's files are a few MB; anything far beyond that is refused.
inline constexpr std::size_t kArchiveMaxDownloadBytes = 32u << 20;
inline constexpr std::size_t kArchiveMaxUnpackedBytes = 128u << 20;

const std::vector<std::string>& binance_supported_intervals();

// "BTC/USDT", "btc/usdt", "BTC/USDT:USDT", "BTCUSDT" -> "BTCUSDT".
std::string binance_symbol(const std::string& symbol);

// A time field of the archive: values above 10^14 are microseconds.
std::int64_t timestamp_milliseconds(std::int64_t value);

struct BinanceUsdMOptions {
  std::string rest_base = Endpoints{}.binance_usdm;      // + /fapi/v1/klines, /fapi/v1/exchangeInfo
  std::string archive_host = Endpoints{}.binance_vision;  // + /data/futures/um
  SourceOptions source;
  // The whole archive search ends after this long, and once a file was found,
  // after this many missing files in a row (the series has begun there).
  double archive_deadline_seconds = 60.0;
  int archive_misses_after_hit = 3;
};

class BinanceUsdMMarketDataAdapter : public PublicCandleAdapter {
 public:
  explicit BinanceUsdMMarketDataAdapter(BinanceUsdMOptions options = {});

  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;

  Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                        const std::vector<core::Candle>& candles) override;
  Json list_symbols() override;

  const std::string& klines_url() const { return klines_url_; }
  const std::string& archive_base_url() const { return archive_base_url_; }

 private:
  using Rows = detail::CandleRows;
  // One archive file and the open times it covers, [start_ms, end_ms).
  struct ArchiveFile {
    std::string url;
    std::int64_t start_ms = 0, end_ms = 0;
  };
  // What a file's rows must be: candles of the requested timeframe, open in
  // the file's period, on the spacing of the rows already held, and closed.
  struct SeriesShape {
    std::int64_t interval_ms = 0;
    std::int64_t now_ms = 0;
    std::optional<std::int64_t> phase_ms;  // open time modulo interval, from the first row read
  };
  void fetch_rest(const std::string& native, const std::string& timeframe, int requested, std::int64_t now_ms,
                  Rows& rows);
  std::vector<ArchiveFile> archive_candidates(const std::string& native, const std::string& timeframe) const;
  Rows read_archive_file(const ArchiveFile& file, SeriesShape& shape, double timeout) const;
  void fetch_archive(const std::string& native, const std::string& timeframe, int requested, std::int64_t now_ms,
                     Rows& rows);

  std::string klines_url_;
  std::string exchange_info_url_;
  std::string archive_base_url_;
  std::string archive_host_name_;
  std::string last_transport_ = "rest";
  std::vector<std::string> last_archive_urls_;
  double archive_deadline_seconds_;
  int archive_misses_after_hit_;
};

}  // namespace halvane::exchanges
