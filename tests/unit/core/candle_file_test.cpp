/*
 * Checks how candles are read from CSV, a JSON array or JSON lines, and how they are written back
 * as CSV. Text goes through parse_candle_text, or through parse_candle_text_located when the
 * source lines and the data_source label are wanted too; read_candle_file adds caps on bytes and
 * candles. Faults in the contents are expected as ValueError with a line or index, and a path that
 * cannot be read as OsError. Tests that need a file create it in the temporary directory and
 * remove it at the end.
 */
#include "core/candle_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/errors.h"

namespace halvane::core {
namespace {

using ::testing::HasSubstr;

// Only ValueError is caught, so another exception type fails the calling test. Input that is
// accepted gives "no error", which then shows up in the failed substring match.
std::string error_of(std::string_view text) {
  try {
    parse_candle_text(text);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

// The byte cap stays at its normal maximum, so for the small files used here the candle cap is the
// one that can refuse.
std::string error_of_file(const std::filesystem::path& path, std::size_t max_candles) {
  try {
    read_candle_file(path.string(), kMaxCandleFileBytes, max_candles);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(CandleFile, ReadsCsvWithIsoAndEpochMillisTimestamps) {
  // One text mixes a byte-order mark, CRLF and LF ends, a blank line, blanks around a field and
  // exponent notation. The last two rows are the same instant, since 03:00 at +02:00 is 01:00 UTC,
  // and both are kept in file order.
  auto candles = parse_candle_text(
      "\xEF\xBB\xBFtimestamp,open,high,low,close,volume\r\n"
      "2024-01-01T00:00:00+00:00,100,101.5,99,100.5,12\r\n"
      "\n"
      "1704070800000, 100.5 ,102,100,101,0\r\n"
      "2024-01-01T03:00:00+02:00,1e2,1.5E2,50,75.25,3.5\n");
  ASSERT_EQ(candles.size(), 3u);
  EXPECT_EQ(format_iso(candles[0].timestamp), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(candles[0].high, 101.5);
  EXPECT_EQ(candles[0].volume, 12.0);
  EXPECT_EQ(format_iso(candles[1].timestamp), "2024-01-01T01:00:00+00:00");
  EXPECT_EQ(candles[1].open, 100.5);
  EXPECT_EQ(candles[1].volume, 0.0);
  EXPECT_EQ(format_iso(candles[2].timestamp), "2024-01-01T01:00:00+00:00");
  EXPECT_EQ(candles[2].high, 150.0);
}

// Rows as `candles` and exchange exports write them are read in one pass; the
// same rows with blanks around their fields are read the general way. Both
// must give the same candles, bit for bit.
TEST(CandleFile, PlainRowsReadAsTheirSpacedSpellings) {
  // The spellings stress number reading: more digits than a double holds, the smallest and largest
  // doubles, leading zeros, a missing digit on one side of the point, an explicit plus and a
  // negative zero. 9007199254740993 is 2^53 + 1, halfway between two doubles, so it tests
  // rounding.
  const char* rows[] = {
      "2024-02-29T23:59:59+00:00,380.6747815454835,1.0020631131019282e+16,9882544783557138.0,1.1382513633664024e+63,0",
      "1704070800000,0.1,123456789012345678,2.5e-300,7E+22,-3.5",
      "0,1.,.5,1e0,3,12345678901234567890123",
      "253402300799999,5e-324,1.7976931348623157e308,00012.50,9007199254740993,1e-5",
      "2024-01-01T00:00:00.5+00:00,1,2,3,4,5",
      "2024-01-01T02:00:00+02:00,1,2,3,4,5",
      "1999-12-31T23:59:59Z,+1,2,3,4,-0",
  };
  const std::string header = "timestamp,open,high,low,close,volume\n";
  for (const char* row : rows) {
    std::string spaced = row;
    // Each comma becomes three characters with the comma in the middle. The search resumes at + 3,
    // past the inserted text; starting earlier would find the same comma again and never end.
    for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3)) spaced.replace(at, 1, " ,\t");
    auto plain = parse_candle_text(header + row);
    auto general = parse_candle_text(header + spaced);
    ASSERT_EQ(plain.size(), 1u) << row;
    ASSERT_EQ(general.size(), 1u) << spaced;
    EXPECT_EQ(plain[0].timestamp, general[0].timestamp) << row;
    const double a[] = {plain[0].open, plain[0].high, plain[0].low, plain[0].close, plain[0].volume};
    const double b[] = {general[0].open, general[0].high, general[0].low, general[0].close, general[0].volume};
    // Comparing bits tells -0 from 0, which == on doubles would treat as equal.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << row;
  }
}

TEST(CandleFile, EpochMillisCoverEveryFourDigitYear) {
  // These are the first and last milliseconds that a four-digit year can hold. The refusal cases
  // below go one millisecond further on each side.
  auto candles = parse_candle_text(
      "timestamp,open,high,low,close,volume\n"
      "-62135596800000,1,2,0.5,1.5,1\n"
      "253402300799999,1,2,0.5,1.5,1\n");
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(format_iso(candles[0].timestamp), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso(candles[1].timestamp), "9999-12-31T23:59:59.999000+00:00");
}

TEST(CandleFile, CsvWriterRoundTrips) {
  auto candles = parse_candle_text(
      "timestamp,open,high,low,close,volume\n"
      "2024-01-01T00:00:00.250000Z,0.1,0.30000000000000004,0.05,1e-07,123456789.125\n");
  std::string csv = write_candle_csv(candles);
  // Prices are written so that they read back as the same double: 0.30000000000000004 needs its 17
  // digits, while 0.1 stays short. The Z of the input comes out as +00:00.
  EXPECT_EQ(csv,
            "timestamp,open,high,low,close,volume\n"
            "2024-01-01T00:00:00.250000+00:00,0.1,0.30000000000000004,0.05,1e-07,123456789.125\n");
  auto again = parse_candle_text(csv);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].timestamp, candles[0].timestamp);
  EXPECT_EQ(again[0].high, candles[0].high);
  EXPECT_EQ(again[0].close, candles[0].close);
}

TEST(CandleFile, ReadsJsonCandleRecords) {
  auto candles = parse_candle_text(
      R"([{"timestamp": "2024-01-01T00:00:00+00:00", "open": 1, "high": 2, "low": 0.5, "close": 1.5},
          {"timestamp": "2024-01-01T01:00:00Z", "open": 1.5, "high": 2, "low": 1, "close": 2, "volume": 7}])");
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles[0].volume, 0.0);  // the record's default
  EXPECT_EQ(candles[1].volume, 7.0);
  EXPECT_EQ(format_iso(candles[1].timestamp), "2024-01-01T01:00:00+00:00");
}

TEST(CandleFile, RefusalsNameTheLineOrIndex) {
  const std::string header = "timestamp,open,high,low,close,volume\n";
  const std::string ok = "2024-01-01T00:00:00Z,1,2,0.5,1.5,1\n";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "candle file is empty"},
      {"time,open,high,low,close\n" + ok, "line 1: header must be"},
      {header + ok + "2024-01-01T01:00:00Z,1,2,0,1.5,1\n", "line 3: low must be a positive finite number"},
      {header + "2024-01-01T01:00:00Z,-1,2,0.5,1.5,1\n", "line 2: open must be a positive"},
      {header + "2024-01-01T01:00:00Z,1,nan,0.5,1.5,1\n", "line 2: high must be a positive"},
      {header + "2024-01-01T01:00:00Z,1,inf,0.5,1.5,1\n", "line 2: high must be a positive"},
      {header + "2024-01-01T01:00:00Z,1,1e999,0.5,1.5,1\n", "line 2: high must be a positive"},
      {header + "2024-01-01T01:00:00Z,1,2,0.5,0x10,1\n", "line 2: close must be a positive"},
      {header + "2024-01-01T01:00:00Z,1,2,0.5,1.5,inf\n", "line 2: volume must be a finite number"},
      {header + "2024-01-01T01:00:00Z,1,2,0.5,1.5\n", "line 2: expected 6 fields, found 5"},
      {header + "2024-01-01T01:00:00,1,2,0.5,1.5,1\n", "line 2: timestamp must be ISO 8601 with an offset"},
      {header + "2023-02-29T01:00:00+00:00,1,2,0.5,1.5,1\n", "line 2: timestamp must be ISO 8601 with an offset"},
      {header + "2024-01-01T24:00:00Z,1,2,0.5,1.5,1\n", "line 2: timestamp must be ISO 8601 with an offset"},
      {header + "2024-01-01T01:00:00Z,1,2,0.5,1.5,1,1\n", "line 2: expected 6 fields, found 7"},
      {header + "2024-01-01T01:00:00Z,1,2,0.5,1.5,1e\n", "line 2: volume must be a finite number"},
      {header + "yesterday,1,2,0.5,1.5,1\n", "line 2: timestamp must be ISO 8601"},
      {header + "99999999999999999999,1,2,0.5,1.5,1\n", "line 2: timestamp milliseconds out of range"},
      // Past 9999-12-31 and before 0001-01-01: no four-digit ISO year can write them.
      {header + "253402300800000,1,2,0.5,1.5,1\n", "line 2: timestamp milliseconds out of range"},
      {header + "-62135596800001,1,2,0.5,1.5,1\n", "line 2: timestamp milliseconds out of range"},
      // An object is read as JSON lines: each line a whole candle record.
      {R"({"timestamp": "2024-01-01T00:00:00Z"})", "candle file line 1: open: Field required"},
      {"{\"timestamp\": \"2024-01-01T00:00:00Z\", \"open\": 1, \"high\": 1, \"low\": 1, \"close\": 1}\n{oops\n",
       "candle file line 2: not a JSON candle record"},
      {R"([{"timestamp": "2024-01-01T00:00:00Z", "open": 1, "high": 1e400, "low": 1, "close": 1}])",
       "candle file is not valid JSON"},
      {R"([{"timestamp": "2024-01-01T00:00:00Z", "open": 1, "high": 2, "low": 0, "close": 1}])",
       "[0].low\n  price must be positive"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.text), HasSubstr(c.expected)) << c.text;
}

