// Where a command writes its result: standard output ("-" or no --output), or
// a file that only ever appears whole. The file is written beside its final
// name under a temporary one (private to the user) and renamed once everything
// is written and synced, so a failed download or backtest never leaves an
// empty or half file.
#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/output_buffer.h"

namespace halvane::local {

class ResultFile {
 public:
  explicit ResultFile(const std::optional<std::string>& path);
  ~ResultFile();  // removes the temporary file unless committed
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  OutputBuffer& out() { return *out_; }
  // Flushes; for a file also syncs it and renames it into place. OsError on failure.
  void commit();
  // Standard output that is a terminal (a person reads it).
  bool terminal() const;

 private:
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<OutputBuffer> out_;
  bool committed_ = false;
};

}  // namespace halvane::local
