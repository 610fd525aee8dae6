/*
 * Fetches closed perpetual futures candles from Binance, first by REST and, when that fails with a
 * RuntimeError, from the zipped archive files. Both paths fill a map keyed by open time in
 * milliseconds, which fetch_ohlcv trims to the newest rows and turns into candles. Each fetch also
 * records its transport and archive files in members that dataset_metadata reads, so metadata
 * describes the latest fetch and should be asked for right after it. Listing symbols is a separate
 * request that leaves this record alone.
 */
#include "exchanges/public/binance_usdm_public.h"

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "exchanges/archive_zip.h"

namespace halvane::exchanges {
namespace {

const char* kFieldError = "Binance U 本位永续 K 线字段异常";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string two_digits(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// One page of klines, with the exchange's failures mapped to their messages.
Json fetch_kline_page(const RequestFunction& request, const std::string& url, const std::string& native) {
  HttpResponse response;
  try {
    response = request(detail::json_get(url), 10.0);
  } catch (const HttpStatusError& e) {
    long code = e.status();
    // A 400 counts as an unknown symbol only if the body says so; other causes fall through to the
    // general HTTP message.
    if (code == 400 && (contains(e.body(), "\"code\":-1121") || contains(e.body(), "Invalid symbol"))) {
      throw ValueError("Binance 没有 U 本位永续交易对 " + native + "；请查看可用交易对或改用 OKX/Hyperliquid 行情");
    }
    // The exception type matters here: a RuntimeError is what makes fetch_ohlcv turn to the
    // archive.
    if (code == 418 || code == 429) throw RuntimeError("Binance 公开行情暂时限流，请稍后重试");
    if (code == 403 || code == 451) throw RuntimeError("Binance 公开行情在当前网络出口不可用");
    throw RuntimeError("Binance 公开行情返回 HTTP " + std::to_string(code));
  } catch (const HttpError& e) {
    detail::unreachable("无法获取 Binance U 本位永续公开 K 线", e);
  }
  auto page = detail::parse_body(response.body);
  if (!page) throw RuntimeError("无法获取 Binance U 本位永续公开 K 线");
  if (!page->is_array()) throw TypeError("Binance U 本位永续 K 线返回格式异常");
  return std::move(*page);
}

// Shared by JSON rows and CSV rows, which have the same column order: field 0 is the open time and
// fields 1 to 5 are open, high, low, close and volume. The caller passes the reader that fits its
// field type. A row that ends early leaves the remaining slots unset.
detail::RawCandle raw_from_fields(std::int64_t open_ms, const auto& fields, auto read) {
  detail::RawCandle raw;
  raw.open_ms = open_ms;
  std::optional<double>* slots[] = {&raw.open, &raw.high, &raw.low, &raw.close, &raw.volume};
  for (std::size_t i = 0; i < 5; ++i) {
    if (fields.size() > i + 1) *slots[i] = read(fields[i + 1]);
  }
  return raw;
}

}  // namespace

const std::vector<std::string>& binance_supported_intervals() {
  static const std::vector<std::string> v = {"1m", "3m", "5m", "15m", "30m", "1h", "2h",
                                             "4h", "6h", "8h", "12h", "1d", "3d", "1w"};
  return v;
}

// Reduces the accepted spellings to the exchange's own: "btc/usdt:usdt" is upper-cased, loses
// ":USDT" and becomes "BTCUSDT", while "BTCUSDT" passes through unchanged. Other quote currencies
// throw.
std::string binance_symbol(const std::string& symbol) {
  std::string text = ascii_upper(trim(symbol));
  for (std::size_t at; (at = text.find(":USDT")) != std::string::npos;) text.erase(at, 5);
  auto slash = text.find('/');
  if (slash == std::string::npos) {
    if (text.size() < 4 || text.substr(text.size() - 4) != "USDT") {
      throw ValueError("Binance U 本位行情只支持 USDT 结算交易对");
    }
    return text;
  }
  std::string base = text.substr(0, slash);
  if (base.empty() || text.substr(slash + 1) != "USDT") throw ValueError("Binance U 本位行情只支持 BASE/USDT 交易对");
  return base + "USDT";
}

std::int64_t timestamp_milliseconds(std::int64_t value) {
  // The threshold tells the units apart by size: 1700000000000000 is taken as microseconds and
  // becomes 1700000000000, while 1700000000000 is already milliseconds and stays. Archive rows may
  // come in either unit.
  if (value > 100000000000000LL) return value / 1000;  // microseconds (positive, so this rounds down)
  return value;
}

BinanceUsdMMarketDataAdapter::BinanceUsdMMarketDataAdapter(BinanceUsdMOptions options)
    : PublicCandleAdapter({"binance", "Binance U 本位公开行情适配器", true}, options.source) {
  std::string rest = trimmed_base(options.rest_base);
  klines_url_ = rest + "/fapi/v1/klines";
  exchange_info_url_ = rest + "/fapi/v1/exchangeInfo";
  std::string archive = trimmed_base(options.archive_host);
  archive_base_url_ = archive + "/data/futures/um";
  auto parts = split_url(archive);
  // The host name serves as a label in the metadata; an address that can't be split is used whole.
  archive_host_name_ = parts ? ascii_lower(parts->host) : archive;
  archive_deadline_seconds_ = options.archive_deadline_seconds;
  archive_misses_after_hit_ = options.archive_misses_after_hit;
}

std::vector<core::Candle> BinanceUsdMMarketDataAdapter::fetch_ohlcv(const std::string& symbol,
                                                                    const std::string& timeframe, int limit) {
  detail::require_timeframe(binance_supported_intervals(), timeframe, "Binance U 本位永续");
  int requested = detail::requested_count(limit);
  std::string native = binance_symbol(symbol);
  // Taken once and passed to both sources, so they judge whether a candle has closed against the
  // same instant.
  std::int64_t now_ms = clock_().millis();
  // Reset before any request, so a failed fetch doesn't leave the previous fetch's archive files
  // on record.
  last_transport_ = "rest";
  last_archive_urls_.clear();

  Rows rows;
  try {
    fetch_rest(native, timeframe, requested, now_ms, rows);
  } catch (const RuntimeError& rest_error) {
    // Pages collected before the failure are dropped, so one result never mixes REST and archive
    // rows.
    rows.clear();
    try {
      fetch_archive(native, timeframe, requested, now_ms, rows);
    } catch (const RuntimeError&) {
      std::string message = std::string(rest_error.what()) + "；Binance Vision 归档也没有返回足够的 K 线";
      // The REST failure decides the type of the combined error, so callers can still tell an
      // unreachable source from other failures.
      if (dynamic_cast<const SourceUnreachableError*>(&rest_error)) throw SourceUnreachableError(message);
      throw RuntimeError(message);
    }
  }

  // REST paging asks for one row more than it needs and may overshoot, so the newest `requested`
  // rows are picked here.
  auto candles = detail::build_candles(detail::newest_rows(rows, requested), true);
  if (!candles) throw RuntimeError(kFieldError);
  if (candles->size() < 2) throw RuntimeError("Binance 没有返回足够的已闭合 U 本位永续 K 线");
  return std::move(*candles);
}

// Pages backwards in time from just before now until enough closed candles are held or the history
// ends. Rows go straight into the caller's map, so an exception can leave it partly filled.
void BinanceUsdMMarketDataAdapter::fetch_rest(const std::string& native, const std::string& timeframe,
                                              int requested, std::int64_t now_ms, Rows& rows) {
  std::int64_t interval = detail::interval_ms_of(timeframe);
  std::int64_t end_time = now_ms - 1;
  while (rows.size() < static_cast<std::size_t>(requested)) {
    // One extra row makes up for the newest candle, which is usually still open and gets
    // discarded: with 300 wanted and none held, 301 are requested, subject to the per-request
    // maximum.
    int page_limit = std::min<int>(kBinanceMaxKlinesPerRequest, requested - static_cast<int>(rows.size()) + 1);
    std::string url = klines_url_ + "?" +
                      build_query({{"symbol", native},
                                   {"interval", timeframe},
                                   {"limit", std::to_string(page_limit)},
                                   {"endTime", std::to_string(end_time)}});
    Json page = fetch_kline_page(request_, url, native);
    if (page.empty()) break;
    std::size_t held_before = rows.size();
    std::int64_t oldest = INT64_MAX;
    for (const Json& row : page) {
      // Index 6 holds the close time, so a row needs at least seven fields.
      if (!row.is_array() || row.size() < 7) throw RuntimeError(kFieldError);
      auto open_ms = detail::time_ms(row[0]);
      auto close_ms = detail::time_ms(row[6]);
      if (!open_ms || !close_ms) throw RuntimeError(kFieldError);
      // Open candles count here too, although they aren't stored, because the next page must end
      // before everything this one returned.
      oldest = std::min(oldest, *open_ms);
      // A row must be closed both by its own close time and by its open time plus the interval.
      if (*close_ms < now_ms && detail::is_closed(*open_ms, interval, now_ms)) {
        rows[*open_ms] = raw_from_fields(*open_ms, row, [](const Json& v) { return detail::decimal(v); });
      }
    }
    if (progress_) progress_(rows.size(), static_cast<std::size_t>(requested));
    // A page that adds nothing (a server repeating itself) ends the paging too.
    if (oldest >= end_time || static_cast<int>(page.size()) < page_limit || rows.size() == held_before) break;
    // Ending one millisecond before the oldest open time keeps that row out of the next page.
    end_time = oldest - 1;
  }
}

// Lists files newest first without checking that they exist: the current month's days before
// today, then the 120 preceding months. On 2024-03-15 that is March 14 down to March 1, then
// 2024-02, 2024-01, 2023-12 and so on. Each entry carries the time range its rows must fall in,
// start included and end excluded.
std::vector<BinanceUsdMMarketDataAdapter::ArchiveFile> BinanceUsdMMarketDataAdapter::archive_candidates(
    const std::string& native, const std::string& timeframe) const {
  constexpr std::int64_t kDayMs = 86400000;
  std::int64_t days = clock_().seconds() / 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  std::vector<ArchiveFile> files;
  std::string stem = native + "/" + timeframe + "/" + native + "-" + timeframe + "-";
  std::string ym = std::to_string(year) + "-" + two_digits(month);
  // On the first of a month d starts at 0 and the loop is skipped. Stopping at 1 also keeps the
  // unsigned counter from wrapping.
  for (unsigned d = day - 1; d >= 1; --d) {
    std::int64_t start = days_from_civil(year, month, d) * kDayMs;
    files.push_back({archive_base_url_ + "/daily/klines/" + stem + ym + "-" + two_digits(d) + ".zip", start,
                     start + kDayMs});
  }
  std::int64_t y = year;
  unsigned m = month;
  for (int i = 0; i < 120; ++i) {
    // Taken before m steps back: the first day of the later month is the exclusive end of the
    // month being added.
    std::int64_t end = days_from_civil(y, m, 1) * kDayMs;
    if (--m == 0) {
      m = 12;
      --y;
    }
    files.push_back({archive_base_url_ + "/monthly/klines/" + stem + std::to_string(y) + "-" + two_digits(m) + ".zip",
                     days_from_civil(y, m, 1) * kDayMs, end});
  }
  return files;
}

// Downloads and checks one archive file. An empty result means the file is missing or has no
// closed rows, and the search goes on; anything unreadable throws and ends it. shape is carried
// from file to file, so all of them must agree on the candle grid.
BinanceUsdMMarketDataAdapter::Rows BinanceUsdMMarketDataAdapter::read_archive_file(const ArchiveFile& file,
                                                                                 SeriesShape& shape,
                                                                                 double timeout) const {
  const char* unreadable = "无法解析 Binance Vision U 本位历史 K 线";
  HttpRequest request;
  request.url = file.url;
  request.headers = {{"User-Agent", kUserAgent}};
  // The download and the unpacked text have separate limits, since a small zip can expand to a
  // very large file.
  request.max_body_bytes = kArchiveMaxDownloadBytes;
  HttpResponse response;
  try {
    response = request_(request, timeout);
  } catch (const HttpStatusError& e) {
    if (e.status() == 404) return {};
    throw RuntimeError("无法获取 Binance Vision U 本位历史 K 线");
  } catch (const HttpError&) {
    throw RuntimeError(unreadable);
  }
  auto text = read_single_csv_member(response.body, kArchiveMaxUnpackedBytes);
  if (!text) throw RuntimeError(unreadable);

  // A row that is not of the requested series makes the file unusable: it is
  // some other file, or a damaged one.
  Rows rows;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    // Without a final newline eol is npos, and substr then takes the whole remainder, so the last
    // line isn't lost.
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto fields = split_csv_line(line);
    const std::string& first = fields[0];
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) continue;  // the header
    auto open_time = parse_strict_int64(first);
    auto close_time = fields.size() > 6 ? parse_strict_int64(fields[6]) : std::nullopt;
    if (!open_time || !close_time) throw RuntimeError(unreadable);
    std::int64_t open_ms = timestamp_milliseconds(*open_time);
    // The close time must be the interval's last millisecond. A one-hour row opening at
    // 1699999200000 must close at 1700002799999; in microseconds, 1700002799999999 divides down to
    // the same value.
    if (open_ms < file.start_ms || open_ms >= file.end_ms ||
        timestamp_milliseconds(*close_time) != open_ms + shape.interval_ms - 1)
      throw RuntimeError(unreadable);
    // The phase is the open time's offset on the interval grid. It is learned from the first row
    // because it need not be 0: weeks opening on Monday have phase 345600000, four days, as the
    // epoch fell on a Thursday. Later rows must share it, and a repeated open time is refused.
    std::int64_t phase = open_ms % shape.interval_ms;
    if (!shape.phase_ms) shape.phase_ms = phase;
    if (phase != *shape.phase_ms || rows.count(open_ms)) throw RuntimeError(unreadable);
    // Tested after the checks above, so a row that is still open can also expose a wrong file.
    if (!detail::is_closed(open_ms, shape.interval_ms, shape.now_ms)) continue;
    rows[open_ms] = raw_from_fields(open_ms, fields, [](const std::string& v) { return detail::decimal_text(v); });
  }
  return rows;
}

