/*
 * Builds a price series by a seeded random walk and reports orders as filled without leaving the
 * process. A candle request reads the clock, rounds it down to an interval boundary, hashes symbol
 * and timeframe into a seed and walks from the oldest candle to the newest. The walk restarts at
 * the oldest candle on each call, so the same limit gives the same prices at a later time, under
 * shifted timestamps. The order history is the state that calls share and change, and the mutex
 * guards it.
 */
#include "exchanges/paper.h"

#include <cmath>

#include "common/crypto.h"
#include "common/errors.h"

namespace halvane::exchanges {

namespace {

constexpr std::int64_t kMicrosPerMinute = 60'000'000;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kEpochOrdinalOffset = 719162;

// Built-in division truncates toward zero, so one is taken off when the signs differ and a
// remainder is left: floor_div(-1, 60) is 0 - 1 = -1. Instants before 1970 thus fall in the right
// minute and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Timeframe {
  std::int64_t count;
  char unit;
  std::int64_t micros;
};

// The count is recovered from the total length: "15m" is 900 seconds, and 900 / 60 gives 15. A
// last letter other than m, h or d is taken as weeks.
Timeframe parse_timeframe(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  if (!seconds) throw ValueError("invalid timeframe: " + timeframe);
  char unit = timeframe.back();
  std::int64_t unit_seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
  return {*seconds / unit_seconds, unit, *seconds * 1'000'000};
}

}  // namespace

// ---- generator ---------------------------------------------------------------

ReferenceMt19937::ReferenceMt19937(const std::vector<std::uint32_t>& key) {
  init_genrand(19650218u);
  const std::size_t n = 624, length = key.empty() ? 1 : key.size();
  // i starts at 1 because each step reads state_[i - 1].
  std::size_t i = 1, j = 0;
  // The longer of state and key sets the number of rounds, so every key word is mixed in and every
  // state word is touched.
  for (std::size_t k = n > length ? n : length; k; --k) {
    std::uint32_t word = key.empty() ? 0u : key[j];
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + word + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    // Copying the last word into slot 0 keeps the chain of previous words unbroken when i wraps to
    // 1.
    if (i >= n) { state_[0] = state_[n - 1]; i = 1; }
    if (j >= length) j = 0;
  }
  for (std::size_t k = n - 1; k; --k) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= n) { state_[0] = state_[n - 1]; i = 1; }
  }
  // One bit is forced on, so the state can't be all zero, from which the generator would never
  // leave.
  state_[0] = 0x80000000u;
  index_ = 624;
}

std::vector<std::uint32_t> ReferenceMt19937::key_of(std::uint64_t seed) {
  auto high = static_cast<std::uint32_t>(seed >> 32);
  auto low = static_cast<std::uint32_t>(seed);
  // A zero high word is dropped because the key's length affects the mixing: {5} and {5, 0} give
  // different streams.
  if (high == 0) return {low};
  return {low, high};
}

void ReferenceMt19937::init_genrand(std::uint32_t s) {
  state_[0] = s;
  for (std::uint32_t i = 1; i < 624; ++i) state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
  index_ = 624;
}

void ReferenceMt19937::twist() {
  constexpr std::uint32_t kMatrixA = 0x9908b0dfu, kUpper = 0x80000000u, kLower = 0x7fffffffu;
  // The update is in place and must run upward: from k = 227 on, (k + 397) % 624 reads words
  // already renewed in this pass.
  for (int k = 0; k < 624; ++k) {
    std::uint32_t y = (state_[k] & kUpper) | (state_[(k + 1) % 624] & kLower);
    state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
  }
  index_ = 0;
}

