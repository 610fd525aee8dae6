/*
 * Supplies what the public candle adapters have in common: a base class that refuses orders and
 * credentials, and helpers that read and check candle data. The constructor settles the request
 * function, clock and progress callback once, and the derived adapters use them for their fetches.
 * Raw JSON fields pass through the strict readers into rows keyed by open time, from which
 * newest_rows picks the tail and build_candles makes the final candles. The readers report bad
 * data as an empty optional, so that each adapter can raise its own message.
 */
#include "exchanges/public/public_candles.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "common/text.h"
#include "exchanges/proxy.h"
#include "frameworks/technical_indicators/limits.h"

namespace halvane::exchanges {

PublicCandleAdapter::PublicCandleAdapter(Identity identity, const SourceOptions& source)
    : request_(detail::resolve_request(source)),
      clock_(detail::resolve_clock(source)),
      progress_(source.progress),
      identity_(std::move(identity)) {}

core::OrderResult PublicCandleAdapter::create_order(const core::OrderRequest&) {
  throw PermissionError(identity_.name + "不能创建订单");
}

core::CredentialCheck PublicCandleAdapter::validate_credentials() {
  throw PermissionError(identity_.name + "不接收凭证");
}

core::CapabilityMap PublicCandleAdapter::capabilities() {
  core::CapabilityMap caps{{"fetch_ohlcv", true}, {"create_order", false}, {"paper", false},
                           {"public_market_data", true}};
  // The key is added only when the adapter claims it, so for the others it is absent, not false.
  if (identity_.linear_perpetual) caps.set("linear_perpetual", true);
  caps.set("closed_candles_only", true);
  return caps;
}

// Adapters append paths that start with a slash, so a base ending in one would otherwise produce a
// double slash.
std::string PublicCandleAdapter::trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json PublicCandleAdapter::provenance_head(const char* provider, const char* market, const std::string& symbol,
                                          const std::string& timeframe, const std::vector<core::Candle>& candles) {
  Json out = Json::object();
  out["provider"] = provider;
  out["market"] = market;
  out["symbol"] = symbol;
  out["timeframe"] = timeframe;
  out["timezone"] = "UTC";
  out["closed_candles_only"] = true;
  out["sample_count"] = candles.size();
  core::add_time_span(out, candles);
  return out;
}

}  // namespace halvane::exchanges

namespace halvane::exchanges::detail {

RequestFunction resolve_request(const SourceOptions& options) {
  // An injected request function takes precedence, and the proxy settings and CA bundle are then
  // ignored.
  if (options.request) return options.request;
  return exchange_proxy_opener(options.proxy_url, options.proxy_mode, options.ca_bundle);
}

Clock resolve_clock(const SourceOptions& options) { return options.clock ? options.clock : system_clock(); }

int requested_count(int limit) {
  return static_cast<int>(frameworks::technical::requested_candle_count(limit));
}

void require_timeframe(const std::vector<std::string>& supported, const std::string& timeframe, const char* venue) {
  if (std::find(supported.begin(), supported.end(), timeframe) == supported.end())
    throw ValueError(std::string(venue) + "不支持 K 线周期 " + timeframe);
}

// This always throws, which lets callers use it as the last statement of a catch block and treat
// what follows as the success path.
void unreachable(const std::string& message, const HttpError& cause) {
  throw SourceUnreachableError(message + "（原因：" + cause.cause() + "）");
}

HttpRequest json_get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  return request;
}

std::optional<Json> parse_body(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

bool is_calendar_millis(std::int64_t ms) {
  // The lower bound is inclusive and the upper one exclusive, so the last accepted instant is the
  // final millisecond of the year 9999.
  constexpr std::int64_t kYear1 = -62135596800000;        // 0001-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253402300800000;    // 10000-01-01T00:00:00Z
  return ms >= kYear1 && ms < kYear10000;
}

static std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values above the signed maximum are refused before the conversion, which would
    // otherwise turn them negative.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The limit of 9.0e15 lies just below 2^53, up to which a double holds whole numbers exactly,
    // so the cast loses nothing. 1700000000000.0 is accepted and 1.5 is refused.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return parse_strict_int64(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A one-hour candle opened at 10:00 counts as closed from exactly 11:00, and not a millisecond
// earlier.
bool is_closed(std::int64_t open_ms, std::int64_t interval_ms, std::int64_t now_ms) {
  // Both times lie in the calendar years and a timeframe is at most weeks long,
  // so the sum cannot overflow.
  return open_ms <= now_ms - interval_ms;
}

std::int64_t interval_ms_of(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  // Unlike interval_milliseconds, which returns an empty result, this throws, so callers can use
  // the value directly.
  if (!seconds || *seconds > INT64_MAX / 1000) throw ValueError("invalid timeframe: " + timeframe);
  return *seconds * 1000;
}

// The range check also catches a wrong unit: a present-day time in microseconds, about 1.7e15,
// lies beyond the year 9999 when read as milliseconds and is refused.
std::optional<std::int64_t> time_ms(const Json& value) {
  auto ms = whole_number(value);
  if (!ms || !is_calendar_millis(*ms)) return std::nullopt;
  return ms;
}

std::optional<double> decimal_text(std::string_view text) { return parse_strict_double(text); }

// Booleans, nulls and containers give an empty result and are never read as zero.
std::optional<double> decimal(const Json& value) {
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (value.is_string()) return decimal_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<RawCandle> newest_rows(const CandleRows& rows, int requested) {
  // The count is clamped to the rows held and to zero, so the step back from the end stays inside
  // the map. With 5 rows and 3 requested, the last three keys are copied in ascending order.
  auto count = std::min(rows.size(), static_cast<std::size_t>(std::max(requested, 0)));
  std::vector<RawCandle> out;
  out.reserve(count);
  for (auto it = std::prev(rows.end(), static_cast<std::ptrdiff_t>(count)); it != rows.end(); ++it) out.push_back(it->second);
  return out;
}

std::optional<std::vector<core::Candle>> build_candles(const std::vector<RawCandle>& rows, bool check_range) {
  std::vector<core::Candle> out;
  out.reserve(rows.size());
  for (const RawCandle& row : rows) {
    // An empty field rejects the whole series; no partial result is returned.
    if (!row.open || !row.high || !row.low || !row.close || !row.volume || !is_calendar_millis(row.open_ms)) {
      return std::nullopt;
    }
    core::Candle c;
    c.timestamp = UtcTime::from_millis(row.open_ms);
    c.open = *row.open;
    c.high = *row.high;
    c.low = *row.low;
    c.close = *row.close;
    c.volume = *row.volume;
    // The validation exception is turned into an empty result, so a bad price reaches the adapter
    // the same way as a missing one.
    try {
      core::validate_candle(c);  // the record's own rules (positive prices)
    } catch (const ValidationError&) {
      return std::nullopt;
    }
    // With open 100 and close 104, a low of 101 is refused because it lies above the open, and so
    // is a high of 103 because it lies below the close.
    if (check_range && (c.low > std::min(c.open, c.close) || c.high < std::max(c.open, c.close))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace halvane::exchanges::detail
