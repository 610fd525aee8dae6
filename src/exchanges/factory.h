// The one factory that turns an exchange id, an optional connector id,
// credentials and the live/sandbox/market choices into an ExchangePort, and the
// fixed catalog of exchanges. It refuses every combination that would let a
// public, credential-free connector carry credentials or live trading.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "core/exchange.h"
#include "core/ids.h"
#include "core/settings.h"
#include "exchanges/endpoints.h"
#include "exchanges/public/public_candles.h"

namespace halvane::exchanges {

// The candle source a user named (command-line name or preview name).
// ValueError "未知 K 线来源：{name}" for any other.
const core::ids::CandleSourceKind& candle_source(const std::string& name);
// The command line's source names, in the table's order.
std::vector<std::string> candle_source_names();

struct ExchangeOptions {
  std::optional<std::string> connector_id;
  std::optional<core::ExchangeCredentials> credentials;
  bool sandbox = false;
  std::optional<bool> live_enabled;  // absent: the settings' live switch
  std::string market = "spot";
  std::optional<std::string> proxy_url;
  // Absent lets the route follow the URL (custom with one, system without).
  std::optional<std::string> proxy_mode = "system";
  // Where the public adapters connect, and what they are given instead of the
  // network (tests) or in addition to it (progress of long downloads).
  Endpoints endpoints;
  // Where the live connectors' bridge lives; empty: the one shipped with the program.
  std::string bridge_dir;
  RequestFunction request;
  Clock clock;
  ProgressFunction progress;
};

// The first rule that applies decides; refusals are ValueErrors raised before
// anything is built or sent.
core::ExchangePortPtr create_exchange(const std::string& exchange_id, const core::Settings& settings,
                                      const ExchangeOptions& options = {});

std::vector<core::ExchangeInfo> exchange_catalog(const core::Settings& settings);

}  // namespace halvane::exchanges
