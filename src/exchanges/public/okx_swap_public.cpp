/*
 * Fetches closed candles of OKX USDT-margined swaps and lists the live ones, with both requests
 * going through one GET helper that turns transport failures and exchange error codes into
 * exceptions. A fetch maps the timeframe to an OKX bar and the symbol to an instrument id, then
 * pages backwards with a cursor set to the oldest open time seen. Confirmed rows collect in a map
 * keyed by open time, and the newest of them are checked and returned oldest first. The base URL
 * and the sleep function are fixed at construction, so the public methods need no particular order
 * of calls.
 */
#include "exchanges/public/okx_swap_public.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace halvane::exchanges {
namespace {

const char* kOkxFieldError = "OKX U 本位永续 K 线字段异常";

// The member "code" as the exchange's text: codes come as strings or numbers.
std::string code_text(const Json& payload) {
  // A missing or null code gives an empty string, which get() refuses as an unknown error because
  // only "0" counts as success.
  auto it = payload.find("code");
  if (it == payload.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  if (it->is_number_float()) return format_float(it->get<double>());
  return it->dump();
}

bool is_confirmed(const Json& flag) {
  return (flag.is_string() && flag.get_ref<const std::string&>() == "1") ||
         (flag.is_number_integer() && flag.get<std::int64_t>() == 1);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& okx_timeframe_to_bar() {
  // The utc bars open on UTC boundaries, while OKX's plain 6H and longer bars follow UTC+8. Bars
  // up to 4H need no suffix because an eight-hour shift is a multiple of their length.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"1m", "1m"},  {"3m", "3m"},       {"5m", "5m"},       {"15m", "15m"},    {"30m", "30m"},
      {"1h", "1H"},  {"2h", "2H"},       {"4h", "4H"},       {"6h", "6Hutc"},   {"12h", "12Hutc"},
      {"1d", "1Dutc"}, {"3d", "3Dutc"}, {"1w", "1Wutc"}};
  return table;
}

std::string okx_instrument_id(const std::string& symbol) {
  const char* refused = "OKX U 本位行情只支持 BASE/USDT 交易对";
  std::string text = ascii_upper(trim(symbol));
  // The settlement suffix goes first, so "BTC/USDT:USDT" is "BTC/USDT" before the slash is looked
  // for.
  for (std::size_t at; (at = text.find(":USDT")) != std::string::npos;) text.erase(at, 5);
  if (text.find('/') == std::string::npos) {
    if (text.size() < 4 || text.substr(text.size() - 4) != "USDT") throw ValueError(refused);
    // Adding the slash lets both spellings pass the same check below: "BTCUSDT" becomes
    // "BTC/USDT", and a bare "USDT" becomes "/USDT", which is refused for its empty base.
    text = text.substr(0, text.size() - 4) + "/USDT";
  }
  auto slash = text.find('/');
  std::string base = text.substr(0, slash);
  if (base.empty() || text.substr(slash + 1) != "USDT") throw ValueError(refused);
  return base + "-USDT-SWAP";
}

OkxSwapPublicAdapter::OkxSwapPublicAdapter(OkxSwapOptions options)
    : PublicCandleAdapter({"okx", "OKX U 本位公开行情适配器", true}, options.source) {
  api_base_ = trimmed_base(options.base) + "/api/v5";
  // The default blocks the calling thread between pages; an injected function can replace the
  // wait.
  sleep_ = options.sleep ? std::move(options.sleep) : [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
}

Json OkxSwapPublicAdapter::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                               const std::string& inst_id) {
  const char* unreachable = "无法获取 OKX U 本位永续公开行情";
  HttpResponse response;
  try {
    // The query is built into the URL, and a status error is handled before the general one so
    // that an answered request is reported with its HTTP code and not as an unreachable venue.
    response = request_(detail::json_get(api_base_ + path + "?" + build_query(query)), 10.0);
  } catch (const HttpStatusError& e) {
    if (e.status() == 429) throw RuntimeError("OKX 公开行情暂时限流，请稍后重试");
    throw RuntimeError("OKX 公开行情返回 HTTP " + std::to_string(e.status()));
  } catch (const HttpError& e) {
    detail::unreachable(unreachable, e);
  }
  auto payload = detail::parse_body(response.body);
  if (!payload) throw RuntimeError(unreachable);
  if (!payload->is_object()) throw RuntimeError("OKX 公开行情返回格式异常");
  std::string code = code_text(*payload);
  // The exchange reports its own errors in the body, so a successful HTTP exchange is not enough.
  // An unknown instrument becomes a ValueError, unlike the other codes, so callers can tell a
  // wrong symbol from a refused request.
  if (code == "51001") throw ValueError("OKX 没有 U 本位永续交易对 " + inst_id);
  if (code != "0") throw RuntimeError("OKX 公开行情拒绝请求（" + (code.empty() ? std::string("未知错误") : code) + "）");
  return std::move(*payload);
}

std::vector<core::Candle> OkxSwapPublicAdapter::fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                                            int limit) {
  const auto& bars = okx_timeframe_to_bar();
  auto bar = std::find_if(bars.begin(), bars.end(), [&](const auto& e) { return e.first == timeframe; });
  if (bar == bars.end()) throw ValueError("OKX U 本位永续不支持 K 线周期 " + timeframe);
  int requested = detail::requested_count(limit);
  std::string inst_id = okx_instrument_id(symbol);
  std::int64_t interval = detail::interval_ms_of(timeframe);
  std::int64_t now_ms = clock_().millis();

  detail::CandleRows rows;
  std::optional<std::int64_t> cursor;
  while (rows.size() < static_cast<std::size_t>(requested)) {
    // The extra row makes up for a newest candle that is still open. For 300 wanted, the first
    // page is capped at 300; if one of its rows is unconfirmed, 299 are held and the next page
    // asks for 2.
    int page_limit = std::min<int>(kOkxMaxCandlesPerRequest, requested - static_cast<int>(rows.size()) + 1);
    std::vector<std::pair<std::string, std::string>> query = {
        {"instId", inst_id}, {"bar", bar->second}, {"limit", std::to_string(page_limit)}};
    // The first request has no cursor and so starts at the newest candles; later ones ask for rows
    // older than the cursor.
    if (cursor) query.emplace_back("after", std::to_string(*cursor));
    Json payload = get("/market/history-candles", query, inst_id);
    auto data = payload.find("data");
    if (data == payload.end() || !data->is_array()) throw RuntimeError("OKX U 本位永续 K 线返回格式异常");
    if (data->empty()) break;

    std::size_t held_before = rows.size();
    std::int64_t oldest = INT64_MAX;
    for (const Json& row : *data) {
      if (!row.is_array() || row.empty()) throw RuntimeError(kOkxFieldError);
      auto open_ms = detail::time_ms(row[0]);
      if (!open_ms) throw RuntimeError(kOkxFieldError);
      // This runs before the filter below, so skipped rows still move the cursor back.
      oldest = std::min(oldest, *open_ms);
      // A row that is short, unconfirmed or not yet closed by the local clock is skipped, whereas
      // an unreadable open time above fails the whole fetch.
      if (row.size() < 9 || !is_confirmed(row[8]) || !detail::is_closed(*open_ms, interval, now_ms)) continue;
      detail::RawCandle& raw = rows[*open_ms];
      // Field 5 counts contracts (0.01 BTC each on BTC-USDT-SWAP); field 6 is
      // the volume in the base currency, comparable with the other venues.
      raw = {*open_ms, detail::decimal(row[1]), detail::decimal(row[2]), detail::decimal(row[3]),
             detail::decimal(row[4]), detail::decimal(row[6])};
    }
    if (progress_) progress_(rows.size(), static_cast<std::size_t>(requested));
    if (cursor && oldest >= *cursor) break;  // no progress
    // The cursor moves only after the check that this page reached further back than the last one.
    // A page shorter than its limit then means the history is exhausted.
    cursor = oldest;
    // A page that adds nothing (a server repeating itself) ends the paging too.
    if (static_cast<int>(data->size()) < page_limit || rows.size() == held_before) break;
    // The pause is taken only when another page will follow, and it holds the paging to about nine
    // requests per second.
    if (rows.size() < static_cast<std::size_t>(requested)) sleep_(0.11);
  }

  // The range check is on here, so a candle whose high or low does not enclose its open and close
  // fails the fetch.
  auto candles = detail::build_candles(detail::newest_rows(rows, requested), true);
  if (!candles) throw RuntimeError(kOkxFieldError);
  if (candles->size() < 2) throw RuntimeError("OKX 没有返回足够的已闭合 U 本位永续 K 线");
  return std::move(*candles);
}

Json OkxSwapPublicAdapter::dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                            const std::vector<core::Candle>& candles) {
  // The symbol is recorded as the instrument id, not as the caller wrote it, and an unsupported
  // symbol throws ValueError here too.
  Json out = provenance_head("OKX", "USDT linear perpetual", okx_instrument_id(symbol), timeframe, candles);
  out["endpoint"] = "/api/v5/market/history-candles";
  out["transport"] = "rest";
  return out;
}

