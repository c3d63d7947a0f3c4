/*
 * Exercises DynamicLibrary against the C library, which is already loaded in the test process, and
 * against names that do not exist. Error texts are compared because they must name the library or
 * symbol at fault.
 */
#include "internal/base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarnwick::base {
namespace {

TEST(DynamicLibraryTest, BindsAFunctionOfAnInstalledLibrary) {
  auto lib = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.ok()) << lib.status().message();
  // Bind takes the function's type from this pointer, so the signature must match strlen's.
  size_t (*len)(const char*) = nullptr;
  ASSERT_TRUE(lib->Bind("strlen", &len).ok());
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("quokka"), 6u);
}

TEST(DynamicLibraryTest, MissingLibraryOrSymbolIsAnErrorNamingIt) {
  auto missing = DynamicLibrary::Open("libtarnwick-not-installed.so.7");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(missing.status().message().rfind("loading libtarnwick-not-installed.so.7: ", 0), 0u)
      << missing.status().message();
  // The loader's own reason follows.
  EXPECT_NE(missing.status().message().find("No such file"), std::string::npos) << missing.status().message();

  auto lib = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.ok());
  void (*fn)() = nullptr;
  Status st = lib->Bind("tarnwick_no_such_function", &fn);
  EXPECT_EQ(st.message(), "libc.so.6: symbol tarnwick_no_such_function not found");
  // A failed Bind leaves the caller's pointer as it was.
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace tarnwick::base
