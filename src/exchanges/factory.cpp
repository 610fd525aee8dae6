/*
 * Chooses and builds the exchange adapter for a request, and describes the available exchanges.
 * create_exchange normalizes the id, refuses conflicting connector choices, then tries the paper
 * and public adapters before falling through to the live one. The order matters: later branches
 * rely on the earlier refusals and do not repeat them. The candle source lookups read a shared
 * table in core/ids.h, and the catalog combines the live library's presence with the settings'
 * live switch.
 */
#include "exchanges/factory.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"
#include "core/ids.h"
#include "core/plugins.h"
#include "exchanges/live/ccxt_adapter.h"
#include "exchanges/live/live_library.h"
#include "exchanges/paper.h"
#include "exchanges/public/binance_usdm_public.h"
#include "exchanges/public/hyperliquid_public.h"
#include "exchanges/public/okx_swap_public.h"

namespace halvane::exchanges {
namespace {

constexpr const char* kLivePrefix = core::ids::kLiveConnectorPrefix;

bool is_known_connector(const std::string& connector) {
  static const std::vector<std::string> known = {
      core::ids::kPaperConnector, core::ids::kBinancePublicConnector, core::ids::kOkxPublicConnector, core::ids::kHyperliquidPublicConnector,
      core::ids::kBinanceLiveConnector, core::ids::kOkxLiveConnector, core::ids::kHyperliquidLiveConnector};
  return std::find(known.begin(), known.end(), connector) != known.end();
}

// Gathers what the public adapters have in common. Base URLs stay out because each adapter takes
// its own beside this record; only the CA bundle comes from the endpoints.
SourceOptions source_options(const ExchangeOptions& options) {
  SourceOptions source;
  source.request = options.request;
  source.clock = options.clock;
  source.proxy_url = options.proxy_url;
  source.proxy_mode = options.proxy_mode;
  source.ca_bundle = options.endpoints.ca_bundle;
  source.progress = options.progress;
  return source;
}

}  // namespace

const core::ids::CandleSourceKind& candle_source(const std::string& name) {
  for (const auto& kind : core::ids::kCandleSources)
    if (name == kind.source || name == kind.preview_source) return kind;
  throw ValueError("未知 K 线来源：" + name);
}

std::vector<std::string> candle_source_names() {
  std::vector<std::string> names;
  // Preview names are left out here, although candle_source accepts them too.
  for (const auto& kind : core::ids::kCandleSources) names.emplace_back(kind.source);
  return names;
}

core::ExchangePortPtr create_exchange(const std::string& exchange_id, const core::Settings& settings,
                                      const ExchangeOptions& options) {
  const std::string id = ascii_lower(trim(exchange_id));
  // An empty connector means none was named: the connector checks below are then skipped and the
  // id, credentials and live choice decide.
  const std::string connector = options.connector_id.value_or("");
  const bool credentials = options.credentials.has_value();
  // Counts only a live choice made in the options. The settings' switch is applied further down,
  // so leaving live_enabled absent does not by itself cause a refusal here.
  const bool live_requested = options.live_enabled.value_or(false);

  if (!connector.empty() && !is_known_connector(connector)) throw ValueError("当前运行时不支持连接器：" + connector);
  if (connector == core::ids::kPaperConnector && id != "paper") throw ValueError("paper 连接器只能用于 paper exchange");
  if (connector == core::ids::kHyperliquidPublicConnector && (id != "hyperliquid" || credentials || live_requested)) {
    throw ValueError("Hyperliquid 公开连接器只提供无凭证行情");
  }
  if (connector == core::ids::kBinancePublicConnector && (id != "binance" || credentials || live_requested)) {
    throw ValueError("Binance U 本位公开连接器只提供无凭证行情");
  }
  if (connector == core::ids::kOkxPublicConnector && (id != "okx" || credentials || live_requested)) {
    throw ValueError("OKX U 本位公开连接器只提供无凭证行情");
  }
  // What follows the prefix must equal the normalized id, so a live connector cannot be paired
  // with another exchange.
  if (starts_with(connector, kLivePrefix) && connector.substr(std::string(kLivePrefix).size()) != id) {
    throw ValueError("连接器 " + connector + " 与交易所 " + id + " 不匹配");
  }
  // Returns before credentials, proxy or live settings are looked at, so none of them affects
  // paper trading. A missing clock is replaced by the system one.
  if (id == "paper") return std::make_shared<PaperExchange>(options.clock ? options.clock : system_clock());
  if (connector == core::ids::kBinancePublicConnector) {
    return std::make_shared<BinanceUsdMMarketDataAdapter>(BinanceUsdMOptions{
        options.endpoints.binance_usdm, options.endpoints.binance_vision, source_options(options)});
  }
  if (connector == core::ids::kOkxPublicConnector) {
    return std::make_shared<OkxSwapPublicAdapter>(OkxSwapOptions{options.endpoints.okx, source_options(options), {}});
  }
  // From here on the settings fill in an absent choice, while an explicit false still overrides a
  // settings value of true.
  const bool live = options.live_enabled.value_or(settings.live_trading_enabled);
  // With no credentials and live off, hyperliquid gets public candles even if no connector was
  // named. Naming the live connector skips this branch, so it reaches the live adapter even
  // without credentials.
  if (id == "hyperliquid" && !credentials && !live && connector != core::ids::kHyperliquidLiveConnector) {
    return std::make_shared<HyperliquidPublicAdapter>(
        HyperliquidOptions{options.endpoints.hyperliquid, source_options(options)});
  }
  // Filled by position, so the values must follow the field order of LiveAdapterOptions. An id
  // that matched no branch above also arrives here.
  live::LiveAdapterOptions adapter{id, options.credentials, options.sandbox, live, options.market,
                                   options.proxy_url, options.proxy_mode};
  // Only the private addresses go to the bridge; the public base URLs are not passed on. The CA
  // bundle is the same one the public adapters use.
  live::BridgeSettings bridge;
  bridge.bridge_dir = options.bridge_dir;
  bridge.binance_usdm_api = options.endpoints.binance_usdm_private;
  bridge.okx_api = options.endpoints.okx_private;
  bridge.hyperliquid_api = options.endpoints.hyperliquid_private;
  bridge.ca_bundle = options.endpoints.ca_bundle;
  return live::create_live_adapter(adapter, bridge);
}

std::vector<core::ExchangeInfo> exchange_catalog(const core::Settings& settings) {
  const bool library = live::detect_live_library().installed;
  // Both conditions are needed: with the switch on but the library missing, live is false for
  // every entry.
  const bool live = library && settings.live_trading_enabled;
  const std::string signals_only = "只用于信号和回测，不具备下单能力";
  const std::vector<std::string> live_notes = {"通过 ccxt 统一交易所客户端接口连接",
                                               "Local Composition 合约实盘需逐账户验证仓位、杠杆、精度和订单参数"};
  return {
      {"paper", true, false, {"内置演示行情与纸面订单", "不能用于判断真实历史收益"}},
      {"binance-usdm-public", true, false, {"内置无凭证 Binance U 本位永续公开 K 线", signals_only}},
      {"okx-swap-public", true, false, {"内置无凭证 OKX U 本位线性永续公开 K 线", signals_only}},
      {"hyperliquid", true, live, {"内置无凭证公开 K 线适配器，可作为 paper 信号源", "当前不代表 Hyperliquid 永续实盘已验收"}},
      {"binance", library, live, live_notes},
      {"okx", library, live, live_notes},
  };
}

}  // namespace halvane::exchanges
