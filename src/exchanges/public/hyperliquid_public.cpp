/*
 * Fetches closed perpetual candles from Hyperliquid's info endpoint and lists its markets, both
 * through one POST helper. A fetch checks the timeframe, turns the symbol into the venue's coin
 * name, then requests time windows from now backwards and gathers the rows in a map keyed by open
 * time. The newest rows are then checked and returned oldest first, or the fetch fails as a whole.
 * The URL is set at construction and only read afterwards, so the public methods need no
 * particular order of calls.
 */
#include "exchanges/public/hyperliquid_public.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace halvane::exchanges {
namespace {

const char* kHyperliquidFieldError = "Hyperliquid 公共 K 线字段异常";

struct KiloContract {
  const char* base;
  const char* coin;
};
// Bases listed here are sent under the k-prefixed coin name. Prices and volumes of these coins are
// passed on as the venue sends them, with no rescaling; list_symbols reports the factor of 1000
// instead.
constexpr KiloContract kKiloContracts[] = {{"DOGS", "kDOGS"}, {"FLOKI", "kFLOKI"}, {"LUNC", "kLUNC"},
                                           {"NEIRO", "kNEIRO"}, {"PEPE", "kPEPE"},   {"SHIB", "kSHIB"},
                                           {"BONK", "kBONK"}};

// The comparison is exact and the table is in upper case, so the caller must upper-case the base
// first. Null means the base has no k-prefixed form.
const char* kilo_coin(std::string_view base) {
  for (const auto& k : kKiloContracts) {
    if (base == k.base) return k.coin;
  }
  return nullptr;
}

// A member read as a whole number; absent members are reported as such.
std::optional<std::int64_t> time_member(const Json& candle, const char* key, bool* present) {
  // A null member counts as absent. With present set and no value returned, the member exists but
  // is malformed, which fetch_ohlcv treats as an error, whereas a missing close time has a
  // fallback.
  auto it = candle.find(key);
  *present = it != candle.end() && !it->is_null();
  return *present ? detail::time_ms(*it) : std::nullopt;
}

// Prices from "o", "h", "l", "c"; volume from "v", 0 when missing, null or empty.
detail::RawCandle raw_candle(std::int64_t open_ms, const Json& candle) {
  // An unreadable or missing price stays empty here and is refused later by build_candles, so a
  // bad row that newest_rows drops does not fail the fetch.
  auto value = [&candle](const char* key) -> std::optional<double> {
    auto v = candle.find(key);
    return v == candle.end() ? std::nullopt : detail::decimal(*v);
  };
  auto v = candle.find("v");
  bool no_volume = v == candle.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
  return {open_ms, value("o"), value("h"), value("l"), value("c"), no_volume ? std::optional<double>(0.0) : value("v")};
}

}  // namespace

const std::vector<std::string>& hyperliquid_supported_intervals() {
  static const std::vector<std::string> v = {"1m", "3m", "5m", "15m", "30m", "1h", "2h",
                                             "4h", "8h", "12h", "1d", "3d", "1w"};
  return v;
}

std::string perpetual_coin(const std::string& symbol) {
  std::string text = trim(symbol);
  // The slash test keeps "BTC/USDC:USDC" out of this branch, since its colon names the settlement
  // asset and not a dex.
  if (text.find(':') != std::string::npos && text.find('/') == std::string::npos) {
    auto colon = text.find(':');
    std::string dex = text.substr(0, colon), coin = text.substr(colon + 1);
    if (dex.empty() || coin.empty()) throw ValueError("Hyperliquid HIP-3 标的必须使用 dex:coin");
    return ascii_lower(dex) + ":" + ascii_upper(coin);
  }
  std::string upper = ascii_upper(text);
  std::string base = upper.substr(0, upper.find('/'));
  // A HIP-3 market as the live side writes it: "XYZ-TSLA/USDC:USDC" is xyz:TSLA.
  if (auto dash = base.find('-'); dash != std::string::npos) {
    std::string dex = base.substr(0, dash), coin = base.substr(dash + 1);
    if (dex.empty() || coin.empty()) throw ValueError("Hyperliquid HIP-3 标的必须使用 dex:coin");
    return ascii_lower(dex) + ":" + coin;
  }
  // The leading K is dropped only when the rest is in the table: "kPEPE" becomes "KPEPE", then
  // "PEPE", and leaves as "kPEPE", while "KAS" stays whole because "AS" is not listed.
  if (base.size() > 1 && base[0] == 'K' && kilo_coin(std::string_view(base).substr(1))) base.erase(0, 1);
  const char* kilo = kilo_coin(base);
  return kilo ? kilo : base;
}

