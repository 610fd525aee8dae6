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

namespace {

FileError os_error(int err, const std::string& path) { return FileError("open", path, err); }

// The refusal, with what the holder wrote into the lock file (when it is there).
[[noreturn]] void refuse(const std::string& path) {
  std::string owner;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char buffer[512];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (n > 0) owner = trim(std::string(buffer, static_cast<std::size_t>(n)));
  }
  if (owner.empty()) owner = "unknown owner";
  throw RuntimeError("同一 state-dir 已有 Halvane Runtime 进程运行；请勿启动第二个进程。锁信息：" + owner);
}

}  // namespace

LocalInstanceLock::LocalInstanceLock(const std::string& state_dir)
    : state_dir_(state_dir), path_(state_dir + "/runtime.lock") {}

LocalInstanceLock::~LocalInstanceLock() { release(); }

LocalInstanceLock& LocalInstanceLock::acquire() {
  if (held()) return *this;
  ensure_private_directory(state_dir_);
  int dir_fd = ::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw os_error(errno, state_dir_);
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    // Held by another runner. A file system that cannot lock a directory
    // (some network mounts) is left to the lock on the file alone.
    if (errno == EWOULDBLOCK) {
      ::close(dir_fd);
      refuse(path_);
    }
  }
  // O_NOFOLLOW: a link planted in place of the lock file must not make the
  // runner truncate whatever it points at.
  int fd = ::openat(dir_fd, "runtime.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    throw os_error(err, path_);
  }
  ::fchmod(fd, 0600);  // the umask may have taken bits the mode asked for; never adds any
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ::close(dir_fd);
    refuse(path_);
  }
  std::string record = "{\"pid\": " + std::to_string(::getpid()) + "}";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    int err = errno;
    ::close(fd);
    ::close(dir_fd);
    throw FileError("write", path_, err);
  }
  dir_fd_ = dir_fd;
  file_fd_ = fd;
  return *this;
}

void LocalInstanceLock::release() {
  if (file_fd_ < 0) return;
  // A pid left behind would name a process that is gone, or one that reuses
  // the number, and invite deleting the file by hand.
  (void)::ftruncate(file_fd_, 0);
  ::close(file_fd_);
  ::close(dir_fd_);
  file_fd_ = dir_fd_ = -1;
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
  struct stat dir_stat {};
  if (::stat(state_dir.c_str(), &dir_stat) != 0) return std::nullopt;
  // The directory's lock is the one that counts; the file's is looked at too
  // for a runner that locks only the file.
  bool listed = false;
  auto locker = flock_holder(dir_stat.st_dev, dir_stat.st_ino, &listed);
  InstanceHolder holder;
  int fd = ::open((state_dir + "/runtime.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat file_stat {};
  if (fd >= 0 && ::fstat(fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode)) {
    char buffer[512];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    try {
      Json record = parse_json(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
      if (record.is_object() && record.contains("pid") && record["pid"].is_number_integer())
        holder.pid = record["pid"].get<std::int64_t>();
    } catch (const JsonError&) {
      // Empty (a clean exit) or foreign: the pid is unknown.
    }
    if (!locker) locker = flock_holder(file_stat.st_dev, file_stat.st_ino, &listed);
  } else if (!locker) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;  // no runner ever took the directory
  }
  if (fd >= 0) ::close(fd);
  if (locker) holder.pid = locker;
  if (holder.pid && *holder.pid > 0) holder.alive = ::kill(static_cast<pid_t>(*holder.pid), 0) == 0 || errno == EPERM;
  holder.held = listed ? locker.has_value() : holder.alive;
  return holder;
}

}  // namespace halvane::local
