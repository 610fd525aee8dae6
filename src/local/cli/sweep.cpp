// `sweep`: one strategy backtested over a grid of parameter values on a pool
// of threads that share one read of the candles. One JSON line per
// combination, in grid order ({"parameters", "metrics"} or {"parameters",
// "error"}), then one ranked summary line; a terminal also sees a progress line
// on stderr. Only metrics are kept, so memory does not grow with the grid.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/cpus.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/output_buffer.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/cli/backtest_inputs.h"
#include "local/cli/commands.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

constexpr std::size_t kMaxCombinations = 1'000'000;
constexpr int kMaxJobs = 1024;

struct Axis {
  std::string name;  // a parameter, or a nested one as "risk_controls.stop_loss_pct"
  std::vector<Json> values;
};

[[noreturn]] void bad_param(const std::string& spec, const std::string& why) {
  throw ValueError("--param " + spec + ": " + why);
}

// Decimal places a number is written with ("0.25" 2, "5e-3" 3), so that a
// range's values come out as typed: 0.1:0.3:0.1 gives 0.3, not 0.30000000000000004.
int decimals_of(std::string_view text) {
  int places = 0, exponent = 0;
  auto e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    exponent = static_cast<int>(parse_strict_int64(text.substr(e + 1)).value_or(0));
    text = text.substr(0, e);
  }
  if (auto dot = text.find('.'); dot != std::string_view::npos) places = static_cast<int>(text.size() - dot - 1);
  return std::clamp(places - exponent, 0, 15);
}

// A listed value: an integer stays an integer (a period), then numbers,
// booleans, and any other text as a string.
Json listed_value(const std::string& text) {
  if (auto i = parse_strict_int64(text)) return *i;
  if (auto d = parse_strict_double(text)) return *d;
  if (text == "true" || text == "false") return text == "true";
  return text;
}

std::vector<Json> range_values(const std::string& spec, const std::string& body) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = body.find(':', start);
    parts.push_back(body.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() != 3) bad_param(spec, "a range is START:STOP:STEP");
  std::optional<double> start = parse_strict_double(parts[0]), stop = parse_strict_double(parts[1]),
                        step = parse_strict_double(parts[2]);
  if (!start || !stop || !step) bad_param(spec, "START, STOP and STEP must be numbers");
  if (!(*step > 0)) bad_param(spec, "STEP must be positive");
  if (*stop < *start) bad_param(spec, "STOP must not be below START");
  double span = std::floor((*stop - *start) / *step + 1e-9);
  if (!(span < static_cast<double>(kMaxCombinations))) bad_param(spec, "too many values");
  auto count = static_cast<std::size_t>(span) + 1;
  bool integral = parse_strict_int64(parts[0]) && parse_strict_int64(parts[2]);
  int places = std::max(decimals_of(parts[0]), decimals_of(parts[2]));
  std::vector<Json> values;
  for (std::size_t k = 0; k < count; ++k) {
    double v = *start + static_cast<double>(k) * *step;
    if (integral) values.emplace_back(static_cast<std::int64_t>(v));
    else values.emplace_back(round_to(v, places));
  }
  return values;
}

