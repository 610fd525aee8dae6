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

LocalInstanceLock::LocalInstanceLock(const std::string& state_dir)
    : state_dir_(state_dir), path_(state_dir + "/runtime.lock") {}

LocalInstanceLock::~LocalInstanceLock() { release(); }

LocalInstanceLock& LocalInstanceLock::acquire() {
  if (held()) return *this;
  ensure_private_directory(state_dir_);
  // O_NOFOLLOW: a link planted in place of the lock file must not make the
  // runner truncate whatever it points at.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw OsError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path_ + "'");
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
    throw OsError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_ + "'");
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
