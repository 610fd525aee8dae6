/*
 * Turns four public market-data answers into one options snapshot for a single underlying.
 * Contracts come from the exchange info, each is paired with a quote built from the mark and
 * ticker rows of the same symbol, and the index answer supplies price and time. The JSON helpers
 * replace absent fields with defaults, while a wrong overall shape or an empty contract list
 * throws. The requests leave through one method, which uses the injected transport or else HTTP.
 */
#include "frameworks/options_income/binance_public.h"

#include <cmath>
#include <unordered_map>

#include "common/numbers.h"
#include "common/text.h"

namespace halvane::frameworks::options {

OptionsChainRequestError::OptionsChainRequestError(std::string cause)
    : RuntimeError("Binance Options public request failed; no order was attempted"), cause_(std::move(cause)) {}

namespace {

// Admits only a bare origin: the path must be empty, which is why the constructor strips trailing
// slashes first. The raw text is searched for ? and # as well, because an empty query or fragment
// could look like none once the URL is split.
bool is_loopback_base(const std::string& base) {
  auto url = split_url(base);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->has_userinfo && !url->host.empty() &&
         is_loopback_host(url->host) && url->path.empty() && url->query.empty() && url->fragment.empty() &&
         base.find_first_of("?#") == std::string::npos;
}

// The value under key, or nullptr when it is absent, null or empty text.
const Json* value_of(const Json& object, const char* key) {
  // The result points into `object`, so it must not outlive it.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return nullptr;
  return &*it;
}

Json value_or(const Json& object, const char* key, const Json& fallback) {
  const Json* v = value_of(object, key);
  return v ? *v : fallback;
}

// A value that is not text, such as a number, reads as empty here.
std::string text_of(const Json& object, const char* key) {
  const Json* v = value_of(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A positive epoch-millisecond time from a number or digit text.
std::optional<std::int64_t> positive_millis(const Json* v) {
  if (!v) return std::nullopt;
  // Each branch guards its own conversion. An unsigned number above INT64_MAX does not fit the
  // signed result, and the 9e15 bound keeps a float within the range where doubles still hold
  // whole numbers exactly; its fraction is cut off.
  std::optional<std::int64_t> ms;
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
    ms = v->get<std::int64_t>();
  else if (v->is_number_float() && std::isfinite(v->get<double>()) && std::fabs(v->get<double>()) < 9e15)
    ms = static_cast<std::int64_t>(v->get<double>());
  else if (v->is_string())
    ms = parse_strict_int64(trim(v->get_ref<const std::string&>()));
  // Beyond the year 9999 no exchange time exists and the instant would overflow.
  if (!ms || *ms <= 0 || *ms > 253402300799999LL) return std::nullopt;
  return ms;
}

// A sequence, or an object whose "data" is one; anything else reads as empty.
Json rows_of(const Json& answer) {
  if (answer.is_array()) return answer;
  if (answer.is_object()) {
    auto it = answer.find("data");
    if (it != answer.end() && it->is_array()) return *it;
  }
  return Json::array();
}

// The join key for mark and ticker rows. fetch_snapshot normalises contract symbols the same way,
// and the two must stay alike or quotes lose their prices.
std::string symbol_key(const Json& row) { return ascii_upper(trim(text_of(row, "symbol"))); }

const Json* lot_size(const Json& entry) {
  auto it = entry.find("filters");
  if (it == entry.end() || !it->is_array()) return nullptr;
  for (const auto& f : *it)
    if (f.is_object() && text_of(f, "filterType") == "LOT_SIZE") return &f;
  return nullptr;
}

Json contract_json(const Json& entry, std::int64_t expiry_ms, const std::string& underlying, const Json& meta) {
  const Json* lot = lot_size(entry);
  // The entry's own field wins, then the LOT_SIZE filter, then the default. With no minQty in the
  // entry and "0.1" in the filter the result is "0.1"; with neither it is "0.01".
  auto from_entry_or_lot = [&](const char* key, const char* fallback) {
    if (const Json* v = value_of(entry, key)) return *v;
    if (lot)
      if (const Json* v = value_of(*lot, key)) return *v;
    return Json(fallback);
  };
  Json min_quantity = from_entry_or_lot("minQty", "0.01");
  // The step is read from the filter alone; without one, the minimum quantity doubles as the step.
  Json step = lot ? value_or(*lot, "stepSize", min_quantity) : min_quantity;
  std::string quote_asset = text_of(entry, "quoteAsset");
  return Json{{"symbol", value_or(entry, "symbol", "")},
              {"underlying", underlying},
              {"base_asset", meta["base_asset"]},
              {"quote_asset", quote_asset.empty() ? meta["quote_asset"] : Json(ascii_upper(quote_asset))},
              {"settle_asset", meta["settle_asset"]},
              {"expiry", format_iso(UtcTime::from_millis(expiry_ms))},
              {"strike", value_or(entry, "strikePrice", 0)},
              {"right", ascii_lower(trim(text_of(entry, "side")))},
              {"contract_unit", value_or(entry, "unit", 1)},
              {"min_quantity", min_quantity},
              {"max_quantity", from_entry_or_lot("maxQty", "1000000")},
              {"quantity_step", step},
              {"maker_fee_rate", value_or(entry, "makerFeeRate", 0)},
              {"taker_fee_rate", value_or(entry, "takerFeeRate", 0)}};
}

// A missing mark price falls back to the last traded price and then to 0, so a lastPrice of "12.5"
// alone gives a mark_price of "12.5". Volatility, delta and open interest have no default: their
// fields are left out when absent.
Json quote_json(const std::string& symbol, const Json& mark, const Json& ticker) {
  Json q = {{"symbol", symbol},
            {"bid_price", value_or(ticker, "bidPrice", 0)},
            {"ask_price", value_or(ticker, "askPrice", 0)},
            {"mark_price", value_or(mark, "markPrice", value_or(ticker, "lastPrice", 0))}};
  const Json* iv = value_of(mark, "markIV");
  // The exact text "0" is treated as no volatility, and the field is omitted.
  if (iv && !(iv->is_string() && iv->get<std::string>() == "0")) q["mark_iv"] = *iv;
  if (const Json* delta = value_of(mark, "delta")) q["delta"] = *delta;
  if (const Json* oi = value_of(ticker, "openInterest")) q["open_interest"] = *oi;
  return q;
}
}  // namespace

// The base is checked even when a transport is injected. An empty clock is replaced by the system
// clock, so fetch_snapshot can call it without a test.
BinanceOptionsPublicClient::BinanceOptionsPublicClient(std::string base_url, double timeout_seconds,
                                                       OptionsTransport transport, HttpTransport http, Clock clock)
    : timeout_seconds_(timeout_seconds), transport_(std::move(transport)), http_(std::move(http)),
      clock_(clock ? std::move(clock) : system_clock()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes are gone by now, so the official base written with one still matches the
  // constant.
  if (base_url != kOfficialBaseUrl && !is_loopback_base(base_url))
    throw ValueError("Binance Options public client only allows official EAPI");
  // A local fake is reached directly, whatever proxy the environment names.
  if (base_url != kOfficialBaseUrl && http_.route == ProxyRoute::environment) http_.route = ProxyRoute::none;
  base_url_ = std::move(base_url);
}

Json BinanceOptionsPublicClient::request(const std::string& path, const QueryParams& query) const {
  // An injected transport receives path and query apart; the base URL, the size limit and the
  // error translation below apply to HTTP only.
  if (transport_) return transport_(path, query);
  HttpRequest req;
  req.url = base_url_ + path + (query.empty() ? "" : "?" + build_query(query));
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "Halvane/0.1"}};
  req.max_body_bytes = kMaxOptionsResponseBytes;
  HttpResponse response;
  try {
    // An oversized body has its own handler ahead of the general one, so it surfaces as a
    // ValueError and not as a failed request.
    response = http_perform(req, timeout_seconds_, http_);
  } catch (const HttpBodyTooLargeError&) {
    throw ValueError("Binance Options response is too large");
  } catch (const HttpError& e) {
    throw OptionsChainRequestError(e.cause());
  }
  try {
    return parse_json_keep_number_text(response.body);
  } catch (const JsonError&) {
    throw ValueError("Binance Options returned invalid JSON");
  }
}

OptionsMarketSnapshot BinanceOptionsPublicClient::fetch_snapshot(std::string_view underlying_text) const {
  std::string underlying = ascii_upper(trim(underlying_text));
  if (underlying != "BTCUSDT" && underlying != "ETHUSDT")
    throw ValueError("initial Binance Options adapter supports BTCUSDT/ETHUSDT");

  // The calls run one after another, and an exception from any of them ends the fetch. Only the
  // index request names the underlying; the other answers are narrowed down below.
  Json info = request("/eapi/v1/exchangeInfo", {});
  Json index = request("/eapi/v1/index", {{"underlying", underlying}});
  Json marks = request("/eapi/v1/mark", {});
  Json tickers = request("/eapi/v1/ticker", {});

  if (!info.is_object()) throw TypeError("Binance Options exchangeInfo must be an object");
  auto symbols = info.find("optionSymbols");
  if (symbols == info.end() || !symbols->is_array()) throw TypeError("Binance Options exchangeInfo has no optionSymbols");

  // The contract metadata is optional: the first entry for this underlying is used, and without
  // one the asset names come from the defaults.
  Json meta_entry = Json::object();
  auto contracts_meta = info.find("optionContracts");
  if (contracts_meta != info.end() && contracts_meta->is_array())
    for (const auto& m : *contracts_meta)
      if (m.is_object() && ascii_upper(text_of(m, "underlying")) == underlying) {
        meta_entry = m;
        break;
      }
  auto asset = [&](const char* key, std::string fallback) {
    std::string v = text_of(meta_entry, key);
    return ascii_upper(v.empty() ? fallback : v);
  };
  // Cutting four characters turns BTCUSDT into BTC. This relies on the check above, since both
  // accepted names end in USDT.
  Json meta = {{"settle_asset", asset("settleAsset", "USDT")},
               {"base_asset", asset("baseAsset", underlying.substr(0, underlying.size() - 4))},
               {"quote_asset", asset("quoteAsset", "USDT")}};

  Json contracts = Json::array();
  // An entry that is unusable is skipped instead of failing the snapshot: another underlying, no
  // valid expiry, or a side other than put or call.
  for (const auto& entry : *symbols) {
    if (!entry.is_object() || ascii_upper(text_of(entry, "underlying")) != underlying) continue;
    auto expiry = positive_millis(value_of(entry, "expiryDate"));
    if (!expiry) continue;
    // A missing or null status counts as trading; any other value must read as TRADING.
    auto status = entry.find("status");
    if (status != entry.end() && !status->is_null() &&
        !(status->is_string() && ascii_upper(trim(status->get<std::string>())) == "TRADING"))
      continue;
    std::string side = ascii_lower(trim(text_of(entry, "side")));
    if (side != "put" && side != "call") continue;
    contracts.push_back(contract_json(entry, *expiry, underlying, meta));
  }
  if (contracts.empty()) throw ValueError("Binance Options returned no contracts for " + underlying);

  // emplace keeps the first row when a symbol is repeated.
  std::unordered_map<std::string, Json> mark_by_symbol, ticker_by_symbol;
  for (const auto& row : rows_of(marks))
    if (row.is_object()) mark_by_symbol.emplace(symbol_key(row), row);
  for (const auto& row : rows_of(tickers))
    if (row.is_object()) ticker_by_symbol.emplace(symbol_key(row), row);
  Json quotes = Json::array();
  const Json none = Json::object();
  // Each contract gets a quote, in the same order. One without a mark or ticker row is given the
  // empty object, so its prices become 0.
  for (const auto& c : contracts) {
    std::string key = c["symbol"].is_string() ? ascii_upper(trim(c["symbol"].get<std::string>())) : "";
    auto m = mark_by_symbol.find(key);
    auto t = ticker_by_symbol.find(key);
    quotes.push_back(quote_json(key, m == mark_by_symbol.end() ? none : m->second,
                                t == ticker_by_symbol.end() ? none : t->second));
  }

  if (!index.is_object()) throw TypeError("Binance Options index response must be an object");
  // The index fields may sit at the top of the answer or one level down, under "data".
  auto data = index.find("data");
  const Json& index_body = data != index.end() && data->is_object() ? *data : index;
  // The observation time is the index's own if valid, then the exchange's server time, and the
  // local clock only when both are unusable.
  auto observed = positive_millis(value_of(index_body, "time"));
  if (!observed) observed = positive_millis(value_of(info, "serverTime"));
  UtcTime observed_at = observed ? UtcTime::from_millis(*observed) : clock_();

  return from_json<OptionsMarketSnapshot>(Json{{"underlying", underlying},
                                               {"index_price", value_or(index_body, "indexPrice", 0)},
                                               {"observed_at", format_iso(observed_at)},
                                               {"source", kOptionsSnapshotSource},
                                               {"synthetic", false},
                                               {"contracts", std::move(contracts)},
                                               {"quotes", std::move(quotes)}});
}

}  // namespace halvane::frameworks::options
