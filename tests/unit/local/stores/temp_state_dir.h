// A state directory of its own for one test, removed afterwards.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace halvane::testing {

class TempStateDir {
 public:
  TempStateDir() {
    // The pid separates test processes running at the same time, and the counter separates
    // directories within one process.
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("halvane-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    // Clears what an earlier process with the same pid may have left. The directory is not created
    // here; whoever needs it must do so.
    std::filesystem::remove_all(path_);
  }
  ~TempStateDir() {
    // A destructor must not throw, so a failed clean-up is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempStateDir(const TempStateDir&) = delete;
  TempStateDir& operator=(const TempStateDir&) = delete;

  const std::string& path() const { return path_; }
  std::string db() const { return path_ + "/halvane.db"; }

 private:
  std::string path_;
};

}  // namespace halvane::testing
