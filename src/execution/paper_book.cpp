/*
 * Computes paper positions and profit as pure functions: each takes a book, works on a normalized
 * copy and returns a new value, so the caller has to keep the result. The sign of units carries
 * the side, positive for long and negative for short. Fills move units, average price and realized
 * profit, marks move just the mark price, and the valuation derives open profit from the two
 * prices.
 */
#include "execution/paper_book.h"

#include <cmath>

#include "common/errors.h"

namespace halvane::execution {
namespace {

// Below this many units a position is closed: repeated fills at float
// precision must not leave a dust position behind.
constexpr double kFlatUnits = 1e-12;

// A missing key or a value that is not a number reads as 0, which is how a symbol not yet held
// starts out flat.
double number_in(const Json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Carries over just the two known keys; any others in the input are dropped from the result.
Json normalized(const Json& book) {
  Json out = Json::object();
  out["positions"] = book.is_object() && book.contains("positions") && book["positions"].is_object()
                         ? book["positions"] : Json::object();
  out["realized_pnl"] = number_in(book, "realized_pnl");
  return out;
}

void require_finite(double value, const char* what) {
  if (!std::isfinite(value)) throw ValueError(std::string("paper book: ") + what + " must be finite");
}

}  // namespace

Json paper_book_fill(const Json& book, const std::string& symbol, double signed_units, double price) {
  require_finite(signed_units, "units");
  require_finite(price, "price");
  Json out = normalized(book);
  Json& positions = out["positions"];
  const Json held = positions.contains(symbol) ? positions[symbol] : Json::object();
  double units = number_in(held, "units");
  double average = number_in(held, "average_price");
  double realized = out["realized_pnl"].get<double>();
  // From flat or on the same side, the average is weighted by size: 2 units at 10 plus 1 at 13
  // give 3 at 11. No profit is realized here.
  if (units == 0.0 || (units > 0) == (signed_units > 0)) {
    double total = std::fabs(units) + std::fabs(signed_units);
    average = total > 0 ? (std::fabs(units) * average + std::fabs(signed_units) * price) / total : price;
    units += signed_units;
  } else {
    // Only the part that offsets the position realizes profit. Long 3 at 10 and selling 5 at 12
    // closes 3 for a profit of 6 and leaves -2 at 12. The sign factor makes a short gain when the
    // price falls.
    double closing = std::min(std::fabs(units), std::fabs(signed_units));
    realized += closing * (price - average) * (units > 0 ? 1.0 : -1.0);
    double left = units + signed_units;
    // A reversal opens the remainder at this fill's price.
    if ((left > 0) != (units > 0)) average = price;
    units = left;
  }
  // Buying 0.1 and 0.2 and then selling 0.3 leaves about 5.6e-17 units, which counts as flat here.
  if (std::fabs(units) <= kFlatUnits) {
    positions.erase(symbol);
  } else {
    positions[symbol] = Json{{"units", units}, {"average_price", average}, {"mark_price", price}};
  }
  out["realized_pnl"] = realized;
  return out;
}

Json paper_book_mark(const Json& book, const std::string& symbol, double price) {
  Json out = normalized(book);
  // Unlike a fill, a mark with an unusable price is not an error: the previous mark stays.
  if (!std::isfinite(price) || price <= 0 || !out["positions"].contains(symbol)) return out;
  out["positions"][symbol]["mark_price"] = price;
  return out;
}

Json paper_book_valuation(const Json& book, double capital) {
  Json b = normalized(book);
  double unrealized = 0.0;
  Json rows = Json::array();
  for (const auto& [symbol, p] : b["positions"].items()) {
    double units = number_in(p, "units"), average = number_in(p, "average_price"), mark = number_in(p, "mark_price");
    // Signed units cover both sides: -2 units at 12, marked at 9, give an open profit of 6.
    double open = units * (mark - average);
    unrealized += open;
    rows.push_back(Json{{"symbol", symbol}, {"units", units}, {"average_price", average},
                        {"mark_price", mark}, {"unrealized_pnl", open}});
  }
  double realized = b["realized_pnl"].get<double>();
  return Json{{"equity", capital + realized + unrealized},
              {"realized_pnl", realized},
              {"unrealized_pnl", unrealized},
              {"positions", rows}};
}

}  // namespace halvane::execution
