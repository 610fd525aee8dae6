// Every plugin and connector id of the program, once. Other files name these
// constants, never the text.
#pragma once

namespace halvane::core::ids {

// Strategy plugins.
inline constexpr const char* kTrendStrategy = "halvane.strategy.trend";
inline constexpr const char* kGridStrategy = "halvane.strategy.grid";
inline constexpr const char* kMeanReversionStrategy = "halvane.strategy.mean-reversion";
inline constexpr const char* kArbitrageMonitorStrategy = "halvane.strategy.arbitrage-monitor";
inline constexpr const char* kFormulaStrategy = "halvane.strategy.formula-v1";
inline constexpr const char* kStrategyPrefix = "halvane.strategy.";

// Connectors: paper, the public candle sources, the live client library per
// exchange, and the planned control bridge.
inline constexpr const char* kPaperConnector = "halvane.connector.paper";
inline constexpr const char* kBinancePublicConnector = "halvane.connector.binance-usdm-public";
inline constexpr const char* kOkxPublicConnector = "halvane.connector.okx-swap-public";
inline constexpr const char* kHyperliquidPublicConnector = "halvane.connector.hyperliquid-public";
inline constexpr const char* kBinanceLiveConnector = "halvane.connector.ccxt-binance";
inline constexpr const char* kOkxLiveConnector = "halvane.connector.ccxt-okx";
inline constexpr const char* kHyperliquidLiveConnector = "halvane.connector.ccxt-hyperliquid";
inline constexpr const char* kLiveConnectorPrefix = "halvane.connector.ccxt-";
inline constexpr const char* kMcpBridgeConnector = "halvane.connector.mcp-bridge";
inline constexpr const char* kConnectorPrefix = "halvane.connector.";

// The candle sources a user can name: the command line's --source, the
// workbench preview's data_source, the connector that serves it and the
// data_source text that results report.
struct CandleSourceKind {
  const char* source;          // command line
  const char* preview_source;  // workbench preview requests
  const char* connector;
  const char* data_source;
};
inline constexpr CandleSourceKind kCandleSources[] = {
    {"binance", "binance_usdm", kBinancePublicConnector, "binance-usdm-public-closed-ohlcv"},
    {"okx", "okx_swap", kOkxPublicConnector, "okx-swap-public-closed-ohlcv"},
    {"paper", "paper", kPaperConnector, "demo-paper-synthetic"},
    {"hyperliquid", "hyperliquid", kHyperliquidPublicConnector, "hyperliquid-public-ohlcv"},
};

}  // namespace halvane::core::ids
