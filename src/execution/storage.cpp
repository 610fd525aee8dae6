/*
 * Stores each bot as a JSON payload, with status and updated_at repeated as columns for filtering
 * and ordering. Writes stamp a fresh updated_at, validate and then upsert. That stamp also serves
 * as the row's version: save_outcomes and the list that takes known records compare it with a
 * record in memory and skip parsing the payload when it matches, and fingerprint hashes it to
 * detect change. A write that changed a payload but kept its updated_at would make all three miss
 * the change.
 */
#include "execution/storage.h"

#include <string_view>
#include <unordered_map>

#include "common/crypto.h"

namespace halvane::execution {

namespace {

const char* kBotsSchema = R"sql(
CREATE TABLE IF NOT EXISTS bots (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

}  // namespace

BotRepository::BotRepository(std::string path, Clock clock)
    : PayloadTable(std::move(path), kBotsSchema, {"bots", {"id", "payload", "status", "updated_at"}}, clock) {}

namespace {

// Inserts a record, or replaces the one stored under its id.
constexpr const char* kUpsertBot =
    "INSERT INTO bots (id, payload, status, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, status = excluded.status, "
    "updated_at = excluded.updated_at";

// Writes a record that holds as it is with a prepared upsert.
void store_payload(SqliteStatement& upsert, const core::BotRecord& bot) {
  upsert.bind(1, bot.id).bind(2, dump_compact(core::to_json(bot))).bind(3, bot.status).bind(4,
                                                                                             ordering_text(bot.updated_at));
  upsert.step();
  // save_outcomes runs this same statement once per bot, and it has to be reset before it can be
  // bound again.
  upsert.reset();
}

// Stamps, validates and writes one record.
core::BotRecord write_bot(SqliteConnection& db, core::BotRecord bot, UpdateClock& clock) {
  // Stamped before validation, so the record that is checked is the one that is written and
  // returned.
  bot.updated_at = clock.next();
  bot = core::BotRecord::schema().validate(bot);
  auto upsert = db.prepare(kUpsertBot);
  store_payload(upsert, bot);
  return bot;
}

}  // namespace

core::BotRecord BotRepository::save(core::BotRecord bot) {
  // A new bot gets its id here, so the caller must take it from the returned record.
  if (bot.id.empty()) bot.id = random_hex(32);
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) { return write_bot(db, std::move(bot), *clock_); });
}

std::optional<core::BotRecord> BotRepository::get(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  auto payload = store_.read([&](SqliteConnection& db) { return stored_payload(db, bot_id); });
  if (!payload) return std::nullopt;
  return read_payload<core::BotRecord>(bot_id, *payload);
}

bool BotRepository::contains(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  // The payload is not parsed, so a bot whose record can no longer be read still counts as
  // present, where get would throw.
  return store_.read([&](SqliteConnection& db) { return stored_payload(db, bot_id).has_value(); });
}

Listing<core::BotRecord> BotRepository::list(const std::optional<std::string>& status) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare(
        "SELECT id, payload FROM bots WHERE ?1 IS NULL OR status = ?1 ORDER BY updated_at DESC, id DESC");
    // Without a status, ?1 is NULL and the condition holds for every row.
    stmt.bind(1, status);
    Listing<core::BotRecord> listing;
    while (stmt.step()) add_to_listing(listing, stmt.column_text(0), stmt.column_text(1));
    return listing;
  });
}

// Changes when a bot is added, removed or saved, without reading payloads. Sorting by id keeps the
// digest independent of the order in which rows were written.
std::string BotRepository::fingerprint() {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare("SELECT id, updated_at FROM bots ORDER BY id");
    std::string rows;
    while (stmt.step()) rows.append(stmt.column_text(0)).append(1, '\0').append(stmt.column_text(1)).append(1, '\n');
    return sha256_hex(rows);
  });
}

std::optional<core::BotRecord> BotRepository::modify(const std::string& bot_id,
                                                     const std::function<void(core::BotRecord&)>& change,
                                                     bool durable) {
  std::lock_guard lock(mutex_);
  auto change_stored = [&](SqliteConnection& db) -> std::optional<core::BotRecord> {
    auto payload = stored_payload(db, bot_id);
    if (!payload) return std::nullopt;
    core::BotRecord bot = read_payload<core::BotRecord>(bot_id, *payload);
    // The change is applied to the record as it is stored now, not to a copy the caller read
    // earlier, so fields saved in between survive.
    change(bot);
    bot.id = bot_id;  // the row it came from, whatever the change did
    return write_bot(db, std::move(bot), *clock_);
  };
  return store_.write(change_stored, durable ? Durability::full : Durability::relaxed);
}

