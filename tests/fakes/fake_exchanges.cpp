/*
 * Answers candle requests in the style of three exchanges from synthetic candles, and builds
 * archive files to serve with them. make_series() produces the candles; each constructor registers
 * handlers that filter its series, cut it to a page and dump it in that exchange's row layout,
 * with the public knobs consulted as a request is handled. The request getters filter what the
 * server recorded. Output of archive_csv() can go through make_zip() into archive_files.
 */
#include "fakes/fake_exchanges.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.h"
#include "common/numbers.h"
#include "common/text.h"

namespace halvane::testing {
namespace {

// Text that does not parse as an integer gives the fallback, not an error.
std::int64_t int_param(const RecordedRequest& r, const std::string& key, std::int64_t fallback) {
  auto v = parse_strict_int64(r.param(key));
  return v ? *v : fallback;
}

template <class Pred>
std::vector<RecordedRequest> requests_where(const FakeServer& server, Pred pred) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (pred(r)) out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<FakeKline> make_series(std::int64_t now_ms, std::int64_t interval_ms, int count) {
  // Rounds now_ms down to a multiple of the interval. With now_ms 125000, interval 60000 and count
  // 3 this is 120000, and the candles open at 0, 60000 and 120000; the last closes at 179999,
  // after now_ms.
  std::int64_t forming_open = now_ms - now_ms % interval_ms;
  std::vector<FakeKline> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::int64_t open_ms = forming_open - static_cast<std::int64_t>(count - 1 - i) * interval_ms;
    // Prices depend only on the index, so runs are repeatable. The open climbs from 100 to 124.5
    // and restarts every 50 candles, and the close is 0.25 below, equal or above in turn. For i =
    // 5 the open is 102.5, the close 102.75, the high 103.25 and the low 102.
    double o = 100.0 + (i % 50) * 0.5;
    double c = o + ((i % 3) - 1) * 0.25;
    FakeKline k;
    k.open_ms = open_ms;
    k.close_ms = open_ms + interval_ms - 1;
    k.open = format_float(o);
    k.close = format_float(c);
    k.high = format_float(std::max(o, c) + 0.5);
    k.low = format_float(std::min(o, c) - 0.5);
    k.volume = format_float(10.0 + i % 7);
    out.push_back(k);
  }
  return out;
}

FakeBinance::FakeBinance(std::vector<FakeKline> s) : series(std::move(s)) {
  server.route("/fapi/v1/klines", [this](const RecordedRequest& r) {
    // An error status wins over a fixed body, and a fixed body over the computed page.
    if (kline_status != 200) return FakeResponse{kline_status, kline_error_body};
    if (!kline_body.empty()) return FakeResponse{200, kline_body};
    // INT64_MAX lets every candle through the filter below, so the reply is then the newest page.
    std::int64_t end_time = ignore_end_time ? INT64_MAX : int_param(r, "endTime", INT64_MAX);
    std::int64_t limit = int_param(r, "limit", 500);
    std::vector<const FakeKline*> rows;
    for (const auto& k : series) {
      if (k.open_ms <= end_time) rows.push_back(&k);
    }
    // Cuts from the front to keep the newest rows, still oldest first: 5 rows with limit 2 lose
    // the first 3.
    if (static_cast<std::int64_t>(rows.size()) > limit) rows.erase(rows.begin(), rows.end() - limit);
    Json page = Json::array();
    for (const FakeKline* k : rows) {
      page.push_back({k->open_ms, k->open, k->high, k->low, k->close, k->volume, k->close_ms, "0", 10, "0", "0", "0"});
    }
    return FakeResponse{200, dump_compact(page)};
  });
  server.route("/fapi/v1/exchangeInfo", [this](const RecordedRequest&) { return FakeResponse{200, exchange_info}; });
  server.fallback([this](const RecordedRequest& r) {
    auto it = archive_files.find(r.path);
    if (it == archive_files.end()) return FakeResponse{404, "not found", "text/plain"};
    return FakeResponse{200, it->second, "application/zip"};
  });
}

std::vector<RecordedRequest> FakeBinance::kline_requests() const {
  return requests_where(server, [](const RecordedRequest& r) { return r.path == "/fapi/v1/klines"; });
}

std::vector<std::string> FakeBinance::archive_paths() const {
  std::vector<std::string> out;
  for (auto& r : server.requests()) {
    if (starts_with(r.path, "/data/")) out.push_back(r.path);
  }
  return out;
}

FakeOkx::FakeOkx(std::vector<FakeKline> s) : series(std::move(s)) {
  server.route("/api/v5/market/history-candles", [this](const RecordedRequest& r) {
    if (status != 200) return FakeResponse{status, R"({"code":"50011","msg":"busy"})"};
    if (!body.empty()) return FakeResponse{200, body};
    // The cursor is exclusive: a candle that opened exactly at "after" is skipped, so a client can
    // pass the oldest time it has and get no duplicate.
    std::int64_t after = ignore_cursor ? INT64_MAX : int_param(r, "after", INT64_MAX);
    std::int64_t limit = int_param(r, "limit", 100);
    Json data = Json::array();
    for (auto it = series.rbegin(); it != series.rend() && static_cast<std::int64_t>(data.size()) < limit; ++it) {
      if (it->open_ms >= after) continue;
      // Compares addresses, so only the last element of series is marked unconfirmed ("0"),
      // whatever the cursor.
      bool forming = &*it == &series.back();
      // Swaps report volume in contracts first and in the base currency next;
      // the contract count here is deliberately not the base volume.
      data.push_back({std::to_string(it->open_ms), it->open, it->high, it->low, it->close, "999999", it->volume, "0",
                      forming ? "0" : "1"});
    }
    return FakeResponse{200, dump_compact(Json{{"code", "0"}, {"msg", ""}, {"data", data}})};
  });
  server.route("/api/v5/public/instruments", [this](const RecordedRequest&) { return FakeResponse{200, instruments}; });
}

std::vector<RecordedRequest> FakeOkx::candle_requests() const {
  return requests_where(server, [](const RecordedRequest& r) { return r.path == "/api/v5/market/history-candles"; });
}

FakeHyperliquid::FakeHyperliquid(std::vector<FakeKline> s) : series(std::move(s)) {
  server.route("/info", [this](const RecordedRequest& r) {
    if (status != 200) return FakeResponse{status, "{}"};
    Json request = parse_json(r.body);
    // Checked before the fixed body, so that knob replaces candle replies only.
    if (request["type"] == "allPerpMetas") return FakeResponse{200, perp_metas};
    if (!body.empty()) return FakeResponse{200, body};
    std::int64_t start = request["req"]["startTime"].get<std::int64_t>();
    std::int64_t end = request["req"]["endTime"].get<std::int64_t>();
    Json page = Json::array();
    std::vector<const FakeKline*> window;
    for (const auto& k : series) {
      // Both ends are inclusive and test the open time, so a candle may close after endTime.
      if (k.open_ms >= start && k.open_ms <= end) window.push_back(&k);
    }
    if (window.size() > 5000) window.erase(window.begin(), window.end() - 5000);  // the newest 5000
    for (const FakeKline* kp : window) {
      const FakeKline& k = *kp;
      Json c = {{"t", k.open_ms}, {"T", k.close_ms}, {"s", request["req"]["coin"]}, {"i", request["req"]["interval"]},
                {"o", k.open},    {"c", k.close},    {"h", k.high},  {"l", k.low}, {"v", k.volume}, {"n", 5}};
      if (omit_close_time) c.erase("T");
      page.push_back(c);
    }
    return FakeResponse{200, dump_compact(page)};
  });
}

std::vector<RecordedRequest> FakeHyperliquid::snapshot_requests() const {
  return requests_where(server, [](const RecordedRequest& r) { return r.body.find("candleSnapshot") != std::string::npos; });
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  char path[] = "/tmp/halvane-zip-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("make_zip: mkstemp");
  close(fd);
  int error = 0;
  // mkstemp has left an empty file at this path; ZIP_TRUNCATE makes libzip start a new archive
  // instead of reading it.
  zip_t* archive = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("make_zip: zip_open");
  for (const auto& [name, data] : members) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close(), so
    // members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) throw std::runtime_error("make_zip: add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);  // fast, for big members
  }
  // The archive is written here, so the file can be read back only after this succeeds.
  if (zip_close(archive) != 0) throw std::runtime_error("make_zip: close");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::remove(path);
  return bytes.str();
}

std::string archive_csv(const std::vector<FakeKline>& series, bool microseconds) {
  std::string out = "open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,"
                    "taker_buy_quote_volume,ignore\n";
  for (const auto& k : series) {
    // Scales both times alike: an open of 60000 becomes 60000000, and a close of 119999 becomes
    // 119999000.
    std::int64_t scale = microseconds ? 1000 : 1;
    out += std::to_string(k.open_ms * scale) + "," + k.open + "," + k.high + "," + k.low + "," + k.close + "," +
           k.volume + "," + std::to_string(k.close_ms * scale) + ",0,1,0,0,0\n";
  }
  return out;
}

}  // namespace halvane::testing
