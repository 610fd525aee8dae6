/*
 * Exercises the validation of option contracts, quotes, snapshots, strategies and runner
 * configurations, plus reading snapshot files and looking up the framework. Small builders return
 * valid JSON documents; each case changes one or two fields and checks either the parsed value or
 * a fragment of the error message. Numbers matter in two ways throughout: their value must be in
 * range, and their written form decides how many decimal places survive.
 */
#include "frameworks/options_income/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frameworks/options_income/framework.h"
#include "frameworks/options_income/loaders.h"
#include "frameworks/registry.h"
#include "support/errors.h"

using namespace halvane;
using namespace halvane::frameworks::options;

namespace {
// A valid contract whose symbol and underlying can be varied. The symbol is not checked against
// the expiry, strike or right, so short made-up symbols work.
Json contract(const char* symbol, const char* underlying = "BTCUSDT") {
  return {{"symbol", symbol}, {"underlying", underlying}, {"base_asset", "BTC"}, {"quote_asset", "USDT"},
          {"settle_asset", "USDT"}, {"expiry", "2026-01-04T08:00:00+00:00"}, {"strike", "60000"}, {"right", "put"},
          {"contract_unit", "1"}, {"min_quantity", "0.01"}, {"max_quantity", "100"}, {"quantity_step", "0.01"}};
}

Json snapshot(Json contracts, Json quotes, const char* underlying = "BTCUSDT") {
  return {{"underlying", underlying}, {"index_price", "60000"}, {"observed_at", "2026-01-01T00:00:00+00:00"},
          {"source", "test"}, {"contracts", contracts}, {"quotes", quotes}};
}

// The extra fields are laid over a valid wheel strategy: existing keys are replaced, new ones
// added. A case therefore has to name only what it changes.
Json strategy(Json extra = Json::object()) {
  Json j = {{"strategy_id", "wheel-btc"}, {"kind", "wheel"}, {"name", "Wheel"}, {"underlying", "BTCUSDT"},
            {"capital_quote", 10000}};
  j.update(extra);
  return j;
}

template <class T>
std::string failure(const Json& j) {
  try {
    from_json<T>(j);
    return "";
  } catch (const ValidationError& e) {
    return e.what();
  }
}

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string write_temp(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  auto path = std::filesystem::temp_directory_path() / ("options-models-" + std::to_string(::getpid()) + "-" + name);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its path is handed out.
  std::ofstream(path) << text;
  return path.string();
}
}  // namespace

TEST(OptionsModels, ContractsQuotesAndSnapshotRules) {
  auto c = from_json<OptionContract>(contract(" btc-260104-60000-p "));
  EXPECT_EQ(c.symbol, "BTC-260104-60000-P");
  EXPECT_EQ(format_iso(c.expiry), "2026-01-04T08:00:00+00:00");
  // Symbols are trimmed and raised to upper case, but a lower-case underlying is refused rather
  // than corrected.
  EXPECT_TRUE(mentions(failure<OptionContract>(contract("BTC-1", "btcusdt")), "underlying"));
  Json naive = contract("BTC-260104-60000-P");
  naive["expiry"] = "2026-01-04T08:00:00";
  EXPECT_TRUE(mentions(failure<OptionContract>(naive), "datetime must include a timezone"));
  // An offset is converted to UTC: 08:00 at +08:00 is 00:00.
  naive["expiry"] = "2026-01-04T08:00:00+08:00";
  EXPECT_EQ(format_iso(from_json<OptionContract>(naive).expiry), "2026-01-04T00:00:00+00:00");
  Json inverted = contract("BTC-260104-60000-P");
  inverted["max_quantity"] = "0.001";
  EXPECT_TRUE(mentions(failure<OptionContract>(inverted), "max_quantity must be at least min_quantity"));

  struct Case { const char* bid; const char* ask; bool ok; };
  // An ask of zero means that there is none, so a bid of 2 against it is not crossed, while 2
  // against 1 is.
  for (const auto& q : std::vector<Case>{{"0", "0", true}, {"2", "1", false}, {"2", "0", true}}) {
    std::string f = failure<OptionQuote>({{"symbol", "BTC-1-P"}, {"bid_price", q.bid}, {"ask_price", q.ask}});
    EXPECT_EQ(f.empty(), q.ok) << q.bid << "/" << q.ask << ": " << f;
    if (!q.ok) {
      EXPECT_TRUE(mentions(f, "option bid_price cannot exceed ask_price"));
    }
  }

  // The unknown symbols are listed in the opposite order to the one expected in the message, which
  // shows that they are sorted there.
  Json quotes = Json::array({{{"symbol", "X-2-PUT"}}, {{"symbol", "X-1-PUT"}}, {{"symbol", "BTC-A-P"}}});
  EXPECT_TRUE(mentions(failure<OptionsMarketSnapshot>(snapshot(Json::array({contract("BTC-A-P")}), quotes)),
                       "quotes reference unknown contracts: ['X-1-PUT', 'X-2-PUT']"));
  // The two symbols differ only in case, so uniqueness is judged after they are normalised.
  EXPECT_TRUE(mentions(failure<OptionsMarketSnapshot>(
                           snapshot(Json::array({contract("BTC-A-P"), contract("btc-a-p")}), Json::array({{{"symbol", "BTC-A-P"}}}))),
                       "option contract symbols must be unique"));
  EXPECT_TRUE(mentions(failure<OptionsMarketSnapshot>(
                           snapshot(Json::array({contract("ETH-A-P", "ETHUSDT")}), Json::array({{{"symbol", "ETH-A-P"}}}))),
                       "all option contracts must match snapshot underlying"));
}

