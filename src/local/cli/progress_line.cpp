/*
 * Rewrites one stderr line with a run's count and the time left, assuming the average pace since
 * construction continues.
 */
#include "local/cli/progress_line.h"

#include <cstdio>

namespace halvane::local {

ProgressLine::ProgressLine(bool enabled, std::string what, std::size_t total)
    : enabled_(enabled), what_(std::move(what)), total_(total), started_(std::chrono::steady_clock::now()) {}

void ProgressLine::show(std::size_t done, const char* unit) const {
  if (!enabled_) return;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::fprintf(stderr, "\r%s %zu/%zu %s", what_.c_str(), done, total_, unit);
  // After 20 s with 10 of 40 done, 20 / 10 * 30 gives 60 s. The bounds prevent division by zero
  // and unsigned wraparound.
  if (done > 0 && done < total_)
    std::fprintf(stderr, ", about %.0f s left", elapsed / static_cast<double>(done) * static_cast<double>(total_ - done));
  std::fputs("\033[K", stderr);
  std::fflush(stderr);
}

void ProgressLine::clear() const {
  if (!enabled_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace halvane::local
