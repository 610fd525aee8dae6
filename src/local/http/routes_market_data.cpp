// The tradable symbols of a public market-data source, through the engine's
// cached port and the stored exchange route.
#include "common/errors.h"
#include "core/ids.h"
#include "exchanges/proxy.h"
#include "local/http/app.h"

namespace halvane::local::http {
namespace {

// The connector's exchange; ValueError for a source that cannot list symbols.
std::string symbol_source_exchange(const std::string& connector_id) {
  if (connector_id == core::ids::kBinancePublicConnector) return "binance";
  if (connector_id == core::ids::kOkxPublicConnector) return "okx";
  if (connector_id == core::ids::kHyperliquidPublicConnector) return "hyperliquid";
  throw ValueError("当前行情源尚不支持查询交易对列表");
}

}  // namespace

void add_market_data_routes(web::HttpApp& app, LocalServices& s) {
  app.route("GET", "/v1/local/market-data/symbols", [&s](const web::Request& req, web::Response& res) {
    const std::string connector = req.query("connector_id").value_or(core::ids::kBinancePublicConnector);
    const std::string exchange = symbol_source_exchange(connector);
    const core::ExchangePortPtr port = s.engine.public_port(exchange, connector);
    auto* catalog = dynamic_cast<core::SymbolCatalog*>(port.get());
    if (!catalog) throw ValueError("当前行情源尚不支持查询交易对列表");
    const Json symbols = catalog->list_symbols();
    res.json({{"connector_id", connector},
              {"count", symbols.size()},
              {"symbols", symbols},
              {"route_mode", exchanges::to_string(s.network.proxy_mode())},
              {"secret_material_included", false}});
  }, control_route(s, {}));
}

}  // namespace halvane::local::http