Json OkxSwapPublicAdapter::list_symbols() {
  Json payload = get("/public/instruments", {{"instType", "SWAP"}}, "");
  // Missing and null members read as empty text, so an entry lacking one of the filtered fields
  // simply fails the comparison below.
  auto text_of = [](const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::vector<std::pair<std::string, std::string>> found;
  auto data = payload.find("data");
  // A payload without a data array gives an empty list here, while fetch_ohlcv treats the same
  // case as an error.
  if (data != payload.end() && data->is_array()) {
    for (const Json& entry : *data) {
      if (!entry.is_object()) continue;
      if (text_of(entry, "settleCcy") != "USDT" || text_of(entry, "state") != "live" ||
          text_of(entry, "ctType") != "linear") {
        continue;
      }
      std::string inst_id = text_of(entry, "instId");
      std::string base = text_of(entry, "baseCcy");
      // Without a baseCcy the base is taken from the id up to its first dash: "BTC-USDT-SWAP"
      // gives "BTC".
      if (base.empty()) base = inst_id.substr(0, inst_id.find('-'));
      found.emplace_back(base + "/USDT", inst_id);
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [sym, native] : found) out.push_back({{"symbol", sym}, {"native_symbol", native}});
  return out;
}

}  // namespace halvane::exchanges