TEST(OptionsModels, StrategyDefaultsBoundsAndCrossFieldRules) {
  // The older framework version is accepted on this path and raised to the current one.
  auto s = strategy_from_json(strategy({{"framework_version", "0.1.0"}}));
  EXPECT_EQ(s.framework_version, "0.2.0");
  Json out = to_json(s);
  // Decimals are written as strings with their places kept, as in "0.50"; whole-number settings
  // stay JSON numbers, and an unset optional value is written as null.
  EXPECT_EQ(out["capital_quote"], "10000");
  EXPECT_EQ(out["wheel_cash_collateral_fraction"], "0.50");
  EXPECT_EQ(out["paper_fee_rate"], "0.0003");
  EXPECT_EQ(out["roll_before_hours"], 24);
  EXPECT_EQ(out["win_probability_override"], nullptr);

  struct Case { Json extra; const char* message; };
  // Several cases change one field and rely on the default of its partner: a lower delta bound of
  // 0.3 exceeds the default upper bound, and 5 open tranches exceed the default tranche count.
  // Changing those defaults can make such a case valid.
  std::vector<Case> cases = {
      {{{"framework_version", "0.3.0"}}, "framework_version"},
      {{{"underlying", "btcusdt"}}, "underlying"},
      {{{"min_dte", "5"}, {"max_dte", "4"}}, "max_dte must be at least min_dte"},
      {{{"win_probability_override", "0.7"}}, "win_probability_override and probability_source must be provided together"},
      {{{"probability_source", "manual"}}, "win_probability_override and probability_source must be provided together"},
      {{{"dca_put_delta_min", "0.3"}}, "dca_put_delta_max must be at least dca_put_delta_min"},
      {{{"dca_max_open_tranches", 5}}, "dca_max_open_tranches cannot exceed dca_tranche_count"},
      {{{"capital_quote", "0"}}, "Input should be greater than 0"},
      {{{"paper_fee_rate", "0.02"}}, "Input should be less than or equal to 0.01"},
      {{{"capital_quote", "ten"}}, "Input should be a valid decimal"},
      {{{"roll_before_hours", "2.5"}}, "valid integer"},
      {{{"surprise", 1}}, "Extra inputs are not permitted"},
  };
  for (const auto& c : cases) {
    std::string f = failure<OptionsIncomeStrategyConfig>(strategy(c.extra));
    EXPECT_TRUE(mentions(f, c.message)) << c.extra.dump() << ": " << f;
  }
  // The counterpart to the refusals above: both probability fields together are accepted, and so
  // is a whole number given as text.
  EXPECT_EQ(failure<OptionsIncomeStrategyConfig>(
                strategy({{"win_probability_override", "0.7"}, {"probability_source", "manual"}, {"roll_before_hours", "48"}})),
            "");
}

