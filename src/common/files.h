// Files of the user and of the state directory: whole files read with a size
// bound (a path may name something endless, a device or a pipe, and nothing read
// may fill memory), and private directories.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace halvane {

// The file holds more than the bound allowed.
class FileTooLargeError : public ValueError { using ValueError::ValueError; };

// The file's bytes. OsError when it cannot be opened or read (the text names the
// system's reason and the path, e.g. "[Errno 2] No such file or directory: 'x'");
// FileTooLargeError when it holds more than max_bytes.
std::string read_file_limited(const std::string& path, std::size_t max_bytes);

// The same reading in chunks of up to `chunk_bytes`, handed to `consume` in
// order, for readers that parse as they go instead of holding the whole file.
void read_file_chunks(const std::string& path, std::size_t max_bytes, std::size_t chunk_bytes,
                      const std::function<void(std::string_view)>& consume);

// Creates the directory and any missing parents with mode 0700 whatever the
// umask (directories that exist keep their mode). OsError names the path.
void ensure_private_directory(const std::string& path);

}  // namespace halvane
