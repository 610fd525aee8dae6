/*
 * Turns the command options into an opened candle source, downloads candles through it and reports
 * on stderr where they came from. The source and the exchange's progress callback share one
 * progress object, so counts reported during a fetch reach the line that fetch_source_candles
 * starts and finishes. That line is drawn both by the callback and by a ticker thread, under one
 * mutex. Open the source first, then fetch, then report with the fetched candles.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "core/settings.h"
#include "exchanges/endpoints.h"
#include "exchanges/factory.h"
#include "exchanges/market_data_cache.h"
#include "exchanges/public/public_candles.h"
#include "local/cli/market_data_options.h"
#include "local/state_dir.h"

namespace halvane::local {


// Shows "held/requested" on stderr once a download has run for two seconds,
// and only when stderr is a terminal (never in pipes, logs or tests). While a
// request is outstanding (a slow venue, a retry, an archive search) a ticker
// keeps the line alive with the seconds waited, so a wait is never silent.
class DownloadProgress {
 public:
  // Destroying a std::thread that is still joinable ends the program, so the ticker is joined here
  // even when finish() was never called.
  ~DownloadProgress() { finish(); }
  void start() {
    // Joins the ticker of an earlier start, since assigning over a joinable thread would end the
    // program. It runs before the lock because finish() takes the same non-recursive mutex.
    finish();
    std::lock_guard lock(mutex_);
    started_ = last_ = progress_at_ = std::chrono::steady_clock::now();
    shown_ = false;
    held_ = requested_ = 0;
    if (!::isatty(STDERR_FILENO)) return;
    running_ = true;
    ticker_ = std::thread([this] { tick(); });
  }
  void update(std::size_t held, std::size_t requested) {
    std::lock_guard lock(mutex_);
    held_ = held;
    requested_ = requested;
    auto now = std::chrono::steady_clock::now();
    // Set before the early returns, so the seconds waited restart at each report, even one that
    // draws nothing.
    progress_at_ = now;
    if (now - started_ < std::chrono::seconds(2) || !::isatty(STDERR_FILENO)) return;
    // A report 100 ms after the last drawn count is skipped, one after 250 ms is drawn.
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    show(now, false);
  }
  void finish() {
    {
      // Cleared under the mutex, so the ticker cannot miss the change between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    // Joined with the mutex released: the ticker must take it again to leave its wait, so joining
    // under the lock would deadlock.
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard lock(mutex_);
    // The line end is written only after something was drawn, and a second finish() prints
    // nothing.
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  // The caller must hold mutex_.
  void show(std::chrono::steady_clock::time_point now, bool waiting) {
    if (waiting) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_).count();
      if (requested_ == 0)
        std::fprintf(stderr, "\r正在下载 K 线（等待响应 %llds）   ", static_cast<long long>(waited));
      else
        std::fprintf(stderr, "\r正在下载 K 线：%zu/%zu（等待响应 %llds）   ", held_, requested_,
                     static_cast<long long>(waited));
    } else {
      // The trailing spaces cover the end of a longer waiting line, because a carriage return
      // erases nothing.
      std::fprintf(stderr, "\r正在下载 K 线：%zu/%zu                    ", held_, requested_);
      last_ = now;
    }
    std::fflush(stderr);
    shown_ = true;
  }
  void tick() {
    std::unique_lock lock(mutex_);
    // A timeout with running_ still true enters the body, about once a second; a cleared running_
    // ends the loop. The mutex is free during the wait, so update() can get in.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_; })) {
      auto now = std::chrono::steady_clock::now();
      if (now - started_ >= std::chrono::seconds(2) && now - progress_at_ >= std::chrono::seconds(1)) show(now, true);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool running_ = false;
  std::chrono::steady_clock::time_point started_, last_, progress_at_;
  std::size_t held_ = 0, requested_ = 0;
  bool shown_ = false;
};

std::vector<OptionSpec> market_data_options(bool source_required) {
  return {
      OptionSpec{.name = "--source",
                 .kind = OptionKind::text,
                 .help = "K 线来源：binance、okx、hyperliquid 为公开行情（经本地缓存），paper 为演示行情",
                 .required = source_required,
                 .choices = exchanges::candle_source_names()},
      state_dir_option(),
      endpoints_option(),
      OptionSpec{.name = "--proxy-mode",
                 .kind = OptionKind::text,
                 // Checked by the route itself, which also takes " Direct " as direct.
                 .help = "出口路由：system（环境代理）、direct（不用代理）或 custom（--proxy-url）"},
      OptionSpec{.name = "--proxy-url", .kind = OptionKind::text, .help = "http:// 或 https:// 代理地址（无认证）"},
      OptionSpec{.name = "--no-cache", .kind = OptionKind::flag, .help = "不读写本地 K 线缓存，直接下载"},
  };
}

CandleSource open_candle_source(const ParsedArgs& args) {
  const core::ids::CandleSourceKind& kind = exchanges::candle_source(args.require("--source"));
  // Positional, so the order must follow the fields of CandleSource; the port and the cached flag
  // are filled in below.
  CandleSource out{kind.source, kind.connector, kind.data_source, nullptr, false,
                   std::make_shared<DownloadProgress>()};

  exchanges::ExchangeOptions options;
  options.connector_id = kind.connector;
  options.live_enabled = false;
  options.proxy_url = args.get("--proxy-url");
  options.proxy_mode = args.get("--proxy-mode");  // absent: a URL means custom
  if (auto file = args.get("--endpoints")) options.endpoints = exchanges::load_endpoints(*file);
  // Captures the shared pointer by value, so the display outlives every copy of this callback.
  options.progress = [progress = out.progress](std::size_t held, std::size_t requested) {
    progress->update(held, requested);
  };
  out.port = exchanges::create_exchange(kind.source, core::Settings{}, options);

  if (out.source != "paper" && !args.flag("--no-cache")) {
    std::string path = (std::filesystem::path(resolve_state_dir(args.get("--state-dir"))) / "market-data.db").string();
    // The cache takes the place of the direct port, so later fetches go through it. The state
    // directory is resolved on this path only.
    out.port = std::make_shared<exchanges::MarketDataCache>(path)->wrap(kind.connector, out.port);
    out.cached = true;
  }
  return out;
}

std::vector<core::Candle> fetch_source_candles(const CandleSource& source, const std::string& symbol,
                                               const std::string& timeframe, int limit) {
  source.progress->start();
  try {
    auto candles = source.port->fetch_ohlcv(symbol, timeframe, limit);
    source.progress->finish();
    return candles;
  } catch (const exchanges::SourceUnreachableError& e) {
    source.progress->finish();
    // The one hint a person needs when the venue cannot be reached from here.
    throw RuntimeError(std::string(e.what()) +
                       "；可用 --proxy-mode custom --proxy-url URL 走代理，或用 --endpoints 指向可达的端点");
  } catch (...) {
    source.progress->finish();
    throw;
  }
}

void report_source(const CandleSource& source, const std::string& symbol, const std::string& timeframe,
                   const std::vector<core::Candle>& candles) {
  Json line = {{"source", source.source}, {"connector", source.connector_id}, {"data_source", source.data_source}};
  if (!source.cached) line["cache_status"] = "disabled";
  Json metadata;
  // A port without provenance leaves metadata null, and the loop below then adds nothing.
  if (auto* provenance = dynamic_cast<core::CandleProvenance*>(source.port.get()))
    metadata = provenance->dataset_metadata(symbol, timeframe, candles);
  // Merged last, so a metadata key replaces a field of the same name set above, cache_status
  // included.
  for (auto& [key, value] : metadata.items()) line[key] = value;
  std::string text = dump_compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace halvane::local