TEST(CandleFile, AProvenanceLabelIsReadFromEveryFormAndADemoLabelWins) {
  // Naming the seventh column makes a seventh field compulsory in each row, though that field may
  // be empty.
  const std::string labelled = "timestamp,open,high,low,close,volume,data_source\n";
  const std::string row = "2024-01-01T00:00:00Z,1,2,0.5,1.5,1";
  // The inside of a JSON record without its braces, so that a case can add data_source before
  // closing it.
  const std::string record = R"("timestamp":"2024-01-01T00:00:00Z","open":1,"high":2,"low":0.5,"close":1.5)";
  // The first label found stands for the whole file, as okx-file does ahead of other, unless a
  // demo label follows. Rows without a label do not clear one found elsewhere.
  struct Case {
    std::string text;
    std::string label;
  } cases[] = {
      {"timestamp,open,high,low,close,volume\n" + row + "\n", ""},
      {labelled + row + ",demo-paper-synthetic\n", "demo-paper-synthetic"},
      {labelled + row + ",\n", ""},  // a row may say nothing
      {labelled + row + ",binance-usdm-public-closed-ohlcv\n" + row + ",demo-paper-synthetic\n", "demo-paper-synthetic"},
      {labelled + row + ",okx-file\n" + row + ",other\n", "okx-file"},
      {"{" + record + R"(,"data_source":"demo-paper-synthetic"})" + "\n{" + record + "}\n", "demo-paper-synthetic"},
      {"[{" + record + "},{" + record + R"(,"data_source":"demo-x"}])", "demo-x"},
  };
  for (const auto& c : cases) {
    auto contents = parse_candle_text_located(c.text);
    EXPECT_EQ(contents.data_source, c.label) << c.text;
    // lines runs parallel to candles, with one entry for each candle.
    EXPECT_EQ(contents.candles.size(), contents.lines.size());
  }
  EXPECT_THAT(error_of(labelled + row + "\n"), HasSubstr("line 2: expected 7 fields, found 6"));
  EXPECT_THAT(error_of(labelled + row + ",Not A Name\n"), HasSubstr("line 2: data_source must be a short lower-case name"));
  EXPECT_THAT(error_of("{" + record + R"(,"data_source":"<script>"})"), HasSubstr("line 1: data_source must be"));

  // The writer's labelled form is what the reader reads back.
  std::vector<Candle> candles = parse_candle_text("timestamp,open,high,low,close,volume\n" + row + "\n");
  auto back = parse_candle_text_located(write_candle_csv(candles, "demo-paper-synthetic"));
  EXPECT_EQ(back.data_source, "demo-paper-synthetic");
  // Writing both lists without a label compares the candles alone, across timestamps, prices and
  // volumes at once.
  EXPECT_EQ(write_candle_csv(back.candles), write_candle_csv(candles));
}