Axis parse_axis(const std::string& spec) {
  auto eq = spec.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
    bad_param(spec, "expected NAME=START:STOP:STEP or NAME=V1,V2,...");
  Axis axis{spec.substr(0, eq), {}};
  std::string body = spec.substr(eq + 1);
  if (body.find(':') != std::string::npos) {
    axis.values = range_values(spec, body);
  } else {
    for (std::size_t start = 0;;) {
      std::size_t at = body.find(',', start);
      std::string item = body.substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (item.empty()) bad_param(spec, "empty value in the list");
      axis.values.push_back(listed_value(item));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  return axis;
}

std::vector<Axis> parse_axes(const std::vector<std::string>& specs) {
  if (specs.empty()) throw ValueError("give at least one --param NAME=START:STOP:STEP");
  std::vector<Axis> axes;
  std::size_t combinations = 1;
  for (const auto& spec : specs) {
    Axis axis = parse_axis(spec);
    for (const auto& other : axes)
      if (other.name == axis.name) bad_param(spec, "parameter given twice");
    combinations *= axis.values.size();
    if (combinations > kMaxCombinations)
      throw ValueError("the grid has more than " + std::to_string(kMaxCombinations) + " combinations");
    axes.push_back(std::move(axis));
  }
  return axes;
}

// The values of combination `index`, the last axis varying fastest.
Json combination(const std::vector<Axis>& axes, std::size_t index) {
  std::vector<const Json*> picked(axes.size());
  for (std::size_t a = axes.size(); a-- > 0;) {
    picked[a] = &axes[a].values[index % axes[a].values.size()];
    index /= axes[a].values.size();
  }
  Json out = Json::object();
  for (std::size_t a = 0; a < axes.size(); ++a) out[axes[a].name] = *picked[a];
  return out;
}

void set_parameter(Json& strategy, const std::string& name, const Json& value) {
  if (!strategy.is_object()) return;  // the request's validation reports it
  Json* at = &strategy["parameters"];
  if (at->is_null()) *at = Json::object();
  std::size_t start = 0;
  for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
    at = &(*at)[name.substr(start, dot - start)];
    if (at->is_null()) *at = Json::object();
    if (!at->is_object()) throw ValueError("parameters." + name.substr(0, dot) + " is not an object");
  }
  (*at)[name.substr(start)] = value;
}

// What ranking reads; lower is better for drawdown and fees.
struct RankKey {
  const char* name;
  double (*read)(const core::BacktestMetrics&);
  bool higher_is_better;
};
const RankKey kRankKeys[] = {
    {"sharpe", [](const core::BacktestMetrics& m) { return m.sharpe; }, true},
    {"total_return_pct", [](const core::BacktestMetrics& m) { return m.total_return_pct; }, true},
    {"final_equity", [](const core::BacktestMetrics& m) { return m.final_equity; }, true},
    {"max_drawdown_pct", [](const core::BacktestMetrics& m) { return m.max_drawdown_pct; }, false},
    {"win_rate_pct", [](const core::BacktestMetrics& m) { return m.win_rate_pct; }, true},
    {"trade_count", [](const core::BacktestMetrics& m) { return static_cast<double>(m.trade_count); }, true},
    {"fees_paid", [](const core::BacktestMetrics& m) { return m.fees_paid; }, false},
};

std::vector<std::string> rank_choices() {
  std::vector<std::string> out;
  for (const auto& k : kRankKeys) out.emplace_back(k.name);
  return out;
}

const RankKey& rank_key(const std::string& name) {
  for (const auto& k : kRankKeys)
    if (name == k.name) return k;
  throw ValueError("unknown --rank " + name);
}

struct Outcome {
  std::string line;  // the combination's output line, newline included
  std::optional<core::BacktestMetrics> metrics;
};

// Everything the workers share, read-only but for the queue of finished lines.
class Sweep {
 public:
  Sweep(Json base_request, std::vector<Axis> axes, SourcedCandles candles)
      : base_(std::move(base_request)), axes_(std::move(axes)), candles_(std::move(candles)) {
    total_ = 1;
    for (const auto& a : axes_) total_ *= a.values.size();
    outcomes_.resize(total_);
    done_.assign(total_, 0);
  }

  std::size_t total() const { return total_; }

  void run(int jobs, OutputBuffer& out, bool progress) {
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back([this] { work(); });
    std::size_t printed = 0;
    while (printed < total_) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return done_[printed] != 0; });
      std::size_t until = printed;
      while (until < total_ && done_[until]) ++until;
      lock.unlock();
      for (; printed < until; ++printed) {
        out.append(outcomes_[printed].line);
        std::string().swap(outcomes_[printed].line);
      }
      out.flush();
      if (progress) show_progress(printed);
    }
    for (auto& w : workers) w.join();
    if (progress) std::fputs("\r\033[K", stderr);
  }

  Json summary(const RankKey& key, std::size_t top) const {
    std::vector<std::size_t> ok;
    for (std::size_t i = 0; i < total_; ++i)
      if (outcomes_[i].metrics) ok.push_back(i);
    std::stable_sort(ok.begin(), ok.end(), [&](std::size_t a, std::size_t b) {
      double x = key.read(*outcomes_[a].metrics), y = key.read(*outcomes_[b].metrics);
      return key.higher_is_better ? x > y : x < y;
    });
    Json best = Json::array();
    for (std::size_t r = 0; r < std::min(top, ok.size()); ++r)
      best.push_back({{"rank", r + 1},
                      {"parameters", combination(axes_, ok[r])},
                      {"metrics", core::to_json(*outcomes_[ok[r]].metrics)}});
    return {{"summary",
             {{"combinations", total_},
              {"succeeded", ok.size()},
              {"failed", total_ - ok.size()},
              {"rank", key.name},
              {"top", std::move(best)}}}};
  }

 private:
  void work() {
    for (std::size_t i; (i = next_.fetch_add(1)) < total_;) {
      Outcome outcome = run_one(i);
      std::lock_guard lock(mutex_);
      outcomes_[i] = std::move(outcome);
      done_[i] = 1;
      ready_.notify_one();
    }
  }

  Outcome run_one(std::size_t index) const {
    Json parameters = combination(axes_, index);
    Json line = {{"parameters", parameters}};
    Outcome outcome;
    try {
      Json request = base_;
      for (const auto& axis : axes_) set_parameter(request["strategy"], axis.name, parameters[axis.name]);
      core::BacktestRequest typed = core::from_json<core::BacktestRequest>(request);
      typed.strategy = technical::framework().normalize(typed.strategy);
      core::BacktestResult result =
          technical::run_backtest(typed, candles_.candles, candles_.data_source, /*keep_curve=*/false);
      line["metrics"] = core::to_json(result.metrics);
      outcome.metrics = result.metrics;
    } catch (const std::bad_alloc&) {
      line["error"] = "out of memory";
    } catch (const std::exception& e) {
      line["error"] = e.what();
    }
    outcome.line = dump_compact(line) + "\n";
    return outcome;
  }

  void show_progress(std::size_t printed) const {
    std::fprintf(stderr, "\rsweep %zu/%zu", printed, total_);
    std::fflush(stderr);
  }

  Json base_;
  std::vector<Axis> axes_;
  SourcedCandles candles_;
  std::size_t total_;
  std::vector<Outcome> outcomes_;
  std::vector<char> done_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
};

