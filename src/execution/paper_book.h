// The paper book of one strategy: what its paper fills add up to per symbol
// (signed units at an average entry price, marked at the latest closed price
// the strategy saw) and the profit realised by reducing or reversing positions.
// It travels inside the strategy's stored last result, as plain JSON:
//   {"positions": {symbol: {"units", "average_price", "mark_price"}}, "realized_pnl"}
// so a bot or composite record carries it without a new stored field. Paper
// fills pay no fees; every input number must be finite (ValueError otherwise).
#pragma once
#include <string>

#include "common/json.h"

namespace halvane::execution {

// `book` may be null or an object without the keys (an empty book).
Json paper_book_fill(const Json& book, const std::string& symbol, double signed_units, double price);
Json paper_book_mark(const Json& book, const std::string& symbol, double price);

// {"equity", "realized_pnl", "unrealized_pnl", "positions": [{symbol, units,
// average_price, mark_price, unrealized_pnl}]}; equity = capital + realised + unrealised.
Json paper_book_valuation(const Json& book, double capital);

}  // namespace halvane::execution
