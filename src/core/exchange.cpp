/*
 * Backs the result records and default operations of the exchange port. Each result type describes
 * its JSON form once, in a schema built on first use and shared by later calls, and the header's
 * to_json() writes through it. Fields a venue adds travel in `extra`, which OrderResult::filled()
 * also consults. The optional port operations throw ExchangeOperationError here, so an adapter
 * overrides just those its venue offers.
 */
#include "core/exchange.h"

namespace halvane::core {

// id, status and side are declared without a default, while symbol, amount and type fall back to
// empty or 0.
const record::Schema<OrderResult>& OrderResult::schema() {
  static const auto s = record::Schema<OrderResult>("OrderResult")
      .string("id", &OrderResult::id, record::Str())
      .string("status", &OrderResult::status, record::Str())
      .boolean("paper", &OrderResult::paper, false)
      .string("symbol", &OrderResult::symbol, record::Str().default_(""))
      .string("side", &OrderResult::side, record::Str())
      .number("amount", &OrderResult::amount, record::Num().default_(0))
      .string("type", &OrderResult::type, record::Str().default_(""))
      .optional_string("client_order_id", &OrderResult::client_order_id, record::Str())
      .extra(&OrderResult::extra);
  return s;
}

// "closed" counts as filled without looking at amounts. A canceled or expired order needs a
// positive "filled" number in `extra`: canceled with 0.4 gives true, with 0 or no entry false. An
// open order with 0.4 filled gives false, as more may still fill.
bool OrderResult::filled() const {
  if (status == "closed") return true;
  if (status != "canceled" && status != "expired") return false;
  auto amount = extra.find("filled");
  // The order of the tests matters: the end check guards the dereference, and is_number() keeps a
  // null or text value away from the conversion.
  return amount != extra.end() && amount->is_number() && amount->get<double>() > 0;
}

// Takes the first and last candle as they stand, without searching for the extremes, so the
// candles must be in ascending time order. The empty test also keeps front() and back() off an
// empty vector.
void add_time_span(Json& metadata, const std::vector<Candle>& candles) {
  metadata["start_at"] = candles.empty() ? Json() : Json(format_iso(candles.front().timestamp));
  metadata["end_at"] = candles.empty() ? Json() : Json(format_iso(candles.back().timestamp));
}

// Pairs are stored as given, so names should be distinct: with a repeated name, has() and set()
// stop at the first entry while to_json() lets the last one win.
CapabilityMap::CapabilityMap(std::initializer_list<std::pair<std::string, bool>> flags) : flags_(flags) {}

bool CapabilityMap::has(std::string_view name) const {
  for (const auto& [key, value] : flags_)
    if (key == name) return value;
  return false;
}

void CapabilityMap::set(const std::string& name, bool value) {
  for (auto& [key, flag] : flags_)
    if (key == name) { flag = value; return; }
  // Reached only when no entry has the name, so set() adds no second entry for it.
  flags_.emplace_back(name, value);
}

Json CapabilityMap::to_json() const {
  // Starting from an object makes an empty map serialize as {} and not as null.
  Json out = Json::object();
  for (const auto& [key, value] : flags_) out[key] = value;
  return out;
}

const record::Schema<CredentialCheck>& CredentialCheck::schema() {
  static const auto s = record::Schema<CredentialCheck>("CredentialCheck")
      .boolean("valid", &CredentialCheck::valid, std::nullopt)
      .string("exchange", &CredentialCheck::exchange, record::Str())
      .extra(&CredentialCheck::extra)
      .custom("discovered_capabilities", false,
              [](const Json* v, CredentialCheck& out, record::Issues& is, const std::string& loc) {
                // A missing key and an explicit null both read as an empty object; the pointer
                // must be tested before it is dereferenced.
                if (!v || v->is_null()) { out.discovered_capabilities = Json::object(); return; }
                // A wrong type is recorded as an issue and leaves the field as it was.
                if (!v->is_object()) { is.add(loc, "dict_type", "Input should be a valid dictionary"); return; }
                out.discovered_capabilities = *v;
              },
              // A venue that names none writes none.
              [](const CredentialCheck& in, Json& o) {
                if (!in.discovered_capabilities.empty()) o["discovered_capabilities"] = in.discovered_capabilities;
              },
              Json{{"type", "object"}});
  return s;
}

// The optional fields stay unset when absent, which keeps an unknown price distinct from 0. A
// missing side reads as "flat", although a default-constructed record has an empty one.
const record::Schema<PositionRecord>& PositionRecord::schema() {
  static const auto s = record::Schema<PositionRecord>("PositionRecord")
      .string("symbol", &PositionRecord::symbol, record::Str())
      .string("side", &PositionRecord::side, record::Str().default_("flat"))
      .number("contracts", &PositionRecord::contracts, record::Num().default_(0))
      .number("signed_contracts", &PositionRecord::signed_contracts, record::Num().default_(0))
      .number("contract_size", &PositionRecord::contract_size, record::Num().default_(1.0))
      .number("base_amount", &PositionRecord::base_amount, record::Num().default_(0))
      .number("notional", &PositionRecord::notional, record::Num().default_(0))
      .optional_number("entry_price", &PositionRecord::entry_price, record::Num())
      .optional_number("mark_price", &PositionRecord::mark_price, record::Num())
      .optional_number("liquidation_price", &PositionRecord::liquidation_price, record::Num())
      .number("unrealized_pnl", &PositionRecord::unrealized_pnl, record::Num().default_(0))
      .number("realized_pnl", &PositionRecord::realized_pnl, record::Num().default_(0))
      .optional_number("leverage", &PositionRecord::leverage, record::Num())
      .optional_string("margin_mode", &PositionRecord::margin_mode, record::Str())
      .boolean("hedged", &PositionRecord::hedged, false)
      .extra(&PositionRecord::extra);
  return s;
}

const record::Schema<AccountSnapshot>& AccountSnapshot::schema() {
  static const auto s = record::Schema<AccountSnapshot>("AccountSnapshot")
      .string("settlement_asset", &AccountSnapshot::settlement_asset, record::Str())
      .number("equity", &AccountSnapshot::equity, record::Num())
      .number("free", &AccountSnapshot::free, record::Num().default_(0))
      .number("used", &AccountSnapshot::used, record::Num().default_(0))
      .number("unrealized_pnl", &AccountSnapshot::unrealized_pnl, record::Num().default_(0))
      .number("realized_pnl", &AccountSnapshot::realized_pnl, record::Num().default_(0))
      .list("positions", &AccountSnapshot::positions, &PositionRecord::schema)
      .extra(&AccountSnapshot::extra);
  return s;
}

// Throwing keeps "cannot read positions" apart from an empty list, which would look like an
// account with none open.
std::vector<PositionRecord> ExchangePort::fetch_positions(const std::optional<std::vector<std::string>>&) {
  throw ExchangeOperationError("当前连接器不支持私有仓位读取");
}

AccountSnapshot ExchangePort::fetch_account_snapshot(const std::string&) {
  throw ExchangeOperationError("当前连接器不支持账户权益读取");
}

Json ExchangePort::preflight_live(const std::vector<std::string>&, const std::string&) {
  throw ExchangeOperationError("当前连接器不支持实盘预检");
}

// Must not return nullopt here: that means the venue does not know the order, and a caller
// reconciling orders could wrongly conclude it was never placed.
std::optional<OrderResult> ExchangePort::fetch_order(const std::string&, const std::optional<std::string>&,
                                                     const std::optional<std::string>&) {
  throw ExchangeOperationError("当前连接器不支持订单对账");
}

}  // namespace halvane::core