TEST(CandleFile, UnreadableFileIsAnOsError) {
  EXPECT_THROW(read_candle_file("/nonexistent/dir/candles.csv"), OsError);
  // A directory exists but cannot be read as a candle file, and it counts as the same kind of
  // failure as a missing path.
  EXPECT_THROW(read_candle_file(std::filesystem::temp_directory_path().string()), OsError);

  auto path = std::filesystem::temp_directory_path() / "halvane-candle-file-test.csv";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(path) << "timestamp,open,high,low,close,volume\n1704067200000,1,2,0.5,1.5,1\n";
  EXPECT_EQ(read_candle_file(path.string()).size(), 1u);
  std::filesystem::remove(path);
}

TEST(CandleFile, ReadingStopsAtTheSizeCountAndLineCaps) {
  // An endless source ends in a refusal instead of filling memory.
  try {
    // The device is refused for what it is, before the 3 MiB cap matters, and as a ValueError,
    // unlike the directory above.
    read_candle_file("/dev/zero", 3u << 20);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
  }
  const std::string text = "timestamp,open,high,low,close,volume\n1704067200000,1,2,0.5,1.5,1\n";
  auto path = std::filesystem::temp_directory_path() / "halvane-candle-file-cap-test.csv";
  std::ofstream(path) << text;
  EXPECT_EQ(read_candle_file(path.string(), text.size()).size(), 1u);  // exactly at the cap
  try {
    // One byte below the file's size is enough to refuse it, so the cap is inclusive.
    read_candle_file(path.string(), text.size() - 1);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is larger than " + std::to_string(text.size() - 1) + " bytes"));
  }
  // Opening the path again truncates the old contents, leaving a header and two rows. A cap of 2
  // accepts them and a cap of 1 does not, so the header is not counted.
  std::ofstream(path) << text << "1704070800000,1,2,0.5,1.5,1\n";
  EXPECT_EQ(read_candle_file(path.string(), kMaxCandleFileBytes, 2).size(), 2u);
  EXPECT_THAT(error_of_file(path, 1), HasSubstr("candle file holds more than 1 candles"));
  // The candle cap has to hold for a JSON array as well as for CSV rows.
  std::ofstream(path) << R"([{"timestamp": "2024-01-01T00:00:00Z", "open": 1, "high": 2, "low": 0.5, "close": 1},
                            {"timestamp": "2024-01-01T01:00:00Z", "open": 1, "high": 2, "low": 0.5, "close": 1}])";
  EXPECT_THAT(error_of_file(path, 1), HasSubstr("candle file holds more than 1 candles"));
  std::filesystem::remove(path);
}