std::optional<std::int64_t> interval_milliseconds(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  // Comparing with the limit divided by 1000 keeps the multiplication below from overflowing.
  if (!seconds || *seconds > INT64_MAX / 1000) return std::nullopt;
  return *seconds * 1000;
}

HyperliquidPublicAdapter::HyperliquidPublicAdapter(HyperliquidOptions options)
    : PublicCandleAdapter({"hyperliquid", "公共 Hyperliquid 行情适配器", false}, options.source) {
  info_url_ = trimmed_base(options.base) + "/info";
}

Json HyperliquidPublicAdapter::post(const Json& body) {
  const char* unreachable = "Hyperliquid 公开信息接口不可达";
  HttpRequest request;
  request.method = "POST";
  request.url = info_url_;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", kUserAgent}};
  request.body = dump_compact(body);
  // The whole request within 10 s, not three times that.
  request.total_timeout_seconds = 10.0;
  std::optional<Json> payload;
  try {
    payload = detail::parse_body(request_(request, 10.0).body);
  } catch (const HttpError& e) {
    detail::unreachable(unreachable, e);
  }
  // The catch above always throws, so an empty payload here means that a response came back but
  // its body was not valid JSON.
  if (!payload) throw RuntimeError(unreachable);
  return std::move(*payload);
}

std::vector<core::Candle> HyperliquidPublicAdapter::fetch_ohlcv(const std::string& symbol,
                                                                const std::string& timeframe, int limit) {
  detail::require_timeframe(hyperliquid_supported_intervals(), timeframe, "Hyperliquid ");
  int requested = detail::requested_count(limit);
  // The dereference relies on require_timeframe having thrown already for a timeframe outside the
  // list.
  std::int64_t interval = *interval_milliseconds(timeframe);
  std::string coin = perpetual_coin(symbol);
  std::int64_t now_ms = clock_().millis();
  std::int64_t end_ms = now_ms;

  detail::CandleRows candles;
  while (candles.size() < static_cast<std::size_t>(requested)) {
    // One extra row is requested because the newest candle is usually still open and gets dropped.
    // For 300 wanted candles the first page size is 301 and the window below spans 303 intervals.
    int page_size = std::min<int>(kHyperliquidMaxCandlesPerRequest, requested - static_cast<int>(candles.size()) + 1);
    // Long ranges of long candles reach back before 1970: the venue's history
    // starts later anyway, so the window stops at 0 and so does the paging.
    std::int64_t start_ms = std::max<std::int64_t>(0, end_ms - interval * (page_size + 2));
    Json body = {{"type", "candleSnapshot"},
                 {"req", {{"coin", coin}, {"interval", timeframe}, {"startTime", start_ms}, {"endTime", end_ms}}}};
    Json page = post(body);
    if (!page.is_array()) throw TypeError("Hyperliquid 公共 K 线返回格式异常");
    // An empty page ends the paging without an error, so rows from earlier pages are still
    // returned, even if fewer than requested.
    if (page.empty()) break;

    std::size_t held_before = candles.size();
    std::int64_t oldest = INT64_MAX;
    for (const Json& candle : page) {
      if (!candle.is_object()) throw RuntimeError(kHyperliquidFieldError);
      bool has_open = false, has_close = false;
      auto open_ms = time_member(candle, "t", &has_open);
      auto close_ms = time_member(candle, "T", &has_close);
      if (!open_ms || (has_close && !close_ms)) throw RuntimeError(kHyperliquidFieldError);
      // The oldest time covers rows that are dropped below as well, so the next window moves past
      // them.
      oldest = std::min(oldest, *open_ms);
      std::int64_t close = has_close ? *close_ms : *open_ms + interval - 1;
      // Both the venue's close time and the computed one must have passed. Without a "T" the two
      // tests agree: open + interval - 1 < now is the same as open + interval <= now. Keying by
      // open time makes a repeated candle overwrite itself instead of counting twice.
      if (close < now_ms && detail::is_closed(*open_ms, interval, now_ms)) candles[*open_ms] = raw_candle(*open_ms, candle);
    }
    if (progress_) progress_(candles.size(), static_cast<std::size_t>(requested));
    // A page that adds nothing (a server repeating itself) ends the paging too.
    if (oldest >= end_ms || candles.size() == held_before || start_ms == 0) break;
    // Stepping one millisecond before the oldest open time keeps that candle out of the next
    // window.
    end_ms = oldest - 1;
  }

  // Values must be finite and prices positive; the exchange's high/low range is taken as sent.
  auto out = detail::build_candles(detail::newest_rows(candles, requested), false);
  // One bad row among the newest requested ones discards the whole result, so callers never
  // receive a series with a row silently left out.
  if (!out) throw RuntimeError(kHyperliquidFieldError);
  if (out->empty()) throw RuntimeError("Hyperliquid 没有返回可用 K 线");
  return std::move(*out);
}

