/*
 * Reduces the votes of several child strategies to one signal per symbol, then turns the signals
 * of all symbols into portfolio weights. In the symbol pipeline, alpha votes are merged by the
 * chosen mode, confirmations and vetoes may flatten the result, and polarity, the neutral latch,
 * the short block and the risk controls follow in that order. Allocation and the rebalance
 * threshold are separate steps over many symbols, each with a vector form and a map form that
 * wraps it. Nothing is kept here between calls: the previous signal, the risk state and the
 * current weights come from the caller.
 */
#include "local/composites/combination.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"

namespace halvane::local::composites {

namespace technical = frameworks::technical;

namespace {

constexpr double kNeutral = 1e-12;

int sign_of(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

struct Alpha {
  double signal, weight;
};

// The threshold itself counts as a vote: at 0.05, a signal of 0.05 gives 1, -0.05 gives -1 and
// 0.04 gives 0.
int vote_of(double signal, double threshold) {
  if (signal >= threshold) return 1;
  if (signal <= -threshold) return -1;
  return 0;
}

double weighted_mean(std::span<const Alpha> alpha, double total_weight) {
  double sum = 0;
  for (const auto& a : alpha) sum += a.signal * a.weight;
  return sum / total_weight;
}

// Needs at least one alpha, and a nonzero total weight for the modes that divide by it. The
// median, max_conviction and priority_fallback modes ignore weights.
double alpha_signal(std::span<const Alpha> alpha, double total_weight, const CombinationSettings& s) {
  const double t = s.signal_threshold;
  switch (s.mode) {
    case CombinationMode::weighted_vote:
    // Signal strength is dropped once a vote is cast: 0.9 at weight 2 against -0.1 at weight 1
    // gives (2 - 1) / 3 = 0.33.
    case CombinationMode::majority_vote: {
      double sum = 0;
      for (const auto& a : alpha) sum += vote_of(a.signal, t) * a.weight;
      return sum / total_weight;
    }
    case CombinationMode::quorum: {
      double pos_w = 0, neg_w = 0, pos_sum = 0, neg_sum = 0;
      for (const auto& a : alpha) {
        int v = vote_of(a.signal, t);
        if (v > 0) pos_w += a.weight, pos_sum += a.signal * a.weight;
        if (v < 0) neg_w += a.weight, neg_sum += a.signal * a.weight;
      }
      // Abstainers count towards the quorum but not the average. With signals 0.4, 0.2, 0 and
      // weights 1, 1, 2, the positive share is 2 / 4 = 0.5 and the result 0.6 / 2 = 0.3. If both
      // sides reach the ratio, the positive one wins because it is tested first.
      if (pos_w / total_weight >= s.quorum_ratio) return pos_sum / pos_w;
      if (neg_w / total_weight >= s.quorum_ratio) return neg_sum / neg_w;
      return 0.0;
    }
    case CombinationMode::unanimous: {
      // Votes are compared rather than signs, so a single abstaining alpha among voters makes the
      // result 0.
      int first = vote_of(alpha.front().signal, t);
      for (const auto& a : alpha)
        if (vote_of(a.signal, t) != first) return 0.0;
      return first == 0 ? 0.0 : weighted_mean(alpha, total_weight);
    }
    case CombinationMode::robust_median: {
      std::vector<double> values;
      values.reserve(alpha.size());
      for (const auto& a : alpha) values.push_back(a.signal);
      std::sort(values.begin(), values.end());
      std::size_t n = values.size();
      // An even count averages the middle pair: 0.1, 0.2, 0.6, 0.9 gives 0.4.
      return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    case CombinationMode::max_conviction: {
      const Alpha* best = &alpha.front();
      // The strict comparison keeps the earlier alpha when two are equally strong.
      for (const auto& a : alpha)
        if (std::fabs(a.signal) > std::fabs(best->signal)) best = &a;
      return best->signal;
    }
    case CombinationMode::priority_fallback:
      // Priority is simply the order of the votes, so callers must not reorder them.
      for (const auto& a : alpha)
        if (std::fabs(a.signal) >= t) return a.signal;
      return 0.0;
    case CombinationMode::weighted_average:
      break;
  }
  return weighted_mean(alpha, total_weight);
}

}  // namespace

ChildRole parse_child_role(const std::string& role) {
  if (role == "alpha") return ChildRole::alpha;
  if (role == "confirmation") return ChildRole::confirmation;
  if (role == "veto") return ChildRole::veto;
  throw ValueError("unknown child role: " + role);
}

// An unknown name falls back to the weighted average instead of throwing as an unknown role does;
// "weighted_average" itself takes the same path.
CombinationMode parse_combination_mode(const std::string& mode) {
  static const std::pair<const char*, CombinationMode> table[] = {
      {"weighted_vote", CombinationMode::weighted_vote},   {"majority_vote", CombinationMode::majority_vote},
      {"quorum", CombinationMode::quorum},                 {"unanimous", CombinationMode::unanimous},
      {"robust_median", CombinationMode::robust_median},   {"max_conviction", CombinationMode::max_conviction},
      {"priority_fallback", CombinationMode::priority_fallback}};
  for (const auto& [name, value] : table)
    if (mode == name) return value;
  return CombinationMode::weighted_average;
}

Json CombinationTrace::to_json(const CombinationSettings& s) const {
  // A reason means nothing was combined, so the remaining fields would only show defaults.
  if (!reason.empty()) return Json{{"reason", reason}};
  return Json{{"operator", s.mode_name},
              {"alpha_inputs", alpha_inputs},
              {"confirmation_inputs", confirmation_inputs},
              {"veto_inputs", veto_inputs},
              {"confirmation_blocked", confirmation_blocked},
              {"vetoed", vetoed},
              {"signal_threshold", s.signal_threshold},
              {"quorum_ratio", s.quorum_ratio},
              {"deadband", s.deadband}};
}

CombinationResult combine(std::span<const ChildVote> votes, const CombinationSettings& settings) {
  CombinationResult out;
  if (votes.empty()) {
    out.trace.reason = "no_inputs";
    return out;
  }
  // At most 20 children: a small buffer on the stack keeps this off the heap.
  Alpha alpha_buffer[32];
  std::vector<Alpha> alpha_heap;
  Alpha* alpha = alpha_buffer;
  // Sized by all votes, which bounds the number of alphas, so the loop below needs no capacity
  // check.
  if (votes.size() > std::size(alpha_buffer)) {
    alpha_heap.resize(votes.size());
    alpha = alpha_heap.data();
  }
  std::size_t alpha_count = 0;
  double total_weight = 0;
  for (const auto& v : votes) {
    if (v.role != ChildRole::alpha) continue;
    alpha[alpha_count++] = {v.signal, v.weight};
    total_weight += v.weight;
  }
  CombinationTrace& trace = out.trace;
  if (alpha_count == 0) {
    trace.reason = "no_alpha_inputs";
    return out;
  }
  const double t = settings.signal_threshold;
  double s = alpha_signal(std::span<const Alpha>(alpha, alpha_count), total_weight, settings);
  // Taken before the deadband applies, so confirmations and vetoes are judged, and traced, even
  // against a signal that the deadband then removes.
  int direction = sign_of(s);
  trace.alpha_inputs = static_cast<int>(alpha_count);
  for (const auto& v : votes) {
    if (v.role == ChildRole::confirmation) {
      ++trace.confirmation_inputs;
      if (std::fabs(v.signal) < t || sign_of(v.signal) != direction) trace.confirmation_blocked = true;
    } else if (v.role == ChildRole::veto) {
      ++trace.veto_inputs;
      // A veto acts on strength alone; its sign does not matter.
      if (direction != 0 && std::fabs(v.signal) >= t) trace.vetoed = true;
    }
  }
  // A flat result cannot be confirmed, even by a zero signal that passes a zero threshold above.
  if (trace.confirmation_inputs > 0 && direction == 0) trace.confirmation_blocked = true;
  if (trace.confirmation_blocked || trace.vetoed || std::fabs(s) < settings.deadband) s = 0.0;
  out.signal = std::clamp(s, -1.0, 1.0);
  return out;
}

double apply_signal_polarity(double raw_signal, bool inverted) { return inverted ? -raw_signal : raw_signal; }

// Holds the previous signal through a neutral one: after 0.6, a raw 0 returns 0.6. A veto bypasses
// the hold so that it really flattens, whereas a blocked confirmation does not.
LatchResult apply_neutral_signal_latch(double raw_signal, double previous_signal, bool enabled, bool vetoed) {
  if (enabled && !vetoed && std::fabs(raw_signal) <= kNeutral && std::fabs(previous_signal) > kNeutral)
    return {previous_signal, true};
  return {raw_signal, false};
}

Json SymbolTrace::to_json(const ParentPolicy& policy) const {
  Json out = combination.to_json(policy.combination);
  out["combined_signal_before_polarity"] = combined_before_polarity;
  out["signal_inverted"] = policy.invert_signal;
  out["raw_combined_signal"] = raw_combined;
  out["neutral_signal_latched"] = latched;
  out["short_blocked"] = short_blocked;
  out["risk"] = risk.diagnostics();
  out["final_signal"] = final_signal;
  return out;
}

// The previous signal must already have its polarity applied, since the latch returns it without
// inverting it.
SymbolTrace run_symbol_pipeline(std::span<const ChildVote> votes, const ParentPolicy& policy, double previous_signal,
                                double price, technical::RiskState& risk_state) {
  SymbolTrace trace;
  CombinationResult combined = combine(votes, policy.combination);
  trace.combination = combined.trace;
  trace.combined_before_polarity = combined.signal;
  double raw = apply_signal_polarity(combined.signal, policy.invert_signal);
  LatchResult latch = apply_neutral_signal_latch(raw, previous_signal, policy.hold_on_neutral_signal,
                                                 combined.trace.vetoed);
  // Recorded after the latch but before the short block, so the trace still shows a short that was
  // refused.
  trace.raw_combined = latch.signal;
  trace.latched = latch.latched;
  trace.short_blocked = latch.signal < 0 && !policy.allow_short;
  double allowed = trace.short_blocked ? 0.0 : latch.signal;
  trace.risk = technical::step_risk_controls(policy.risk_controls, allowed, price, previous_signal, risk_state);
  trace.final_signal = trace.risk.signal;
  return trace;
}

std::vector<double> allocate_exposures(std::span<const double> signals, const std::string& sizing_mode,
                                       double normalization_multiplier, double normalization_floor_ratio) {
  std::vector<double> slices(signals.size());
  if (signals.empty()) return slices;
  auto count = static_cast<double>(signals.size());
  // Flat symbols keep their share of the divisor: 0.6 among four symbols becomes 0.15.
  for (std::size_t i = 0; i < signals.size(); ++i) slices[i] = std::clamp(signals[i], -1.0, 1.0) / count;
  if (sizing_mode != "normalize_active") return slices;
  double m = std::clamp(normalization_multiplier, 1e-12, 20.0);
  double gross = 0;
  // Each slice is scaled in place and the gross is summed from the scaled values.
  for (double& slice : slices) gross += std::fabs(slice *= m);
  if (gross <= kNeutral) return slices;
  double floor = std::clamp(normalization_floor_ratio, 0.0, 1.0);
  // Raises a gross below the floor and caps one above 1. With gross 0.3 and floor 0.9 the scale is
  // min(3.33, 3) = 3; with gross 2 it is 0.5.
  double scale = std::min(1.0 / gross, std::max(1.0, floor / gross));
  for (double& slice : slices) slice *= scale;
  return slices;
}

std::vector<double> rebalance_weights(std::span<const double> current, std::span<const double> proposed,
                                      double threshold_ratio) {
  double t = std::clamp(threshold_ratio, 0.0, 0.5);
  std::vector<double> out(proposed.begin(), proposed.end());
  if (t == 0) return out;
  double gross = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Exits to flat, reversals and new positions always pass.
    if (current[i] * proposed[i] > 0 && std::fabs(current[i] - proposed[i]) < t) out[i] = current[i];
    gross += std::fabs(out[i]);
  }
  // Kept weights can push the total over 1: holding 0.50 instead of the proposed 0.48 beside a new
  // 0.52 gives 1.02.
  if (gross > 1)
    for (double& w : out) w /= gross;
  return out;
}

std::map<std::string, double> allocate_portfolio_exposures(const std::map<std::string, double>& signals,
                                                           const std::string& sizing_mode,
                                                           double normalization_multiplier,
                                                           double normalization_floor_ratio) {
  std::vector<double> values;
  for (const auto& [symbol, signal] : signals) values.push_back(signal);
  values = allocate_exposures(values, sizing_mode, normalization_multiplier, normalization_floor_ratio);
  std::map<std::string, double> out;
  std::size_t i = 0;
  // The map iterates in the same key order as above, so each value returns to its own symbol.
  for (const auto& [symbol, signal] : signals) out[symbol] = values[i++];
  return out;
}

std::map<std::string, double> apply_rebalance_threshold(const std::map<std::string, double>& current_weights,
                                                        const std::map<std::string, double>& proposed_weights,
                                                        double threshold_ratio) {
  // This path returns the proposal as it is, without adding zero entries for symbols held only in
  // the current weights.
  if (std::clamp(threshold_ratio, 0.0, 0.5) == 0) return proposed_weights;
  // Every symbol of either map; an absent weight is flat.
  std::map<std::string, double> out;
  for (const auto& [symbol, w] : current_weights) out[symbol] = 0;
  for (const auto& [symbol, w] : proposed_weights) out[symbol] = 0;
  std::vector<double> current, proposed;
  for (const auto& [symbol, ignored] : out) {
    auto c = current_weights.find(symbol);
    auto p = proposed_weights.find(symbol);
    current.push_back(c == current_weights.end() ? 0.0 : c->second);
    proposed.push_back(p == proposed_weights.end() ? 0.0 : p->second);
  }
  std::vector<double> weights = rebalance_weights(current, proposed, threshold_ratio);
  std::size_t i = 0;
  for (auto& [symbol, w] : out) w = weights[i++];
  return out;
}

}  // namespace halvane::local::composites
