// The simulated venue behind exchange id "paper": deterministic synthetic candles
// (a seeded random walk keyed by symbol and timeframe) and orders that are
// accepted at once. It never touches the network or an account.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.h"
#include "core/exchange.h"

namespace halvane::exchanges {

// MT19937 seeded with the reference init_by_array routine and drawing 53-bit
// uniforms as genrand_res53 does. std::mt19937's seed_seq and distributions give
// other numbers, so the demo series would not be reproducible elsewhere.
class ReferenceMt19937 {
 public:
  explicit ReferenceMt19937(const std::vector<std::uint32_t>& key);
  // The key of a non-negative integer seed: its 32-bit words, least significant
  // first, as many as the value needs (the single word 0 for 0).
  static std::vector<std::uint32_t> key_of(std::uint64_t seed);
  std::uint32_t next_u32();
  double next_double();  // uniform in [0, 1)
 private:
  void init_genrand(std::uint32_t s);
  void twist();
  std::uint32_t state_[624];
  int index_ = 625;
};

class PaperExchange : public core::ExchangePort, public core::CandleProvenance {
 public:
  // Only the most recent orders are remembered: nothing reads them, and a
  // long-running process must not grow without bound.
  static constexpr std::size_t kRememberedOrders = 1000;

  explicit PaperExchange(Clock clock = system_clock());

  std::string id() const override { return "paper"; }
  // Exactly max(limit, 0) candles, oldest first, ending with the interval that
  // closed at the aligned end of the current one. Throws ValueError for a
  // malformed timeframe or a window that would begin before 0001-01-01.
  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;
  core::OrderResult create_order(const core::OrderRequest& order) override;
  core::CapabilityMap capabilities() override;
  core::CredentialCheck validate_credentials() override;
  // provider "paper", market "paper", the symbol, timeframe and the set's span.
  Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                        const std::vector<core::Candle>& candles) override;

  std::vector<core::OrderResult> orders() const;  // oldest first

  // Pure parts of the candle walk, exposed for callers that need many candles
  // at a fixed end (benchmarks, tests).
  static std::uint64_t seed_of(const std::string& symbol, const std::string& timeframe);
  static UtcTime aligned_end(const std::string& timeframe, UtcTime now);
  static std::vector<core::Candle> synthetic_candles(const std::string& symbol, const std::string& timeframe,
                                                     std::int64_t limit, UtcTime end);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::deque<core::OrderResult> orders_;
};

}  // namespace halvane::exchanges
