/*
 * Checks the vault that splits a trading account in two: credentials go to a secret backend and
 * metadata to a SQLite row, joined by the account id. Most tests use an in-memory backend that
 * counts calls and can refuse deletions, so they can tell whether the backend was reached and in
 * what state a failed step leaves the two halves. Some reach around the vault, editing the backend
 * or the table directly, to produce states that its own methods would not.
 */
#include "local/stores/secrets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/sqlite.h"
#include "local/stores/memory_secret_backend.h"
#include "support/errors.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local {
namespace {

using testing::message_of;

// The in-memory backend, counting calls and refusing deletions on demand.
class RecordingBackend : public MemorySecretBackend {
 public:
  void set(const std::string& reference, const std::string& value) override {
    ++sets;
    MemorySecretBackend::set(reference, value);
  }
  void remove(const std::string& reference) override {
    ++removes;
    // Throws before the base class is called, so a refused removal is counted but the entry stays
    // in place.
    if (refuse_removal) throw LocalSecretStoreError("无法从系统密钥库删除交易凭证");
    MemorySecretBackend::remove(reference);
  }
  int sets = 0, removes = 0;
  bool refuse_removal = false;
};

core::TradingAccountCreateRequest okx_request(const std::string& owner = "local",
                                              const std::string& password = "pass") {
  // Goes through the schema, as real input would, so the exchange given as " OKX " is normalised
  // on the way in.
  return core::TradingAccountCreateRequest::schema().read(Json{
      {"owner_id", owner},
      {"exchange", " OKX "},
      {"label", "主账户"},
      {"credentials", {{"api_key", "key-1"}, {"secret", "secret-1"}, {"password", password}}},
      {"permissions_confirmation", "LVMQV_GKEE_XI_YJVEPQJDFB"}});
}

// A clock that moves one second per reading.
Clock ticking_clock() {
  // The counter sits behind a shared pointer so that copies of the returned function go on from
  // one count and no two readings are equal. The first reading is 1'700'000'000 and the next one
  // second later.
  auto now = std::make_shared<std::int64_t>(1'700'000'000);
  return [now] { return UtcTime::from_seconds((*now)++); };
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the database outside the vault, for damage and layouts that the vault would not write
// itself.
void exec(const std::string& db_path, const std::string& sql) {
  write_transaction(db_path, 1000, [&](SqliteConnection& db) { db.exec(sql); });
}

struct VaultTest : ::testing::Test {
  testing::TempStateDir dir;
  // The fixture keeps its own handle on the backend it gives to the vault, so tests can read the
  // counters and alter entries while the vault is in use.
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  LocalCredentialRepository vault{dir.db(), backend, ticking_clock()};
};

TEST_F(VaultTest, CredentialsGoToTheBackendAsEscapedSortedJsonAndMetadataToTheDatabase) {
  auto record = vault.create(okx_request("local", "密码"));
  EXPECT_EQ(record.id.rfind("acct_", 0), 0u);
  // The prefix "acct_" takes 5 characters, leaving 32 for the rest of the id.
  EXPECT_EQ(record.id.size(), 37u);
  EXPECT_EQ(record.exchange, "okx");
  EXPECT_EQ(record.validation_status, "unverified");
  EXPECT_EQ(backend->get(record.id), R"({"apiKey":"key-1","password":"\u5bc6\u7801","secret":"secret-1"})");

  auto [resolved, credentials] = vault.resolve(record.id);
  EXPECT_EQ(resolved.id, record.id);
  EXPECT_EQ(credentials.reveal(), (Json{{"apiKey", "key-1"}, {"secret", "secret-1"}, {"password", "密码"}}));

  auto row = read_transaction(dir.db(), 1000, [&](SqliteConnection& db) {
    auto stmt = db.prepare("SELECT owner_id, exchange, validation_status, secret_backend, metadata, updated_at "
                           "FROM local_trading_accounts");
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0) + "|" + stmt.column_text(1) + "|" + stmt.column_text(2) + "|" +
           stmt.column_text(3) + "|" + stmt.column_text(4) + "|" + stmt.column_text(5);
  });
  EXPECT_EQ(row.find("secret-1"), std::string::npos);
  // A result of 0 from rfind with position 0 means "starts with", so this pins the first four
  // columns and the start of the metadata JSON without fixing the rest.
  EXPECT_EQ(row.rfind("local|okx|unverified|memory|{\"id\":\"" + record.id, 0), 0u) << row;
  EXPECT_EQ(vault.get(record.id)->label, "主账户");
}

TEST_F(VaultTest, AnOwnerOtherThanLocalIsRefusedBeforeAnythingIsStored) {
  EXPECT_EQ(message_of<ValueError>([&] { vault.create(okx_request("alice")); }), "本地账户 owner_id 必须是 local");
  // The owner is checked before the backend is touched, so there is nothing to undo.
  EXPECT_EQ(backend->sets, 0);
  EXPECT_TRUE(vault.list().items.empty());
}

TEST_F(VaultTest, AFailedMetadataSaveTakesTheCredentialsBackOut) {
  // The trigger lets the vault open and read as usual but aborts the insert, which comes after the
  // credentials have been stored.
  exec(dir.db(), "CREATE TRIGGER refuse BEFORE INSERT ON local_trading_accounts BEGIN SELECT RAISE(ABORT, 'disk "
                 "refused'); END;");
  EXPECT_NE(message_of<SqliteError>([&] { vault.create(okx_request()); }).find("disk refused"), std::string::npos);
  EXPECT_EQ(backend->sets, 1);
  // One set and one removal: the vault undid its own write, so no credentials remain without an
  // account row.
  EXPECT_EQ(backend->removes, 1);
}

TEST_F(VaultTest, ResolveNamesWhatIsWrongWithTheEntry) {
  auto id = vault.create(okx_request()).id;
  struct Case {
    std::optional<std::string> entry;
    std::string message;
  };
  // The three entries are a missing one, text that is not JSON, and valid JSON that is an array
  // instead of an object. The last two share one message.
  for (const auto& c : std::vector<Case>{{std::nullopt, "系统密钥库中找不到该账户的交易凭证"},
                                         {"{not json", "系统密钥库中的凭证格式无效"},
                                         {"[\"apiKey\"]", "系统密钥库中的凭证格式无效"}}) {
    // Naming the base class bypasses the counters and the refusal switch, as a change made by
    // another program would.
    backend->MemorySecretBackend::remove(id);
    if (c.entry) backend->MemorySecretBackend::set(id, *c.entry);
    EXPECT_EQ(message_of<LocalSecretStoreError>([&] { vault.resolve(id); }), c.message);
  }
  EXPECT_EQ(message_of<KeyError>([&] { vault.resolve("acct_missing"); }), "'acct_missing'");
}

TEST_F(VaultTest, DeletionTreatsAMissingEntryAsDeletedAndKeepsTheRowWhenTheBackendRefuses) {
  EXPECT_FALSE(vault.remove("acct_unknown"));
  // An unknown id is settled from the database, without asking the backend.
  EXPECT_EQ(backend->removes, 0);

  auto refused = vault.create(okx_request()).id;
  backend->refuse_removal = true;
  EXPECT_EQ(message_of<LocalSecretStoreError>([&] { vault.remove(refused); }), "无法从系统密钥库删除交易凭证");
  // The backend is asked first and the row goes afterwards. Because the row survives a refusal,
  // the id is not lost and the deletion can be tried again.
  EXPECT_TRUE(vault.get(refused));
  backend->refuse_removal = false;
  EXPECT_TRUE(vault.remove(refused));
  EXPECT_FALSE(vault.get(refused));

  // Removed outside the program: the account can still be deleted.
  auto orphan = vault.create(okx_request()).id;
  backend->MemorySecretBackend::remove(orphan);
  EXPECT_TRUE(vault.remove(orphan));
  EXPECT_FALSE(vault.get(orphan));
}

TEST_F(VaultTest, ValidationMovesTheAccountToTheFrontOfTheList) {
  auto first = vault.create(okx_request()).id;
  auto second = vault.create(okx_request()).id;
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : vault.list().items) out.push_back(r.id);
    return out;
  };
  // The most recently updated account comes first. This depends on the ticking clock, since equal
  // timestamps would leave the order of the two open.
  EXPECT_EQ(ids(), (std::vector<std::string>{second, first}));