std::optional<core::BotRecord> BotRepository::save_outcome(const Outcome& outcome, bool durable) {
  // The batch returns one entry per outcome, so a list of one has a front even when the bot is
  // gone.
  return std::move(save_outcomes({outcome}, durable).front());
}

// Merges the results of finished runs into the stored bots in one write. Only last_result,
// last_run_at and, under a condition, status come from the outcome; everything else is kept as
// stored.
std::vector<std::optional<core::BotRecord>> BotRepository::save_outcomes(const std::vector<Outcome>& outcomes,
                                                                         bool durable) {
  std::lock_guard lock(mutex_);
  auto save_all = [&](SqliteConnection& db) {
    auto stored = db.prepare("SELECT updated_at, payload FROM bots WHERE id = ?");
    auto upsert = db.prepare(kUpsertBot);
    std::vector<std::optional<core::BotRecord>> saved;
    saved.reserve(outcomes.size());
    for (const auto& [seen, outcome] : outcomes) {
      stored.bind(1, seen->id);
      if (!stored.step()) {
        stored.reset();
        // A bot removed during its run is not created again. The empty entry keeps the results in
        // step with the outcomes by position.
        saved.emplace_back();
        continue;
      }
      // An equal stamp means the row has not been written since the run read it, so the copy in
      // memory will do. Otherwise the payload is read to keep the newer edits. A bot listed twice
      // takes the second path on its second turn, because the first save moved its stamp.
      core::BotRecord bot = stored.column_text(0) == ordering_text(seen->updated_at)
                                ? *seen
                                : read_payload<core::BotRecord>(seen->id, stored.column_text(1));
      stored.reset();
      bot.id = seen->id;  // the row it came from, whatever its payload says
      bot.last_result = outcome->last_result;
      bot.last_run_at = outcome->last_run_at;
      // The outcome's status applies only if the stored one is still what the run saw. A bot seen
      // as active and paused meanwhile stays paused, yet still receives its result.
      if (bot.status == seen->status) bot.status = outcome->status;
      // Checks just the fields assigned above; the others come from a record that was read
      // earlier.
      core::BotRecord::schema().validate_fields(bot, {"status", "last_run_at", "last_result"});
      bot.updated_at = clock_->next();
      store_payload(upsert, bot);
      saved.emplace_back(std::move(bot));
    }
    return saved;
  };
  return store_.write(save_all, durable ? Durability::full : Durability::relaxed);
}

Listing<core::BotRecord> BotRepository::list(const std::optional<std::string>& status,
                                             const std::vector<core::BotRecord>& known) {
  // The keys are views into the ids in known, so no id is copied; known outlives the map, which
  // ends with this call.
  std::unordered_map<std::string_view, const core::BotRecord*> by_id;
  for (const auto& bot : known) by_id.emplace(bot.id, &bot);
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare(
        "SELECT id, updated_at, payload FROM bots WHERE ?1 IS NULL OR status = ?1 "
        "ORDER BY updated_at DESC, id DESC");
    stmt.bind(1, status);
    Listing<core::BotRecord> listing;
    while (stmt.step()) {
      std::string id = stmt.column_text(0);
      auto it = by_id.find(id);
      // A record is reused only when its stamp equals the row's; a bot missing from known or saved
      // since is parsed from its payload.
      if (it != by_id.end() && stmt.column_text(1) == ordering_text(it->second->updated_at))
        listing.items.push_back(*it->second);
      else
        add_to_listing(listing, id, stmt.column_text(2));
    }
    return listing;
  });
}

std::optional<core::BotRecord> BotRepository::update_status(const std::string& bot_id, const std::string& status) {
  // Going through modify updates the payload along with the column; an unknown bot gives nullopt.
  return modify(bot_id, [&](core::BotRecord& bot) { bot.status = status; });
}

bool BotRepository::remove(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) {
    auto stmt = db.prepare("DELETE FROM bots WHERE id = ?");
    stmt.bind(1, bot_id);
    stmt.step();
    // False when no row had this id, so removing a bot twice is not an error.
    return db.changes() > 0;
  });
}

}  // namespace halvane::execution
