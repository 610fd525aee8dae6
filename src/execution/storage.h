// The bot repository: every bot as one JSON document in the `bots` table of
// halvane.db, with its status and update time copied into columns for filters
// and ordering. Each operation is one transaction on a connection of its own; each
// read-modify-write begins IMMEDIATE, so a concurrent writer (another thread or
// another process on the same file) is never overwritten with stale data.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "core/accounts.h"
#include "execution/stored_records.h"

namespace halvane::execution {

class BotRepository : public PayloadTable {
 public:
  // Creates the parent directories and the table; refuses a file that is not a
  // database or whose `bots` table has another layout. `clock` is for tests.
  explicit BotRepository(std::string path, Clock clock = {});

  // Stamps updated_at, then inserts or replaces; returns the stored record.
  core::BotRecord save(core::BotRecord bot);
  // UnreadableRecordError when the stored payload no longer reads as a BotRecord.
  std::optional<core::BotRecord> get(const std::string& bot_id);
  // True when a row of that id is stored, whether or not it still reads.
  bool contains(const std::string& bot_id);
  // Newest updated_at first; records that cannot be read are reported, not thrown.
  Listing<core::BotRecord> list(const std::optional<std::string>& status = std::nullopt);
  // Reads, changes and saves in one transaction; nullopt when not stored.
  std::optional<core::BotRecord> update_status(const std::string& bot_id, const std::string& status);
  // The general form: `change` edits the stored record (and may throw to leave
  // it as it was); the result is saved in the same transaction. Not `durable`:
  // the commit does not wait for the disk, for bookkeeping that a power cut
  // may undo without harm (the outcome of a paper run).
  std::optional<core::BotRecord> modify(const std::string& bot_id,
                                        const std::function<void(core::BotRecord&)>& change, bool durable = true);
  // A run's outcome, saved onto the record as it is stored now: `outcome`'s
  // last_result and last_run_at, and its status unless the stored status is
  // no longer the one of `seen`, the record the run started from, as this
  // repository returned it (a pause set
  // while it ran is newer, and stays). While the row still holds `seen` (its
  // update time is the same) it is not read again. Only those three fields are
  // validated again; the rest of the record was validated when it was read.
  struct Outcome {
    const core::BotRecord* seen;
    const core::BotRecord* outcome;
  };
  // The saved record; nullopt when the row is gone (a deleted bot stays deleted).
  std::optional<core::BotRecord> save_outcome(const Outcome& outcome, bool durable);
  // Many in one transaction, in order: the outcomes of one batch's runs.
  std::vector<std::optional<core::BotRecord>> save_outcomes(const std::vector<Outcome>& outcomes, bool durable);
  // As list(status), but a row that still holds one of `known` (same id and
  // update time, e.g. the records a batch has just saved) is taken from it
  // instead of being read again.
  Listing<core::BotRecord> list(const std::optional<std::string>& status, const std::vector<core::BotRecord>& known);
  // True when a row was removed.
  bool remove(const std::string& bot_id);
  // Changes whenever any process saves, changes or removes a bot: a digest of
  // every row's id and update time (each write stamps a new one). Cheap next
  // to list(), for answers that are kept while the bots stay as they are.
  std::string fingerprint();
};

}  // namespace halvane::execution
