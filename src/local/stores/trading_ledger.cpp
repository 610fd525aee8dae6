/*
 * Keeps live orders and equity readings in SQLite and derives the daily loss check and the
 * dashboard from them. An order enters through record_order; record_order_outcome and
 * update_order_from_exchange later find it by client order id and rewrite its JSON payload in one
 * transaction. record_equity appends the readings that equity_curve, daily_loss_status and
 * dashboard use. The public operations that touch the database hold mutex_. Times are stored as
 * format_iso text, so sorting and day matching compare strings.
 */
#include "local/stores/trading_ledger.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/errors.h"
#include "common/numbers.h"

namespace halvane::local::stores {

namespace {

// The payload column carries the complete order; the columns beside it are there for filtering and
// sorting. Changing a payload field does not change its column, so a writer has to set both.
// Equity rows are only appended.
constexpr const char* kLedgerSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_live_orders (
  client_order_id TEXT PRIMARY KEY,
  strategy_id TEXT NOT NULL,
  account_ref TEXT NOT NULL,
  exchange TEXT NOT NULL,
  symbol TEXT NOT NULL,
  status TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_live_orders_strategy ON local_live_orders (strategy_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_local_live_orders_account ON local_live_orders (account_ref, created_at DESC);
CREATE TABLE IF NOT EXISTS local_live_equity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  strategy_id TEXT NOT NULL,
  account_ref TEXT NOT NULL,
  exchange TEXT NOT NULL,
  settlement_asset TEXT NOT NULL,
  equity REAL NOT NULL,
  free REAL NOT NULL,
  used REAL NOT NULL,
  realized_pnl REAL NOT NULL,
  unrealized_pnl REAL NOT NULL,
  positions_json TEXT NOT NULL,
  observed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_live_equity_strategy ON local_live_equity (strategy_id, observed_at);
)sql";

// A finite number under `key`, else none (absent, null, text or not finite).
std::optional<double> number_at(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

Json json_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A value as text: strings as they are, numbers in their JSON form; empty when missing.
std::string text_at(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  // A numeric order id such as 42 becomes the text "42".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Json value_or_null(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

std::string status_of(const Json& order) {
  std::string status = text_at(order, "status");
  return status.empty() ? "unknown" : status;
}

// Runs on the caller's transaction, so the payload cannot change between this read and
// write_payload. nullopt means there is no such order; a payload that is not valid JSON throws.
std::optional<Json> read_payload(SqliteConnection& db, const std::string& client_order_id) {
  auto st = db.prepare("SELECT payload FROM local_live_orders WHERE client_order_id = ?");
  st.bind(1, client_order_id);
  if (!st.step()) return std::nullopt;
  return parse_json(st.column_text(0));
}

// Takes the status, update time and key from the payload, so columns and JSON agree. All three
// must be strings. The row must exist already, because an UPDATE that matches nothing raises no
// error.
void write_payload(SqliteConnection& db, const Json& payload) {
  auto st = db.prepare("UPDATE local_live_orders SET status = ?, payload = ?, updated_at = ? WHERE client_order_id = ?");
  st.bind(1, payload["status"].get<std::string>())
      .bind(2, dump_compact(payload))
      .bind(3, payload["updated_at"].get<std::string>())
      .bind(4, payload["client_order_id"].get<std::string>());
  st.step();
}

// Reads columns by position, so the order must follow the SELECT list in equity_curve. The stored
// positions are not in that list.
Json observation_of(SqliteStatement& st) {
  return {{"strategy_id", st.column_text(0)},     {"account_ref", st.column_text(1)},
          {"exchange", st.column_text(2)},        {"settlement_asset", st.column_text(3)},
          {"equity", st.column_double(4)},        {"free", st.column_double(5)},
          {"used", st.column_double(6)},          {"realized_pnl", st.column_double(7)},
          {"unrealized_pnl", st.column_double(8)}, {"observed_at", st.column_text(9)}};
}

// Cuts the date part off the ISO text, just as substr(observed_at, 1, 10) does in
// daily_loss_status. The day is a UTC day.
std::string today_of(UtcTime now) { return format_iso(now).substr(0, 10); }

}  // namespace

LocalTradingLedger::LocalTradingLedger(std::string path, Clock clock)
    : store_(std::move(path), StoreSetup{.schema = kLedgerSchema}), clock_(std::move(clock)) {}

// Sums a non-empty fees array and looks at the single fee only otherwise, so a fee reported both
// ways counts once. With fees costing 1.5 and 0.5 and a fee of 2, the total is 2, not 4. Entries
// without a finite numeric cost add nothing.
double LocalTradingLedger::fee_total(const Json& order) {
  if (!order.is_object()) return 0.0;
  Json entries = Json::array();
  auto fees = order.find("fees");
  if (fees != order.end() && fees->is_array() && !fees->empty()) entries = *fees;
  else if (auto fee = order.find("fee"); fee != order.end() && !fee->is_null()) entries.push_back(*fee);
  double total = 0;
  for (const auto& entry : entries)
    if (entry.is_object() && !entry.empty()) total += number_at(entry, "cost").value_or(0.0);
  return total;
}

// Fixes the equity from account_before as the value that record_order_outcome later subtracts; the
// fields about the account afterwards stay null until that call. The returned payload is the one
// stored.
Json LocalTradingLedger::record_order(const LedgerOrderContext& context, const core::OrderRequest& request,
                                      const Json& order, const Json& account_before) {
  // Without an id every such order would share one row and overwrite the last.
  if (!request.client_order_id || request.client_order_id->empty())
    throw ValueError("实盘订单缺少 client_order_id，拒绝记入交易账本");
  std::lock_guard lock(mutex_);
  std::string now = format_iso(clock_());
  // Without a finite average the payload takes the order's price field, which may itself be null.
  std::optional<double> average = number_at(order, "average");
  Json payload = {{"client_order_id", *request.client_order_id},
                  {"exchange_order_id", text_at(order, "id")},
                  {"exchange_client_order_id", value_or_null(order, "exchange_client_order_id")},
                  {"strategy_id", context.strategy_id},
                  {"account_ref", context.account_ref},
                  {"exchange", context.exchange},
                  {"symbol", request.symbol},
                  {"side", request.side},
                  {"order_type", request.order_type},
                  {"reduce_only", request.reduce_only},
                  {"requested_base_amount", request.amount},
                  {"requested_price", json_or_null(request.price)},
                  {"previous_notional", context.previous_notional},
                  {"desired_notional", context.desired_notional},
                  {"cycle_id", context.cycle_id},
                  // Unknown stays unknown: a 0 here would read as an emptied account.
                  {"account_equity_before", json_or_null(number_at(account_before, "equity"))},
                  {"account_equity_after", nullptr},
                  {"cycle_equity_change", nullptr},
                  {"realized_pnl_after", nullptr},
                  {"unrealized_pnl_after", nullptr},
                  {"pnl_attribution", "account_cycle"},
                  {"status", status_of(order)},
                  {"filled", number_at(order, "filled").value_or(0.0)},
                  {"remaining", value_or_null(order, "remaining")},
                  {"cost", value_or_null(order, "cost")},
                  {"average", average ? Json(*average) : value_or_null(order, "price")},
                  {"fee", fee_total(order)},
                  {"market", request.market},
                  {"margin_mode", request.margin_mode},
                  {"leverage", request.leverage},
                  {"created_at", now},
                  {"updated_at", now}};
  // Recording an id again replaces the status and payload but leaves the created_at column and the
  // rowid alone, so the order keeps its place in the list from orders.
  store_.write([&](SqliteConnection& db) {
    auto st = db.prepare(
        "INSERT INTO local_live_orders (client_order_id, strategy_id, account_ref, exchange, symbol, status, payload,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(client_order_id) DO UPDATE SET status = excluded.status, payload = excluded.payload,"
        " updated_at = excluded.updated_at");
    st.bind(1, *request.client_order_id)
        .bind(2, context.strategy_id)
        .bind(3, context.account_ref)
        .bind(4, context.exchange)
        .bind(5, request.symbol)
        .bind(6, payload["status"].get<std::string>())
        .bind(7, dump_compact(payload))
        .bind(8, now)
        .bind(9, now);
    st.step();
  });
  return payload;
}

// Adds the account's state after the cycle to a stored order; an unknown id returns nullopt and
// writes nothing. The change is the whole account's, not this order's share: 1000 before and 990
// after gives -10. If either equity is unknown, the change is null.
std::optional<Json> LocalTradingLedger::record_order_outcome(const std::string& client_order_id,
                                                             const Json& account_after) {
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) -> std::optional<Json> {
    auto payload = read_payload(db, client_order_id);
    if (!payload) return std::nullopt;
    std::optional<double> after = number_at(account_after, "equity");
    std::optional<double> before = number_at(*payload, "account_equity_before");
    (*payload)["account_equity_after"] = json_or_null(after);
    (*payload)["cycle_equity_change"] = after && before ? Json(*after - *before) : Json(nullptr);
    (*payload)["realized_pnl_after"] = number_at(account_after, "realized_pnl").value_or(0.0);
    (*payload)["unrealized_pnl_after"] = number_at(account_after, "unrealized_pnl").value_or(0.0);
    (*payload)["updated_at"] = format_iso(clock_());
    write_payload(db, *payload);
    return payload;
  });
}

// Merges an exchange report into a stored order; an unknown id returns nullopt and creates
// nothing. The copied fields keep their stored value when absent or null, so a sparse report does
// not erase a known fill. The status is set on each call: from the argument, else from the order,
// else "unknown". A caller that wants to keep a status has to pass it.
std::optional<Json> LocalTradingLedger::update_order_from_exchange(const std::string& client_order_id,
                                                                   const std::optional<Json>& order,
                                                                   const std::optional<std::string>& status) {
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) -> std::optional<Json> {
    auto payload = read_payload(db, client_order_id);
    if (!payload) return std::nullopt;
    if (order && order->is_object()) {
      if (auto id = order->find("id"); id != order->end() && !id->is_null()) (*payload)["exchange_order_id"] = text_at(*order, "id");
      for (const char* key : {"exchange_client_order_id", "filled", "remaining", "average", "cost"})
        if (auto v = order->find(key); v != order->end() && !v->is_null()) (*payload)[key] = *v;
      bool has_fee = !value_or_null(*order, "fee").is_null() || !value_or_null(*order, "fees").is_null();
      if (has_fee) (*payload)["fee"] = fee_total(*order);
    }
    (*payload)["status"] = status ? *status : (order ? status_of(*order) : std::string("unknown"));
    (*payload)["updated_at"] = format_iso(clock_());
    write_payload(db, *payload);
    return payload;
  });
}

