#include "common/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace halvane {

bool SqliteError::busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

// A damaged file is named, so the user knows which one to restore.
static std::string failure_text(sqlite3* db, int rc, std::string text) {
  const int primary = rc & 0xff;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && file && *file) text += " (" + std::string(file) + ")";
  return text;
}

static void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw SqliteError(failure_text(db, rc, std::string("sqlite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))),
                      rc & 0xff);
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db, sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr), "prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int i, std::int64_t v) {
  check(db_, sqlite3_bind_int64(stmt_, i, v), "bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind(int i, double v) {
  check(db_, sqlite3_bind_double(stmt_, i, v), "bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind(int i, std::string_view v) {
  check(db_, sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), "bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind_null(int i) {
  check(db_, sqlite3_bind_null(stmt_, i), "bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  check(db_, rc, "step");
  return false;
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void SqliteStatement::rewind() { sqlite3_reset(stmt_); }

bool SqliteStatement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t SqliteStatement::column_int(int c) const { return sqlite3_column_int64(stmt_, c); }
double SqliteStatement::column_double(int c) const { return sqlite3_column_double(stmt_, c); }
std::string SqliteStatement::column_text(int c) const {
  const unsigned char* text = sqlite3_column_text(stmt_, c);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}
std::optional<std::string> SqliteStatement::column_optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_text(c);
}

namespace {

// The name and flags to open a file with. In a directory this process cannot
// write, the file is opened read-only: reading a logged file needs its shared
// index beside it, which cannot be created there, and with no log beside it
// there is nothing another process could be adding, so the file is read as it
// stands. Everything else opens for reading and writing.
std::pair<std::string, int> open_target(const std::string& path) {
  const int common = SQLITE_OPEN_NOMUTEX;
  auto parent = std::filesystem::path(path).parent_path();
  if (::access(parent.empty() ? "." : parent.c_str(), W_OK) == 0 || ::access(path.c_str(), F_OK) != 0)
    return {path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | common};
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro";
  if (::access((path + "-wal").c_str(), F_OK) != 0 && ::access((path + "-shm").c_str(), F_OK) != 0) uri += "&immutable=1";
  return {uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | common};
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, int busy_timeout_ms) {
  const auto [target, flags] = open_target(path);
  int rc = sqlite3_open_v2(target.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw OsError("unable to open database file " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

SqliteConnection::~SqliteConnection() { sqlite3_close(db_); }

ChangeWatch::ChangeWatch(const std::string& path) : db_(path), query_(db_.handle(), "PRAGMA data_version") {}

ChangeWatch::~ChangeWatch() = default;

// Under load every request asks, and each look takes and drops file locks:
// one look at a time, and those who arrive while it runs wait for the next
// one, which answers all of them. A look that began before a caller arrived
// may miss a commit the caller has seen, so it is never taken for theirs.
std::int64_t ChangeWatch::version() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t wanted = started_ + 1;  // the first look to begin after this call
  while (finished_ < wanted) {
    if (!reading_) {
      reading_ = true;
      ++started_;
      lock.unlock();
      std::int64_t value = 0;
      try {
        value = read();
      } catch (...) {
        lock.lock();
        reading_ = false;
        --started_;
        read_done_.notify_all();
        throw;
      }
      lock.lock();
      reading_ = false;
      ++finished_;
      value_ = value;
      read_done_.notify_all();
      break;
    }
    read_done_.wait(lock);
  }
  return value_;
}

std::int64_t ChangeWatch::read() {
  query_.reset();
  if (!query_.step()) throw SqliteError("PRAGMA data_version returned no row", SQLITE_ERROR);
  std::int64_t value = query_.column_int(0);
  query_.reset();
  return value;
}

void SqliteConnection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(failure_text(db_, rc, "sqlite exec: " + msg), rc & 0xff);
  }
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

void SqliteConnection::immediate_transaction(const std::function<void()>& fn) { transaction("BEGIN IMMEDIATE", fn); }

void SqliteConnection::read_only_transaction(const std::function<void()>& fn) { transaction("BEGIN", fn); }

void SqliteConnection::transaction(const char* begin, const std::function<void()>& fn) {
  exec(begin);
  try {
    fn();
    exec("COMMIT");
  } catch (...) {
    // The error that got us here is the one to report; a rollback that fails
    // too (the connection is closing anyway) must not replace it.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

namespace {

// Creates the database file private to its owner when it does not exist yet.
// SQLite gives its -wal, -shm and -journal files the mode of the database file.
void create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw OsError("unable to create database file " + path + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);  // the umask may have taken bits the mode asked for; never adds any
  ::close(fd);
}

[[noreturn]] void refuse_damaged(const std::string& path, const std::string& fault) {
  throw DamagedDatabaseError("状态数据库文件已损坏：" + path + "（" + fault +
                             "）。请停止使用该目录的所有 halvane-local 进程，用该文件的备份副本替换它；"
                             "程序不会修复或改写这个文件。");
}

// Another file of the directory that holds data: then an empty database
// beside it lost its contents rather than being new. The database's own
// journal and log do not count: a process that is creating the file right
// now writes them first.
bool has_other_state(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string own = file.filename().string();
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(own, 0) == 0 || entry.path().extension() == ".lock") continue;
    std::error_code size_ec;
    if (entry.is_regular_file(size_ec) && entry.file_size(size_ec) > 0 && !size_ec) return true;
  }
  return false;
}

// The first line quick_check reports; "ok" when the file is sound.
std::string quick_check_result(const std::string& path) {
  sqlite3* db = nullptr;
  const auto [target, flags] = open_target(path);
  int rc = sqlite3_open_v2(target.c_str(), &db, flags & ~SQLITE_OPEN_CREATE, nullptr);
  std::string result = "ok";
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
  }
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT) result = sqlite3_errstr(rc);
  sqlite3_close(db);
  // A file that is no database at all, or one that cannot be opened or is
  // busy, is the stores' to report, as they always have.
  if (primary != SQLITE_OK && primary != SQLITE_CORRUPT && primary != SQLITE_DONE) return "ok";
  return result.substr(0, 200);
}

}  // namespace

void check_database_file(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> sound;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(mutex);
    if (sound.count(id)) return;
  }
  if (st.st_size == 0) {
    if (has_other_state(path)) refuse_damaged(path, "文件长度为 0，而同一目录里还有其他状态文件");
    return;  // a new file; it is checked once it holds something
  }
  const std::string result = quick_check_result(path);
  if (result != "ok") refuse_damaged(path, "PRAGMA quick_check: " + result);
  std::lock_guard lock(mutex);
  sound.insert(id);
}

void initialise_database(const std::string& path, const DatabaseSetup& setup) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) ensure_private_directory(parent.string());
  if (setup.check_integrity) check_database_file(path);
  create_private_file(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(setup.busy_timeout_ms);
  std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    try {
      SqliteConnection db(path, setup.busy_timeout_ms);
      // A file opened read-only is used as it is: its commands only read.
      if (sqlite3_db_readonly(db.handle(), "main") == 1) return;
      if (setup.wal) db.exec("PRAGMA journal_mode=WAL");
      if (!setup.schema.empty()) db.immediate_transaction([&] { db.exec(setup.schema); });
      return;
    } catch (const SqliteError& e) {
      if (!e.busy() || std::chrono::steady_clock::now() >= deadline)
        throw SqliteError(path + ": " + e.what(), e.code());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter() % 45));
  }
}

