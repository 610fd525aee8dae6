/*
 * Builds the JSON the workbench shows for strategy results: position rows of composites, result
 * rows of paper strategies, and a combined paper equity curve. Values come from recorded results
 * and events, with paper books valued by the execution module; no exchange is asked. The curve
 * takes the rows of paper_results as input, since they fix which strategies count and the capital
 * each starts from.
 */
#include "local/http/paper_results.h"

#include <cmath>
#include <map>

#include "common/numbers.h"
#include "common/time.h"
#include "execution/paper_book.h"

namespace halvane::local::http {
namespace {

// Falls back to one shared empty object when there is no book, so callers need no check of their
// own. The reference otherwise points into result, which must outlive it.
const Json& book_in(const Json& result) {
  static const Json empty = Json::object();
  return result.is_object() && result.contains("paper_book") ? result["paper_book"] : empty;
}

Json result_row(const std::string& id, const char* kind, const std::string& name, const std::string& status,
                double capital, const Json& last_result) {
  Json valuation = execution::paper_book_valuation(book_in(last_result), capital);
  return Json{{"strategy_id", id},
              {"kind", kind},
              {"name", name},
              {"status", status},
              {"capital", capital},
              {"equity", valuation["equity"]},
              {"realized_pnl", valuation["realized_pnl"]},
              {"unrealized_pnl", valuation["unrealized_pnl"]},
              {"positions", valuation["positions"]}};
}

}  // namespace

// One row for each symbol of each composite, live ones included.
Json composite_position_rows(const std::vector<composites::CompositeStrategyRecord>& records) {
  Json rows = Json::array();
  for (const auto& r : records) {
    bool live = r.execution_mode == "live";
    Json valued = execution::paper_book_valuation(book_in(r.last_result), r.capital)["positions"];
    for (const auto& [symbol, p] : r.positions) {
      // Stays null when the book has no position in this symbol.
      Json paper = nullptr;
      for (const auto& v : valued)
        if (v["symbol"] == symbol) paper = v;
      // The sign comes from target_signal. With signal -1, notional 300 and price 100 the row
      // shows estimated_notional 300 and estimated_units -3.
      double signed_notional = p.target_signal < 0 ? -p.estimated_notional : p.estimated_notional;
      Json row;
      row["composite_id"] = r.id;
      row["strategy_name"] = r.name;
      row["symbol"] = symbol;
      row["execution_mode"] = r.execution_mode;
      row["exchange"] = p.execution_exchange;
      row["account_ref"] = r.account_ref ? Json(*r.account_ref) : Json(nullptr);
      row["status"] = r.status;
      row["direction"] = p.target_signal > 0 ? "long" : p.target_signal < 0 ? "short" : "flat";
      row["target_signal"] = p.target_signal;
      row["portfolio_weight"] = p.portfolio_weight;
      row["reference_price"] = p.reference_price;
      row["estimated_notional"] = round_to(p.estimated_notional, 8);
      // Null rather than a division by zero when no positive price is recorded.
      row["estimated_units"] = p.reference_price > 0 ? Json(round_to(signed_notional / p.reference_price, 12)) : Json(nullptr);
      row["position_source"] = live ? "runtime_live_ledger" : "paper_strategy_ledger";
      // False in both modes, because the row repeats the runtime's own records.
      row["exchange_position_verified"] = false;
      row["reconciliation_status"] = live ? "runtime_recorded_not_exchange_verified" : "paper_ledger";
      row["last_run_at"] = r.last_run_at ? Json(format_iso(*r.last_run_at)) : Json(nullptr);
      row["paper"] = live ? Json(nullptr) : paper;
      rows.push_back(row);
    }
  }
  return rows;
}

// Bots come first, then composites; live strategies are left out.
Json paper_results(const std::vector<core::BotRecord>& bots,
                   const std::vector<composites::CompositeStrategyRecord>& records) {
  Json rows = Json::array();
  for (const auto& bot : bots)
    if (bot.strategy.execution_mode == "paper")
      rows.push_back(result_row(bot.id, "bot", bot.strategy.name, bot.status, bot.strategy.capital, bot.last_result));
  for (const auto& r : records)
    if (r.execution_mode == "paper")
      rows.push_back(result_row(r.id, "composite", r.name, r.status, r.capital, r.last_result));
  return rows;
}

// Walks the events from back to front, so a list with the newest first gives a curve with the
// oldest first. Each accepted event updates one strategy and adds a point with the sum over all.
// With capitals 1000 and 500, an event putting the first at 1100 gives 1600, and a later one
// putting the second at 450 gives 1550.
Json paper_equity_curve(const std::vector<LocalEvent>& events, const Json& results) {
  std::map<std::string, double> capital, latest;
  // latest starts at the capital, so a strategy without events yet still counts in each total.
  for (const auto& row : results) {
    capital[row["strategy_id"]] = row["capital"].get<double>();
    latest[row["strategy_id"]] = row["capital"].get<double>();
  }
  Json curve = Json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    // Passes over events of strategies outside results, live ones among them.
    if (!it->bot_id || !latest.contains(*it->bot_id) || !it->payload.is_object()) continue;
    const std::string& id = *it->bot_id;
    double equity;
    // Composite events carry their equity ready-made; for bots it is worked out from the paper
    // book in the event. A book without positions adds no point.
    if (it->event_type == "composite_cycle_completed" && it->payload.contains("paper_equity") &&
        it->payload["paper_equity"].is_number()) {
      equity = it->payload["paper_equity"].get<double>();
    } else if ((it->event_type == "bot_result" || it->event_type == "bot_run_once") &&
               it->payload.contains("result") && book_in(it->payload["result"]).contains("positions")) {
      equity = execution::paper_book_valuation(book_in(it->payload["result"]), capital[id])["equity"].get<double>();
    } else {
      continue;
    }
    // Must come before latest is updated: a stored NaN would spoil every total until that
    // strategy's next usable event.
    if (!std::isfinite(equity)) continue;
    latest[id] = equity;
    double total = 0.0;
    for (const auto& [_, value] : latest) total += value;
    curve.push_back(Json{{"observed_at", it->created_at}, {"equity", total}});
  }
  return curve;
}

}  // namespace halvane::local::http
