/*
 * Unpacks one CSV text from ZIP bytes in memory and splits its lines into fields. The reader picks
 * the member by name first, then inflates it in chunks, and every failure on the way yields
 * nullopt, not partial text. The line splitter is independent of it and keeps no state between
 * calls.
 */
#include "exchanges/archive_zip.h"

#include <zip.h>

#include <memory>

#include "common/text.h"

namespace halvane::exchanges {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool ends_with_csv(const char* name) {
  std::string_view n(name ? name : "");
  return n.size() >= 4 && n.substr(n.size() - 4) == ".csv";
}

}  // namespace

std::optional<std::string> read_single_csv_member(std::string_view zip_bytes, std::size_t max_unpacked) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the bytes with the caller, so libzip reads zip_bytes in place and
  // the view must stay valid until this function returns.
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    // A successful open hands the source to the archive; only after a failed one must it be freed
    // here.
    zip_source_free(source);
    return std::nullopt;
  }
  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  std::optional<zip_uint64_t> member;
  for (zip_int64_t i = 0; i < entries; ++i) {
    if (!ends_with_csv(zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0))) continue;
    if (member) return std::nullopt;
    member = static_cast<zip_uint64_t>(i);
  }
  if (!member) return std::nullopt;

  // Declared after the archive so that it is destroyed first, while the archive is still open.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), *member, 0));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Checked before appending, so text never exceeds the cap; exactly max_unpacked bytes still
    // pass.
    if (text.size() + static_cast<std::size_t>(n) > max_unpacked) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote: "a""b",c gives a"b and c.
      if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        fields.back() += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      fields.emplace_back();
    } else {
      fields.back() += ch;
    }
  }
  return fields;
}

}  // namespace halvane::exchanges
