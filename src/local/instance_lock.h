// Keeps a second runner off a state directory for the runner's whole life. The
// lock is an exclusive flock on the state directory itself, so deleting or
// replacing <state_dir>/runtime.lock cannot let a second runner in; the file
// is flocked as well (a runner that locks only the file still meets it) and,
// while held, reads {"pid": N} so a refused runner can say who holds it.
// Locks belong to open files: they vanish with the process however it ends,
// and a second object in the same process is refused like a second process.
// A release empties the file, so a clean exit leaves no dead pid behind; the
// file is never deleted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace halvane::local {

class LocalInstanceLock {
 public:
  explicit LocalInstanceLock(const std::string& state_dir);
  ~LocalInstanceLock();  // releases
  LocalInstanceLock(const LocalInstanceLock&) = delete;
  LocalInstanceLock& operator=(const LocalInstanceLock&) = delete;

  // Creates the state directory (0700) when missing and takes the lock, or
  // throws RuntimeError "同一 state-dir 已有 Halvane Runtime 进程运行；请勿启动第二个进程。锁信息：{owner}"
  // leaving the file as it was.
  LocalInstanceLock& acquire();
  // Gives the lock up and empties the file; nothing when not held.
  void release();
  bool held() const { return file_fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string state_dir_;
  std::string path_;
  int dir_fd_ = -1;
  int file_fd_ = -1;
};

// Who holds a state directory, read without taking or disturbing the lock (a
// runner starting meanwhile is never refused because someone looked): the pid
// of the holder's record, whether that process exists, and whether the lock
// is held now. nullopt when no runner ever took the directory.
struct InstanceHolder {
  std::optional<std::int64_t> pid;
  bool alive = false;
  bool held = false;
};
std::optional<InstanceHolder> read_instance_holder(const std::string& state_dir);

}  // namespace halvane::local