namespace {

// The connections one thread keeps, the most recently used last. A connection
// under a lease is in use: an operation run from inside another one's body
// gets a connection of its own, as it always did.
struct KeptConnection {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;
  int busy_timeout_ms = 0;
  int default_synchronous = 2;
  bool relaxed = false;
  bool in_use = false;
  std::unique_ptr<SqliteConnection> connection;
};
constexpr std::size_t kKeptConnections = 4;

struct KeptConnections {
  std::vector<std::unique_ptr<KeptConnection>> entries;
  ~KeptConnections() {
    // After a fork the parent's connections are not ours to close.
    for (auto& kept : entries)
      if (kept->pid != getpid()) (void)kept->connection.release();
  }
};
thread_local KeptConnections kept_connections;

void set_synchronous(KeptConnection& kept, bool relaxed) {
  if (kept.relaxed == relaxed) return;
  kept.connection->exec(relaxed ? std::string("PRAGMA synchronous=NORMAL")
                                : "PRAGMA synchronous=" + std::to_string(kept.default_synchronous));
  kept.relaxed = relaxed;
}

}  // namespace

ConnectionLease::ConnectionLease(const std::string& path, const ConnectionOptions& options) : path_(path) {
  auto& entries = kept_connections.entries;
  struct stat now {};
  const bool exists = ::stat(path.c_str(), &now) == 0;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    KeptConnection& kept = **it;
    if (kept.in_use || kept.path != path) continue;
    if (kept.pid != getpid()) {
      (void)kept.connection.release();  // inherited through fork: never used, never closed
      entries.erase(it);
      break;
    }
    if (!exists || kept.device != now.st_dev || kept.inode != now.st_ino) {
      entries.erase(it);  // the path names another file now
      break;
    }
    if (kept.busy_timeout_ms != options.busy_timeout_ms) {
      sqlite3_busy_timeout(kept.connection->handle(), options.busy_timeout_ms);
      kept.busy_timeout_ms = options.busy_timeout_ms;
    }
    std::unique_ptr<KeptConnection> entry = std::move(*it);
    entries.erase(it);
    entry->in_use = true;
    connection_ = entry->connection.get();
    entries.push_back(std::move(entry));
    try {
      set_synchronous(*entries.back(), options.relaxed_sync);
    } catch (...) {
      entries.pop_back();
      throw;
    }
    return;
  }
  auto entry = std::make_unique<KeptConnection>();
  entry->connection = std::make_unique<SqliteConnection>(path, options.busy_timeout_ms);
  entry->path = path;
  entry->pid = getpid();
  entry->busy_timeout_ms = options.busy_timeout_ms;
  {
    auto stmt = entry->connection->prepare("PRAGMA synchronous");
    if (stmt.step()) entry->default_synchronous = static_cast<int>(stmt.column_int(0));
  }
  set_synchronous(*entry, options.relaxed_sync);
  struct stat opened {};
  if (::stat(path.c_str(), &opened) == 0) {
    entry->device = opened.st_dev;
    entry->inode = opened.st_ino;
  }
  entry->in_use = true;
  // The oldest idle connection makes room.
  if (entries.size() >= kKeptConnections) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!(*it)->in_use) {
        entries.erase(it);
        break;
      }
    }
  }
  connection_ = entry->connection.get();
  entries.push_back(std::move(entry));
}

ConnectionLease::~ConnectionLease() {
  auto& entries = kept_connections.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if ((*it)->connection.get() != connection_) continue;
    // A failed operation may leave its connection in any state: it is closed.
    if (keep_)
      (*it)->in_use = false;
    else
      entries.erase(it);
    return;
  }
}

}  // namespace halvane
