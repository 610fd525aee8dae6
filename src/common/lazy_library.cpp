#include "common/lazy_library.h"

#include <dlfcn.h>

#include "common/errors.h"

namespace halvane {

void* LazyLibrary::symbol(const char* name) {
  // RTLD_LOCAL: its symbols serve the lookups made here and nothing else.
  std::call_once(opened_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
  if (!handle_) throw OsError(std::string("无法加载共享库 ") + soname_);
  void* address = ::dlsym(handle_, name);
  if (!address) throw OsError(std::string("共享库 ") + soname_ + " 缺少 " + name);
  return address;
}

}  // namespace halvane
