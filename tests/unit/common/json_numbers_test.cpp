// Vectors computed independently with python3 (json.dumps / hashlib / repr / format / round).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/numbers.h"
#include "support/errors.h"
#include "support/same_json.h"

using namespace halvane;

// Exponent form takes over at 1e16 and below 0.0001: 1e15 is written out as "1000000000000000.0"
// but 1e16 as "1e+16", and 0.0001 stays positional while 1e-5 becomes "1e-05". Positional whole
// numbers keep ".0", exponents carry a sign and at least two digits, and -0.0 keeps its minus.
TEST(FormatFloat, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {1e15, "1000000000000000.0"},  {1e16, "1e+16"},       {1e-5, "1e-05"},
      {0.0001, "0.0001"},             {0.1, "0.1"},          {100.0, "100.0"},
      {-0.0, "-0.0"},                 {1.5e-7, "1.5e-07"},   {123456789012345678.0, "1.2345678901234568e+17"},
      {2.5, "2.5"},                   {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},          {12345.678, "12345.678"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(format_float(value), text) << text;
}

// In the positional range the text is the shortest fixed form plus ".0" for
// integers; checked on rounded values (the common case, written by a faster
// path), their neighbours one unit away and arbitrary doubles.
TEST(FormatFloat, PositionalRangeIsTheShortestFixedForm) {
  // A fixed seed lets a failing n be run again with the same value.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-14, 50);
  auto reference = [](double v) {
    char buf[400];
    std::string text(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  };
  for (int n = 0; n < 200000; ++n) {
    double raw = std::ldexp(unit(gen), exponent(gen));
    // A multiple of 4 keeps the raw double, and the other n round it. n = 5 gives a value rounded
    // to 5 decimals, n = 3 one rounded to 3 and moved one double up, n = 7 one rounded to 7 and
    // moved one double down. Since 8 and 9 share no factor, each kind meets each count of decimals
    // from 0 to 8.
    double v = n % 4 == 0 ? raw : round_to(raw, n % 9);
    if (n % 4 == 3) v = std::nextafter(v, n % 8 == 3 ? INFINITY : -INFINITY);
    double magnitude = std::fabs(v);
    // Below 1e-4 format_float switches to exponent form, which the fixed reference cannot match.
    // The draws stay within 2^50, about 1.1e15, so it is the lower bound that skips values here,
    // among them those that rounding turned into zero.
    if (!(magnitude >= 1e-4 && magnitude < 1e16)) continue;
    ASSERT_EQ(format_float(v), reference(v)) << n;
  }
}

// The layout is that of printf's %g: 100000 still fits six digits, while 1e6 needs seven and turns
// to "1e+06". Unlike format_float, whole numbers get no ".0", so 2.0 is "2".
TEST(FormatShort, SixSignificantDigits) {
  const std::pair<double, const char*> cases[] = {{2.0, "2"},        {2.5, "2.5"},      {1e-7, "1e-07"},
                                                  {123456789.0, "1.23457e+08"},        {0.0001, "0.0001"},
                                                  {100000.0, "100000"}, {1e6, "1e+06"}, {-0.5, "-0.5"},
                                                  {1.23456789, "1.23457"}};
  for (auto [value, text] : cases) EXPECT_EQ(format_short(value), text) << text;
}

TEST(RoundTo, TiesToEvenOnTheBinaryValue) {
  struct Case { double x; int n; double expected; };
  // Only 0.125, 0.375, 2.5 and 3.5 are exact ties in binary, and they go to the even last digit:
  // 0.12, 0.38, 2 and 4. The double nearest 2.675 lies slightly below it and gives 2.67; likewise
  // -1.005 is stored slightly nearer zero and gives -1.0.
  const Case cases[] = {{2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},
                        {3.5, 0, 4.0},    {-1.005, 2, -1.0}, {1234.5678, 1, 1234.6}};
  for (const auto& c : cases) EXPECT_EQ(round_to(c.x, c.n), c.expected) << c.x << " " << c.n;
}

namespace {
// The reference: glibc prints the exact binary value rounded half to even.
double round_by_text(double x, int digits) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}
}  // namespace

TEST(RoundTo, IntegerPathIsBitIdenticalToRoundingTheExactDecimalText) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> unit(-1, 1);
  // Magnitudes run from under 2^-30, which round to zero at up to 8 digits, to nearly 2^60, beyond
  // 2^53, where a double has no fraction left to round.
  std::uniform_int_distribution<int> exponent(-30, 60);
  for (int n = 0; n < 50000; ++n) {
    double x = std::ldexp(unit(gen), exponent(gen));
    int digits = n % 9;
    // The sign needs its own check because -0.0 == 0.0 passes the comparison below: -0.001 at two
    // digits must give -0.0, as printf writes "-0.00".
    ASSERT_EQ(std::signbit(round_to(x, digits)), std::signbit(round_by_text(x, digits))) << x;
    ASSERT_EQ(round_to(x, digits), round_by_text(x, digits)) << format_float(x) << " " << digits;
  }
  // Exact binary ties round to even; decimal "ties" that are not exact do not.
  for (double x : {-0.0, 0.125, -0.375, 2.5, 1.0000000050000000, 0.30000000000000004, 1e-300, -1e-300, 5e15, 123.45675})
    for (int digits : {0, 2, 4, 8}) {
      // At two digits 0.125 is a true tie and goes to 0.12; 123.45675 at four digits only looks
      // like one, and the side its stored value lies on decides. 1e-300 and -1e-300 round to zeros
      // of their own sign, and 5e15 has no fraction to lose.
      EXPECT_EQ(round_to(x, digits), round_by_text(x, digits)) << x << " " << digits;
      EXPECT_EQ(std::signbit(round_to(x, digits)), std::signbit(round_by_text(x, digits))) << x;
    }
}

