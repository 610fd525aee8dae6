/*
 * Writes a command's result to standard output, or to a temporary file that commit() syncs, closes
 * and renames over the target. file_ is non-null just while a temporary is open, so a result
 * destroyed before commit() takes its temporary with it.
 */
#include "local/cli/result_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/files.h"

namespace halvane::local {

namespace {
[[noreturn]] void os_error(int err, const std::string& path) { throw FileError("write", path, err); }
}  // namespace

ResultFile::ResultFile(const std::optional<std::string>& path) {
  if (!path || *path == "-") {
    out_ = std::make_unique<OutputBuffer>(stdout);
    return;
  }
  path_ = *path;
  auto target = std::filesystem::path(path_);
  // For out/r.json this gives out/.r.json.partial-XXXXXX. Staying in the target's directory keeps
  // the final rename within one file system.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) os_error(errno, path_);
  temp_ = pattern;
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    os_error(err, path_);
  }
  out_ = std::make_unique<OutputBuffer>(file_);
}

ResultFile::~ResultFile() {
  if (!file_) return;  // standard output, or committed
  // Nothing half-written is left behind.
  out_.reset();
  std::fclose(file_);
  ::unlink(temp_.c_str());
}

void ResultFile::commit() {
  out_->flush();
  if (!file_) return;
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) os_error(errno, path_);
  // Clearing file_ stops the destructor from closing the stream twice; from here each failure must
  // unlink the temporary itself.
  std::FILE* file = file_;
  out_.reset();
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    os_error(err, path_);
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    os_error(err, path_);
  }
  committed_ = true;
}

bool ResultFile::terminal() const { return !file_ && !committed_ && path_.empty() && ::isatty(STDOUT_FILENO) == 1; }

}  // namespace halvane::local
