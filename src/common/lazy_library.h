// A shared library opened on first use. The libraries only some commands need
// (HTTPS, ZIP archives, the Secret Service) are not linked: linking would load
// them, and the dozens of libraries they pull in, at every start of the
// program, `--version` included. Their few functions are defined by thin
// forwarders of the same names (curl_library.cpp, zip_library.cpp,
// secret_library.cpp) that open the library at their first call.
#pragma once
#include <mutex>
#include <string>

namespace halvane {

class LazyLibrary {
 public:
  // constexpr: a namespace-scope library is ready before any constructor runs.
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  // The address of `name`; OsError naming the library when it cannot be
  // opened or lacks the symbol.
  void* symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

// `symbol` as a pointer of the declared function's type.
template <typename Function>
Function lazy_symbol(LazyLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.symbol(name));
}

}  // namespace halvane

// The body of a forwarder: the real function, found once.
#define HALVANE_LAZY_FORWARD(library, name) \
  static const auto real = ::halvane::lazy_symbol<decltype(&name)>(library, #name)