namespace {

// Reference texts built the slow way, from printf and strtod alone.
std::string shortest_digits_reference(double x, int* exponent) {
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first text that reads back as x. Seventeen
  // identify any finite double, so if no shorter text matched, the buffer left by the last pass is
  // the answer. For 0.1 the first try, "1e-01", already matches and gives digits "1" and exponent
  // -1.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  // The sign is dropped here; the caller puts it back from signbit, which also covers -0.0.
  std::string sci = buf[0] == '-' ? buf + 1 : buf;
  auto e = sci.find('e');
  *exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

std::string format_float_reference(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  int exponent;
  std::string digits = shortest_digits_reference(x, &exponent);
  std::string out = std::signbit(x) ? "-" : "";
  // The exponent is that of the first digit, so these bounds mean 1e16 and up, or below 1e-4. For
  // 1.5e-7 the digits are "15" and the exponent -7: "1", ".5" and "e-07". A single digit gets no
  // point, as in "1e+16".
  if (exponent >= 16 || exponent < -4) {
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + ebuf;
  }
  // For 0.0012 the digits are "12" and the exponent -3, so two zeros go between the point and the
  // digits.
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  // int_len counts the digits before the point. 100.0 has digits "1" and exponent 2, so int_len is
  // 3 and two zeros and ".0" are added; 12345.678 has exponent 4 and is split after its fifth
  // digit.
  auto int_len = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Random bit patterns cover every exponent; the rest look like prices and sizes.
std::vector<double> number_sample(std::size_t count) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> price(0, 120000);
  std::uniform_int_distribution<int> decimals(0, 8);
  // The fixed values sit at the edges: both zeros, the smallest subnormal, the smallest normal and
  // the subnormal just below it, the largest finite double, and the doubles on either side of 1e16
  // and 0.0001, where the layout changes.
  std::vector<double> out = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                             1.7976931348623157e308, 1e15, 1e16, 9999999999999998.0, 999999999999999.9,
                             1e15 + 0.5, 1e16 - 2, 0.0001, 0.00009999999999999999, 1e-5, 1.0, 100.0,
                             123456789.0, -42.0, 0.1, 0.30000000000000004, 1.5e-7};
  while (out.size() < count) {
    // The current size picks the kind, so the kinds alternate as the vector grows. A bit pattern
    // that is infinite or NaN adds nothing and leaves the size as it was, so the same case runs
    // again with fresh bits.
    switch (out.size() % 3) {
      case 0: {
        double x = std::bit_cast<double>(gen());
        if (std::isfinite(x)) out.push_back(x);
        break;
      }
      case 1: out.push_back(round_to(price(gen), decimals(gen))); break;
      default: out.push_back(std::nearbyint(price(gen)) * (gen() % 2 ? 1 : -1)); break;
    }
  }
  return out;
}

}  // namespace

