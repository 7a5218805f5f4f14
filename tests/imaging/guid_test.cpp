// Identifiers from their text form. The component's own identifiers are
// worked out by the compiler, so the reading must hold at compile time too.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/imaging/wic.h"

namespace lmr::imaging {
namespace {

constexpr const char* kText = "{6FDDC324-4E03-4BFE-B185-3D77768DC90C}";
static_assert(GuidFromString(kText).D1 == 0x6FDDC324u && GuidFromString(kText).D4[7] == 0x0C);

TEST(ImagingGuid, TextReadsBackAndMalformedTextIsEmpty) {
  const TGuid G = GuidFromString(kText);
  EXPECT_EQ(G.D1, 0x6FDDC324u);
  EXPECT_EQ(G.D2, 0x4E03);
  EXPECT_EQ(G.D3, 0x4BFE);
  const uint8_t D4[8] = {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0C};
  EXPECT_TRUE(std::equal(D4, D4 + 8, G.D4));
  EXPECT_EQ(GuidToString(G), kText);
  EXPECT_EQ(GuidFromString("{6fddc324-4e03-4bfe-b185-3d77768dc90c}"), G);
  EXPECT_EQ(guids::PF24bppBGR, G);
  for (const char* Bad : {"", "{", "6FDDC324-4E03-4BFE-B185-3D77768DC90C}", "{6FDDC324-4E03-4BFE-B185-3D77768DC90C",
                          "{6FDDC324+4E03-4BFE-B185-3D77768DC90C}", "{6FDDC32G-4E03-4BFE-B185-3D77768DC90C}",
                          "{6FDDC324-4E03-4BFE-B185-3D77768DC9}"})
    EXPECT_TRUE(GuidFromString(Bad).IsNull()) << Bad;
  EXPECT_TRUE(GuidFromString(nullptr).IsNull());
}

}  // namespace
}  // namespace lmr::imaging
