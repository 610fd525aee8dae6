// Loopback imitations of the three public candle APIs over one synthetic
// series, with knobs for the failures the adapters must handle. Set knobs
// before the adapter under test sends its first request.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace halvane::testing {

struct FakeKline {
  std::int64_t open_ms = 0;
  std::int64_t close_ms = 0;  // open + interval - 1
  std::string open, high, low, close, volume;  // as the exchanges send them: text
};

// `count` consecutive candles of `interval_ms` whose last one is still forming
// at now_ms (it opened at the start of the interval that holds now_ms).
std::vector<FakeKline> make_series(std::int64_t now_ms, std::int64_t interval_ms, int count);

// One series behind /fapi/v1/klines and /fapi/v1/exchangeInfo, plus archive
// files under /data/futures/um/... (zip bytes by path; other paths 404).
class FakeBinance {
 public:
  explicit FakeBinance(std::vector<FakeKline> series);
  std::string base_url() const { return server.base_url(); }
  std::vector<RecordedRequest> kline_requests() const;
  std::vector<std::string> archive_paths() const;  // archive paths requested, in order

  FakeServer server;
  std::vector<FakeKline> series;
  int kline_status = 200;       // anything else is answered with kline_error_body
  std::string kline_error_body = "{}";
  std::string kline_body;       // when set, sent instead of the computed page
  bool ignore_end_time = false;  // answer every page as if it were the first
  std::map<std::string, std::string> archive_files;
  std::string exchange_info = R"({"symbols":[]})";
};

// /api/v5/market/history-candles (newest first, "after" cursor, confirm flag)
// and /api/v5/public/instruments.
class FakeOkx {
 public:
  explicit FakeOkx(std::vector<FakeKline> series);
  std::string base_url() const { return server.base_url(); }
  std::vector<RecordedRequest> candle_requests() const;

  FakeServer server;
  std::vector<FakeKline> series;
  int status = 200;
  std::string body;  // when set, sent instead of the computed page
  bool ignore_cursor = false;
  std::string instruments = R"({"code":"0","data":[]})";
};

// POST /info: candleSnapshot over [startTime, endTime] (the newest 5000) and allPerpMetas.
class FakeHyperliquid {
 public:
  explicit FakeHyperliquid(std::vector<FakeKline> series);
  std::string base_url() const { return server.base_url(); }
  std::vector<RecordedRequest> snapshot_requests() const;

  FakeServer server;
  std::vector<FakeKline> series;
  int status = 200;
  std::string body;  // when set, sent instead of the computed page
  bool omit_close_time = false;
  std::string perp_metas = "[]";
};

// A ZIP archive (in memory) holding the given members.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);
// The archive CSV of a series, with the exchange's header line.
std::string archive_csv(const std::vector<FakeKline>& series, bool microseconds = false);

}  // namespace halvane::testing