// Returns nullopt and writes nothing when the snapshot has no finite equity, since an invented
// zero would show as a crash in the curve. Missing free, used and profit figures become 0, a
// missing asset becomes USDT, and positions that are not an array become an empty one.
std::optional<Json> LocalTradingLedger::record_equity(const std::string& strategy_id, const std::string& account_ref,
                                                      const std::string& exchange, const Json& snapshot) {
  std::optional<double> equity = number_at(snapshot, "equity");
  if (!equity) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::string asset = text_at(snapshot, "settlement_asset");
  Json positions = snapshot.is_object() && snapshot.contains("positions") && snapshot["positions"].is_array()
                       ? snapshot["positions"]
                       : Json::array();
  Json out = {{"strategy_id", strategy_id},
              {"account_ref", account_ref},
              {"exchange", exchange},
              {"settlement_asset", asset.empty() ? "USDT" : asset},
              {"equity", *equity},
              {"free", number_at(snapshot, "free").value_or(0.0)},
              {"used", number_at(snapshot, "used").value_or(0.0)},
              {"realized_pnl", number_at(snapshot, "realized_pnl").value_or(0.0)},
              {"unrealized_pnl", number_at(snapshot, "unrealized_pnl").value_or(0.0)},
              {"positions", positions},
              {"observed_at", format_iso(clock_())}};
  store_.write([&](SqliteConnection& db) {
    auto st = db.prepare(
        "INSERT INTO local_live_equity (strategy_id, account_ref, exchange, settlement_asset, equity, free, used,"
        " realized_pnl, unrealized_pnl, positions_json, observed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, strategy_id)
        .bind(2, account_ref)
        .bind(3, exchange)
        .bind(4, out["settlement_asset"].get<std::string>())
        .bind(5, *equity)
        .bind(6, out["free"].get<double>())
        .bind(7, out["used"].get<double>())
        .bind(8, out["realized_pnl"].get<double>())
        .bind(9, out["unrealized_pnl"].get<double>())
        .bind(10, dump_compact(positions))
        .bind(11, out["observed_at"].get<std::string>());
    st.step();
  });
  return out;
}

// Returns the stored payloads, newest first; for equal created_at values the higher rowid comes
// first.
Json LocalTradingLedger::orders(const std::optional<std::string>& strategy_id, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  // SQLite reads a negative LIMIT as no limit, so the clamp matters there too: -1 and 0 become 1,
  // and 5000 becomes 2000.
  limit = std::clamp<std::int64_t>(limit, 1, 2000);
  return store_.read([&](SqliteConnection& db) {
    auto st = db.prepare(strategy_id
                             ? "SELECT payload FROM local_live_orders WHERE strategy_id = ? ORDER BY created_at DESC,"
                               " rowid DESC LIMIT ?"
                             : "SELECT payload FROM local_live_orders ORDER BY created_at DESC, rowid DESC LIMIT ?");
    int i = 1;
    if (strategy_id) st.bind(i++, *strategy_id);
    st.bind(i, limit);
    Json out = Json::array();
    while (st.step()) out.push_back(parse_json(st.column_text(0)));
    return out;
  });
}

// Selects the newest readings in descending order and then reverses them, since an ascending query
// with a LIMIT would return the oldest ones. dashboard depends on the result running from oldest
// to newest.
Json LocalTradingLedger::equity_curve(const std::optional<std::string>& strategy_id, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  limit = std::clamp<std::int64_t>(limit, 1, 10000);
  return store_.read([&](SqliteConnection& db) {
    std::string sql =
        "SELECT strategy_id, account_ref, exchange, settlement_asset, equity, free, used, realized_pnl,"
        " unrealized_pnl, observed_at FROM local_live_equity";
    if (strategy_id) sql += " WHERE strategy_id = ?";
    sql += " ORDER BY observed_at DESC, id DESC LIMIT ?";
    auto st = db.prepare(sql);
    int i = 1;
    if (strategy_id) st.bind(i++, *strategy_id);
    st.bind(i, limit);
    Json out = Json::array();
    while (st.step()) out.push_back(observation_of(st));
    std::reverse(out.begin(), out.end());
    return out;
  });
}

// Measures the loss as a fraction of the day's baseline. With a baseline of 1000, a current equity
// of 950 and a limit of 0.05, the loss is 50 / 1000 = 0.05 and breached is true, because reaching
// the limit is enough. Gains count as a loss of 0. Without a baseline the current equity takes its
// place, so the loss is 0.
Json LocalTradingLedger::daily_loss_status(const std::string& strategy_id, double current_equity,
                                           double max_loss_pct) {
  std::lock_guard lock(mutex_);
  std::string date = today_of(clock_());
  // A zero (or missing) first reading would turn the guard off for the whole
  // day, so the baseline is the day's first reading above zero.
  std::optional<double> baseline = store_.read([&](SqliteConnection& db) {
    auto st = db.prepare(
        "SELECT equity FROM local_live_equity WHERE strategy_id = ? AND substr(observed_at, 1, 10) = ?"
        " AND equity > 0 ORDER BY observed_at ASC, id ASC LIMIT 1");
    st.bind(1, strategy_id).bind(2, date);
    return st.step() ? std::optional<double>(st.column_double(0)) : std::nullopt;
  });
  // A limit of 0 would report a breach even without a loss, hence the lower bound of 0.001. Values
  // above 1 become 1, so 5 means a total loss, not five percent. NaN and infinity get the
  // strictest limit.
  double limit = std::isfinite(max_loss_pct) ? std::clamp(max_loss_pct, 0.001, 1.0) : 0.001;
  if (!std::isfinite(current_equity)) {  // an unreadable equity is no proof that the account is fine
    return {{"date", date},          {"baseline_equity", json_or_null(baseline)}, {"current_equity", nullptr},
            {"loss_pct", nullptr},   {"max_loss_pct", limit},                    {"breached", true}};
  }
  double base = baseline.value_or(current_equity);
  double loss = base > 0 ? std::max(0.0, (base - current_equity) / base) : 0.0;
  return {{"date", date}, {"baseline_equity", base}, {"current_equity", current_equity},
          {"loss_pct", loss}, {"max_loss_pct", limit}, {"breached", loss >= limit}};
}

// equity_curve and orders lock mutex_ again while it is held here, so it has to be recursive.
// Holding it across both keeps this object's writers from changing the data in between.
// order_count counts the orders returned, which the limit in orders bounds.
Json LocalTradingLedger::dashboard(const std::optional<std::string>& strategy_id) {
  std::lock_guard lock(mutex_);
  Json curve = equity_curve(strategy_id);
  Json order_list = orders(strategy_id);
  double net = 0;
  if (strategy_id) {
    // For one strategy the net is the last equity of the returned curve minus the first.
    if (!curve.empty()) net = curve.back()["equity"].get<double>() - curve.front()["equity"].get<double>();
  } else if (!curve.empty()) {
    std::map<std::string, double> baseline;
    std::map<std::string, Json> latest;
    Json aggregate = Json::array();
    // Merges the strategies' readings into one curve with a row per reading. A row sums the latest
    // values of the strategies seen so far: readings A 100, B 50, A 110 give rows of 100, 150 and
    // 160.
    for (const auto& point : curve) {
      std::string id = point["strategy_id"].get<std::string>();
      // emplace leaves an existing key alone, so the baseline stays the strategy's first reading.
      baseline.emplace(id, point["equity"].get<double>());
      latest[id] = point;
      Json row = {{"strategy_id", "all"}, {"account_ref", "multiple"}, {"exchange", "multiple"},
                  {"settlement_asset", "USD-equivalent"}};
      for (const char* key : {"equity", "free", "used", "realized_pnl", "unrealized_pnl"}) {
        double sum = 0;
        for (const auto& [ignored, p] : latest) sum += p[key].get<double>();
        row[key] = sum;
      }
      row["observed_at"] = point["observed_at"];
      row["strategy_count"] = latest.size();
      aggregate.push_back(std::move(row));
    }
    // Each strategy is measured against its own first reading, because one that joins later raises
    // the combined curve without a profit. For the readings A 100, B 50, A 110 the rows rise by
    // 60, but the net is (110 - 100) + (50 - 50) = 10.
    for (const auto& [id, p] : latest) net += p["equity"].get<double>() - baseline[id];
    curve = std::move(aggregate);
  }
  // Taken after the branch, so without a strategy id it is the last combined row.
  Json last = curve.empty() ? Json(nullptr) : curve.back();
  return {{"schema_version", 1},
          {"strategy_id", strategy_id ? Json(*strategy_id) : Json(nullptr)},
          {"latest", last},
          {"net_pnl_since_tracking", round_to(net, 8)},
          {"order_count", order_list.size()},
          {"orders", order_list},
          {"equity_curve", curve},
          {"secret_material_included", false}};
}

}  // namespace halvane::local::stores
