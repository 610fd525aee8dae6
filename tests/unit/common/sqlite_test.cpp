#include "common/sqlite.h"
#include "common/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

namespace halvane {
namespace {

constexpr std::string_view kSchema = "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v INTEGER NOT NULL);";

std::string fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("halvane-sqlite-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir.string();
}

TEST(Sqlite, ManyProcessesCreatingOneNewDatabaseAllSucceed) {
  // Each round starts from a directory that does not exist yet, as the first
  // commands on a new state directory do.
  for (int round = 0; round < 12; ++round) {
    std::string dir = fresh_dir("race");
    std::string path = dir + "/state/cache.db";
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int code = 0;
        try {
          initialise_database(path, DatabaseSetup{kSchema, true, 15000});
          write_transaction(path, 15000, [&](SqliteConnection& db) {
            db.prepare("INSERT INTO t (k, v) VALUES (?, 1)").bind(1, std::to_string(i)).step();
          });
        } catch (...) {
          code = 1;
        }
        ::_exit(code);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto rows = read_transaction(path, 15000, [](SqliteConnection& db) {
      auto stmt = db.prepare("SELECT COUNT(*) FROM t");
      stmt.step();
      return stmt.column_int(0);
    });
    EXPECT_EQ(rows, 16);
    std::filesystem::remove_all(dir);
  }
}

TEST(Sqlite, FilesAndDirectoriesArePrivateWhateverTheUmask) {
  std::string dir = fresh_dir("modes");
  mode_t old = ::umask(0);
  initialise_database(dir + "/a/b.db", DatabaseSetup{kSchema, true});
  write_transaction(dir + "/a/b.db", 1000, [](SqliteConnection& db) { db.exec("INSERT INTO t VALUES ('x', 1)"); });
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/a/b.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

TEST(Sqlite, AFailedBodyRollsBackAndKeepsItsOwnError) {
  std::string dir = fresh_dir("rollback");
  std::string path = dir + "/x.db";
  initialise_database(path, DatabaseSetup{kSchema});
  try {
    write_transaction(path, 1000, [](SqliteConnection& db) {
      db.exec("INSERT INTO t VALUES ('a', 1)");
      throw ValueError("body failed");
    });
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  // A failure inside SQLite that already ended the transaction must not be
  // replaced by the error of a rollback that has nothing left to undo.
  try {
    write_transaction(path, 1000, [](SqliteConnection& db) {
      db.exec("INSERT INTO t VALUES ('b', 1)");
      db.exec("INSERT INTO t VALUES ('b', 2)");
    });
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
  }
  auto rows = read_transaction(path, 1000, [](SqliteConnection& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM t");
    stmt.step();
    return stmt.column_int(0);
  });
  EXPECT_EQ(rows, 0);
  std::filesystem::remove_all(dir);
}

TEST(Sqlite, AFileThatIsNotADatabaseIsRefusedNamingItAndLeftAlone) {
  std::string dir = fresh_dir("notdb");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/halvane.db";
  { FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("not a database, just text\n", f); std::fclose(f); }
  try {
    initialise_database(path, DatabaseSetup{kSchema});
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("just text"), std::string::npos);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 26u);
  std::filesystem::remove_all(dir);
}

// A table of the store's name already in the file: `exact` wants the same
// columns and refuses before writing anything; `used` wants the columns the
// store uses and lets others be.
TEST(Store, TablesAlreadyInTheFileAreCheckedAsStrictlyAsTheStoreAsks) {
  struct Case {
    const char* existing;
    TableCheck check;
    bool refused;
  };
  const Case cases[] = {
      {"CREATE TABLE t (v INTEGER, k TEXT)", TableCheck::exact, false},
      {"CREATE TABLE t (k TEXT, v INTEGER, note TEXT)", TableCheck::exact, true},
      {"CREATE TABLE t (k TEXT)", TableCheck::exact, true},
      {"CREATE TABLE t (k TEXT, v INTEGER, note TEXT)", TableCheck::used, false},
      {"CREATE TABLE t (k TEXT)", TableCheck::used, true},
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = fresh_dir("store-" + std::to_string(n++));
    std::string path = dir + "/state.db";
    initialise_database(path, DatabaseSetup{c.existing});
    std::string before = bytes(path);
    StoreSetup setup{.schema = kSchema, .tables = {{"t", {"k", "v"}}}, .check = c.check};
    try {
      Store store(path, setup);
      EXPECT_FALSE(c.refused) << c.existing << ": accepted";
      store.write([](SqliteConnection& db) { db.exec("INSERT INTO t (k, v) VALUES ('a', 1)"); });
      EXPECT_EQ(store.read([](SqliteConnection& db) {
                  auto st = db.prepare("SELECT count(*) FROM t");
                  st.step();
                  return st.column_int(0);
                }),
                1);
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(c.refused) << c.existing << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      if (c.check == TableCheck::exact) {
        EXPECT_EQ(bytes(path), before) << c.existing;
      }
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

std::int64_t kept_test_rows(const std::string& path) {
  return read_transaction(path, 1000, [](SqliteConnection& db) {
    auto stmt = db.prepare("SELECT count(*) FROM t");
    stmt.step();
    return stmt.column_int(0);
  });
}

void kept_test_insert(const std::string& path, const std::string& key, ConnectionOptions options = {1000}) {
  write_transaction(path, options, [&](SqliteConnection& db) {
    db.prepare("INSERT INTO t (k, v) VALUES (?, 1)").bind(1, key).step();
  });
}

// A thread keeps its connection between operations; what it may not do is
// carry it to another file at the same path, into a forked child, into an
// operation run from inside another one, or past a relaxed commit.
// A damaged database is refused before anything uses it and is left as it
// was; a new or sound one passes, and a write that meets damage names the file.
TEST(Sqlite, ADamagedDatabaseIsRefusedNamingTheFileAndLeftAlone) {
  const std::string dir = fresh_dir("damaged");
  std::filesystem::create_directories(dir);
  auto bytes_of = [](const std::string& path) {
    std::string out(std::filesystem::file_size(path), '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    std::fclose(f);
    return out;
  };
  auto write_bytes = [](const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // A sound file of several pages: its second page is a table's.
  const std::string sound = dir + "/sound.db";
  initialise_database(sound, DatabaseSetup{kSchema});
  write_transaction(sound, 1000, [](SqliteConnection& db) {
    db.exec("CREATE TABLE IF NOT EXISTS pad (x TEXT)");
    for (int i = 0; i < 200; ++i) db.exec("INSERT INTO pad VALUES (printf('%.100c', 'x'))");
  });
  std::string garbled = bytes_of(sound);
  ASSERT_GT(garbled.size(), 8192u);
  for (std::size_t i = 4096; i < 8192; ++i) garbled[i] = static_cast<char>(0x5a ^ (i & 0x7f));

  struct Case {
    std::string name;
    std::string bytes;
    bool beside_other_state;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"sound", bytes_of(sound), true, false},
      {"page 2 garbled", garbled, false, true},
      {"empty and alone", "", false, false},
      {"empty beside other state", "", true, true},
  };
  for (const auto& c : cases) {
    const std::string case_dir = dir + "/" + std::to_string(&c - cases.data());
    std::filesystem::create_directories(case_dir);
    const std::string path = case_dir + "/state.db";
    write_bytes(path, c.bytes);
    if (c.beside_other_state) write_bytes(case_dir + "/other.db", "x");
    write_bytes(case_dir + "/runtime.lock", "{\"pid\": 1}");  // a lock file is no state
    try {
      initialise_database(path, DatabaseSetup{kSchema, true});
      EXPECT_FALSE(c.damaged) << c.name;
    } catch (const DamagedDatabaseError& e) {
      EXPECT_TRUE(c.damaged) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_EQ(bytes_of(path), c.bytes) << c.name << ": the damaged file was changed";
    }
  }
  // A file damaged while in use: the failing statement names it.
  const std::string later = dir + "/later.db";
  write_bytes(later, bytes_of(sound));
  initialise_database(later, DatabaseSetup{kSchema});
  write_bytes(later, garbled);
  try {
    read_transaction(later, 1000, [](SqliteConnection& db) { db.prepare("SELECT v FROM t NOT INDEXED").step(); });
    ADD_FAILURE() << "a garbled table was read";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("(" + later + ")"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

TEST(SqliteKeptConnections, FollowTheFileTheProcessAndTheOperation) {
  std::string dir = fresh_dir("kept");
  std::string path = dir + "/kept.db";
  initialise_database(path, {kSchema, true, 1000});
  kept_test_insert(path, "a");
  ASSERT_EQ(kept_test_rows(path), 1);

  // The file replaced at the same path: the next operation reads the new one.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  initialise_database(path, {kSchema, true, 1000});
  EXPECT_EQ(kept_test_rows(path), 0);

  // An operation inside another one's body gets its own connection.
  write_transaction(path, 1000, [&](SqliteConnection& db) {
    db.prepare("INSERT INTO t (k, v) VALUES ('outer', 1)").step();
    EXPECT_EQ(kept_test_rows(path), 0);  // the outer transaction has not committed
  });
  EXPECT_EQ(kept_test_rows(path), 1);

  // A relaxed commit leaves the connection durable again for the next one.
  kept_test_insert(path, "relaxed", ConnectionOptions{1000, true});
  const int synchronous = read_transaction(path, 1000, [](SqliteConnection& db) {
    auto stmt = db.prepare("PRAGMA synchronous");
    stmt.step();
    return static_cast<int>(stmt.column_int(0));
  });
  SqliteConnection fresh(path);
  auto stmt = fresh.prepare("PRAGMA synchronous");
  stmt.step();
  EXPECT_EQ(synchronous, stmt.column_int(0));

  // A forked child opens its own connection and its parent's stays usable.
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      kept_test_insert(path, "child");
      _exit(kept_test_rows(path) == 3 ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kept_test_rows(path), 3);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane
