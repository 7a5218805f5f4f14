// Operations of the DICOM tag list that the reader, writer and injection
// rely on: typed setters by the dictionary's VR, numeric reads, deletions,
// copies, nested search and anonymisation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "record/ieDicomTags.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// Runs F and returns the message of the EIEException it throws, or an empty string if it throws
// nothing. A search for text in that empty string fails, so a missing exception fails the test
// too. Other exception types pass through.
std::string Raises(const std::function<void()>& F) {
  try {
    F();
  } catch (const EIEException& e) {
    return e.what();
  }
  return "";
}

TEST(DicomTagList, DictionaryTypesDriveTheSetters) {
  TIEDicomTags t;
  // Telling rows of the generated dictionary.
  for (auto [g, e, vr] : {std::tuple{0x0002, 0x0013, dvSH}, {0x0028, 0x0106, dvUSorSS}, {0x0028, 0x1201, dvOW},
                          {0x7FE0, 0x0010, dvOW}, {0xFFFE, 0xE000, dvUnknown}, {0x0040, 0xA730, dvSQ},
                          {0xFFFC, 0xFFFC, dvOB}, {0x0028, 0x0000, dvUL}, {0xFFFF, 0xFFFF, dvUnknown}}) {
    const TIEDicomDictEntry* d = DicomDictionaryLookup((uint16_t)g, (uint16_t)e);
    // Each pair must give an entry, including those expected as dvUnknown; the check stands before
    // the entry is used.
    ASSERT_NE(d, nullptr) << std::hex << g << "," << e;
    EXPECT_EQ(d->VR, vr) << std::hex << g << "," << e;
  }
  // The dictionary allows US or SS here, and the sign of the value decides: -5 is stored as SS, 5
  // as US.
  t.SetTagNumeric(0x0028, 0x0106, -5, true);
  EXPECT_EQ(t.GetTag(0x0028, 0x0106)->DataType, dvSS);
  // The last argument is the value returned when there is no number to read, chosen different from
  // the expected one.
  EXPECT_EQ(t.GetTagNumeric(0x0028, 0x0106, 99), -5);
  t.SetTagNumeric(0x0028, 0x0106, 5, true);
  EXPECT_EQ(t.GetTag(0x0028, 0x0106)->DataType, dvUS);
  EXPECT_EQ(t.IndexOf(0x0028, 0x0106), t.Count() - 1) << "replaced, not added";
  t.SetTagNumeric(0x0009, 0x0001, 2.5, true);  // unknown: FD
  EXPECT_EQ(t.GetTag(0x0009, 0x0001)->DataLen, 8);
  EXPECT_EQ(t.GetTagNumeric(0x0009, 0x0001, 0), 2.5);
  t.SetTagNumeric(0x0028, 0x0010, 70000.9, true);  // US keeps the low 16 bits of the truncated value
  // 70000.9 is cut to 70000, and its low 16 bits are 4464.
  EXPECT_EQ(t.GetTagNumeric(0x0028, 0x0010, 0), 70000 - 65536);
  t.SetTagNumeric(0x0028, 0x0010, std::nan(""), true);
  // The fallback is 1, so a result of 0 shows that the tag exists and that NaN was stored as zero.
  EXPECT_EQ(t.GetTagNumeric(0x0028, 0x0010, 1), 0);
  EXPECT_NE(Raises([&] { t.SetTagNumeric(0x0028, 0x1050, 1, true); }).find("Tag 0028,1050 cannot be a number"), std::string::npos);
  t.SetTagString(0x0028, 0x1050, "40", true);
  EXPECT_EQ(t.GetTagNumeric(0x0028, 0x1050, -1), -1) << "text types are not parsed";
  const uint8_t odd[3] = {1, 2, 3};
  t.SetTagByteBuffer(0x0009, 0x0002, odd, 3, true);  // unknown: OB, padded to even
  EXPECT_EQ(t.GetTag(0x0009, 0x0002)->DataType, dvOB);
  EXPECT_EQ(t.GetTag(0x0009, 0x0002)->DataLen, 4);
  // A person name is a text type, so the byte setter has to refuse it just as the numeric one
  // refuses 0028,1050.
  EXPECT_NE(Raises([&] { t.SetTagByteBuffer(0x0010, 0x0010, odd, 3, true); }).find("cannot be a byte string"), std::string::npos);
}

