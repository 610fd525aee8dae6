/*
 * Splits each trading account between a SQLite row with its metadata and one backend entry, stored
 * under the same id, with its credentials. create writes the entry before the row, and remove
 * deletes it before the row. Records are rebuilt from the metadata JSON alone; the columns beside
 * it serve filtering and sorting. resolve joins both halves. mutex_ covers only the database work:
 * resolve and remove take and release it through get before they call the backend.
 */
#include "local/stores/secrets.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/json.h"
#include "local/stores/system_keyring.h"

namespace halvane::local {
namespace {

constexpr const char* kAccountsTable = "local_trading_accounts";

constexpr std::string_view kCredentialsSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_trading_accounts (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  exchange TEXT NOT NULL,
  metadata TEXT NOT NULL,
  validation_status TEXT NOT NULL,
  secret_backend TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The backend entry's keys (the exchange client library's names) and the
// credential fields they come from.
constexpr std::pair<const char*, const char*> kEntryKeys[] = {
    {"apiKey", "api_key"},   {"secret", "secret"},   {"password", "password"},
    {"uid", "uid"},          {"walletAddress", "wallet_address"}, {"privateKey", "private_key"},
};

// Reads credentials back from a backend entry's object; the record checks them.
core::ExchangeCredentials credentials_from_entry(const Json& entry) {
  Json fields = Json::object();
  // Keys outside the table are dropped and absent ones stay absent for the schema to judge. An
  // entry with walletAddress "w" becomes fields with wallet_address "w".
  for (const auto& [key, field] : kEntryKeys)
    if (entry.contains(key)) fields[field] = entry[key];
  return core::ExchangeCredentials::schema().read(fields);
}

// The result of credentials_from_entry is discarded; what counts is that it can throw before
// create has stored anything.
std::string entry_text(const core::ExchangeCredentials& credentials) {
  Json entry = credentials.reveal();
  // Refuse what could not be resolved later (credentials built in code skip
  // the record's checks).
  credentials_from_entry(entry);
  return dump_canonical(entry);
}

// A ValueError is replaced by a text naming the file, table and id, so the original message is not
// passed on. list relies on this error type to set a bad row aside.
core::TradingAccountRecord parse_record(const std::string& path, const std::string& id, const std::string& metadata) {
  try {
    return core::TradingAccountRecord::schema().read(parse_json(metadata));
  } catch (const ValueError&) {
    throw StoredRecordError(unreadable_text(path, kAccountsTable, id));
  }
}

std::optional<core::TradingAccountRecord> select_record(SqliteConnection& db, const std::string& path,
                                                        const std::string& id) {
  auto stmt = db.prepare("SELECT metadata FROM local_trading_accounts WHERE id = ?");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return parse_record(path, id, stmt.column_text(0));
}

}  // namespace

// A null backend selects the system keyring. The column list repeats the seven columns of
// kCredentialsSchema, so a column change has to be made in both.
LocalCredentialRepository::LocalCredentialRepository(std::string db_path, std::shared_ptr<SecretBackend> backend,
                                                     Clock clock)
    : backend_(backend ? std::move(backend) : std::make_shared<SystemKeyringBackend>()),
      clock_(std::move(clock)),
      store_(std::move(db_path),
             StoreSetup{.schema = kCredentialsSchema,
                        .tables = {{kAccountsTable,
                                    {"id", "owner_id", "exchange", "metadata", "validation_status", "secret_backend",
                                     "updated_at"}}}}) {}

core::TradingAccountRecord LocalCredentialRepository::create(const core::TradingAccountCreateRequest& request) {
  if (request.owner_id != "local") throw ValueError("本地账户 owner_id 必须是 local");
  core::TradingAccountRecord record;
  record.id = "acct_" + random_hex(32);
  record.owner_id = "local";
  record.exchange = request.exchange;
  record.label = request.label;
  record.account_mode = request.account_mode;
  record.sandbox = request.sandbox;
  record.created_at = record.updated_at = clock_();
  // Runs without mutex_, because a keyring may wait for the user to unlock it. entry_text is
  // evaluated first, so refused credentials leave neither an entry nor a row.
  backend_->set(record.id, entry_text(request.credentials));
  try {
    save(record);
  } catch (...) {
    // No credentials without their account; the failure to report is the save's.
    try {
      backend_->remove(record.id);
    } catch (const Error&) {
    }
    // The inner handler has ended by now, so the bare throw passes on the exception from save.
    throw;
  }
  return record;
}

void LocalCredentialRepository::save(core::TradingAccountRecord& record) {
  std::lock_guard lock(mutex_);
  store_.write([&](SqliteConnection& db) { upsert(db, record); });
}

// The caller must hold mutex_. updated_at is set before the record is serialised, so the metadata
// and the column carry the same time, and the caller's record shows it too. The columns repeat
// fields of the metadata and have to be written together with it.
void LocalCredentialRepository::upsert(SqliteConnection& db, core::TradingAccountRecord& record) {
  record.updated_at = clock_();
  db.prepare(
        "INSERT INTO local_trading_accounts (id, owner_id, exchange, metadata, validation_status, secret_backend, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET owner_id = excluded.owner_id, "
        "exchange = excluded.exchange, metadata = excluded.metadata, validation_status = "
        "excluded.validation_status, secret_backend = excluded.secret_backend, updated_at = excluded.updated_at")
      .bind(1, record.id)
      .bind(2, record.owner_id)
      .bind(3, record.exchange)
      .bind(4, dump_compact(core::TradingAccountRecord::schema().write(record)))
      .bind(5, record.validation_status)
      .bind(6, backend_->name())
      .bind(7, format_iso(record.updated_at))
      .step();
}

std::optional<core::TradingAccountRecord> LocalCredentialRepository::get(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) { return select_record(db, store_.path(), account_id); });
}

