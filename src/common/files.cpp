/*
 * Reads files and standard input under a byte limit and creates private directories. A path
 * becomes an owned stream in open_regular_file, and read_chunks passes that stream, or stdin,
 * through one buffer to a callback; read_file_limited uses a callback that appends to a string.
 * System failures leave as FileError, carrying an errno value taken at the failing call.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"

namespace halvane {

FileError::FileError(const std::string& action, std::string path, int err)
    : OsError("cannot " + action + " '" + path + "': " + std::strerror(err)),
      action_(action),
      path_(std::move(path)),
      reason_(std::strerror(err)) {}

namespace {
[[noreturn]] void os_error(int err, const std::string& path) { throw FileError("read", path, err); }
[[noreturn]] void create_error(int err, const std::string& path) { throw FileError("create", path, err); }
}  // namespace

FileHandle open_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) os_error(errno, path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; on a
  // regular file it changes nothing.
  struct stat st;
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int err = errno;
    ::close(fd);
    os_error(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) os_error(EISDIR, path);
    throw NotRegularFileError("not a regular file: '" + path + "'");
  }
  FILE* stream = ::fdopen(fd, "rb");
  if (!stream) {
    int err = errno;
    ::close(fd);
    os_error(err, path);
  }
  // From here the stream owns the descriptor, and fclose releases both.
  return FileHandle(stream, &std::fclose);
}

namespace {
// chunk_bytes must be above zero, since a read shorter than the buffer is what ends the loop.
void read_chunks(FILE* file, const std::string& path, std::size_t max_bytes, std::size_t chunk_bytes,
                 const std::function<void(std::string_view)>& consume) {
  std::vector<char> chunk(chunk_bytes);
  std::size_t total = 0;
  while (true) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    if (n > 0) {
      // Checked before consume, which may already have had earlier chunks: with a limit of 10 and
      // chunks of 4, it gets 8 bytes, then the third read makes 12 and throws.
      if (total + n > max_bytes)
        throw FileTooLargeError("file is larger than " + std::to_string(max_bytes) + " bytes: '" + path + "'");
      total += n;
      // The view points into the reused buffer and holds only until the next read.
      consume(std::string_view(chunk.data(), n));
    }
    // fread returns a short count only at the end or on an error, and ferror tells which.
    if (n < chunk.size()) {
      if (std::ferror(file)) os_error(errno ? errno : EIO, path);
      break;
    }
  }
}
}  // namespace

void read_file_chunks(const std::string& path, std::size_t max_bytes, std::size_t chunk_bytes,
                      const std::function<void(std::string_view)>& consume) {
  FileHandle file = open_regular_file(path);
  read_chunks(file.get(), path, max_bytes, chunk_bytes, consume);
}

void read_stdin_chunks(std::size_t max_bytes, std::size_t chunk_bytes,
                       const std::function<void(std::string_view)>& consume) {
  read_chunks(stdin, "<stdin>", max_bytes, chunk_bytes, consume);
}

std::string read_file_limited(const std::string& path, std::size_t max_bytes) {
  std::string text;
  read_file_chunks(path, max_bytes, 65536, [&text](std::string_view chunk) { text.append(chunk); });
  return text;
}

void ensure_private_directory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) create_error(ENOTDIR, path);
    return;
  }
  if (errno != ENOENT) create_error(errno, path);
  auto slash = path.find_last_of('/');
  // Parents come first: for /a/b/c this recurses to /a, where the slash at position 0 stops it.
  if (slash != std::string::npos && slash > 0) ensure_private_directory(path.substr(0, slash));
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) create_error(errno, path);
  ::chmod(path.c_str(), 0700);  // mkdir's mode passes through the umask
}

}  // namespace halvane