TEST(NumberText, FastPathsAreBitIdenticalToPrintfAndStrtod) {
  for (double x : number_sample(100000)) {
    std::string text = format_float(x);
    ASSERT_EQ(text, format_float_reference(x)) << std::bit_cast<std::uint64_t>(x);
    // kFloatTextMax has to hold the longest text in this layout, 24 characters: a sign, 17 digits,
    // a point and an exponent such as "e-308".
    char buf[kFloatTextMax];
    ASSERT_EQ(std::string(buf, write_float(buf, x)), text);

    char g[64];
    std::snprintf(g, sizeof g, "%g", x);
    ASSERT_EQ(format_short(x), g);

    // The text written and three other spellings read back to the same bits.
    std::snprintf(g, sizeof g, "%.20e", x);
    // The largest double has 309 digits before the point; with a sign, a point, at most 11
    // decimals and the terminator it fits well within 400.
    char fixed[400];
    std::snprintf(fixed, sizeof fixed, "%.*f", static_cast<int>(std::bit_cast<std::uint64_t>(x) % 12), x);
    for (const std::string& spelling :
         {text, std::string(g), (text[0] == '-' ? "" : "+") + text, format_short(x), std::string(fixed)}) {
      auto parsed = parse_strict_double(spelling);
      ASSERT_TRUE(parsed.has_value()) << spelling;
      // The expected value is strtod's reading of this spelling, not x, because some spellings
      // drop digits: 1.23456789 becomes "1.23457" in format_short. Comparing bits also tells -0.0
      // from 0.0.
      double expected = std::strtod(spelling.c_str(), nullptr);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected)) << spelling;
    }
  }
  // number_sample holds finite values only, so these are tried apart. NaN is written "nan"
  // whatever its sign bit.
  for (double x : {NAN, -NAN, INFINITY, -INFINITY}) EXPECT_EQ(format_float(x), format_float_reference(x));
  // Below the smallest subnormal strtod gives zero, beyond the largest double nothing.
  for (const char* text : {"1e-400", "-1e-400", "2.4703282292062328e-324", "0e999999", "1." , ".5e-3", "5e22", "5e23",
                           "-0e5", "12345e-3", "1.0020631131019282e+16", "9007199254740993e-27", "1e00022", "3e-0"}) {
    // These texts sit at limits of the conversion. "0e999999" is zero despite its exponent, a
    // point may lack digits on one side, and "2.4703282292062328e-324" lies just above half the
    // smallest subnormal, so it rounds up to 5e-324. 10^22 is the largest power of ten a double
    // holds exactly, hence 5e22 next to 5e23.
    auto parsed = parse_strict_double(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(std::strtod(text, nullptr))) << text;
  }
  // Up to 19 digits: exact ties between two doubles (round to even), and
  // their neighbours one unit of the last digit away.
  std::mt19937_64 gen(3);
  for (int n = 0; n < 20000; ++n) {
    int scale = 54 + n % 10;
    // Shifting leaves scale random bits, and setting the top one makes the number exactly scale
    // bits wide, 54 to 63, which is at most 19 decimal digits.
    std::uint64_t whole = (gen() >> (64 - scale)) | (std::uint64_t{1} << (scale - 1));
    // A double keeps 53 bits, so the low scale - 53 bits are the part rounded away. Clearing them
    // and setting the highest of them lands halfway between two doubles: at scale 56 the low three
    // bits become 100. With whole = 2^53 at scale 54 the tie is 9007199254740993.
    std::uint64_t tie = (whole & ~((std::uint64_t{1} << (scale - 53)) - 1)) | (std::uint64_t{1} << (scale - 54));
    for (std::uint64_t digits : {tie, tie - 1, tie + 1}) {
      std::string text = std::to_string(digits);
      for (int decimals : {0, n % 9, 2 + n % 17}) {
        std::string point = text;
        // The clamp leaves at least one digit before the point. "9007199254740993" has 16 digits,
        // so with decimals = 18 the point moves back 15 places and gives "9.007199254740993".
        if (decimals > 0) point.insert(point.size() - std::min<std::size_t>(decimals, point.size() - 1), ".");
        // The same digits with exponents that move the point back, or further
        // (up to 10^27 and beyond, where the short forms end).
        for (const std::string& spelling :
             {point, text + "e-" + std::to_string(decimals), point + "e" + std::to_string(n % 30),
              point + "E-" + std::to_string(n % 30), point + "e+" + std::to_string(n % 7)}) {
          auto parsed = parse_strict_double(spelling);
          ASSERT_TRUE(parsed.has_value()) << spelling;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed),
                    std::bit_cast<std::uint64_t>(std::strtod(spelling.c_str(), nullptr))) << spelling;
        }
      }
    }
  }
  // Overflow is refused rather than read as infinity, while the underflow cases above are accepted
  // as zero.
  EXPECT_FALSE(parse_strict_double("1.8e308").has_value());
  EXPECT_FALSE(parse_strict_double("-1e309").has_value());
}

TEST(CanonicalJson, SortsKeysEscapesNonAsciiAndKeepsIntegersApart) {
  Json obj = Json::parse(R"({"b":[1,2.0,1e15,1e-5,0.1,100.0],"c":{"z":null,"y":true,"x":-3}})");
  obj["a"] = "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\x01\"\\";
  EXPECT_EQ(dump_canonical(obj),
            R"({"a":"\u00e9\u4e2d\ud83d\ude00\u007f\u0001\"\\","b":[1,2.0,1000000000000000.0,1e-05,0.1,100.0],"c":{"x":-3,"y":true,"z":null}})");
  // Pins the form as well as the value: "sha256:" and 64 lowercase hex digits.
  EXPECT_EQ(canonical_digest(obj), "sha256:64801b339fc10afd641503abab2ff5950552309f0d52eaca32c4fe88c13f8ca8");
}

// The keys are out of alphabetical order on purpose of the check: "valid" must stay ahead of
// "name". Numbers use format_float's layout here too, so 1e16 is "1e+16".
TEST(CompactJson, KeepsOrderAndUtf8) {
  Json obj = Json::object();
  obj["valid"] = true;
  obj["name"] = "中文";
  obj["x"] = 1e16;
  EXPECT_EQ(dump_compact(obj), "{\"valid\":true,\"name\":\"中文\",\"x\":1e+16}");
}