  // Validating the older account gives it a later update time than the second one, which moves it
  // to the front.
  auto updated = vault.update_validation(first, "valid", Json{{"spot", false}, {"swap", true}});
  EXPECT_EQ(updated.validation_status, "valid");
  EXPECT_EQ(updated.discovered_capabilities, (Json{{"spot", false}, {"swap", true}}));
  ASSERT_TRUE(updated.last_validated_at);
  EXPECT_EQ(ids(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(vault.get(first)->discovered_capabilities, updated.discovered_capabilities);

  // Without capabilities the discovered ones stay.
  EXPECT_EQ(vault.update_validation(first, "invalid").discovered_capabilities, updated.discovered_capabilities);
  EXPECT_TRUE(vault.list("someone-else").items.empty());
  EXPECT_THROW(vault.update_validation("acct_unknown", "valid"), KeyError);
  // The status is matched exactly, including its case.
  EXPECT_THROW(vault.update_validation(first, "VALID"), ValueError);
}

TEST_F(VaultTest, AnUnreadableRowIsReportedByIdWhileTheOthersStillList) {
  auto good = vault.create(okx_request()).id;
  auto bad = vault.create(okx_request()).id;
  // The metadata loses its closing brace, so the row is still found by id but can no longer be
  // decoded.
  exec(dir.db(), "UPDATE local_trading_accounts SET metadata = '{\"id\": 1' WHERE id = '" + bad + "'");
  auto listing = vault.list();
  // The damaged account is left out of the items and appears just in the report, while get on the
  // same id throws.
  ASSERT_EQ(listing.items.size(), 1u);
  EXPECT_EQ(listing.items[0].id, good);
  ASSERT_EQ(listing.unreadable.size(), 1u);
  EXPECT_EQ(listing.unreadable[0].key, bad);
  std::string error = message_of<StoredRecordError>([&] { vault.get(bad); });
  EXPECT_NE(error.find(dir.db()), std::string::npos);
  EXPECT_NE(error.find(bad), std::string::npos);
}

TEST(VaultFile, AFileThatIsNotOursIsRefusedNamingItAndLeftAsItWas) {
  testing::TempStateDir dir;
  std::filesystem::create_directories(dir.path());
  {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // they are read back below.
    std::ofstream(dir.db()) << "these bytes are no database at all, and must stay";
  }
  std::string before = file_bytes(dir.db());
  // Opening the vault is what fails, before any account is asked for.
  EXPECT_NE(message_of<RuntimeError>([&] { LocalCredentialRepository(dir.db(), std::make_shared<MemorySecretBackend>()); })
                .find(dir.db()),
            std::string::npos);
  EXPECT_EQ(file_bytes(dir.db()), before);

  // The junk file has to go first, or SQLite could not create the next database at this path.
  std::filesystem::remove(dir.db());
  // A valid database this time, but its table of the expected name has other columns. It must be
  // refused too, with a message that names the layout as the reason.
  exec(dir.db(), "CREATE TABLE local_trading_accounts (id TEXT PRIMARY KEY, blob TEXT)");
  std::string error =
      message_of<RuntimeError>([&] { LocalCredentialRepository(dir.db(), std::make_shared<MemorySecretBackend>()); });
  EXPECT_NE(error.find(dir.db()), std::string::npos) << error;
  EXPECT_NE(error.find("another layout"), std::string::npos) << error;
}

}  // namespace
}  // namespace halvane::local
