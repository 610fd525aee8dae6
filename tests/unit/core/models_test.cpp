/*
 * Checks the rules of the core records by reading small JSON texts through each record's schema.
 * Refusals mostly go through record_failure, whose text is empty when the record was accepted and
 * otherwise carries the message, so a test can look for the fragment that names the broken rule.
 * Accepted text is read into a record and its normalised members compared. The remaining tests use
 * the same schemas to write, to recheck named fields and to produce a JSON Schema, which must
 * agree with what a read enforces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "core/models.h"
#include "support/errors.h"

using namespace halvane;
using namespace halvane::core;
using halvane::testing::record_failure;

TEST(Candle, PricesMustBePositiveAndFinite) {
  // Only low breaks the rule here, and zero is enough to break it: the bound is exclusive.
  EXPECT_NE(record_failure<Candle>(R"({"timestamp":"2024-01-01T00:00:00Z","open":1,"high":1,"low":0,"close":1})")
                .find("price must be positive"),
            std::string::npos);
  // The positive rule is for prices; a volume of 0 is accepted.
  EXPECT_EQ(record_failure<Candle>(R"({"timestamp":"2024-01-01T00:00:00Z","open":1,"high":1,"low":1,"close":1,"volume":0})"), "");
  // Non-finite values built in code must not pass "greater than 0" (JSON text
  // such as 1e400 is already refused by the reader).
  Json inf = Json::parse(R"({"timestamp":"2024-01-01T00:00:00Z","open":1,"high":1,"low":1,"close":1})");
  inf["open"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(Candle::schema().read(inf), ValidationError);
  // Put back a good price first, so the next refusal can only come from the volume.
  inf["open"] = 1.0;
  inf["volume"] = std::nan("");
  EXPECT_THROW(Candle::schema().read(inf), ValidationError);
  EXPECT_THROW(parse_json(R"({"open":1e400})"), JsonError);
  // A candle built directly never went through the schema, so validate_candle has to catch the NaN
  // itself. NaN compares false with everything, so a test written as "refuse if <= 0" would let it
  // pass.
  Candle c{UtcTime{0}, 1, 1, 1, std::nan(""), 0};
  EXPECT_THROW(validate_candle(c), ValidationError);
}

TEST(StrategySpec, SymbolIsMeasuredAsReceivedThenTrimmedAndUpperCased) {
  // The text gives no id, version or capital, so the read supplies them; the id it makes has 12
  // characters.
  auto s = StrategySpec::schema().read(Json::parse(R"({"kind":"trend","name":"ab","symbol":"  btc/usdt  "})"));
  EXPECT_EQ(s.symbol, "BTC/USDT");
  EXPECT_EQ(s.id.size(), 12u);
  EXPECT_EQ(s.version, "0.1.0");
  EXPECT_EQ(s.capital, 1000.0);
  // Eight characters of symbol and 33 spaces. Trimmed first, this would be a good symbol, so the
  // refusal shows that the length is measured before trimming.
  std::string padded = "BTC/USDT" + std::string(33, ' ');  // 41 characters
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","symbol":")" + padded + "\"}"), "");
  // Five spaces trim to nothing, and the message has to say so.
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","symbol":"     "})").find("blank"), std::string::npos);
}

TEST(StrategySpec, RulesAndPatterns) {
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","framework_id":"technical-indicators"})")
                .find("framework_id and framework_version must be provided together"),
            std::string::npos);
  // An unknown key is tolerated in this record, whereas StrategyExecutionRoute refuses one.
  EXPECT_EQ(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","unknown_key":1})"), "");
  // Json(tf).dump() escapes the value and quotes it; substr(1) drops the opening quote because the
  // prefix already has one. The newline in "1h\n" therefore arrives as a valid escape, and the
  // refusal comes from the timeframe rule, not the JSON reader. The bytes d9 a1 are an
  // Arabic-Indic digit one, which must not count as a digit.
  for (const char* tf : {"0m", "0h", "1h\n", "\xd9\xa1h", "99999999999999999999m"})
    EXPECT_NE(record_failure<StrategySpec>(std::string(R"({"kind":"trend","name":"ab","timeframe":")") + Json(tf).dump().substr(1) + "}"), "")
        << tf;
  // A count of zero or one too long for the clock has the timeframe's form: the
  // message says what is wrong with it instead of quoting the pattern.
  for (const char* tf : {"0h", "00d", "99999999999999999999m"})
    EXPECT_NE(record_failure<StrategySpec>(std::string(R"({"kind":"trend","name":"ab","timeframe":")") + tf + "\"}")
                  .find("Timeframe count must be a positive whole number within range"),
              std::string::npos)
        << tf;
  // The unit is wrong here, not the count, so this one does get the pattern message.
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","timeframe":"1y"})").find("should match pattern"),
            std::string::npos);
  // In a raw string \n is left for the JSON reader to turn into a newline. Some regex dialects let
  // "$" match before a final newline, which would accept this version.
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","version":"1.0.0\n"})"), "");
  // These mix values out of range with values of the wrong type. Neither true nor "5" is converted
  // to a number, and an explicit null is refused although leaving capital out gives 1000.
  for (const char* capital : {"0", "-1", "1e300", "100000001", "true", "\"5\"", "null"})
    EXPECT_NE(record_failure<StrategySpec>(std::string(R"({"kind":"trend","name":"ab","capital":)") + capital + "}"), "") << capital;
}

TEST(StrategySpec, SignalDefinitionIsChosenByTypeOrByItsRequiredField) {
  // No "type" is given, so the presence of expression selects the formula definition;
  // strategy_kind selects the built-in one further down.
  auto f = StrategySpec::schema().read(Json::parse(R"({"kind":"trend","name":"ab","signal_definition":{"expression":"close > 1"}})"));
  ASSERT_NE(as_formula(f.signal_definition), nullptr);
  EXPECT_EQ(as_formula(f.signal_definition)->language, "halvane-formula-v1");
  auto b = StrategySpec::schema().read(Json::parse(R"({"kind":"trend","name":"ab","signal_definition":{"strategy_kind":"grid"}})"));
  EXPECT_TRUE(std::holds_alternative<BuiltinSignalDefinition>(*b.signal_definition));
  // With a type named, that type's own rules apply: an empty expression fails, and so does a type
  // that is not known.
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","signal_definition":{"type":"formula","expression":""}})"), "");
  EXPECT_NE(record_failure<StrategySpec>(R"({"kind":"trend","name":"ab","signal_definition":{"type":"python","code":"x"}})"), "");
  // Round trip keeps the definition.
  Json written = StrategySpec::schema().write(f);
  EXPECT_EQ(written["signal_definition"]["expression"], "close > 1");
  EXPECT_EQ(written["signal_definition"]["formula_hash"], nullptr);
}

TEST(StrategyExecutionRoute, ClosedRecordAndRulesInOrder) {
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"surprise":1})").find("Extra inputs are not permitted"), std::string::npos);
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"mode":"live","market":"spot","leverage":2,"account_ref":"acct_1"})")
                .find("现货运行位置只允许 leverage=1"),
            std::string::npos);
  // Two rules are broken at once, leverage 2 on spot and no account_ref, and the message must
  // report the missing account. The case above supplies the account, which brings the leverage
  // rule to light.
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"mode":"live","market":"spot","leverage":2})")
                .find("Live 运行位置必须绑定已验证 account_ref"),
            std::string::npos);
  // The mode is left out and the paper rule still answers, so an omitted mode means paper.
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"account_ref":"acct_1"})").find("Paper 运行位置不能绑定 account_ref"),
            std::string::npos);
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"market":"spot","position_mode":"hedge"})").find("one_way"), std::string::npos);
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"exchange":"    "})"), "");
  EXPECT_NE(record_failure<StrategyExecutionRoute>(R"({"settlement_asset":"   "})"), "");
  // Both fields are trimmed, but the exchange is lower-cased and the asset upper-cased.
  auto r = StrategyExecutionRoute::schema().read(Json::parse(R"({"exchange":" OKX ","settlement_asset":" usdc "})"));
  EXPECT_EQ(r.exchange, "okx");
  EXPECT_EQ(r.settlement_asset, "USDC");
}

TEST(SignalEvent, SignalOutsideUnitRangeIsRefused) {
  // The text stops right after "signal": so that each case appends its number and the closing
  // brace.
  std::string base = R"({"id":"e","signal_key":"k","source_exchange":"paper","strategy_kind":"trend","symbol":"BTC/USDT",
    "timeframe":"1h","price":10,"observed_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-01T01:00:00Z","signal":)";
  EXPECT_NE(record_failure<SignalEvent>(base + "1.2}"), "");
  // The ends of the range belong to it: -1 is accepted.
  EXPECT_EQ(record_failure<SignalEvent>(base + "-1}"), "");
}

TEST(Records, ErrorsNeverEchoTheSubmittedValue) {
  // The name is far too long. The message must say which field failed, yet contain no run of the
  // submitted letters.
  std::string text = record_failure<StrategySpec>(R"({"kind":"trend","name":")" + std::string(120, 'Q') + "\"}");
  EXPECT_NE(text.find("name"), std::string::npos);
  EXPECT_EQ(text.find("QQQQ"), std::string::npos);
}

TEST(Records, ValidatingNamedFieldsChecksAndNormalisesThoseAndRunsTheRules) {
  const Json text =
      Json::parse(R"({"id":"s1","kind":"trend","name":"ab","parameters":{"fast_period":12,"nested":{"a":[1,2.5]}}})");
  StrategySpec s = StrategySpec::schema().read(text);
  // A document the reader owns gives the same record.
  EXPECT_EQ(StrategySpec::schema().write(StrategySpec::schema().read(Json(text))).dump(),
            StrategySpec::schema().write(s).dump());
  // Assigning to members skips the schema, so neither of these values has been checked or
  // normalised yet.
  s.symbol = "  eth/usdt ";
  s.name = "x";  // too short, but not named below
  // The one-letter name does not stop this call because it is not listed. Parameters must come
  // through unchanged, nested values included.
  StrategySpec::schema().validate_fields(s, {"symbol", "parameters"});
  EXPECT_EQ(s.symbol, "ETH/USDT");
  EXPECT_EQ(s.parameters, text["parameters"]);
  try {
    StrategySpec::schema().validate_fields(s, {"name"});
    ADD_FAILURE() << "a named field that does not hold passed";
  } catch (const ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("name"), std::string::npos);
  }
  // Repair the name first, so that the framework pair is the only thing wrong with the record.
  s.name = "ab";
  s.framework_id = "technical-indicators";
  EXPECT_THROW(StrategySpec::schema().validate_fields(s, {"symbol"}), ValidationError);  // the record rule
}

TEST(Records, JsonSchemaFollowsTheDescriptorTable) {
  Json s = StrategyExecutionRoute::schema().json_schema();
  EXPECT_EQ(s["title"], "StrategyExecutionRoute");
  // The published schema must say what the reader does: this record is closed to extra keys.
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["leverage"]["minimum"], 1.0);
  EXPECT_EQ(s["properties"]["leverage"]["maximum"], 50.0);
  Json spec = StrategySpec::schema().json_schema();
  // Every other field may be omitted, which is why the short texts in these tests get by with kind
  // and name.
  EXPECT_EQ(spec["required"], Json::parse(R"(["kind","name"])"));
}

namespace {
// Walks a schema and checks that each "$ref" names an entry in defs. The first 8 characters,
// "#/$defs/", are cut off, so "#/$defs/Candle" is looked up as "Candle". A "$ref" has to be a
// string at least that long, or get or substr throws.
void expect_refs_resolve(const Json& node, const Json& defs, const std::string& record) {
  if (node.is_object()) {
    if (auto ref = node.find("$ref"); ref != node.end()) {
      EXPECT_TRUE(defs.contains(ref->get<std::string>().substr(8))) << record << " " << *ref;
    }
  }
  // Iterating over a scalar Json yields the scalar itself, so without this test the recursion
  // would not end.
  if (node.is_structured())
    for (const auto& child : node) expect_refs_resolve(child, defs, record);
}
}  // namespace

TEST(Records, JsonSchemasAreSelfContained) {
  const std::vector<std::pair<std::string, Json>> schemas = {
      {"StrategySpec", StrategySpec::schema().json_schema()},
      {"BotCreateRequest", BotCreateRequest::schema().json_schema()},
      {"BacktestRequest", BacktestRequest::schema().json_schema()},
      {"BacktestResult", BacktestResult::schema().json_schema()},
  };
  for (const auto& [name, schema] : schemas) {
    // Must stop the test on failure: the schema is const here, and operator[] on a const Json
    // requires the key to exist.
    ASSERT_TRUE(schema.contains("$defs")) << name;
    expect_refs_resolve(schema, schema["$defs"], name);
  }
  // Index 2 is BacktestRequest, so reordering the list above changes what is checked here.
  // FormulaSignalDefinition is reached through StrategySpec, which shows that nested definitions
  // are carried up to the top.
  const Json& defs = schemas[2].second["$defs"];
  EXPECT_TRUE(defs.contains("StrategySpec"));
  EXPECT_TRUE(defs.contains("FormulaSignalDefinition"));
  EXPECT_TRUE(defs.contains("Candle"));
}

TEST(Records, IntegerFieldsTakeWholeNumbersOnly) {
  auto route = [](const std::string& leverage) { return record_failure<StrategyExecutionRoute>(R"({"leverage":)" + leverage + "}"); };
  // What counts is the value, not the spelling: 2.0 is whole and accepted.
  EXPECT_EQ(route("2.0"), "");
  EXPECT_NE(route("2.5").find("fractional part"), std::string::npos);
  // 1e300 is whole as well, so it needs its own refusal before any conversion to an integer.
  EXPECT_NE(route("1e300").find("too large"), std::string::npos);
  EXPECT_NE(route("\"2\"").find("valid integer"), std::string::npos);
  EXPECT_NE(route("true").find("valid integer"), std::string::npos);
  EXPECT_NE(route("51").find("less than or equal to 50"), std::string::npos);
}

// A number from outside is bounded on every side its rule leaves open, so no
// product of such numbers overflows; a bound of the rule's own wins.
TEST(Records, NumbersWithoutABoundOfTheirOwnStayWithinTheRecordMagnitude) {
  // The prefix ends at the close price, so a case can set close alone or add a volume after it.
  const std::string candle = R"({"timestamp":"2024-01-01T00:00:00Z","open":1,"high":1,"low":1,"close":)";
  struct Case {
    std::string json;
    std::string failure;  // empty when accepted
  } cases[] = {
      {candle + R"(1e18,"volume":-1e18})", ""},
      {candle + R"(1.5e18})", "close\n  Input should be less than or equal to 1e+18"},
      {candle + R"(1,"volume":1e300})", "volume\n  Input should be less than or equal to 1e+18"},
      {candle + R"(1,"volume":-2e18})", "volume\n  Input should be greater than or equal to -1e+18"},
  };
  for (const auto& c : cases) {
    const std::string failure = record_failure<Candle>(c.json);
    // A failure text spans two lines, the field and then the reason, so a match also proves which
    // field was refused. The first case sits exactly on both limits, 1e18 and -1e18, and passes:
    // they are inclusive.
    if (c.failure.empty()) EXPECT_EQ(failure, "") << c.json;
    else EXPECT_NE(failure.find(c.failure), std::string::npos) << c.json << " -> " << failure;
  }
  Json schema = Candle::schema().json_schema();
  EXPECT_EQ(schema["properties"]["volume"]["maximum"], 1e18);
  EXPECT_EQ(schema["properties"]["volume"]["minimum"], -1e18);
  EXPECT_FALSE(schema["properties"]["close"].contains("minimum"));  // its own "greater than 0"
  // Leverage keeps its own maximum of 50; the general 1e18 does not replace it.
  EXPECT_EQ(StrategyExecutionRoute::schema().json_schema()["properties"]["leverage"]["maximum"], 50.0);
}

TEST(Candle, IntegerTimestampsAreSecondsOrMillisecondsWithinFourDigitYears) {
  auto at = [](const std::string& ts) {
    return Candle::schema().read(Json::parse(R"({"open":1,"high":1,"low":1,"close":1,"timestamp":)" + ts + "}")).timestamp;
  };
  // The same instant in seconds and in milliseconds must give the same time; the size of the
  // number decides the unit.
  EXPECT_EQ(format_iso(at("1700000000")), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_iso(at("1700000000000")), "2023-11-14T22:13:20+00:00");
  // The last millisecond of year 9999 is accepted and the next one refused. At the other end, year
  // 1 starts at -62135596800000, so one millisecond earlier is refused too.
  EXPECT_EQ(format_iso(at("253402300799999")), "9999-12-31T23:59:59.999000+00:00");
  EXPECT_THROW(at("253402300800000"), ValidationError);
  EXPECT_THROW(at("-62135596800001"), ValidationError);
  // This is the largest unsigned 64-bit value. Forced into a signed one it would become -1, a
  // moment before 1970, instead of an error.
  EXPECT_THROW(at("18446744073709551615"), ValidationError);
}
