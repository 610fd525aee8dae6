// Client order ids of the orders the engines place: "hv-", 12 hex digits that
// stand for the bot, "-", and the first 12 characters of the signal event id.
// The same bot and event always give the same id, which is how the journal
// recognises a repeated intent; different bots never share one, whatever their
// ids have in common. 28 characters of [a-z0-9-] fit every venue's limit
// (32 is the shortest).
#pragma once
#include <string>

namespace halvane::execution {

std::string client_order_id(const std::string& bot_id, const std::string& event_id);

}  // namespace halvane::execution
