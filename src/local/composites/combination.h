// The pure pipeline that turns the children's signals into the parent's target
// portfolio: the combination of one symbol's children, polarity, the neutral-
// signal latch, short blocking and the risk overlay, then the allocation of the
// symbols' signals under the gross limit and the rebalance threshold. The
// composite backtest and the run cycle share it, so a preview and a cycle on
// the same candles agree.
#pragma once
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/models.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::local::composites {

enum class ChildRole { alpha, confirmation, veto };
ChildRole parse_child_role(const std::string& role);  // ValueError for another text

enum class CombinationMode {
  weighted_average, weighted_vote, majority_vote, quorum, unanimous, robust_median, max_conviction, priority_fallback
};
// Any unrecognised text combines as weighted_average.
CombinationMode parse_combination_mode(const std::string& mode);

// One child's contribution to its symbol, in child order.
struct ChildVote {
  double signal = 0;
  double weight = 1;
  ChildRole role = ChildRole::alpha;
};

struct CombinationSettings {
  std::string mode_name = "weighted_average";  // reported as the trace's operator
  CombinationMode mode = CombinationMode::weighted_average;
  double signal_threshold = 0.05, quorum_ratio = 0.5, deadband = 0.05;
};

struct CombinationTrace {
  std::string reason;  // "no_inputs" or "no_alpha_inputs"; empty when combined
  int alpha_inputs = 0, confirmation_inputs = 0, veto_inputs = 0;
  bool confirmation_blocked = false, vetoed = false;
  Json to_json(const CombinationSettings& settings) const;
};

struct CombinationResult {
  double signal = 0;
  CombinationTrace trace;
};

CombinationResult combine(std::span<const ChildVote> votes, const CombinationSettings& settings);

double apply_signal_polarity(double raw_signal, bool inverted);

struct LatchResult {
  double signal = 0;
  bool latched = false;
};
LatchResult apply_neutral_signal_latch(double raw_signal, double previous_signal, bool enabled, bool vetoed);

// The parent-level policies of one symbol.
struct ParentPolicy {
  CombinationSettings combination;
  bool invert_signal = false, hold_on_neutral_signal = false, allow_short = true;
  frameworks::technical::TechnicalRiskControls risk_controls;
};

struct SymbolTrace {
  CombinationTrace combination;
  double combined_before_polarity = 0, raw_combined = 0, final_signal = 0;
  bool latched = false, short_blocked = false;
  frameworks::technical::RiskStep risk;
  Json to_json(const ParentPolicy& policy) const;
};

// One symbol through combination, polarity, latch, short blocking and the risk
// overlay. `risk_state` is the symbol's state, replaced by its next one.
SymbolTrace run_symbol_pipeline(std::span<const ChildVote> votes, const ParentPolicy& policy, double previous_signal,
                                double price, frameworks::technical::RiskState& risk_state);

// Signed fractions of the gross limit, one per signal, in the signals' order.
std::vector<double> allocate_exposures(std::span<const double> signals, const std::string& sizing_mode,
                                       double normalization_multiplier, double normalization_floor_ratio);
// The threshold over weights of the same symbols in the same order.
std::vector<double> rebalance_weights(std::span<const double> current, std::span<const double> proposed,
                                      double threshold_ratio);

// Signed fractions of the gross limit per symbol.
std::map<std::string, double> allocate_portfolio_exposures(const std::map<std::string, double>& signals,
                                                           const std::string& sizing_mode,
                                                           double normalization_multiplier = 2.0,
                                                           double normalization_floor_ratio = 0.0);

std::map<std::string, double> apply_rebalance_threshold(const std::map<std::string, double>& current_weights,
                                                        const std::map<std::string, double>& proposed_weights,
                                                        double threshold_ratio);

}  // namespace halvane::local::composites