void BinanceUsdMMarketDataAdapter::fetch_archive(const std::string& native, const std::string& timeframe,
                                                 int requested, std::int64_t now_ms, Rows& rows) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  SeriesShape shape{detail::interval_ms_of(timeframe), now_ms, std::nullopt};
  std::vector<std::string> used;
  int misses = 0;
  for (const ArchiveFile& file : archive_candidates(native, timeframe)) {
    // The deadline covers the whole search, not one file. Each request gets the time left, capped
    // at 15 seconds, and running out keeps the rows found so far.
    double left = archive_deadline_seconds_ - std::chrono::duration<double>(Clock::now() - started).count();
    if (left <= 0) break;
    Rows file_rows = read_archive_file(file, shape, std::min(15.0, left));
    if (file_rows.empty()) {
      // Misses count only once some file has given rows, so gaps among the newest files don't end
      // the search. After that, a run of misses suggests the start of the symbol's history, and
      // any hit resets the count.
      if (!used.empty() && ++misses >= archive_misses_after_hit_) break;
      continue;
    }
    misses = 0;
    used.push_back(file.url);
    for (auto& [open_ms, row] : file_rows) rows[open_ms] = std::move(row);
    // Files come newest first: what lies beyond the newest `requested` is not needed.
    while (rows.size() > static_cast<std::size_t>(requested)) rows.erase(rows.begin());
    if (progress_) progress_(rows.size(), requested);
    if (rows.size() >= static_cast<std::size_t>(requested)) break;
  }
  if (rows.size() < 2) throw RuntimeError("Binance REST 不可达，Vision 归档也没有返回足够的 K 线");
  // Recorded only on success, so a failed archive search leaves the transport at "rest".
  last_transport_ = "vision_archive";
  last_archive_urls_ = std::move(used);
}

