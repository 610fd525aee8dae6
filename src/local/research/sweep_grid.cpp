/*
 * Turns --param specs into a grid of parameter values and maps a position in that grid to a
 * request and back. Each spec is cut at its first equals sign and expanded, as a range or a list,
 * into one axis. Combinations are computed from their index and not stored, so axis and value
 * order must stay the same for an index to keep its meaning. Results carry that index: rank()
 * breaks ties with it and ranked_summary() recovers the parameters from it.
 */
#include "local/research/sweep_grid.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"

namespace halvane::local {

namespace {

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
  // "1.5e2" has one written place and exponent 2, so 1 - 2 is raised to 0. An exponent that does
  // not parse counts as 0.
  return std::clamp(places - exponent, 0, 15);
}

// A listed value: an integer stays an integer (a period), then numbers,
// booleans, and any other text as a string.
Json listed_value(const std::string& text) {
  // The order decides the type: "20" becomes an integer, "0.5" a double, and only the exact
  // lower-case words become booleans, so "True" stays a string.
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
  // 0.1:0.3:0.1 divides to 1.9999999999999998, which floor alone would turn into 1 and so lose
  // 0.3; with the small addition it gives 2, and count is 3.
  double span = std::floor((*stop - *start) / *step + 1e-9);
  // Negated so that a NaN or infinite span is refused too. It has to come before the cast, which
  // is undefined for a double that std::size_t cannot hold.
  if (!(span < static_cast<double>(SweepGrid::kMaxCombinations))) bad_param(spec, "too many values");
  auto count = static_cast<std::size_t>(span) + 1;
  // STOP does not matter here: 10:20.5:5 gives the integers 10, 15 and 20.
  bool integral = parse_strict_int64(parts[0]) && parse_strict_int64(parts[2]);
  int places = std::max(decimals_of(parts[0]), decimals_of(parts[2]));
  std::vector<Json> values;
  for (std::size_t k = 0; k < count; ++k) {
    // Computed from START and not from the value before, so rounding errors do not add up along
    // the range.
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

// Writes one value under the strategy's parameters, reading dots in the name as nesting:
// "exit.stop" sets stop inside exit. Missing or null levels become objects, a level holding
// anything else is refused, and an existing final value is replaced.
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

const RankKey kRankKeys[] = {
    {"sharpe", [](const core::BacktestMetrics& m) { return m.sharpe; }, true},
    {"total_return_pct", [](const core::BacktestMetrics& m) { return m.total_return_pct; }, true},
    {"final_equity", [](const core::BacktestMetrics& m) { return m.final_equity; }, true},
    {"max_drawdown_pct", [](const core::BacktestMetrics& m) { return m.max_drawdown_pct; }, false},
    {"win_rate_pct", [](const core::BacktestMetrics& m) { return m.win_rate_pct; }, true},
    {"trade_count", [](const core::BacktestMetrics& m) { return static_cast<double>(m.trade_count); }, true},
    {"fees_paid", [](const core::BacktestMetrics& m) { return m.fees_paid; }, false},
};

}  // namespace

SweepGrid SweepGrid::parse(const std::vector<std::string>& specs) {
  if (specs.empty()) throw ValueError("give at least one --param NAME=START:STOP:STEP");
  SweepGrid grid;
  for (const auto& spec : specs) {
    Axis axis = parse_axis(spec);
    for (const auto& other : grid.axes_)
      if (other.name == axis.name) bad_param(spec, "parameter given twice");
    grid.size_ *= axis.values.size();
    if (grid.size_ > kMaxCombinations)
      throw ValueError("the grid has more than " + std::to_string(kMaxCombinations) + " combinations");
    grid.axes_.push_back(std::move(axis));
  }
  return grid;
}

SweepGrid SweepGrid::from_json(const Json& axes) {
  SweepGrid grid;
  if (!axes.is_array() || axes.empty()) throw ValueError("grid: expected a list of axes");
  for (const auto& a : axes) {
    // An axis needs at least one value because combination() divides by the number of values.
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("values") ||
        !a["values"].is_array() || a["values"].empty())
      throw ValueError("grid: an axis is {name, values}");
    grid.axes_.push_back({a["name"].get<std::string>(), a["values"].get<std::vector<Json>>()});
    grid.size_ *= grid.axes_.back().values.size();
    if (grid.size_ > kMaxCombinations) throw ValueError("grid: too many combinations");
  }
  return grid;
}

Json SweepGrid::to_json() const {
  Json out = Json::array();
  for (const auto& a : axes_) out.push_back({{"name", a.name}, {"values", a.values}});
  return out;
}

Json SweepGrid::combination(std::size_t index) const {
  std::vector<const Json*> picked(axes_.size());
  // Reads index as a number with one digit per axis, the last axis changing fastest. With axes of
  // 2 and 3 values, index 4 gives 4 % 3 = 1 and 4 / 3 = 1, then 1 % 2 = 1: the second value of
  // both.
  for (std::size_t a = axes_.size(); a-- > 0;) {
    picked[a] = &axes_[a].values[index % axes_[a].values.size()];
    index /= axes_[a].values.size();
  }
  Json out = Json::object();
  for (std::size_t a = 0; a < axes_.size(); ++a) out[axes_[a].name] = *picked[a];
  return out;
}

std::optional<std::size_t> SweepGrid::index_of(const Json& parameters) const {
  if (!parameters.is_object() || parameters.size() != axes_.size()) return std::nullopt;
  std::size_t index = 0;
  for (const auto& axis : axes_) {
    auto value = parameters.find(axis.name);
    if (value == parameters.end()) return std::nullopt;
    auto at = std::find(axis.values.begin(), axis.values.end(), *value);
    if (at == axis.values.end()) return std::nullopt;
    // Reverses combination(): with axes of 2 and 3 values, both at position 1, index goes from 0 *
    // 2 + 1 = 1 to 1 * 3 + 1 = 4.
    index = index * axis.values.size() + static_cast<std::size_t>(at - axis.values.begin());
  }
  return index;
}

Json SweepGrid::request(const Json& base, std::size_t index) const {
  Json parameters = combination(index);
  Json request = base;
  for (const auto& axis : axes_) set_parameter(request["strategy"], axis.name, parameters[axis.name]);
  return request;
}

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

void rank(std::vector<RankedMetrics>& succeeded, const RankKey& key) {
  std::sort(succeeded.begin(), succeeded.end(), [&](const RankedMetrics& a, const RankedMetrics& b) {
    // Equal metrics fall back to the index, because std::sort does not keep the order of equal
    // elements and ties could otherwise come out in any order.
    if (key.better(a.metrics, b.metrics)) return true;
    if (key.better(b.metrics, a.metrics)) return false;
    return a.index < b.index;
  });
}

// Takes the front of succeeded as it stands, so rank() must have sorted it with the same key. The
// failed count is an unsigned difference, so combinations must not be below succeeded.size().
Json ranked_summary(const SweepGrid& grid, const RankKey& key, std::size_t top,
                    const std::vector<RankedMetrics>& succeeded, std::size_t combinations) {
  Json best = Json::array();
  for (std::size_t r = 0; r < std::min(top, succeeded.size()); ++r)
    best.push_back({{"rank", r + 1},
                    {"parameters", grid.combination(succeeded[r].index)},
                    {"metrics", core::to_json(succeeded[r].metrics)}});
  return {{"combinations", combinations},
          {"succeeded", succeeded.size()},
          {"failed", combinations - succeeded.size()},
          {"rank", key.name},
          {"top", std::move(best)}};
}

Shard Shard::parse(const std::string& text) {
  auto slash = text.find('/');
  std::optional<std::int64_t> k, n;
  if (slash != std::string::npos) {
    k = parse_strict_int64(std::string_view(text).substr(0, slash));
    n = parse_strict_int64(std::string_view(text).substr(slash + 1));
  }
  // Text without a slash leaves k and n empty and is refused here, as are "0/8" and "9/8". K is
  // returned as typed, counting from 1.
  if (!k || !n || *n < 1 || *k < 1 || *k > *n || *n > static_cast<std::int64_t>(SweepGrid::kMaxCombinations))
    throw ValueError("--shard is K/N with 1 <= K <= N (for example 3/8)");
  return {static_cast<std::size_t>(*k), static_cast<std::size_t>(*n)};
}

}  // namespace halvane::local
