/*
 * Gathers output in one chunk and passes it to the sink when the next piece does not fit. Writers
 * ask room() for space, fill it, then move used_ forward; bytes not counted in used_ are
 * overwritten by the next writer. The sink gets a view into the chunk, which is reused afterwards,
 * so it must not keep the view.
 */
#include "common/output_buffer.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/errors.h"
#include "common/numbers.h"

namespace halvane {

OutputBuffer::OutputBuffer(Sink sink, std::size_t chunk_bytes) : sink_(std::move(sink)), chunk_(chunk_bytes, '\0') {}

OutputBuffer::OutputBuffer(std::FILE* stream)
    : OutputBuffer([stream](std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
          throw OsError(std::string("cannot write the output: ") + std::strerror(errno));
      }) {
  after_flush_ = [stream] { std::fflush(stream); };
}

OutputBuffer::~OutputBuffer() {
  try {
    flush();
  } catch (...) {  // a destructor must not throw; flush() reports to callers that ask
  }
}

char* OutputBuffer::room(std::size_t bytes) {
  if (used_ + bytes > chunk_.size()) {
    if (used_) sink_(std::string_view(chunk_.data(), used_));
    used_ = 0;
    // A request larger than the chunk grows it for good, which invalidates pointers returned
    // earlier.
    if (bytes > chunk_.size()) chunk_.resize(bytes);
  }
  return chunk_.data() + used_;
}

void OutputBuffer::append(std::string_view text) {
  if (text.size() > chunk_.size()) {
    // What is already gathered must go first, or the long text would overtake it.
    flush();
    sink_(text);
    return;
  }
  std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
}

void OutputBuffer::append(char c) {
  *room(1) = c;
  ++used_;
}

char* write_json_float(char* out, double value) {
  if (std::isfinite(value)) [[likely]]
    return write_float(out, value);
  std::string_view text = std::isnan(value) ? "NaN" : value < 0 ? "-Infinity" : "Infinity";
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

void OutputBuffer::json_float(double value) { advance(write_json_float(room(kFloatTextMax), value)); }

void OutputBuffer::iso(UtcTime t) { advance(write_iso(room(kIsoTextMax), t)); }

void OutputBuffer::flush() {
  if (used_) {
    std::size_t n = used_;
    // Cleared before the sink runs, so if it throws, the destructor's flush() does not send these
    // bytes again.
    used_ = 0;
    sink_(std::string_view(chunk_.data(), n));
  }
  if (after_flush_) after_flush_();
}

}  // namespace halvane
