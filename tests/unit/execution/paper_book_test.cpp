/*
 * Follows one paper book, a JSON value passed into each call and replaced by its result, through
 * adds, a reduction, a reversal, a mark and a close. Units are signed, so a negative fill sells.
 * Valuation adds realised and unrealised profit to the capital given.
 */
#include "execution/paper_book.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace halvane::execution {
namespace {

TEST(PaperBook, AveragesAddsRealisesReductionsAndReopensAReversalAtItsPrice) {
  Json book = Json(nullptr);
  // Average after both buys: (2 * 100 + 2 * 110) / 4 = 105.
  book = paper_book_fill(book, "BTC/USDT", 2, 100);
  book = paper_book_fill(book, "BTC/USDT", 2, 110);
  EXPECT_DOUBLE_EQ(book["positions"]["BTC/USDT"]["average_price"].get<double>(), 105);
  book = paper_book_fill(book, "BTC/USDT", -3, 120);  // closes 3 of 4 at +15 each
  EXPECT_DOUBLE_EQ(book["realized_pnl"].get<double>(), 45);
  EXPECT_DOUBLE_EQ(book["positions"]["BTC/USDT"]["units"].get<double>(), 1);
  book = paper_book_fill(book, "BTC/USDT", -2, 90);  // closes 1 at -15, opens 1 short at 90
  EXPECT_DOUBLE_EQ(book["realized_pnl"].get<double>(), 30);
  EXPECT_DOUBLE_EQ(book["positions"]["BTC/USDT"]["units"].get<double>(), -1);
  EXPECT_DOUBLE_EQ(book["positions"]["BTC/USDT"]["average_price"].get<double>(), 90);
  book = paper_book_mark(book, "BTC/USDT", 80);
  book = paper_book_mark(book, "ETH/USDT", 5);  // nothing held: nothing changes
  // The short of 1 opened at 90 is marked at 80, a gain of 10, so equity is 1000 + 30 + 10 = 1040.
  Json valued = paper_book_valuation(book, 1000);
  EXPECT_DOUBLE_EQ(valued["unrealized_pnl"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(valued["equity"].get<double>(), 1040);
  ASSERT_EQ(valued["positions"].size(), 1u);
  EXPECT_EQ(valued["positions"][0]["symbol"], "BTC/USDT");

  // Flat again: the position is gone, the realised profit stays.
  book = paper_book_fill(book, "BTC/USDT", 1, 70);
  EXPECT_TRUE(book["positions"].empty());
  // Buying back at 70 realises 90 - 70 = 20 on top of 30, hence 1050.
  EXPECT_DOUBLE_EQ(paper_book_valuation(book, 1000)["equity"].get<double>(), 1050);
}

TEST(PaperBook, AnEmptyBookIsWorthItsCapitalAndNonFiniteFillsAreRefused) {
  EXPECT_DOUBLE_EQ(paper_book_valuation(Json::object(), 500)["equity"].get<double>(), 500);
  // Either number can spoil the book, so units and price are each tried.
  EXPECT_THROW(paper_book_fill(Json(nullptr), "X", std::nan(""), 1), ValueError);
  EXPECT_THROW(paper_book_fill(Json(nullptr), "X", 1, std::numeric_limits<double>::infinity()), ValueError);
}

}  // namespace
}  // namespace halvane::execution