Json HyperliquidPublicAdapter::dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                                const std::vector<core::Candle>& candles) {
  Json out = Json::object();
  out["provider"] = "Hyperliquid";
  out["market"] = "perpetual";
  out["endpoint"] = info_url_;
  out["closed_candles_only"] = true;
  out["symbol"] = symbol;
  out["timeframe"] = timeframe;
  out["sample_count"] = candles.size();
  return out;
}

Json HyperliquidPublicAdapter::list_symbols() {
  Json payload = post({{"type", "allPerpMetas"}});
  if (!payload.is_array()) throw RuntimeError("Hyperliquid 永续合约列表格式异常");
  std::vector<Json> rows;
  for (const Json& meta : payload) {
    if (!meta.is_object() || !meta.contains("universe") || !meta["universe"].is_array()) continue;
    for (const Json& entry : meta["universe"]) {
      if (!entry.is_object()) continue;
      auto delisted = entry.find("isDelisted");
      // Only a boolean true removes an entry; a missing flag or one of another type leaves it
      // listed.
      if (delisted != entry.end() && delisted->is_boolean() && delisted->get<bool>()) continue;
      auto name_it = entry.find("name");
      std::string native = name_it != entry.end() && name_it->is_string() ? trim(name_it->get<std::string>()) : "";
      if (native.empty()) continue;
      Json row = Json::object();
      if (auto colon = native.find(':'); colon != std::string::npos) {
        // The native name already has the dex:coin form that perpetual_coin accepts, so it serves
        // as the symbol too.
        row = {{"symbol", native}, {"native_symbol", native}, {"exchange", "hyperliquid"},
               {"market", "linear_perpetual"}, {"settlement_asset", nullptr}, {"dex", native.substr(0, colon)},
               {"contract_multiplier", 1}};
      } else {
        // The lower-case k is the sole sign of a scaled contract here, not the table above:
        // "kPEPE" is listed as "PEPE/USDC" with multiplier 1000.
        bool kilo = native[0] == 'k';
        row = {{"symbol", (kilo ? native.substr(1) : native) + "/USDC"}, {"native_symbol", native},
               {"exchange", "hyperliquid"}, {"market", "linear_perpetual"}, {"settlement_asset", "USDC"},
               {"dex", "hyperliquid"}, {"contract_multiplier", kilo ? 1000 : 1}};
      }
      rows.push_back(std::move(row));
    }
  }
  // Sorting ignores ASCII case, and symbols that compare equal keep the order in which the venue
  // sent them.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return ascii_upper(a["symbol"].get<std::string>()) < ascii_upper(b["symbol"].get<std::string>());
  });
  return Json(rows);
}

}  // namespace halvane::exchanges
