#include "local/cli/result_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <random>

#include "common/json.h"
#include "common/numbers.h"
#include "core/candle_file.h"

namespace halvane::local {
namespace {

// SHA-256 fed piece by piece, so a large output is digested as it is written.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
    return out + " " + std::to_string(size_);
  }

 private:
  EVP_MD_CTX* ctx_;
  std::size_t size_ = 0;
};

// Curve values as a replay makes them (rounded prices and sizes), plus the
// awkward ones: whole numbers, -0.0, 1e16, subnormals, tiny and huge values.
double curve_value(std::mt19937_64& gen, std::size_t i) {
  static const double kEdges[] = {0.0, -0.0, 1e16, 1e15, 5e-324, 1e-5, 0.0001, 123456789.0, -1.5e300, 100.0};
  if (i % 97 == 0) return kEdges[(i / 97) % std::size(kEdges)];
  std::uniform_real_distribution<double> price(-50000, 120000);
  double x = price(gen);
  return i % 5 == 0 ? std::nearbyint(x) : round_to(x, static_cast<int>(i % 9));
}

TEST(ResultWriter, AMillionPointBacktestIsByteIdenticalToTheDocumentLine) {
  core::BacktestResult result;
  result.strategy = core::from_json<core::StrategySpec>({{"name", "digest"}, {"kind", "trend"}, {"id", "digest0001"}});
  result.data_source = "local-candle-file \"quoted\" 中文";
  result.metrics.final_equity = 1234.5;
  result.metrics.trade_count = 77;
  result.warnings = {"回测结果不代表未来收益。", "second"};
  std::mt19937_64 gen(3);
  result.curve.resize(1000000);
  for (std::size_t i = 0; i < result.curve.size(); ++i) {
    auto& p = result.curve[i];
    p.timestamp = UtcTime{1600000000000000 + static_cast<std::int64_t>(i) * 60000000 + (i % 7 == 0 ? 250000 : 0)};
    p.price = curve_value(gen, i);
    p.equity = curve_value(gen, i + 1);
    p.signal = curve_value(gen, i + 2);
    p.exposure = curve_value(gen, i + 3);
    p.drawdown_pct = curve_value(gen, i + 4);
  }

  Digest streamed;
  {
    OutputBuffer out([&streamed](std::string_view bytes) { streamed.add(bytes); }, 4096);
    write_backtest_result(out, result);
  }

  // The document path, one point's tree at a time: the compact text of an array
  // is its items' texts joined by commas, so this is the whole document's line.
  Digest document;
  core::BacktestResult shell = result;
  shell.curve.clear();
  std::string text = dump_compact(core::to_json(shell)) + "\n";
  std::size_t at = text.find("\"curve\":[]");
  ASSERT_NE(at, std::string::npos);
  document.add(text.substr(0, at + 9));
  for (std::size_t i = 0; i < result.curve.size(); ++i) {
    if (i) document.add(",");
    document.add(dump_compact(core::to_json(result.curve[i])));
  }
  document.add(std::string_view(text).substr(at + 9));
  EXPECT_EQ(streamed.hex(), document.hex());

  // And a small result against the whole document directly.
  result.curve.resize(3);
  std::string small;
  {
    OutputBuffer out([&small](std::string_view bytes) { small += bytes; }, 16);
    write_backtest_result(out, result);
  }
  EXPECT_EQ(small, dump_compact(core::to_json(result)) + "\n");
}

TEST(ResultWriter, CandleCsvIsTheWriterText) {
  std::vector<core::Candle> candles;
  std::mt19937_64 gen(9);
  for (int i = 0; i < 20000; ++i)
    candles.push_back({UtcTime{1600000000000000 + i * 3600000000LL + (i % 3) * 1000}, curve_value(gen, i),
                       curve_value(gen, i + 1), curve_value(gen, i + 2), curve_value(gen, i + 3),
                       curve_value(gen, i + 4)});
  std::string text;
  {
    OutputBuffer out([&text](std::string_view bytes) { text += bytes; }, 1000);
    write_candle_csv(out, candles);
  }
  EXPECT_EQ(text, core::write_candle_csv(candles));
}

}  // namespace
}  // namespace halvane::local
