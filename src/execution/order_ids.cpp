#include "execution/order_ids.h"

#include "common/crypto.h"

namespace halvane::execution {

std::string client_order_id(const std::string& bot_id, const std::string& event_id) {
  // A digest, not a prefix of the id: "lr-" ids of configured bots share their
  // first characters, and bot ids may hold characters a venue refuses.
  return "hv-" + sha256_hex(bot_id).substr(0, 12) + "-" + event_id.substr(0, 12);
}

}  // namespace halvane::execution
