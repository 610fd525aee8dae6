// libzip, opened at the first archive read (see common/lazy_library.h).
#include <zip.h>

#include "common/lazy_library.h"

namespace {
// constinit makes the compiler refuse a run-time initializer, so the object is ready even for
// calls made while other statics are being set up.
constinit halvane::LazyLibrary zip_library{"libzip.so.4"};
}  // namespace

extern "C" {

// Each wrapper calls the function that the macro provides as `real`. The parentheses around the
// name keep a function-like macro of that name from expanding in the definition.
void(zip_error_init)(zip_error_t* error) {
  HALVANE_LAZY_FORWARD(zip_library, zip_error_init);
  real(error);
}

void(zip_error_fini)(zip_error_t* error) {
  HALVANE_LAZY_FORWARD(zip_library, zip_error_fini);
  real(error);
}

// With a nonzero free_data libzip takes over the buffer and releases it with free(); with 0 the
// caller must keep it alive as long as the source.
zip_source_t*(zip_source_buffer_create)(const void* data, zip_uint64_t length, int free_data, zip_error_t* error) {
  HALVANE_LAZY_FORWARD(zip_library, zip_source_buffer_create);
  return real(data, length, free_data, error);
}

void(zip_source_free)(zip_source_t* source) {
  HALVANE_LAZY_FORWARD(zip_library, zip_source_free);
  real(source);
}

// On success the archive takes over the source, so zip_source_free is for an open that failed.
zip_t*(zip_open_from_source)(zip_source_t* source, int flags, zip_error_t* error) {
  HALVANE_LAZY_FORWARD(zip_library, zip_open_from_source);
  return real(source, flags, error);
}

void(zip_discard)(zip_t* archive) {
  HALVANE_LAZY_FORWARD(zip_library, zip_discard);
  real(archive);
}

zip_int64_t(zip_get_num_entries)(zip_t* archive, zip_flags_t flags) {
  HALVANE_LAZY_FORWARD(zip_library, zip_get_num_entries);
  return real(archive, flags);
}

const char*(zip_get_name)(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  HALVANE_LAZY_FORWARD(zip_library, zip_get_name);
  return real(archive, index, flags);
}

zip_file_t*(zip_fopen_index)(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  HALVANE_LAZY_FORWARD(zip_library, zip_fopen_index);
  return real(archive, index, flags);
}

zip_int64_t(zip_fread)(zip_file_t* file, void* buffer, zip_uint64_t length) {
  HALVANE_LAZY_FORWARD(zip_library, zip_fread);
  return real(file, buffer, length);
}

int(zip_fclose)(zip_file_t* file) {
  HALVANE_LAZY_FORWARD(zip_library, zip_fclose);
  return real(file);
}

}  // extern "C"
