#include "common/lazy_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.h"

namespace halvane {
namespace {

// A library is opened at the first symbol asked for; one that is not on this
// system, or lacks the symbol, is an OsError that names it, never a crash.
TEST(LazyLibrary, OpensAtFirstUseAndNamesWhatIsMissing) {
  LazyLibrary libc("libc.so.6");
  auto pid = lazy_symbol<pid_t (*)()>(libc, "getpid");
  EXPECT_EQ(pid(), ::getpid());
  try {
    libc.symbol("no_such_function_here");
    FAIL() << "a missing symbol was found";
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_function_here"), std::string::npos) << e.what();
  }
  LazyLibrary absent("libhalvane-absent.so.9");
  try {
    absent.symbol("anything");
    FAIL() << "an absent library was opened";
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("libhalvane-absent.so.9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace halvane
