// Files of the user and of the state directory: whole files read with a size
// bound (a path may name something endless, a device or a pipe, and nothing read
// may fill memory), and private directories.
#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace halvane {

// The file holds more than the bound allowed.
class FileTooLargeError : public ValueError { using ValueError::ValueError; };

// Something other than a regular file or a directory where a file is read (a
// FIFO, a device, a socket).
class NotRegularFileError : public ValueError { using ValueError::ValueError; };

// A file that cannot be opened, read or written, in this program's words with
// the system's reason: "cannot read 'x': No such file or directory". path()
// lets a command say which of its options named the file.
class FileError : public OsError {
 public:
  // action: "read", "write", "open", "create"; err: an errno value.
  FileError(const std::string& action, std::string path, int err);
  const std::string& path() const { return path_; }
  const std::string& action() const { return action_; }
  const std::string& reason() const { return reason_; }
 private:
  std::string action_, path_, reason_;
};

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

// Opens a file for reading. The open does not wait on a FIFO without a writer,
// and anything but a regular file is refused: NotRegularFileError ("not a
// regular file: 'x'"); FileError when it cannot be opened or is a directory
// ("cannot read 'x': Is a directory").
FileHandle open_regular_file(const std::string& path);

// The file's bytes (opened as open_regular_file does). FileError when it cannot be opened or read (the text names the
// path and the system's reason, e.g. "cannot read 'x': No such file or directory");
// FileTooLargeError when it holds more than max_bytes.
std::string read_file_limited(const std::string& path, std::size_t max_bytes);

// The same reading in chunks of up to `chunk_bytes`, handed to `consume` in
// order, for readers that parse as they go instead of holding the whole file.
void read_file_chunks(const std::string& path, std::size_t max_bytes, std::size_t chunk_bytes,
                      const std::function<void(std::string_view)>& consume);

// Standard input, read in chunks with the same bound: the "-" that options
// taking a file accept (a pipe is what it usually is, so it is not refused).
void read_stdin_chunks(std::size_t max_bytes, std::size_t chunk_bytes,
                       const std::function<void(std::string_view)>& consume);

// Creates the directory and any missing parents with mode 0700 whatever the
// umask (directories that exist keep their mode). FileError names the path.
void ensure_private_directory(const std::string& path);

}  // namespace halvane