std::uint32_t ReferenceMt19937::next_u32() {
  if (index_ >= 624) twist();
  std::uint32_t y = state_[index_++];
  // Tempering alters the returned copy, not the stored word that the next twist reads.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double ReferenceMt19937::next_double() {
  // 27 and 26 bits make one 53-bit integer, a * 2^26 + b, which is then divided by 2^53. a must be
  // drawn before b, or the series changes.
  std::uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

// ---- candles -----------------------------------------------------------------

std::uint64_t PaperExchange::seed_of(const std::string& symbol, const std::string& timeframe) {
  // Sixteen hex digits are 64 bits, exactly what the result can hold.
  std::string hex = sha256_hex(symbol + ":" + timeframe).substr(0, 16);
  return std::stoull(hex, nullptr, 16);
}

// Minutes are counted within the hour and hours within the day, all in UTC. At 14:37, "15m" gives
// 37 / 15 * 15 = 30, so 14:30, and "4h" gives 12:00.
UtcTime PaperExchange::aligned_end(const std::string& timeframe, UtcTime now) {
  Timeframe tf = parse_timeframe(timeframe);
  std::int64_t minutes = floor_div(now.micros, kMicrosPerMinute);
  std::int64_t day = floor_div(minutes, 24 * 60);
  std::int64_t minute_of_day = minutes - day * 24 * 60;
  std::int64_t hour = minute_of_day / 60, minute = minute_of_day % 60;
  std::int64_t day_start = day * kMicrosPerDay;
  switch (tf.unit) {
    case 'm':
      return {day_start + hour * kMicrosPerHour + (minute / tf.count) * tf.count * kMicrosPerMinute};
    case 'h':
      return {day_start + (hour / tf.count) * tf.count * kMicrosPerHour};
    case 'd':
      // Groups of days are counted from 0001-01-01: for "3d" on 1970-01-01, 719162 mod 3 is 2, so
      // the interval began on 1969-12-30.
      return {(day - floor_mod(day + kEpochOrdinalOffset, tf.count)) * kMicrosPerDay};
    default:  // weeks start on Monday; 1970-01-01 was a Thursday
      return {(day - floor_mod(day + 3, 7)) * kMicrosPerDay};
  }
}

std::vector<core::Candle> PaperExchange::synthetic_candles(const std::string& symbol, const std::string& timeframe,
                                                           std::int64_t limit, UtcTime end) {
  if (limit <= 0) return {};
  Timeframe tf = parse_timeframe(timeframe);
  // Timestamps are written with four-digit years, so a window may reach back
  // to 0001-01-01 and no further.
  static const __int128 kEarliest = static_cast<__int128>(days_from_civil(1, 1, 1)) * kMicrosPerDay;
  // limit * tf.micros can pass 64 bits, so the range is checked in 128 bits before narrowing.
  __int128 first = static_cast<__int128>(end.micros) - static_cast<__int128>(limit) * tf.micros;
  if (first < kEarliest) throw ValueError("paper candle window does not fit the time range");
  auto start = static_cast<std::int64_t>(first);

  std::uint64_t seed = seed_of(symbol, timeframe);
  ReferenceMt19937 rng(ReferenceMt19937::key_of(seed));
  const double two_pi = 2.0 * M_PI;
  // The first open lies between 100.00 and 599.99.
  double price = 100.0 + static_cast<double>(seed % 50000) / 100.0;
  std::vector<core::Candle> out(static_cast<std::size_t>(limit));
  for (std::int64_t i = 0; i < limit; ++i) {
    // Each candle uses three draws in this order; adding or moving one changes every later value.
    double u1 = rng.next_double(), u2 = rng.next_double(), u3 = rng.next_double();
    // Box-Muller turns two uniforms into two normal values. 1.0 - u2 is never 0, which keeps the
    // logarithm finite.
    double r = std::sqrt(-2.0 * std::log(1.0 - u2));
    double z1 = std::cos(two_pi * u1) * r, z2 = std::sin(two_pi * u1) * r;
    double shock = 0.004 * z1;
    // z2 below -2.5 would make the spread negative and put high under low; -3 gives 0.0005 instead
    // of -0.0005.
    double spread = std::fabs(0.0025 + 0.001 * z2);
    double cyclical = 0.004 * std::sin(static_cast<double>(i) / 18.0);
    double open = price;
    // The parentheses fix the order of the floating-point additions; regrouping may change the
    // last bits, which each later candle inherits.
    double close = std::max(0.01, open * (((1.0 + 0.00015) + cyclical) + shock));
    core::Candle& c = out[static_cast<std::size_t>(i)];
    c.timestamp = {start + i * tf.micros};
    c.open = open;
    c.close = close;
    c.high = std::max(open, close) * (1.0 + spread);
    c.low = std::min(open, close) * (1.0 - spread);
    c.volume = 1000.0 + 5000.0 * u3;
    price = close;
  }
  return out;
}

// ---- port --------------------------------------------------------------------

PaperExchange::PaperExchange(Clock clock) : clock_(std::move(clock)) {}

std::vector<core::Candle> PaperExchange::fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                                     int limit) {
  if (limit <= 0) return {};
  return synthetic_candles(symbol, timeframe, limit, aligned_end(timeframe, clock_()));
}

core::OrderResult PaperExchange::create_order(const core::OrderRequest& order) {
  std::string hex;
  for (char c : uuid4())
    if (c != '-') hex.push_back(c);
  core::OrderResult result;
  // The id keeps 12 of the UUID's 32 hex digits.
  result.id = "paper-" + hex.substr(0, 12);
  result.status = "closed";
  result.paper = true;
  result.symbol = order.symbol;
  result.side = order.side;
  result.amount = order.amount;
  result.type = order.order_type;
  result.client_order_id = order.client_order_id;
  // The result is complete before the lock is taken, so only access to the deque is serialised.
  std::lock_guard lock(mutex_);
  orders_.push_back(result);
  if (orders_.size() > kRememberedOrders) orders_.pop_front();
  return result;
}

core::CapabilityMap PaperExchange::capabilities() {
  return {{"fetch_ohlcv", true}, {"create_order", true}, {"paper", true}};
}

core::CredentialCheck PaperExchange::validate_credentials() {
  core::CredentialCheck check;
  check.valid = true;
  check.exchange = "paper";
  check.extra = {{"paper", true}};
  return check;
}

Json PaperExchange::dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                     const std::vector<core::Candle>& candles) {
  Json out = {{"provider", "paper"}, {"market", "paper"}, {"symbol", symbol}, {"timeframe", timeframe},
              {"timezone", "UTC"},   {"sample_count", candles.size()}};
  core::add_time_span(out, candles);
  return out;
}

std::vector<core::OrderResult> PaperExchange::orders() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so callers can iterate while new orders arrive.
  return {orders_.begin(), orders_.end()};
}

}  // namespace halvane::exchanges