int job_count(const ParsedArgs& args, std::size_t combinations) {
  auto jobs = args.get_int("--jobs");
  if (jobs && (*jobs < 1 || *jobs > kMaxJobs))
    throw ValueError("--jobs must be between 1 and " + std::to_string(kMaxJobs));
  std::int64_t n = jobs ? *jobs : usable_cpu_count();
  return static_cast<int>(std::min<std::int64_t>(n, static_cast<std::int64_t>(combinations)));
}

void sweep_command(const ParsedArgs& args) {
  check_candle_options(args);
  std::vector<Axis> axes = parse_axes(args.get_all("--param"));
  const RankKey& key = rank_key(args.get("--rank").value_or("sharpe"));
  std::int64_t top = args.get_int("--top").value_or(10);
  if (top < 0) throw ValueError("--top must not be negative");

  // The strategy as written must stand on its own: the candles it names are
  // read once, before any combination runs.
  Json base = backtest_request_document(args, strategy_document(args));
  core::BacktestRequest request = core::from_json<core::BacktestRequest>(base);
  Sweep sweep(std::move(base), std::move(axes), backtest_candles(args, request.strategy));

  OutputBuffer out(stdout);
  sweep.run(job_count(args, sweep.total()), out, ::isatty(STDERR_FILENO) == 1);
  out.append(dump_compact(sweep.summary(key, static_cast<std::size_t>(top))));
  out.append('\n');
  out.flush();
}

}  // namespace

std::vector<CommandSpec> sweep_commands() {
  std::vector<OptionSpec> own = backtest_input_options();
  own.push_back({.name = "--param",
                 .kind = OptionKind::text,
                 .help = "参数网格：NAME=START:STOP:STEP（含 STOP）或 NAME=V1,V2,...，可重复",
                 .required = true,
                 .repeatable = true});
  own.push_back({.name = "--jobs", .kind = OptionKind::integer, .help = "并行线程数，默认全部 CPU 核心"});
  own.push_back({.name = "--rank",
                 .kind = OptionKind::text,
                 .help = "排名指标",
                 .default_value = "sharpe",
                 .choices = rank_choices()});
  own.push_back({.name = "--top", .kind = OptionKind::integer, .help = "汇总中列出的最佳组合数，默认 10"});
  return {CommandSpec{"sweep", "在一组参数网格上并行回测一个策略，逐行输出每个组合的指标并给出排名",
                      with_source(std::move(own), false), sweep_command}};
}

}  // namespace halvane::local