TEST(CandleFile, StreamedFileReadsAsTheWholeText) {
  // Lines cut at every place by the reading pieces, CRLF ends, blank lines and a
  // byte-order mark: the file reader and the text reader see the same candles.
  std::string text = "\xEF\xBB\xBF\r\n timestamp , open,high,low,close,volume\r\n";
  // Rows are one minute apart, with differing lengths and line ends, so that piece boundaries fall
  // at many places within a line. The moduli make neighbouring rows differ, so a lost or repeated
  // row would show.
  for (int i = 0; i < 60000; ++i) {
    text += std::to_string(1704067200000LL + i * 60000LL) + "," + std::to_string(100 + i % 97) + ".25,102,99." +
            std::to_string(i % 10) + "," + std::to_string(100 + i % 89) + "," + std::to_string(i % 7) + ".5" +
            (i % 3 ? "\r\n" : "\n");
    if (i % 1000 == 0) text += "\n";
  }
  text += "2024-03-01T00:00:00.5+01:00,1,2,0.5,1.5,1";  // the last line without its end
  auto path = std::filesystem::temp_directory_path() / "halvane-candle-file-stream-test.csv";
  // Binary mode keeps the CRLF and LF ends exactly as built; text mode may translate them on some
  // platforms.
  std::ofstream(path, std::ios::binary) << text;
  std::vector<Candle> streamed = read_candle_file(path.string()), whole = parse_candle_text(text);
  std::filesystem::remove(path);
  // The 60000 generated rows plus the final one, which has no line end.
  ASSERT_EQ(streamed.size(), 60001u);
  ASSERT_EQ(whole.size(), streamed.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(streamed[i].timestamp, whole[i].timestamp) << i;
    ASSERT_EQ(streamed[i].low, whole[i].low) << i;
    ASSERT_EQ(streamed[i].volume, whole[i].volume) << i;
  }
  // For i = 59999, i % 10 is 9, which makes the low 99.9.
  EXPECT_EQ(streamed[59999].low, 99.9);
  // Midnight at +01:00 is 23:00 UTC on the day before, which in 2024 is 29 February.
  EXPECT_EQ(format_iso(streamed.back().timestamp), "2024-02-29T23:00:00.500000+00:00");
  // A fault deep in the file still names its line.
  std::string bad = text.substr(0, text.find("1704067260000")) + "1704067260000,1,2,0.5,x,1\n";
  EXPECT_THAT(error_of(bad), HasSubstr("line 5: close must be a positive"));
}

}  // namespace
}  // namespace halvane::core
