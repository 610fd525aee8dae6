/*
 * Exercises the lock that lets one runtime at a time own a state directory, together with the
 * reader that reports who holds it. The tests use real files, permissions and processes, and
 * compare the text of runtime.lock with the outcome of each acquire. Between them they cover a
 * refused second holder, a lock file changed under a live holder, an empty record, and a holder
 * killed without releasing.
 */
#include "local/instance_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "support/errors.h"

namespace halvane::local {
namespace {

namespace fs = std::filesystem;

struct StateDir {
  fs::path path = fs::temp_directory_path() / ("halvane-lock-" + std::to_string(::getpid()));
  // Wiped before use as well as after, since the path depends only on the process id and every
  // test in this process gets the same directory.
  StateDir() { fs::remove_all(path); }
  ~StateDir() { fs::remove_all(path); }
  std::string lock_text() const {
    std::ifstream in(path / "runtime.lock");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Only the fixed start of the refusal message; the holder's record, or "unknown owner", follows
// it.
const std::string kRefused = "同一 state-dir 已有 Halvane Runtime 进程运行；请勿启动第二个进程。锁信息：";

TEST(InstanceLock, ASecondHolderIsRefusedWithTheFirstOnesPidAndTouchesNothing) {
  StateDir dir;
  LocalInstanceLock first(dir.path.string());
  first.acquire();
  std::string record = "{\"pid\": " + std::to_string(::getpid()) + "}";
  EXPECT_EQ(dir.lock_text(), record);
  struct stat st;
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: owner
  // only, for the directory and the file alike.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path / "runtime.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LocalInstanceLock second(dir.path.string());
  EXPECT_EQ(testing::message_of<RuntimeError>([&] { second.acquire(); }), kRefused + record);
  EXPECT_FALSE(second.held());
  // The refused attempt must not have overwritten the first holder's record.
  EXPECT_EQ(dir.lock_text(), record);

  first.release();
  second.acquire();  // free again: taken, and the record is rewritten
  EXPECT_TRUE(second.held());
  EXPECT_TRUE(fs::exists(dir.path / "runtime.lock"));
}

// The lock is the directory's: whatever becomes of the file, a second holder
// is refused while the first lives, and a clean release leaves no pid behind.
TEST(InstanceLock, RemovingOrReplacingTheFileLetsNoSecondHolderIn) {
  StateDir dir;
  const fs::path file = dir.path / "runtime.lock";
  const std::string record = "{\"pid\": " + std::to_string(::getpid()) + "}";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"removed", [&] { fs::remove(file); }},
      {"replaced by an empty file", [&] { fs::remove(file); std::ofstream(file).close(); }},
      {"renamed away", [&] { fs::rename(file, dir.path / "runtime.lock.old"); }},
  };
  // All cases share one directory, so each must end with the lock released and the renamed file
  // gone before the next begins.
  for (const auto& [name, change] : cases) {
    LocalInstanceLock first(dir.path.string());
    first.acquire();
    change();
    LocalInstanceLock second(dir.path.string());
    const std::string message = testing::message_of<RuntimeError>([&] { second.acquire(); });
    // rfind with position 0 is a prefix test. The tail is left unchecked because the changed file
    // may no longer hold the first holder's record.
    EXPECT_EQ(message.rfind(kRefused, 0), 0u) << name << ": " << message;
    EXPECT_FALSE(second.held()) << name;
    first.release();
    second.acquire();
    EXPECT_EQ(dir.lock_text(), record) << name;
    second.release();
    EXPECT_EQ(dir.lock_text(), "") << name << ": a clean release keeps no pid";
    fs::remove(dir.path / "runtime.lock.old");
  }
}

TEST(InstanceLock, AStaleEmptyFileIsTakenAndAnEmptyHolderIsUnknown) {
  StateDir dir;
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "runtime.lock").close();
  LocalInstanceLock stale(dir.path.string());
  stale.acquire();
  // A holder that has not written its record yet.
  int fd = ::open((dir.path / "runtime.lock").c_str(), O_WRONLY);
  // Empties the record through a separate descriptor while stale still holds the lock, so the
  // refusal has no pid to quote.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
  LocalInstanceLock other(dir.path.string());
  EXPECT_EQ(testing::message_of<RuntimeError>([&] { other.acquire(); }), kRefused + "unknown owner");
}

TEST(InstanceLock, TheLockDiesWithAKilledHolder) {
  StateDir dir;
  EXPECT_FALSE(read_instance_holder(dir.path.string())) << "no runner ever took it";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child holds the lock until it is killed. It never returns into the test, so its copy of
  // dir is not destroyed and cannot delete the directory the parent is using.
  if (child == 0) {
    LocalInstanceLock held(dir.path.string());
    held.acquire();
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has written its byte, which it does only after acquire returns. Without
  // this wait the parent could look before the lock was taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto holder = read_instance_holder(dir.path.string());
  ASSERT_TRUE(holder);
  EXPECT_TRUE(holder->held);
  EXPECT_EQ(holder->pid, child);
  EXPECT_TRUE(holder->alive);
  LocalInstanceLock mine(dir.path.string());
  EXPECT_THROW(mine.acquire(), RuntimeError);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The record stays; the lock and the process are gone.
  holder = read_instance_holder(dir.path.string());
  ASSERT_TRUE(holder);
  // The pid still names the child, so held has to come from the lock itself and not from the
  // presence of a record. The waitpid above matters for alive, as an unreaped child would still
  // occupy its process id.
  EXPECT_FALSE(holder->held);
  EXPECT_EQ(holder->pid, child);
  EXPECT_FALSE(holder->alive);
  // The same object that was refused earlier can acquire now, and its record replaces the dead
  // child's.
  mine.acquire();
  holder = read_instance_holder(dir.path.string());
  EXPECT_TRUE(holder->held);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(dir.lock_text(), "{\"pid\": " + std::to_string(::getpid()) + "}");
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace halvane::local