Json BinanceUsdMMarketDataAdapter::dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                                    const std::vector<core::Candle>& candles) {
  // The transport comes from the last fetch, not from the candles passed in.
  bool rest = last_transport_ == "rest";
  Json out = provenance_head("Binance", "USD-M linear perpetual", binance_symbol(symbol), timeframe, candles);
  out["endpoint"] = rest ? "/fapi/v1/klines" : archive_host_name_ + "/futures/um";
  out["transport"] = last_transport_;
  out["archive_files"] = rest ? 0 : last_archive_urls_.size();
  return out;
}

Json BinanceUsdMMarketDataAdapter::list_symbols() {
  const char* failure = "无法获取 Binance U 本位永续交易对列表";
  std::optional<Json> info;
  try {
    info = detail::parse_body(request_(detail::json_get(exchange_info_url_), 10.0).body);
  } catch (const HttpError&) {
    // Status errors and connection failures end in the same message here, unlike in the kline
    // request.
    throw RuntimeError(failure);
  }
  if (!info || !info->is_object() || !info->contains("symbols") || !(*info)["symbols"].is_array()) {
    throw RuntimeError(failure);
  }
  // A missing or non-string field reads as empty, so an entry without a contract type, quote asset
  // or status fails the filter below instead of throwing.
  auto text_of = [](const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::pair<std::string, std::string>> found;
  for (const Json& entry : (*info)["symbols"]) {
    if (!entry.is_object()) continue;
    if (text_of(entry, "contractType") != "PERPETUAL" || text_of(entry, "quoteAsset") != "USDT" ||
        text_of(entry, "status") != "TRADING") {
      continue;
    }
    found.emplace_back(text_of(entry, "baseAsset") + "/USDT", text_of(entry, "symbol"));
  }
  // Sorted by the BASE/USDT name; entries with equal names keep the exchange's order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [sym, native] : found) out.push_back({{"symbol", sym}, {"native_symbol", native}});
  return out;
}

}  // namespace halvane::exchanges
