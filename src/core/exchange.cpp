#include "core/exchange.h"

namespace halvane::core {

Json ExchangePort::fetch_positions(const std::optional<std::vector<std::string>>&) {
  throw ExchangeOperationError("当前连接器不支持私有仓位读取");
}

Json ExchangePort::fetch_account_snapshot(const std::string&) {
  throw ExchangeOperationError("当前连接器不支持账户权益读取");
}

Json ExchangePort::preflight_live(const std::vector<std::string>&, const std::string&) {
  throw ExchangeOperationError("当前连接器不支持实盘预检");
}

std::optional<Json> ExchangePort::fetch_order(const std::string&, const std::optional<std::string>&,
                                              const std::optional<std::string>&) {
  throw ExchangeOperationError("当前连接器不支持订单对账");
}

}  // namespace halvane::core