TEST(ParseJson, RefusesBadInputWithJsonError) {
  EXPECT_THROW(parse_json("{"), JsonError);
  EXPECT_THROW(parse_json("\xff\xfe{}"), JsonError);
  // The brackets balance, so depth is the one reason to refuse this text; the limit is 200 levels,
  // as the message expected in RefusesWhatNlohmannRefuses says.
  EXPECT_THROW(parse_json(std::string(100000, '[') + std::string(100000, ']')), JsonError);
  EXPECT_NO_THROW(parse_json("[[[[1]]]]"));
  // A bracket inside a string does not count towards depth.
  EXPECT_NO_THROW(parse_json("\"" + std::string(500, '[') + "\""));
}

// Nothing non-finite is ever written: the writers refuse it and name its place.
TEST(CompactJson, ANonFiniteNumberIsRefusedWithItsPlace) {
  const double inf = std::numeric_limits<double>::infinity();
  // A place joins object keys and array positions with dots, positions counting from 0, so -inf as
  // the second item of "curve" is "curve.1". A bare number has no path and is called "$".
  struct Case {
    Json value;
    std::string place;
  } cases[] = {
      {Json(std::nan("")), "$"},
      {Json{{"last_result", {{"notional", inf}}}}, "last_result.notional"},
      {Json{{"curve", Json::array({1.0, -inf})}}, "curve.1"},
  };
  for (const auto& c : cases) {
    for (auto* writer : {&dump_compact, &dump_compact_sorted, &dump_canonical}) {
      const std::string message = halvane::testing::message_of<ValueError>([&] { (*writer)(c.value); });
      EXPECT_NE(message.find("（" + c.place + "）"), std::string::npos) << message;
    }
  }
}

// Wide objects: read in their order up to the key limit, refused beyond it; a
// repeated key keeps its first place and its last value however wide the object.
TEST(ParseJson, WideObjectsKeepOrderAndStopAtTheKeyLimit) {
  // Key numbers count down while values count up: three keys give {"k3":0,"k2":1,"k1":2}. A reader
  // that sorted its keys would put k1 first and fail the order checks. The tail goes in before the
  // closing brace.
  auto object_of = [](std::size_t keys, const std::string& tail = "") {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(keys - i) + "\":" + std::to_string(i);
    return text + tail + "}";
  };
  for (bool keep_text : {false, true}) {
    auto parse = [keep_text](const std::string& text) {
      return keep_text ? parse_json_keep_number_text(text) : parse_json(text);
    };
    for (std::size_t width : {3u, 40u}) {
      // At width 3 the tail repeats k1 as "last" and k3 as 0.5. The size stays 3, k3 is still
      // first but now holds 0.5, and k1 is still last. In the text-keeping reading 0.5 arrives as
      // the string "0.5".
      Json doc = parse(object_of(width, ",\"k1\":\"last\",\"k" + std::to_string(width) + "\":0.5"));
      ASSERT_EQ(doc.size(), width);
      EXPECT_EQ(doc.begin().key(), "k" + std::to_string(width));
      EXPECT_EQ(std::prev(doc.end()).key(), "k1");
      EXPECT_EQ(doc["k1"], "last");
      EXPECT_EQ(doc.begin().value(), keep_text ? Json("0.5") : Json(0.5));
    }
    EXPECT_EQ(parse(object_of(kMaxJsonObjectKeys)).size(), kMaxJsonObjectKeys);
    // The limit itself is accepted and one key more is refused, at the root and also inside an
    // array or an object whose own size is small, so the count applies to nested objects too.
    for (const std::string& text : {object_of(kMaxJsonObjectKeys + 1), "[" + object_of(kMaxJsonObjectKeys + 1) + "]",
                                    "{\"a\":" + object_of(kMaxJsonObjectKeys + 1) + "}"}) {
      try {
        parse(text);
        ADD_FAILURE() << "a wide object was read";
      } catch (const JsonError& e) {
        // The number is spelled out here while the widths come from kMaxJsonObjectKeys, so a
        // change to the limit has to be matched in this text.
        EXPECT_EQ(std::string(e.what()), "JSON object has more than 10000 keys");
      }
    }
  }
}

// A file that is not JSON may hold a secret: errors say where and what, never the bytes.
TEST(ParseJson, ErrorsGivePlaceAndKindButNoFileContents) {
  struct Case {
    std::string text;
    // Lines and columns count from 1. In the first case the quote and 20 characters fill columns 1
    // to 21, and the raw newline inside the string is column 22. In the second the bad word starts
    // after two spaces, "a", a colon and a space, at column 8.
    std::string where;
  } cases[] = {
      {"\"sk-live-secret-value\n", "line 1, column 22"},
      {"{\n  \"a\": sk-live-secret\n}", "line 2, column 8"},
      {"[1,\n2,\n99999e99999 ]", "line 3"},
      {"{\"sk-live-secret\" 1}", "line 1"},
  };
  for (const auto& c : cases) {
    for (bool keep_text : {false, true}) {
      try {
        keep_text ? parse_json_keep_number_text(c.text) : parse_json(c.text);
        ADD_FAILURE() << c.text;
      } catch (const JsonError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(c.where), std::string::npos) << what;
        EXPECT_EQ(what.find("sk-live"), std::string::npos) << what;
        EXPECT_EQ(what.find("99999"), std::string::npos) << what;
      }
    }
  }
}

