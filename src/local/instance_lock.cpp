#include "local/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/text.h"

namespace halvane::local {

LocalInstanceLock::LocalInstanceLock(const std::string& state_dir)
    : state_dir_(state_dir), path_(state_dir + "/runtime.lock") {}

LocalInstanceLock::~LocalInstanceLock() { release(); }

LocalInstanceLock& LocalInstanceLock::acquire() {
  if (held()) return *this;
  ensure_private_directory(state_dir_);
  // O_NOFOLLOW: a link planted in place of the lock file must not make the
  // runner truncate whatever it points at.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileError("open", path_, errno);
  ::fchmod(fd, 0600);  // the umask may have taken bits the mode asked for; never adds any
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buffer[512];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    std::string owner = n > 0 ? trim(std::string(buffer, static_cast<std::size_t>(n))) : "";
    if (owner.empty()) owner = "unknown owner";
    throw RuntimeError("同一 state-dir 已有 Halvane Runtime 进程运行；请勿启动第二个进程。锁信息：" + owner);
  }
  std::string record = "{\"pid\": " + std::to_string(::getpid()) + "}";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    int err = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw FileError("write", path_, err);
  }
  fd_ = fd;
  return *this;
}

void LocalInstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace halvane::local

namespace halvane::local {

namespace {

// The pid of the process holding a flock on the file (device, inode), as the
// kernel lists it in /proc/locks; nullopt when none does, or the list cannot
// be read (then `listed` is false).
std::optional<std::int64_t> flock_holder(dev_t device, ino_t inode, bool* listed) {
  std::ifstream locks("/proc/locks");
  *listed = locks.is_open();
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; blocked waiters are marked "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && where == wanted) return parse_strict_int64(pid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<InstanceHolder> read_instance_holder(const std::string& state_dir) {
  std::string path = state_dir + "/runtime.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buffer[512];
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t n = regular ? ::pread(fd, buffer, sizeof buffer, 0) : -1;
  ::close(fd);
  if (!regular) return std::nullopt;
  InstanceHolder holder;
  try {
    Json record = parse_json(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    if (record.is_object() && record.contains("pid") && record["pid"].is_number_integer())
      holder.pid = record["pid"].get<std::int64_t>();
  } catch (const JsonError&) {
    // An empty or foreign record leaves the pid unknown.
  }
  bool listed = false;
  auto locker = flock_holder(st.st_dev, st.st_ino, &listed);
  if (locker) holder.pid = locker;
  if (holder.pid && *holder.pid > 0) holder.alive = ::kill(static_cast<pid_t>(*holder.pid), 0) == 0 || errno == EPERM;
  holder.held = listed ? locker.has_value() : holder.alive;
  return holder;
}

}  // namespace halvane::local
