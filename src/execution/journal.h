// The execution journal: the durable record of live order intents in the
// `execution_intents` table of halvane.db. An intent is written under its
// client order id before the order is sent; `create` refuses a second intent
// with the same id, which is what keeps an order from being sent twice, and an
// unresolved intent (pending, submitted, unknown) blocks its bot until a person
// reconciles it. The journal enforces no order of transitions; its callers do.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/time.h"
#include "core/accounts.h"
#include "execution/stored_records.h"

namespace halvane::execution {

// pending, submitted and unknown: the order's fate is not settled.
bool is_unresolved_intent(const std::string& status);

class ExecutionJournal : public PayloadTable {
 public:
  // Creates the parent directories, the table and its index; refuses a file
  // that is not a database or whose table has another layout.
  explicit ExecutionJournal(std::string path, Clock clock = {});

  // Inserts the intent unless its client order id exists (then nothing
  // changes). True when inserted: of two writers of one id only one gets true.
  bool create(core::ExecutionIntentRecord intent);
  std::optional<core::ExecutionIntentRecord> get(const std::string& client_order_id);
  // All intents, or one bot's; newest updated_at first.
  Listing<core::ExecutionIntentRecord> list(const std::optional<std::string>& bot_id = std::nullopt);
  // Sets the status (and the exchange order id when one is given) in one
  // transaction. KeyError carrying the client order id when it is absent.
  core::ExecutionIntentRecord update(const std::string& client_order_id, const std::string& status,
                                     const std::optional<std::string>& exchange_order_id = std::nullopt);
  bool has_unresolved(const std::string& bot_id);
};

}  // namespace halvane::execution