TEST(StrictParsing, AsciiDigitsFiniteAndOverflowChecked) {
  EXPECT_EQ(parse_strict_double("1.5"), 1.5);
  EXPECT_EQ(parse_strict_double("-2e3"), -2000.0);
  EXPECT_EQ(parse_strict_double(".5"), 0.5);
  // Several of these are taken by other readers: strtod accepts a leading blank, "inf" and "0x10",
  // and Python's float accepts "1_0" and the Arabic-Indic digit one, which is "\xd9\xa1" here.
  for (const char* bad : {"", " 1", "1 ", "1e400", "inf", "nan", "0x10", "1,5", "\xd9\xa1", "1e", "+", "1.2.3",
                          "+-1", "-+1", "++1", ".", "-.", "1e+", "-inf", "+nan", "infinity", "1_0", "0x1p3"})
    EXPECT_FALSE(parse_strict_double(bad).has_value()) << bad;
  // The negative limit is one further from zero than the positive one, so it cannot be read as a
  // positive int64 and then negated. The refused list below starts one past either end.
  EXPECT_EQ(parse_strict_int64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_strict_int64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_strict_int64("+999999999999999999"), 999999999999999999);
  EXPECT_EQ(parse_strict_int64("-1000000000000000000"), -1000000000000000000);
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "1.0", "", "-", "\xd9\xa1", "12a"})
    EXPECT_FALSE(parse_strict_int64(bad).has_value()) << bad;
}