TEST(OptionsModels, RunnerConfigMigrationsAndNumbersFromTheirText) {
  // The parser keeps each number's source text, which is how 10000.50 and 0.010 retain their final
  // zeros instead of passing through a double. The document has the old versions at both levels,
  // so the nested strategy has to be migrated too. An integer field also accepts 48.0 because its
  // value is whole.
  auto config = options_config_from_json(parse_json_keep_number_text(
      R"({"config_version":1,"strategies":[{"strategy_id":"wheel-btc","kind":"wheel","name":"Wheel",)"
      R"("underlying":"BTCUSDT","capital_quote":10000.50,"minimum_bid":0.010,"roll_before_hours":48.0,)"
      R"("framework_version":"0.1.0"}],"framework_version":"0.1.0"})"));
  EXPECT_EQ(config.config_version, 2);
  EXPECT_EQ(config.operation_mode, "scheduled");
  EXPECT_TRUE(config.auto_open_uninitialized);
  EXPECT_EQ(config.strategies[0].capital_quote.to_string(), "10000.50");
  EXPECT_EQ(config.strategies[0].minimum_bid.to_string(), "0.010");
  EXPECT_EQ(config.strategies[0].roll_before_hours, 48);
  EXPECT_EQ(config.strategies[0].framework_version, "0.2.0");
  EXPECT_EQ(config.framework_version, "0.2.0");
  EXPECT_EQ(config.market_data.base_url, kOfficialBaseUrl);

  // Migration fills in the operation mode only when it is absent; an explicit "manual" survives.
  auto manual = options_config_from_json(
      Json{{"config_version", 1}, {"operation_mode", "manual"}, {"strategies", Json::array({strategy()})}});
  EXPECT_EQ(manual.operation_mode, "manual");
  EXPECT_TRUE(manual.auto_open_uninitialized);

  auto refused = [](Json doc) {
    try {
      options_config_from_json(std::move(doc));
      return std::string();
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_TRUE(mentions(refused({{"strategies", Json::array({strategy(), strategy()})}}),
                       "strategies[].strategy_id must be unique"));
  // At least one strategy is required.
  EXPECT_TRUE(mentions(refused({{"strategies", Json::array()}}), "strategies"));
  EXPECT_TRUE(mentions(refused({{"strategies", Json::array({strategy()})}, {"schema", "x"}}), "Extra inputs"));
  EXPECT_TRUE(mentions(refused({{"strategies", Json::array({strategy()})},
                                {"market_data", {{"base_url", "https://example.com"}}}}),
                       "base_url"));
}

TEST(OptionsModels, SnapshotFiles) {
  // The price is a C++ double here, so dumping it writes 1.5 and the final zero is already lost
  // before the file exists.
  Json one = snapshot(Json::array({contract("BTC-A-P")}), Json::array({{{"symbol", "BTC-A-P"}, {"bid_price", 1.50}}}));
  // A file may hold one bare snapshot or an object with a "snapshots" list. Either way the result
  // is keyed by underlying, which is why two snapshots for the same one are refused below.
  auto single = load_options_snapshots(write_temp("one.json", one.dump()));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.at("BTCUSDT").quotes[0].bid_price.to_string(), "1.5");
  std::string twice = Json{{"snapshots", Json::array({one, one})}}.dump();
  EXPECT_EQ(halvane::testing::message_of<ValueError>([&] { load_options_snapshots(write_temp("two.json", twice)); }),
            "snapshot file contains duplicate underlying values");
  auto text = load_options_snapshots(write_temp("text.json", R"({"snapshots":[)" + one.dump() + "]}"));
  EXPECT_EQ(text.size(), 1u);
  // The original lexeme decides the exponent, not a double.
  std::string lexeme = one.dump();
  // The text "1.5" occurs only in the bid price of this document, so the first match is the right
  // place to restore the zero.
  lexeme.replace(lexeme.find("1.5"), 3, "1.50");
  EXPECT_EQ(load_options_snapshots(write_temp("lex.json", lexeme)).at("BTCUSDT").quotes[0].bid_price.to_string(), "1.50");
}

TEST(OptionsModels, FrameworkIsRegisteredAndRefusesCandleStrategies) {
  // The lookup ignores surrounding spaces and letter case, and returns the same object as
  // framework(), not a copy.
  const auto* fw = frameworks::get_framework(" Options-Income ");
  ASSERT_EQ(fw, &framework());
  EXPECT_EQ(fw->manifest().framework_id, "options-income");
  EXPECT_EQ(fw->manifest().version, "0.2.0");
  EXPECT_EQ(fw->manifest().capabilities.front(), "options-chain");
  // The general strategy type can name this framework and parse, but resolving it fails because
  // the framework works on its own configuration type.
  auto spec = core::from_json<core::StrategySpec>(
      Json{{"kind", "grid"}, {"name", "grid bot"}, {"framework_id", "options-income"}, {"framework_version", "0.2.0"}});
  EXPECT_EQ(halvane::testing::message_of<FrameworkCompatibilityError>([&] { frameworks::resolve_framework(spec); }),
            "options-income requires OptionsIncomeStrategyConfig, not StrategySpec");
}
