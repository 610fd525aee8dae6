// A line on standard error that a terminal rewrites in place: how much of a
// long run is done and the time left at the pace so far. Silent unless
// enabled (callers enable it when stderr is a terminal); clear() it before
// writing to a stream the terminal also shows, so no result line starts
// behind it.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace halvane::local {

class ProgressLine {
 public:
  ProgressLine(bool enabled, std::string what, std::size_t total);
  // "<what> <done>/<total> <unit>, about N s left".
  void show(std::size_t done, const char* unit) const;
  void clear() const;

 private:
  bool enabled_;
  std::string what_;
  std::size_t total_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace halvane::local
