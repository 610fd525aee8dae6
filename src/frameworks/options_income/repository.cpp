/*
 * Maps stored rows to typed records and back for the runtime. Two helpers do the SQL work: one
 * reads a single payload by strategy id, the other replaces a row, and the public methods supply
 * the statement and the JSON conversion. Each public method here takes the mutex first, so calls
 * on one repository object run one at a time.
 */
#include "frameworks/options_income/repository.h"

namespace halvane::frameworks::options {

namespace {
constexpr int kBusyTimeoutMs = 30000;
// IF NOT EXISTS lets the same text run on a database that already has these tables, leaving their
// rows as they are.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS options_income_state (strategy_id TEXT PRIMARY KEY, payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS options_income_config (strategy_id TEXT PRIMARY KEY, payload TEXT NOT NULL);";

// The statement needs one placeholder, the strategy id, and the payload as its first column. The
// id is the primary key, so one step sees the only possible row.
std::optional<std::string> payload_of(const Store& store, const char* sql, const std::string& strategy_id) {
  return store.read([&](SqliteConnection& db) -> std::optional<std::string> {
    auto stmt = db.prepare(sql);
    stmt.bind(1, strategy_id);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_text(0);
  });
}

// INSERT OR REPLACE swaps the whole payload, so fields are not merged with the earlier row.
void put_payload(const Store& store, const char* sql, const std::string& strategy_id, const Json& payload) {
  store.write([&](SqliteConnection& db) {
    auto stmt = db.prepare(sql);
    stmt.bind(1, strategy_id).bind(2, dump_compact(payload));
    stmt.step();
  });
}
}  // namespace

OptionsPaperRepository::OptionsPaperRepository(std::string path)
    : store_(std::move(path), StoreSetup{.schema = kSchema, .busy_timeout_ms = kBusyTimeoutMs}) {}

std::optional<OptionsPaperState> OptionsPaperRepository::get(const std::string& strategy_id) const {
  std::lock_guard lock(mutex_);
  auto payload = payload_of(store_, "SELECT payload FROM options_income_state WHERE strategy_id = ?", strategy_id);
  if (!payload) return std::nullopt;
  return from_json<OptionsPaperState>(parse_json_keep_number_text(*payload));
}

OptionsPaperState OptionsPaperRepository::save(const OptionsPaperState& state) const {
  std::lock_guard lock(mutex_);
  put_payload(store_, "INSERT OR REPLACE INTO options_income_state (strategy_id, payload) VALUES (?, ?)",
              state.strategy_id, to_json(state));
  return state;
}

std::vector<OptionsPaperState> OptionsPaperRepository::list() const {
  std::lock_guard lock(mutex_);
  auto payloads = store_.read([&](SqliteConnection& db) {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT payload FROM options_income_state ORDER BY strategy_id");
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  });
  // Conversion waits until the read has finished, so the database is not held while JSON is
  // parsed.
  std::vector<OptionsPaperState> states;
  for (const auto& p : payloads) states.push_back(from_json<OptionsPaperState>(parse_json_keep_number_text(p)));
  return states;
}

std::optional<OptionsIncomeStrategyConfig> OptionsPaperRepository::get_config(const std::string& strategy_id) const {
  std::lock_guard lock(mutex_);
  auto payload = payload_of(store_, "SELECT payload FROM options_income_config WHERE strategy_id = ?", strategy_id);
  // An empty result means no override was saved; the runtime then keeps the configuration it was
  // given.
  if (!payload) return std::nullopt;
  return strategy_from_json(parse_json_keep_number_text(*payload));
}

OptionsIncomeStrategyConfig OptionsPaperRepository::save_config(const OptionsIncomeStrategyConfig& strategy) const {
  std::lock_guard lock(mutex_);
  put_payload(store_, "INSERT OR REPLACE INTO options_income_config (strategy_id, payload) VALUES (?, ?)",
              strategy.strategy_id, to_json(strategy));
  return strategy;
}

}  // namespace halvane::frameworks::options
