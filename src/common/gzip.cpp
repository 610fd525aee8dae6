#include "common/gzip.h"

#include <libdeflate.h>

#include <memory>

#include "common/errors.h"

namespace halvane {

namespace {

// Level 6 gives most of level 12's ratio on JSON and page text at a fraction
// of its time: a megabyte in a few milliseconds.
constexpr int kLevel = 6;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string gzip_compress(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) throw OsError("cannot allocate a gzip compressor");
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  size_t written = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (written == 0) throw OsError("gzip compression failed");
  out.resize(written);
  return out;
}

}  // namespace halvane
