/*
 * Keeps one small JSON record with a random installation id and its creation time, reading it when
 * present and creating it otherwise. Reading and writing both go through the same schema. A new
 * record is written to a temporary file, synced and renamed into place, so an interrupted write
 * does not leave a partial record under the real name. Only a file known to be absent leads to a
 * new id; every other problem surfaces as an error.
 */
#include "local/clients/anonymous_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"

namespace halvane::local {
namespace {

bool is_installation_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads errno when called, so nothing that may change it can run between the failed call and this
// one.
[[noreturn]] void os_error(const std::string& path) { throw FileError("write", path, errno); }

// Writes `text` to a private temporary file beside `path`, makes it durable and
// renames it into place, so that a reader sees the old file or the whole new one.
void write_private_file_atomically(const std::string& path, const std::string& text) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Sharing the target's directory keeps the rename within one file system, which it needs to be
  // atomic. O_EXCL below makes an existing file of this name an error instead of overwriting it.
  std::string temp = path + ".tmp-" + random_hex(12);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) os_error(temp);
  auto fail = [&](const std::string& where) {
    // close and unlink may overwrite errno, so the original reason is saved and restored before it
    // is reported.
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    os_error(where);
  };
  // The mode given to open is narrowed by the umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) fail(temp);
  // write may accept only part of the text, so the loop resumes at `done`; an interrupted call is
  // simply repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(temp);
    done += static_cast<size_t>(n);
  }
  // Has to precede the rename, or a crash could leave the final name pointing at contents that
  // never reached the disk.
  if (::fsync(fd) != 0) fail(temp);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    os_error(temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    os_error(path);
  }
  // The rename itself is durable only once the directory is.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the file is already in place, so a failure to open or sync the directory is not
  // reported.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

AnonymousClientState read_state(const std::string& path) {
  // A few hundred bytes when written by this program.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::string text = read_file_limited(path, kMaxBytes);
  Json document;
  try {
    document = parse_json(text);
  } catch (const JsonError&) {
    // Rethrown to name the file, which the parser's own error cannot know.
    throw JsonError("'" + path + "' is not valid JSON");
  }
  return AnonymousClientState::schema().read(document);
}

}  // namespace

const record::Schema<AnonymousClientState>& AnonymousClientState::schema() {
  using A = AnonymousClientState;
  static const auto s = record::Schema<A>("AnonymousClientState")
                            .string("installation_id", &A::installation_id,
                                    record::Str().match(is_installation_id, "^[0-9a-f]{32}$"))
                            .timestamp("installed_at", &A::installed_at);
  return s;
}

AnonymousClientState load_or_create_anonymous_state(const std::string& state_dir, const Clock& clock) {
  std::string path = (std::filesystem::path(state_dir) / kAnonymousClientFile).string();
  struct stat st;
  // Any stat failure other than ENOENT, such as a denied permission, goes to read_state too, so an
  // existing id is not replaced just because it could not be seen.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return read_state(path);
  AnonymousClientState state;
  state.installation_id = uuid4();
  // A UUID has 36 characters, 4 of them hyphens; removing these leaves the 32 hex digits the
  // schema demands.
  state.installation_id.erase(std::remove(state.installation_id.begin(), state.installation_id.end(), '-'),
                              state.installation_id.end());
  state.installed_at = clock();
  // The directory must exist before the temporary file can be created in it.
  ensure_private_directory(state_dir);
  write_private_file_atomically(path, AnonymousClientState::schema().write(state).dump(2) + "\n");
  return state;
}

}  // namespace halvane::local