TEST(DicomTagList, DeleteCopyFindAnonymize) {
  TIEDicomTags src, t;
  src.SetTagString(0x0010, 0x0010, "Doe^John", true);
  src.SetTagString(0x0010, 0x0020, "ID", true);
  src.AddTag(0x0028, 0x1050, dvDS, nullptr, -1);  // without value
  t.SetTagString(0x0010, 0x0010, "Old", true);
  // AddTag puts in a second instance of the same tag, where the setter would replace the first.
  t.AddTag(0x0010, 0x0010, dvPN, "Old2", 4);
  t.SetTagString(0x0028, 0x1050, "300", true);
  t.SetTagString(0x0008, 0x0060, "CT", true);
  t.CopyTag(src, 0x0010, 0x0010);
  EXPECT_EQ(t.GetTagString(0x0010, 0x0010), "Doe^John");
  // Had one of the two old names survived, the copy could not stand directly before 0028,1050.
  EXPECT_EQ(t.IndexOf(0x0010, 0x0010) + 1, t.IndexOf(0x0028, 0x1050)) << "every old instance replaced";
  t.CopyTag(src, 0x0028, 0x1050);
  EXPECT_EQ(t.IndexOf(0x0028, 0x1050), -1) << "an empty source removes the tag";
  t.CopyTag(src, 0x0010, 0x0040);
  EXPECT_EQ(t.Count(), 2) << "absent in the source: unchanged";
  t.AddTag(0x0010, 0x0010, dvPN, "Twin", 4);
  // Of the two instances the first goes, which leaves "Twin" to be found.
  t.DeleteTag(0x0010, 0x0010, false);
  EXPECT_EQ(t.GetTagString(0x0010, 0x0010), "Twin");
  t.DeleteGroup(0x0010);
  // What remains is 0008,0060.
  EXPECT_EQ(t.Count(), 1);

  std::vector<std::unique_ptr<TIEDicomTags>> items;
  items.push_back(std::make_unique<TIEDicomTags>());
  items.push_back(std::make_unique<TIEDicomTags>());
  items[1]->SetTagString(0x0008, 0x0104, "deep", true);
  // The pointer is taken before the items are moved into the list. Moving a unique_ptr leaves the
  // object where it is, so the search below must return this very address.
  TIEDicomTags* second = items[1].get();
  t.AddTag(0x0040, 0xA730, dvSQ, nullptr, -1, std::move(items));
  int i = -1;
  // The first item is empty, so the search has to go on to the second; i is then the index within
  // the list returned, not within t.
  EXPECT_EQ(t.FindNestedTag(0x0008, 0x0104, i), second);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(t.FindNestedTag(0x0008, 0x0060, i), &t);
  EXPECT_EQ(t.FindNestedTag(0x1234, 0x0001, i), nullptr);
  // A failed search also resets the index, which held a valid position from the call before.
  EXPECT_EQ(i, -1);
  ASSERT_NE(t.GetTagChildren(0x0040, 0xA730), nullptr);
  EXPECT_EQ(t.GetTagChildren(0x0008, 0x0060), nullptr);

  t.SetTagString(0x0010, 0x0010, "Doe^John", true);
  t.SetTagNumeric(0x0028, 0x0106, -3, true);
  const uint8_t b[2] = {1, 2};
  t.SetTagByteBuffer(0x0002, 0x0001, b, 2, true);
  // The result depends on the kind of value: text is replaced, a number becomes 0, a byte value is
  // removed, and an absent tag is not created.
  t.AnonymizeTag(0x0010, 0x0010, "ANON");
  t.AnonymizeTag(0x0028, 0x0106, "ANON");
  t.AnonymizeTag(0x0002, 0x0001, "ANON");
  t.AnonymizeTag(0x0010, 0x0030, "ANON");
  EXPECT_EQ(t.GetTagString(0x0010, 0x0010), "ANON");
  // The -3 was stored as SS; the zero that replaces it is not negative, so the type changes to US.
  EXPECT_EQ(t.GetTag(0x0028, 0x0106)->DataType, dvUS);
  EXPECT_EQ(t.GetTagNumeric(0x0028, 0x0106, 9), 0);
  EXPECT_EQ(t.IndexOf(0x0002, 0x0001), -1);
  EXPECT_EQ(t.IndexOf(0x0010, 0x0030), -1);
}

}  // namespace
