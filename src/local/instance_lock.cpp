#include "local/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"

namespace halvane::local {

namespace {

OsError os_error(int err, const std::string& path) {
  return OsError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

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
    throw os_error(err, path_);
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
