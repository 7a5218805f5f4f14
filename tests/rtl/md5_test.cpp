// MD5 against the test suite of RFC 1321 and against md5sum over lengths
// around the block and padding boundaries.
#include "platform/rtl/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* Text;
    const char* Digest;
  } kRows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& R : kRows) EXPECT_EQ(IEMd5Hex(R.Text), R.Digest) << '"' << R.Text << '"';
}

// Lengths 55, 56 and 64 change how the padding falls (one or two last
// blocks); md5sum gives the expected digests.
TEST(Md5, PaddingBoundariesAgreeWithMd5sum) {
  for (size_t Length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string Text;
    for (size_t i = 0; i < Length; ++i) Text += char('a' + i % 26);
    const std::string Command = "printf '%s' '" + Text + "' | md5sum";
    FILE* P = popen(Command.c_str(), "r");
    ASSERT_NE(P, nullptr);
    char Out[33] = {};
    ASSERT_EQ(fread(Out, 1, 32, P), 32u);
    pclose(P);
    EXPECT_EQ(IEMd5Hex(Text), Out) << Length << " bytes";
  }
}
