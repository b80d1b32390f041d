#include "core/late_binding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace olvarn {
namespace {

TEST(LateBinding, BindsFunctionsOfLoadedLibraries) {
  using StrlenFn = size_t (*)(const char*);
  auto fn = reinterpret_cast<StrlenFn>(BindDLLFunction("libc.so.6", "strlen"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("abcd"), 4u);
  EXPECT_EQ(BindDLLFunction("libc.so.6", "no_such_function_here"), nullptr);
  // A library that is missing gives null, again without searching it twice.
  EXPECT_EQ(BindDLLFunction("kernel32.dll", "GetLongPathNameW"), nullptr);
  EXPECT_EQ(BindDLLFunction("kernel32.dll", "GetLongPathNameW"), nullptr);
  FreeBoundDLLs();
  EXPECT_NE(BindDLLFunction("libc.so.6", "strlen"), nullptr);  // loaded again after a release
}

}  // namespace
}  // namespace olvarn
