#include "platform/rtl/rtlsyslib.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Slots named as the functions, as callers keep them.
namespace slots {
decltype(&::zlibVersion) zlibVersion = nullptr;
decltype(&::adler32) adler32 = nullptr;
}  // namespace slots

// A library opens once with every function or not at all, and says why not
// naming the file or the function.
TEST(SystemLibrary, OpensOnceWithEveryFunctionOrNone) {
  TIESystemLibrary Missing("liblmr-no-such-library.so.9");
  EXPECT_FALSE(Missing.Open({TIESystemFunction{"zlibVersion", reinterpret_cast<void**>(&slots::zlibVersion)}}));
  EXPECT_NE(Missing.Why().find("liblmr-no-such-library.so.9 cannot be loaded: "), std::string::npos) << Missing.Why();
  EXPECT_NE(Missing.Why().find("cannot open shared object file"), std::string::npos) << Missing.Why();
  EXPECT_EQ(slots::zlibVersion, nullptr);

  TIESystemLibrary Short("libz.so.1");
  EXPECT_FALSE(Short.Open({TIESystemFunction{"zlibVersion", reinterpret_cast<void**>(&slots::zlibVersion)},
                           TIESystemFunction{"lmr_no_such_function", reinterpret_cast<void**>(&slots::adler32)}}));
  EXPECT_EQ(Short.Why(), "libz.so.1 cannot be loaded: it has no function lmr_no_such_function");
  EXPECT_EQ(slots::zlibVersion, nullptr) << "a slot was set although the library failed";

  TIESystemLibrary Zlib("libz.so.1");
  ASSERT_TRUE(Zlib.Open({TIESystemFunction{"zlibVersion", reinterpret_cast<void**>(&slots::zlibVersion)},
                         TIESystemFunction{"adler32", reinterpret_cast<void**>(&slots::adler32)}}));
  EXPECT_EQ(Zlib.Why(), "");
  ASSERT_NE(slots::zlibVersion, nullptr);
  EXPECT_STREQ(slots::zlibVersion(), ::zlibVersion());
  EXPECT_EQ(slots::adler32(1, reinterpret_cast<const Bytef*>("abc"), 3), ::adler32(1, reinterpret_cast<const Bytef*>("abc"), 3));
  // The first answer holds: the later call neither opens again nor fails.
  EXPECT_TRUE(Zlib.Open({TIESystemFunction{"lmr_no_such_function", reinterpret_cast<void**>(&slots::adler32)}}));
  EXPECT_FALSE(Missing.Open({}));
}

}  // namespace
