// Reading whole files given by the user, with a size bound: a path may name
// something endless (a device, a pipe), and nothing read may fill memory.
#pragma once
#include <cstddef>
#include <string>

#include "common/errors.h"

namespace halvane {

// The file holds more than the bound allowed.
class FileTooLargeError : public ValueError { using ValueError::ValueError; };

// The file's bytes. OsError when it cannot be opened or read (the text names the
// system's reason and the path, e.g. "[Errno 2] No such file or directory: 'x'");
// FileTooLargeError when it holds more than max_bytes.
std::string read_file_limited(const std::string& path, std::size_t max_bytes);

}  // namespace halvane