TEST(Summation, ExactAndCompensated) {
  // Near 1e16 doubles are 2 apart, so plain addition loses the first 1.0 and ends at 1.0 instead
  // of 2.0. Likewise ten times 0.1 added in turn gives 0.9999999999999999.
  std::vector<double> v = {1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(exact_sum(v), 2.0);
  EXPECT_EQ(neumaier_sum(v), 2.0);
  std::vector<double> tenths(10, 0.1);
  EXPECT_EQ(exact_sum(tenths), 1.0);
  EXPECT_EQ(fmean(tenths), 0.1);
  // The mean is 5 and the squared differences add up to 32; 32 / 8 is 4, whose root is 2.
  std::vector<double> xs = {2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_EQ(pstdev(xs), 2.0);
}

namespace {

// The reference: Shewchuk's partials, as Python's math.fsum sums.
double fsum_reference(const std::vector<double>& values) {
  // The partials add up exactly to the values taken so far, do not overlap and grow in magnitude.
  // After 1e16 and 1.0 they are {1.0, 1e16}.
  std::vector<double> partials;
  for (double x : values) {
    std::size_t i = 0;
    for (double y : partials) {
      // The larger magnitude must be in x, or lo would not be the exact rounding error of hi.
      // Errors that are not zero are written back from the front; i cannot pass the element being
      // read, so reuse in place is sound.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      double hi = x + y;
      double lo = y - (hi - x);
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    if (x != 0.0) partials.push_back(x);
  }
  // Zeros are not stored as partials, so a set of -0.0 alone sums to +0.0.
  if (partials.empty()) return 0.0;
  std::size_t n = partials.size();
  double hi = partials[--n], lo = 0.0;
  while (n > 0) {
    double x = hi, y = partials[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  // If hi was rounded at a tie, the next partial down tells which side the true sum is on. With
  // partials {2^-120, 2^-53, 1.0}, hi is 1.0 and lo is 2^-53, exactly half a step; the rest is
  // positive too, so hi moves up to 1 + 2^-52. The test y == x - hi holds only for such a half
  // step.
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    double y = lo * 2.0, x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

// Sets whose sums cancel, tie exactly between two doubles, sit just off a tie,
// reach into subnormals or span the whole exponent range.
std::vector<std::vector<double>> summation_sets() {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> returns(0, 0.002);
  std::uniform_int_distribution<int> exponent(-1074, 958);
  std::vector<std::vector<double>> sets = {
      {}, {0.0}, {-0.0, -0.0}, {1e16, 1.0, -1e16, 1.0}, {1.0, 0x1p-53}, {1.0, 0x1p-53, 0x1p-105},
      {1.0, 0x1p-53, -0x1p-105}, {3.0, 0x1p-52}, {5e-324, 5e-324, -1e-323}, {2.2250738585072014e-308, -5e-324},
      {0x1p958, 1.0, -0x1p958}, {0x1p958, 0x1p958, 0x1p958}, {0x1p959 * 1.5, -1e-300},
      // Not taken by the fixed-point sum: these keep the old behaviour.
      {1.7976931348623157e308, 1.7976931348623157e308, -1.7976931348623157e308}, {INFINITY, 1.0}, {INFINITY, -INFINITY},
      {NAN, 2.0}, {0x1p960, -0x1p960, 0.5}};
  auto random_set = [&](int s, std::size_t n) {
    std::vector<double> set;
    for (std::size_t i = 0; i < n; ++i) {
      // The first value must come from case 0, since case 2 picks from the set and gen() % 0 would
      // be undefined. After that the kinds take turns, with s shifting where the turn starts.
      switch (set.empty() ? 0 : (s + i) % 4) {
        case 0: set.push_back(returns(gen)); break;
        case 1: set.push_back(std::ldexp(static_cast<double>(gen() >> 11) * (gen() % 2 ? 1 : -1), exponent(gen) - 52)); break;
        case 2: set.push_back(-set[gen() % set.size()]); break;  // cancels an earlier value
        default: set.push_back(std::ldexp(1.0, exponent(gen)) * (gen() % 2 ? 1 : -1)); break;
      }
    }
    return set;
  };
  for (int s = 0; s < 200; ++s) {
    std::vector<double> set = random_set(s, 1 + gen() % 3000);
    // Cutting changes how the set ends and leaves at least one value: 1000 becomes 251.
    if (s % 3 == 0) set.resize(set.size() / 4 + 1);
    sets.push_back(std::move(set));
  }
  // A tie at the last bit of a random double: x plus half its ulp, split in pieces.
  for (int s = 0; s < 2000; ++s) {
    // Setting bit 52 gives x a full 53-bit significand, so half_ulp is exactly half the gap to the
    // next double.
    double x = std::ldexp(static_cast<double>((gen() >> 11) | (std::uint64_t{1} << 52)), static_cast<int>(gen() % 200) - 100);
    double half_ulp = (std::nextafter(x, INFINITY) - x) / 2;
    // With off = 0 the sum is a tie and goes to the even neighbour. Otherwise off is 2^60 times
    // smaller than half_ulp, lost in plain addition, yet it decides whether the result goes up or
    // stays at x.
    double off = s % 3 == 0 ? 0 : (s % 3 == 1 ? half_ulp * 0x1p-60 : -half_ulp * 0x1p-60);
    sets.push_back({x, half_ulp / 2, 1e-5, half_ulp / 2, -1e-5, off});
  }
  // Runs as long as a replay's returns, summed through per-exponent buckets:
  // mixed, and returns alone (many values landing in the same few buckets).
  for (int s = 0; s < 12; ++s) sets.push_back(random_set(s, 4096 + gen() % 9000));
  for (int s = 0; s < 4; ++s) {
    std::vector<double> set(4096 + gen() % 200000);
    for (double& v : set) v = returns(gen);
    sets.push_back(std::move(set));
  }
  // Flat stretches between returns: zeros of either sign, and one value many
  // times in a row (the widest significand, whole runs of it); a value beyond
  // the fixed-point range late in a long run, after which the partials take
  // the whole sum over.
  for (int s = 0; s < 4; ++s) {
    std::vector<double> set(4096 + gen() % 20000);
    // nextafter towards zero gives 1 - 2^-53, whose 53 bits are all ones; s flips the sign and
    // scales it down by 2^7 a time.
    double repeated = std::nextafter(s % 2 ? -1.0 : 1.0, 0.0) * std::ldexp(1.0, -7 * s);
    for (std::size_t i = 0; i < set.size(); ++i) {
      // At i = 700 with stretches of 300, 700 / 300 is 2, so the repeated value is used; i = 300
      // to 599 gives zeros of alternating sign.
      std::size_t stretch = i / (s == 2 ? 3000 : 300) % 3;
      set[i] = stretch == 0 ? returns(gen) : (stretch == 1 ? (i % 2 ? 0.0 : -0.0) : repeated);
    }
    if (s == 3) set[set.size() - 5] = 0x1p960;
    sets.push_back(std::move(set));
  }
  return sets;
}

}  // namespace

TEST(Summation, FixedPointSumIsBitIdenticalToShewchuksPartials) {
  for (const auto& set : summation_sets()) {
    double expected = fsum_reference(set), got = exact_sum(set);
    // {INFINITY, 1.0} comes here as well, because infinity minus infinity makes a partial NaN. NaN
    // is checked by kind, as its sign and payload bits carry no result.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << set.size() << " " << set[0];
    if (set.empty()) continue;
    double mean = fmean(set);
    std::vector<double> squares;
    // Bit equality depends on the same steps in the same order: differences from the rounded mean,
    // squares rounded one by one, an exact sum, then division and root. For values near 2^958 the
    // squares overflow, and the partials turn the infinities into NaN.
    for (double v : set) squares.push_back((v - mean) * (v - mean));
    double deviation = std::sqrt(fsum_reference(squares) / static_cast<double>(set.size()));
    if (std::isnan(deviation)) EXPECT_TRUE(std::isnan(pstdev(set, mean)));
    else ASSERT_EQ(std::bit_cast<std::uint64_t>(pstdev(set, mean)), std::bit_cast<std::uint64_t>(deviation));
  }
}

TEST(ParseJson, KeepsNumberTextForExactDecimals) {
  // Numbers with a fraction or an exponent arrive as strings, so the last zero of 0.030 and 2.50
  // survives at every depth shown here, while the integer 3 stays a number.
  Json j = parse_json_keep_number_text(R"({"strike":0.030,"qty":3,"list":[1e-5,{"x":2.50}]})");
  EXPECT_EQ(j["strike"], "0.030");
  EXPECT_EQ(j["qty"], 3);
  EXPECT_EQ(j["list"][0], "1e-5");
  EXPECT_EQ(j["list"][1]["x"], "2.50");
  EXPECT_THROW(parse_json_keep_number_text("{\"a\":}"), JsonError);
}

namespace {
// The NUL is appended as a char because a string literal converted to std::string would end at it.
std::string nul_then(const std::string& rest) { return std::string("1") + '\0' + rest; }

// An array of `count` items cycling through `items`: wide arrays are sized by
// counting their items ahead, over strings, escapes and nested containers.
std::string wide_array(std::size_t count, const std::vector<std::string>& items, const std::string& close = "]") {
  // `close` replaces the ending so that a long array can be broken after its last item:
  // wide_array(3, {"7", "[]"}) is "[7,[],7]", and with ",]" it ends in a stray comma.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + items[i % items.size()];
  return text + close;
}
// Commas, brackets, braces and escaped quotes appear inside strings here, so counting items by
// bare commas would give the wrong number.
const std::vector<std::string> kAwkwardItems = {
    "0", R"("a,b]c")", R"("q\"],[\\")", "[1,2,[3]]", R"({"k":[4,5],"l":"}"})", "-1.5e-7", "[]", "{}", "null"};
}  // namespace

// The reader gives what nlohmann's own reader gives, down to the type and the
// bits of every number, for numbers of every shape, escapes, repeated keys, a
// byte order mark and a NUL byte after the document (where nlohmann stops).
TEST(ParseJson, ReadsTheValuesNlohmannReads) {
  const std::string long_fraction = "0." + std::string(500, '3');
  // The digits alone are 10^450, beyond a double, but the exponent brings the value back to 1, so
  // overflow can be judged only once the exponent is known.
  const std::string long_one = "1" + std::string(450, '0') + "e-450";
  const std::vector<std::string> texts = {
      "0", "-0", "-0.0", "0.0", "20", "20.0", "-1", "1e2", "1E2", "1e+2", "1e-2", "-1.5E-3", "0.030", "0e999999",
      "9007199254740993", "9007199254740993.0", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
      "-123456789012345678901234567890", "1.7976931348623157e308", "4.9e-324", "2.4703282292062328e-324",
      "2.4703282292062327e-324", "1e-400", "-1e-400", "0.1", "100000000000000000000000000000e-30", long_fraction,
      long_one, R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u4E2D")", R"("\ud83d\ude00")",
      R"("\uDBFF\uDFFFx")", R"("\uFFFF")", "\"中文é😀\x7f\"", "[]", "{}", " [ 1 , [ ] , { } ] ", "\t\r\n true \n",
      R"({"a":1,"b":[true,false,null],"a":{"c":"d"}})", "\xEF\xBB\xBF{\"k\":\"v\"}", nul_then("trailing {"),
      R"([{"timestamp":"2026-01-01T00:00:00+00:00","open":101.25,"note":"\u4e2d"},[[-0.5e+3]]])",
      wide_array(63, kAwkwardItems), wide_array(64, kAwkwardItems), wide_array(65, kAwkwardItems),
      wide_array(1000, {wide_array(70, kAwkwardItems), "7"})};
  for (const auto& text : texts) {
    Json expected = Json::parse(text);
    EXPECT_TRUE(halvane::testing::same_json(parse_json(text), expected)) << text << " -> " << parse_json(text).dump();
  }
  // The types callers see: integers that fit 64 bits stay integers, unsigned
  // unless negative; every other number is a double.
  const std::pair<std::string, Json> typed[] = {
      {"-0", Json(std::int64_t{0})},
      {"7", Json(std::uint64_t{7})},
      {"-0.0", Json(-0.0)},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-9223372036854775809", Json(-9223372036854775808.0)},
      {"1e-400", Json(0.0)},
      {"2.4703282292062328e-324", Json(5e-324)},
  };
  // "-0" is an integer and loses its sign, "-0.0" is a double and keeps it. 18446744073709551616
  // is 2^64, one past the unsigned range, so it becomes a double.
  for (const auto& [text, value] : typed) EXPECT_TRUE(halvane::testing::same_json(parse_json(text), value)) << text;
  // Keeping the text: every double arrives as the characters written.
  const std::pair<std::string, Json> kept[] = {
      {R"([0.030,1E+2,-0.0,1e-400,18446744073709551616,-0,7])",
       Json::array({"0.030", "1E+2", "-0.0", "1e-400", "18446744073709551616", std::int64_t{0}, std::uint64_t{7}})},
      {R"({"a":{"b":[2.50]},"a":1.0})", Json{{"a", "1.0"}}},
  };
  // "1e-400" stays as text where the plain reading gives 0.0. The repeated "a" drops the whole
  // object read first, leaving "1.0" alone.
  for (const auto& [text, value] : kept)
    EXPECT_TRUE(halvane::testing::same_json(parse_json_keep_number_text(text), value))
        << text << " -> " << parse_json_keep_number_text(text).dump();
}

// Every text nlohmann refuses is refused, in both readings, with the place and
// the kind of the fault.
TEST(ParseJson, RefusesWhatNlohmannRefuses) {
  struct Case {
    std::string text;
    std::string kind;  // part of the message
    // Refused for what follows a NUL, which nlohmann's reader never reads but
    // the checks of the whole text always did.
    bool after_nul = false;
  };
  // The kind follows from where reading stops: "01" is a complete 0 with something after it, so
  // the end of input was expected. Among the bad UTF-8, "\xed\xa0\x80" encodes a surrogate,
  // "\xc0\xaf" is longer than needed and "\xf4\x90\x80\x80" lies beyond U+10FFFF.
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {" ", "unexpected end of input"},
      {"\xEF\xBB\xBF", "unexpected end of input"},
      {"\xEF\xBF\xBF{}", "invalid BOM"},
      {std::string(1, '\0'), "unexpected end of input"},
      {"01", "expected end of input"},
      {"-", "expected digit after '-'"},
      {"+1", "invalid literal"},
      {".5", "invalid literal"},
      {"1.", "expected digit after '.'"},
      {"1e", "expected '+', '-', or digit after exponent"},
      {"1e+", "expected digit after exponent sign"},
      {"--1", "expected digit after '-'"},
      {"0x10", "invalid literal"},
      {"1e400", "number overflow"},
      {"[-1e400]", "number overflow"},
      {"1" + std::string(400, '0'), "number overflow"},
      {"NaN", "invalid literal"},
      {"Infinity", "invalid literal"},
      {"tru", "invalid literal"},
      {"True", "invalid literal"},
      {"[1,]", "unexpected ']'"},
      {"[,1]", "unexpected ','"},
      {"[1 2]", "expected ']'"},
      {"1 2", "expected end of input"},
      {"[1]]", "expected end of input"},
      {"{\"a\"}", "expected ':'"},
      {"{\"a\":}", "unexpected '}'"},
      {"{a:1}", "while parsing object key"},
      {"{\"a\":1,}", "while parsing object key"},
      {"{'a':1}", "invalid literal"},
      {"{\"a\":1", "expected '}'"},
      {"/*c*/1", "invalid literal"},
      {"\"abc", "missing closing quote"},
      {"\"\\x\"", "forbidden character after backslash"},
      {"\"\\u12\"", "'\\u' must be followed by 4 hex digits"},
      {"\"\\u12g4\"", "'\\u' must be followed by 4 hex digits"},
      {"\"\\ud800\"", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\ud800\\u0041\"", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\udc00\"", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\"a\nb\"", "control character U+000A (LF) must be escaped"},
      {"\"\x01\"", "control character U+0001 (SOH) must be escaped"},
      {"\"\xc3\"", "not valid UTF-8"},
      {"\"\xed\xa0\x80\"", "not valid UTF-8"},
      {"\"\xc0\xaf\"", "not valid UTF-8"},
      {"\"\xf4\x90\x80\x80\"", "not valid UTF-8"},
      {"[1]\xff", "not valid UTF-8"},
      {nul_then("\xff"), "not valid UTF-8", true},
      {nul_then(std::string(201, '[')), "JSON nesting deeper than 200 levels", true},
      {wide_array(100, kAwkwardItems, "]]"), "expected end of input"},
      {wide_array(100, kAwkwardItems, ",]"), "unexpected ']'"},
      {wide_array(100, kAwkwardItems, ",,"), "unexpected ','"},
      {wide_array(100, kAwkwardItems, ""), "unexpected end of input"},
      {wide_array(100, kAwkwardItems, R"(,"\u12"])"), "'\\u' must be followed by 4 hex digits"},
  };
  for (const auto& c : cases) {
    // For the after_nul cases nlohmann stops at the NUL and returns 1, so no throw can be expected
    // from it.
    if (!c.after_nul) {
      EXPECT_ANY_THROW(Json::parse(c.text)) << c.text;
    }
    for (bool keep_text : {false, true}) {
      const std::string message = halvane::testing::message_of<JsonError>(
          [&] { keep_text ? parse_json_keep_number_text(c.text) : parse_json(c.text); });
      EXPECT_NE(message.find(c.kind), std::string::npos) << c.text << ": " << message;
      // rfind with position 0 looks at the start alone, so this requires the message to begin with
      // "JSON ".
      EXPECT_EQ(message.rfind("JSON ", 0), 0u) << c.text << ": " << message;
    }
  }
}
