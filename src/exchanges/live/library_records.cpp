/*
 * Turns loosely typed JSON records into typed order and position results. Small readers check that
 * a field exists and has the expected kind, and report a mismatch as absent, empty text or null.
 * The two record builders at the end call these readers for the fields they take and choose the
 * defaults themselves. Nothing here keeps state, so the functions can be called in any order.
 */
#include "exchanges/live/library_records.h"

#include <cmath>

#include "common/numbers.h"
#include "common/text.h"

namespace halvane::exchanges::live {

std::optional<double> number_value(const Json& value) {
  std::optional<double> out;
  if (value.is_number()) out = value.get<double>();
  // Text the strict parser rejects ends up absent, not zero. The finite check below covers both
  // forms.
  if (value.is_string()) out = parse_strict_double(value.get<std::string>());
  if (out && !std::isfinite(*out)) out.reset();
  return out;
}

std::optional<double> number(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  return number_value(record[key]);
}

std::optional<double> nested_number(const Json& record, const char* outer, const char* inner) {
  if (!record.is_object() || !record.contains(outer) || !record[outer].is_object()) return std::nullopt;
  return number(record[outer], inner);
}

std::string text_of(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

std::optional<bool> flag(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_boolean()) return std::nullopt;
  return record[key].get<bool>();
}

Json value_or_null(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json(nullptr);
}

core::OrderResult sanitized_order(const Json& order, const std::string& symbol,
                                  const std::optional<std::string>& client_order_id,
                                  const std::optional<std::string>& sent_client_id) {
  core::OrderResult out;
  const Json id = value_or_null(order, "id");
  // A numeric id is written out as text, so 12345 becomes "12345"; any other kind gives an empty
  // id.
  out.id = id.is_string() ? id.get<std::string>() : id.is_number() ? id.dump() : "";
  out.status = ascii_lower(text_of(order, "status"));
  if (out.status.empty()) out.status = "unknown";
  out.symbol = text_of(order, "symbol").empty() ? symbol : text_of(order, "symbol");
  out.side = text_of(order, "side");
  out.amount = number(order, "amount").value_or(0);
  out.type = text_of(order, "type");
  out.client_order_id = client_order_id;
  // These keep their reported JSON form, and a missing one is stored as null, so a reader of extra
  // finds the key either way.
  for (const char* key : {"filled", "remaining", "price", "average", "cost", "fee", "fees", "timestamp", "datetime"}) {
    out.extra[key] = value_or_null(order, key);
  }
  std::string exchange_client = sent_client_id ? *sent_client_id : text_of(order, "clientOrderId");
  if (exchange_client.empty()) exchange_client = text_of(order, "client_order_id");
  out.extra["exchange_client_order_id"] = exchange_client.empty() ? Json(nullptr) : Json(exchange_client);
  return out;
}

core::PositionRecord position_record(const Json& p) {
  core::PositionRecord row;
  row.symbol = text_of(p, "symbol");
  row.contracts = number(p, "contracts").value_or(0);
  row.side = ascii_lower(text_of(p, "side"));
  if (row.side.empty()) row.side = row.contracts == 0 ? "flat" : "long";
  // A short is made negative whichever sign was reported, so 3 and -3 both give -3.
  row.signed_contracts = row.side == "short" ? -std::fabs(row.contracts) : row.contracts;
  row.contract_size = number(p, "contractSize").value_or(1.0);
  row.base_amount = row.signed_contracts * row.contract_size;
  double mark = number(p, "markPrice").value_or(number(p, "lastPrice").value_or(0));
  auto notional = number(p, "notional");
  // A reported notional supplies only the magnitude and the side supplies the sign. Otherwise it
  // is computed: a short of 2 contracts of size 0.01 at a mark of 50000 gives -2 * 0.01 * 50000 =
  // -1000, and 0 when there is no price.
  row.notional = notional ? (row.side == "short" ? -std::fabs(*notional) : std::fabs(*notional))
                          : row.signed_contracts * row.contract_size * mark;
  row.entry_price = number(p, "entryPrice");
  // Zero stands for no usable price, so mark_price is left unset.
  if (mark != 0) row.mark_price = mark;
  row.liquidation_price = number(p, "liquidationPrice");
  row.unrealized_pnl = number(p, "unrealizedPnl").value_or(0);
  row.realized_pnl = number(p, "realizedPnl").value_or(0);
  row.leverage = number(p, "leverage");
  if (!text_of(p, "marginMode").empty()) row.margin_mode = text_of(p, "marginMode");
  row.hedged = flag(p, "hedged").value_or(false);
  return row;
}

}  // namespace halvane::exchanges::live
