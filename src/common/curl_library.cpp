// libcurl, opened at the first request (see common/lazy_library.h).
#include <curl/curl.h>

#include <cstdarg>

#include "common/lazy_library.h"

namespace {
// Shared by all the forwarders below, so handles and lists stay within one loaded libcurl.
constinit halvane::LazyLibrary curl_library{"libcurl.so.4"};
}  // namespace

extern "C" {

CURLcode(curl_global_init)(long flags) {
  HALVANE_LAZY_FORWARD(curl_library, curl_global_init);
  return real(flags);
}

CURL*(curl_easy_init)(void) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_init);
  return real();
}

void(curl_easy_cleanup)(CURL* handle) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_cleanup);
  real(handle);
}

CURLcode(curl_easy_perform)(CURL* handle) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_perform);
  return real(handle);
}

// The text is libcurl's own; callers must not free it.
const char*(curl_easy_strerror)(CURLcode code) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_strerror);
  return real(code);
}

// Returns the list head to use from now on, or null on failure, in which case the old list still
// needs freeing.
curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  HALVANE_LAZY_FORWARD(curl_library, curl_slist_append);
  return real(list, text);
}

void(curl_slist_free_all)(curl_slist* list) {
  HALVANE_LAZY_FORWARD(curl_library, curl_slist_free_all);
  real(list);
}

// Every option takes one argument whose type the option's number range tells,
// as libcurl itself reads it.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // The tests must stay in ascending order, as each range starts where the previous ends:
  // CURLOPT_TIMEOUT (13) reads a long, CURLOPT_URL (10002) a pointer, CURLOPT_WRITEFUNCTION
  // (20011) a function pointer. Callers must pass exactly that type, for example 30L and not 30,
  // because variadic arguments are not converted.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(handle, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(handle, option, va_arg(args, curl_off_t));
  else
    rc = real(handle, option, va_arg(args, void*));
  // The result is held in rc so that va_end runs before returning.
  va_end(args);
  return rc;
}

// Every piece of information is written through one pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  HALVANE_LAZY_FORWARD(curl_library, curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  // The target may be a long, a char pointer or another type, but only libcurl writes through it,
  // so no case per type is needed.
  void* out = va_arg(args, void*);
  va_end(args);
  return real(handle, info, out);
}

}  // extern "C"
