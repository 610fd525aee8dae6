// Candles of Hyperliquid perpetuals (HIP-3 markets included, written dex:coin)
// from the public info endpoint, paged backwards through candle snapshots.
// Read-only, no credentials.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "exchanges/endpoints.h"
#include "exchanges/public/public_candles.h"

namespace halvane::exchanges {

inline constexpr int kHyperliquidMaxCandlesPerRequest = 5000;

const std::vector<std::string>& hyperliquid_supported_intervals();

// The coin of a symbol: "BTC/USDC" -> "BTC", "PEPE/USDC" -> "kPEPE",
// "xyz:tsla" -> "xyz:TSLA". A HIP-3 market is a ":" without a "/", so
// "BTC/USDC:USDC" is the ordinary BTC perpetual.
std::string perpetual_coin(const std::string& symbol);

// N m/h/d/w in milliseconds; nullopt for a malformed timeframe.
std::optional<std::int64_t> interval_milliseconds(const std::string& timeframe);

struct HyperliquidOptions {
  std::string base = Endpoints{}.hyperliquid;  // + /info
  SourceOptions source;
};

class HyperliquidPublicAdapter : public PublicCandleAdapter {
 public:
  explicit HyperliquidPublicAdapter(HyperliquidOptions options = {});

  // At least one candle (a young market may have only one).
  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;

  Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                        const std::vector<core::Candle>& candles) override;
  Json list_symbols() override;

  const std::string& info_url() const { return info_url_; }

 private:
  Json post(const Json& body);

  std::string info_url_;
};

}  // namespace halvane::exchanges