Listing<core::TradingAccountRecord> LocalCredentialRepository::list(const std::optional<std::string>& owner_id) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare(
        "SELECT id, metadata FROM local_trading_accounts WHERE ?1 IS NULL OR owner_id = ?1 "
        "ORDER BY updated_at DESC, id");
    // Without an owner the parameter is NULL and the first condition accepts every row. ?1 appears
    // twice in the query but is bound once.
    stmt.bind(1, owner_id);
    Listing<core::TradingAccountRecord> listing;
    while (stmt.step()) {
      std::string id = stmt.column_text(0);
      try {
        listing.items.push_back(parse_record(store_.path(), id, stmt.column_text(1)));
      } catch (const StoredRecordError& e) {
        listing.unreadable.push_back({id, e.what()});
      }
    }
    return listing;
  });
}

std::pair<core::TradingAccountRecord, core::ExchangeCredentials> LocalCredentialRepository::resolve(
    const std::string& account_id) {
  // The row is looked up first, so an unknown id never reaches the keyring or its unlock prompt.
  auto record = get(account_id);
  if (!record) throw KeyError(account_id);
  auto entry = backend_->get(account_id);
  if (!entry) throw LocalSecretStoreError("系统密钥库中找不到该账户的交易凭证");
  Json parsed;
  try {
    parsed = parse_json(*entry);
  } catch (const JsonError&) {
    // A fixed text replaces the parser's message, which keeps the entry's content out of the
    // error.
    throw LocalSecretStoreError("系统密钥库中的凭证格式无效");
  }
  if (!parsed.is_object()) throw LocalSecretStoreError("系统密钥库中的凭证格式无效");
  return {std::move(*record), credentials_from_entry(parsed)};
}

// Both arguments are checked before the lock is taken, so a status such as "expired" fails without
// touching the database. Without capabilities the stored ones stay, and last_validated_at moves
// for "invalid" just as for "valid".
core::TradingAccountRecord LocalCredentialRepository::update_validation(const std::string& account_id,
                                                                        const std::string& status,
                                                                        const std::optional<Json>& capabilities) {
  const auto& statuses = core::kCredentialValidationStatuses;
  if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
    throw ValueError("validation status must be one of unverified, valid, invalid");
  if (capabilities && !capabilities->is_object()) throw ValueError("discovered capabilities must be an object");
  std::lock_guard lock(mutex_);
  // Read and write in one transaction, so a concurrent save is never undone.
  return store_.write([&](SqliteConnection& db) {
    auto record = select_record(db, store_.path(), account_id);
    if (!record) throw KeyError(account_id);
    record->validation_status = status;
    if (capabilities) record->discovered_capabilities = *capabilities;
    record->last_validated_at = clock_();
    upsert(db, *record);
    return std::move(*record);
  });
}

bool LocalCredentialRepository::remove(const std::string& account_id) {
  if (!get(account_id)) return false;
  backend_->remove(account_id);
  std::lock_guard lock(mutex_);
  // Two callers may both pass the check above for the same account. The second finds the entry
  // already gone, which counts as removed, then its DELETE changes no row and it returns false.
  return store_.write([&](SqliteConnection& db) {
    db.prepare("DELETE FROM local_trading_accounts WHERE id = ?").bind(1, account_id).step();
    return db.changes() > 0;
  });
}

}  // namespace halvane::local
