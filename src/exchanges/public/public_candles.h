// What the three public candle adapters share: their construction options, one
// base that refuses every private operation and holds the request, clock and
// progress plumbing, the provenance head every adapter writes, and the strict
// readers of candle fields from JSON and CSV text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/time.h"
#include "core/exchange.h"
#include "core/models.h"

namespace halvane::exchanges {

inline constexpr const char* kUserAgent = "halvane-local/0.1";

// Called after every page with the rows held and the rows wanted.
using ProgressFunction = std::function<void(std::size_t held, std::size_t requested)>;

struct SourceOptions {
  RequestFunction request;  // injected; otherwise exchange_proxy_opener(proxy_url, proxy_mode, ca_bundle)
  Clock clock;              // default: the system clock
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_mode;
  std::string ca_bundle;
  ProgressFunction progress;
};

// The venue could not be reached: the message says what was wanted and, in a
// fixed form, why ("（原因：DNS 解析失败）"), so a caller can add how to route around it.
class SourceUnreachableError : public RuntimeError { using RuntimeError::RuntimeError; };

using core::CandleProvenance;
using core::SymbolCatalog;

// A public, credential-free candle source: it reads candles, describes what it
// fetched and lists its symbols, and refuses orders and credentials.
class PublicCandleAdapter : public core::ExchangePort, public CandleProvenance, public SymbolCatalog {
 public:
  std::string id() const override { return identity_.exchange_id; }
  // PermissionError "{name}不能创建订单" / "{name}不接收凭证".
  core::OrderResult create_order(const core::OrderRequest& order) override;
  core::CredentialCheck validate_credentials() override;
  core::CapabilityMap capabilities() override;

 protected:
  struct Identity {
    std::string exchange_id;      // the port's id
    std::string name;             // how refusals name the adapter
    bool linear_perpetual = false;  // reported among the capabilities
  };
  PublicCandleAdapter(Identity identity, const SourceOptions& source);

  // The provider's base URL without trailing slashes.
  static std::string trimmed_base(std::string base);
  // provider, market, symbol, timeframe, timezone, closed_candles_only,
  // sample_count, start_at, end_at: the head of a provenance map.
  static Json provenance_head(const char* provider, const char* market, const std::string& symbol,
                              const std::string& timeframe, const std::vector<core::Candle>& candles);

  RequestFunction request_;
  Clock clock_;
  ProgressFunction progress_;

 private:
  Identity identity_;
};

namespace detail {

RequestFunction resolve_request(const SourceOptions& options);
Clock resolve_clock(const SourceOptions& options);
int requested_count(int limit);  // the preview limits: max(2, min(limit, kMaxBacktestCandles))
// ValueError "{venue}不支持 K 线周期 {timeframe}" unless the timeframe is listed.
void require_timeframe(const std::vector<std::string>& supported, const std::string& timeframe, const char* venue);

HttpRequest json_get(std::string url);
[[noreturn]] void unreachable(const std::string& message, const HttpError& cause);

// Parses a response body as JSON; nullopt when it is not UTF-8 or not JSON.
std::optional<Json> parse_body(const std::string& body);

// A candle time in milliseconds from a JSON integer, an integral finite float or
// digit text. Times outside the calendar years 1 to 9999 are refused: no
// exchange sends them, and they would overflow the instants and paging cursors.
std::optional<std::int64_t> time_ms(const Json& value);
bool is_calendar_millis(std::int64_t ms);
// A candle is closed when its open time plus its timeframe is not after now;
// an exchange's own close time or flag may say otherwise for a row from the
// future. interval_ms is the timeframe's length.
bool is_closed(std::int64_t open_ms, std::int64_t interval_ms, std::int64_t now_ms);
// The length of a listed timeframe in milliseconds.
std::int64_t interval_ms_of(const std::string& timeframe);
// A finite decimal from a JSON number or strict numeric text.
std::optional<double> decimal(const Json& value);
std::optional<double> decimal_text(std::string_view text);

struct RawCandle {
  std::int64_t open_ms = 0;
  std::optional<double> open, high, low, close, volume;
};
using CandleRows = std::map<std::int64_t, RawCandle>;  // by open time
// The newest `requested` rows, oldest first.
std::vector<RawCandle> newest_rows(const CandleRows& rows, int requested);

// Builds checked candles: all values present and finite, prices positive and,
// with check_range, low <= min(open, close) and high >= max(open, close).
// Returns nullopt for the first bad row so the caller raises its own message.
std::optional<std::vector<core::Candle>> build_candles(const std::vector<RawCandle>& rows, bool check_range);

}  // namespace detail
}  // namespace halvane::exchanges
