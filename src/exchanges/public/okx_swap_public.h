// Closed candles of OKX USDT-margined linear perpetual swaps, paged backwards
// through the public history-candles endpoint. Read-only, no credentials.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exchanges/endpoints.h"
#include "exchanges/public/public_candles.h"

namespace halvane::exchanges {

inline constexpr int kOkxMaxCandlesPerRequest = 300;

// Timeframe -> value of the bar query key; its keys are the accepted timeframes.
const std::vector<std::pair<std::string, std::string>>& okx_timeframe_to_bar();

// "BTC/USDT", "BTCUSDT", "BTC/USDT:USDT" -> "BTC-USDT-SWAP".
std::string okx_instrument_id(const std::string& symbol);

struct OkxSwapOptions {
  std::string base = Endpoints{}.okx;  // + /api/v5
  SourceOptions source;
  std::function<void(double seconds)> sleep;  // default: a real sleep
};

class OkxSwapPublicAdapter : public PublicCandleAdapter {
 public:
  explicit OkxSwapPublicAdapter(OkxSwapOptions options = {});

  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;

  Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                        const std::vector<core::Candle>& candles) override;
  Json list_symbols() override;

  const std::string& api_base() const { return api_base_; }

 private:
  Json get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
           const std::string& inst_id);

  std::string api_base_;
  std::function<void(double)> sleep_;
};

}  // namespace halvane::exchanges
