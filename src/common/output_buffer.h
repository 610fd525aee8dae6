// Output gathered in large chunks: writers append text and numbers in place and
// a full chunk goes to the sink, so a long result (a curve of a million points)
// is written as it is produced and never exists whole in memory.
#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace halvane {

// A float as the compact JSON writer writes it (NaN and Infinity included) at
// `out`, which must have room for kFloatTextMax bytes; returns the end.
char* write_json_float(char* out, double value);

class OutputBuffer {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit OutputBuffer(Sink sink, std::size_t chunk_bytes = std::size_t{1} << 20);
  // Writes to a C stream (stdout); OsError when a write fails.
  explicit OutputBuffer(std::FILE* stream);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();  // hands over what is left; call flush() to see a failure

  void append(std::string_view text);
  void append(char c);
  // A float as the compact JSON writer writes it (NaN and Infinity included).
  void json_float(double value);
  // format_iso's text.
  void iso(UtcTime t);
  // Hands over what is gathered (and flushes a stream).
  void flush();

  // For writers of many small records: room for `bytes` written in place at
  // the place returned, then advance() to the end of what was written.
  char* room(std::size_t bytes);
  void advance(char* end) { used_ = static_cast<std::size_t>(end - chunk_.data()); }

 private:

  Sink sink_;
  std::function<void()> after_flush_;
  std::string chunk_;
  std::size_t used_ = 0;
};

}  // namespace halvane
