/*
 * Turns a strategy draft into a preview answer: the draft is normalized, candles are fetched for
 * it once, and that one series feeds the backtest, the latest signal and the dataset description.
 * The data source key is looked up among the known candle sources, and the entry found supplies
 * the exchange and connector for the engine's public port as well as the label handed to the
 * backtest.
 */
#include "local/http/preview.h"

#include "common/errors.h"
#include "common/time.h"
#include "core/ids.h"
#include "frameworks/technical_indicators/runtime.h"

namespace halvane::local::http {
namespace {

Json dataset_of(core::ExchangePort& port, const core::ids::CandleSourceKind& source,
                const core::StrategySpec& strategy, const std::vector<core::Candle>& candles) {
  // A port that can describe its own candles answers for them. Otherwise the provider and market
  // come from the source key alone: "paper" gives market "paper", while "okx_swap" gives
  // "perpetual".
  if (auto* provenance = dynamic_cast<core::CandleProvenance*>(&port)) {
    return provenance->dataset_metadata(strategy.symbol, strategy.timeframe, candles);
  }
  const std::string key = source.preview_source;
  Json dataset = {{"provider", key},
                  {"market", key == "paper" ? "paper" : "perpetual"},
                  {"symbol", strategy.symbol},
                  {"timeframe", strategy.timeframe},
                  {"timezone", "UTC"},
                  {"closed_candles_only", key == "binance_usdm"},
                  {"sample_count", candles.size()}};
  core::add_time_span(dataset, candles);
  return dataset;
}

}  // namespace

const core::ids::CandleSourceKind& preview_source(const std::string& key) {
  for (const auto& kind : core::ids::kCandleSources) {
    if (key == kind.preview_source) return kind;
  }
  throw ValueError("未知 K 线来源：" + key);
}

Json preview_strategy(execution::TradingEngine& engine, const core::StrategySpec& strategy,
                      const PreviewOptions& options) {
  const auto& fw = frameworks::technical::framework();
  const core::StrategySpec normalized = fw.normalize(strategy);
  const auto& source = preview_source(options.data_source);
  const core::ExchangePortPtr port = engine.public_port(source.source, std::string(source.connector));
  const std::vector<core::Candle> candles =
      port->fetch_ohlcv(normalized.symbol, normalized.timeframe, static_cast<int>(options.candle_limit));
  // An empty series has to stop here, because candles.back() below is undefined on an empty
  // vector.
  if (candles.empty()) throw ValueError("没有可用的 K 线数据");

  core::BacktestRequest request;
  request.strategy = normalized;
  request.initial_capital = normalized.capital;
  request.fee_rate = options.fee_rate;
  request.slippage_rate = options.slippage_rate;
  const core::BacktestResult result = fw.run_backtest(request, candles, source.data_source);
  const auto latest = fw.evaluate(normalized, candles);
  return {{"candles", candles.size()},
          {"dataset", dataset_of(*port, source, normalized, candles)},
          {"latest_signal",
           {{"signal", latest.signal},
            {"price", candles.back().close},
            {"timestamp", format_iso(candles.back().timestamp)},
            {"diagnostics", latest.diagnostics}}},
          {"backtest", core::BacktestResult::schema().write(result)}};
}

}  // namespace halvane::local::http
