/*
 * Turns tag values into 12-byte little-endian directory entries and streams the data that do not
 * fit in an entry's 4-byte value field. The value methods end in AddTag, either with the value
 * packed into a 32-bit word or with the position PutData returned, so Items grows while the stream
 * does. Text and fractions are first compared with the Stored entries and keep their old bytes if
 * they still read the same. WriteIFD comes last, because it sorts Items and writes them out as
 * they stand at that moment.
 */
#include "codecs/tiff/tiffifd_write.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "record/iebufstreams.h"
#include "record/ieexifrawdirs.h"
#include "platform/rtl/bytereader.h"

// Each step takes the whole part t of x, folds it into the newest fraction h1/k1 and continues
// with the reciprocal of the remainder. For 2.5 the first step gives 2/1 with remainder 0.5, so x
// becomes 2, and the second gives (2*2+1)/(2*1+0) = 5/2, which is exact and ends the loop.
void IEFloatToFraction(double Value, int32_t& Numerator, int32_t& Denominator, double Tolerance) {
  Numerator = 0;
  Denominator = 1;
  // NaN fails every comparison below, so it would reach the integer casts at the end, where
  // converting it is undefined.
  if (std::isnan(Value)) return;
  const int32_t sign = Value < 0 ? -1 : 1;
  const double a = std::fabs(Value);
  constexpr double kMax = 2147483647.0;
  // Infinities leave here too. The test has to precede the casts to int32_t, which are undefined
  // for a double out of range.
  if (a > kMax) {
    Numerator = sign * 2147483647;
    return;
  }
  if (a == std::floor(a)) {
    Numerator = sign * (int32_t)a;
    return;
  }
  // Zero has already left through the integral branch, so only a nonzero magnitude arrives here
  // and it keeps a nonzero numerator.
  if (a < 1e-19) {
    Numerator = sign;
    Denominator = 999999999;
    return;
  }
  // Convergents h/k of the continued fraction of a; h and k only grow, so
  // the first one out of range ends the expansion with the one before it
  // (the first, floor(a)/1, is always in range).
  double h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double x = a;
  for (int i = 0; i < 64; ++i) {
    const double t = std::floor(x);
    const double h = t * h1 + h0, k = t * k1 + k0;
    if (h > kMax || k > kMax) break;
    h0 = h1, h1 = h, k0 = k1, k1 = k;
    if (std::fabs(h / k - a) <= Tolerance) break;
    const double frac = x - t;
    // A remainder of practically zero means the expansion is complete; its reciprocal would be
    // infinite or meaningless.
    if (frac < 1e-300) break;
    x = 1.0 / frac;
  }
  Numerator = sign * (int32_t)h1;
  Denominator = (int32_t)k1;
}

void IEPutTiffTag(uint8_t* Dest, const TTIFFTAG& Tag) {
  IEPutLE16(Dest, Tag.IdTag);
  IEPutLE16(Dest + 2, Tag.DataType);
  IEPutLE32(Dest + 4, (uint32_t)Tag.DataNum);
  IEPutLE32(Dest + 8, Tag.DataPos);
}

// A stored count above 2147483647 turns negative in DataNum, which IETiffTagInline answers with
// false.
TTIFFTAG IEGetTiffTag(const uint8_t* Src) {
  TTIFFTAG t;
  t.IdTag = IEGetLE16(Src);
  t.DataType = IEGetLE16(Src + 2);
  t.DataNum = (int32_t)IEGetLE32(Src + 4);
  t.DataPos = IEGetLE32(Src + 8);
  return t;
}

// The product is formed in 64 bits so that a huge count cannot wrap round to a small size. Two
// SHORTs take 4 bytes and are inline, three take 6 and are not.
bool IETiffTagInline(const TTIFFTAG& Tag) {
  return Tag.DataNum >= 0 && (int64_t)Tag.DataNum * TiffFieldTypeSize(Tag.DataType) <= 4;
}

namespace {

bool Listed(uint16_t Tag, const TIETagList* List) {
  return List == nullptr || std::find(List->begin(), List->end(), (int32_t)Tag) != List->end();
}

// Up to 4 bytes of S as a value field, lowest address first.
uint32_t InlineBytes(const std::string& S) {
  // Starting from zeros keeps the unused bytes 0: "AB" becomes 0x00004241.
  uint8_t b[4] = {};
  std::memcpy(b, S.data(), std::min<size_t>(S.size(), 4));
  return IEGetLE32(b);
}

}  // namespace

// Neither the order nor a repeated code is checked here. Growing Items may move its elements, so
// pointers from GetTag or FindTag must not be kept across this call.
void TIETIFFIFDWriter::AddTag(uint16_t IdTag, uint16_t DataType, int32_t DataNum, uint32_t DataPos) {
  Items.push_back(TTIFFTAG{IdTag, DataType, DataNum, DataPos});
}

// TIFF wants entries in ascending tag order, while the writing calls may come in any order.
void TIETIFFIFDWriter::ReorderTags() {
  std::stable_sort(Items.begin(), Items.end(),
                   [](const TTIFFTAG& a, const TTIFFTAG& b) { return a.IdTag < b.IdTag; });
}

// With repeated codes this finds the first in the current order of Items.
TTIFFTAG* TIETIFFIFDWriter::FindTag(uint16_t IdTag) {
  for (TTIFFTAG& t : Items)
    if (t.IdTag == IdTag) return &t;
  return nullptr;
}

uint32_t TIETIFFIFDWriter::PutData(TStream& Stream, const void* Bytes, size_t Size, std::atomic<bool>* Aborting) {
  const int64_t pos = StreamAlignWord(Stream, Aborting);
  // Classic TIFF addresses 4 GiB; data beyond cannot be pointed at.
  if (pos < 0 || pos > (int64_t)UINT32_MAX - (int64_t)Size) {
    if (Aborting != nullptr) *Aborting = true;
    return 0;
  }
  IEStreamWriteChecked(Stream, Bytes, (int64_t)Size, Aborting);
  return (uint32_t)pos;
}

void TIETIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Val) { AddTag(Tag, ttLong, 1, Val); }

void TIETIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Val, const TIETagList* WriteIfInList) {
  if (Listed(Tag, WriteIfInList)) AddTag(Tag, ttShort, 1, Val);
}

void TIETIFFIFDWriter::WriteSingleByte(uint16_t Tag, uint8_t Val) { AddTag(Tag, ttByte, 1, Val); }

void TIETIFFIFDWriter::WriteSingleUndefined(uint16_t Tag, uint32_t Val, const TIETagList* WriteIfInList) {
  // The mask keeps the three unused bytes of the value field zero: 0x1234 is stored as 0x34.
  if (Listed(Tag, WriteIfInList)) AddTag(Tag, ttUndefined, 1, Val & 0xFF);
}

// An empty text still makes an entry here, with count 1 and value 0; WriteString filters that case
// out before calling.
void TIETIFFIFDWriter::WriteMiniString(uint16_t Tag, const std::string& S) {
  // ASCII values end with a zero byte; it is counted when the value field
  // has room for it.
  AddTag(Tag, ttAscii, (int32_t)std::min<size_t>(S.size() + 1, 4), InlineBytes(S));
}

void TIETIFFIFDWriter::WriteMiniByteString(uint16_t Tag, const std::string& S) {
  AddTag(Tag, ttByte, (int32_t)std::min<size_t>(S.size(), 4), InlineBytes(S));
}

void TIETIFFIFDWriter::WriteMiniUndefined(uint16_t Tag, const std::string& S) {
  AddTag(Tag, ttUndefined, (int32_t)std::min<size_t>(S.size(), 4), InlineBytes(S));
}

namespace {

// Takes the first entry whose type suits the request, so a tag stored with an unsuitable type
// counts as not stored. The size limit keeps the byte length within the signed 32-bit range used
// for counts.
const TIEExifRawTag* StoredOf(const std::vector<const TIEExifRawTag*>& Stored, uint16_t Tag, bool Text) {
  for (const TIEExifRawTag* R : Stored)
    if (R != nullptr && R->Tag == Tag && R->Value.size() <= size_t(INT32_MAX) &&
        (Text ? R->Type == ttAscii
              : (R->Type == ttRational || R->Type == ttSRational || R->Type == ttShort || R->Type == ttLong ||
                 R->Type == ttSLong)))
      return R;
  return nullptr;
}

}  // namespace

// False means that nothing was written and no entry added, so the caller can go on to encode the
// values itself.
bool TIETIFFIFDWriter::WriteStoredRationals(TStream& Stream, uint16_t Tag,
                                            const std::function<bool(const std::vector<double>&)>& Same,
                                            std::atomic<bool>* Aborting) {
  const TIEExifRawTag* R = StoredOf(Stored, Tag, false);
  if (R == nullptr || R->Count == 0) return false;
  std::vector<double> V(R->Count);
  // Whole numbers stored where fractions are written (a resolution of 72 as
  // a LONG) are carried as they were too.
  if (R->Type == ttShort || R->Type == ttLong || R->Type == ttSLong) {
    const size_t Size = R->Type == ttShort ? 2 : 4;
    // The bytes must match the count exactly before the loop indexes them: three SHORTs need 6
    // bytes, three LONGs 12.
    if (R->Value.size() != size_t(R->Count) * Size) return false;
    for (size_t i = 0; i < V.size(); ++i)
      V[i] = Size == 2 ? double(IEGetLE16(&R->Value[2 * i]))
             : R->Type == ttSLong ? double(int32_t(IEGetLE32(&R->Value[4 * i])))
                                  : double(IEGetLE32(&R->Value[4 * i]));
    if (!Same(V)) return false;
    WriteBlock(Stream, Tag, R->Type, int32_t(R->Count), R->Value.data(), R->Value.size(), Aborting);
    return true;
  }
  if (R->Value.size() != size_t(R->Count) * 8) return false;
  for (size_t i = 0; i < V.size(); ++i) {
    const uint32_t Num = IEGetLE32(&R->Value[8 * i]), Den = IEGetLE32(&R->Value[8 * i + 4]);
    // A zero denominator is damage that readers take in their own ways (this
    // one as 1, others as infinite): such fractions are written anew.
    if (Den == 0) return false;
    // The type decides how the same bits read: 0xFFFFFFFF is -1 in an SRATIONAL and 4294967295 in
    // a RATIONAL.
    V[i] = R->Type == ttSRational ? double(int32_t(Num)) / double(int32_t(Den)) : double(Num) / double(Den);
  }
  if (!Same(V)) return false;
  WriteBlock(Stream, Tag, R->Type, int32_t(R->Count), R->Value.data(), R->Value.size(), Aborting);
  return true;
}

void TIETIFFIFDWriter::WriteString(TStream& Stream, uint16_t Tag, const std::string& S, std::atomic<bool>* Aborting) {
  // A text stored otherwise than the writer stores it (blank, padded, without
  // its closing zero) that still reads the same is written as stored.
  if (const TIEExifRawTag* R = StoredOf(Stored, Tag, true)) {
    const auto Zero = std::find(R->Value.begin(), R->Value.end(), uint8_t(0));
    // Only the part before the first zero is compared, yet all stored bytes are written, so "Ab"
    // followed by two zeros matches "Ab" and keeps its padding.
    if (std::string(R->Value.begin(), Zero) == S) {
      WriteBlock(Stream, Tag, ttAscii, int32_t(R->Count), R->Value.data(), R->Value.size(), Aborting);
      return;
    }
  }
  // This stands after the stored comparison so that a stored blank text, which also reads as
  // empty, is carried over instead of dropped.
  if (S.empty()) return;
  // Three characters and the closing zero fill the value field; four need
  // five bytes out of line.
  if (S.size() < 4) {
    WriteMiniString(Tag, S);
    return;
  }
  // The cap leaves room for the closing zero, so the count is at most INT32_MAX.
  const size_t n = std::min<size_t>(S.size(), (size_t)INT32_MAX - 1);
  std::string z(S.data(), n);
  z.push_back('\0');
  const uint32_t pos = PutData(Stream, z.data(), z.size(), Aborting);
  AddTag(Tag, ttAscii, (int32_t)z.size(), pos);
}

void TIETIFFIFDWriter::WriteWideString(TStream& Stream, uint16_t Tag, const std::u16string& S,
                                       std::atomic<bool>* Aborting) {
  if (S.empty()) return;
  if (S.size() == 1) {
    // The character fills the low two bytes and the zero upper half serves as its terminator: "A"
    // is stored as 41 00 00 00.
    AddTag(Tag, ttByte, 4, (uint32_t)S[0]);
    return;
  }
  // At the cap, 2 * 1073741822 + 2 = 2147483646 bytes, which still fits the signed count.
  const size_t n = std::min<size_t>(S.size(), (size_t)INT32_MAX / 2 - 1);
  std::vector<uint8_t> b(2 * n + 2, 0);
  for (size_t i = 0; i < n; ++i) IEPutLE16(&b[2 * i], (uint16_t)S[i]);
  const uint32_t pos = PutData(Stream, b.data(), b.size(), Aborting);
  AddTag(Tag, ttByte, (int32_t)b.size(), pos);
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& Stream, uint16_t Tag, double Value, std::atomic<bool>* Aborting,
                                           const TIETagList* WriteIfInList, bool Signed) {
  if (!Listed(Tag, WriteIfInList)) return;
  WriteMultiRational(Stream, Tag, {Value}, Aborting, Signed);
}

void TIETIFFIFDWriter::WriteMultiRational(TStream& Stream, uint16_t Tag, const std::vector<double>& Values,
                                          std::atomic<bool>* Aborting, bool Signed, double Tolerance) {
  if (Values.empty()) return;
  // Fractions the file stored in other terms than the writer's, holding the
  // same numbers, are written as stored.
  const auto SameNumbers = [&Values](const std::vector<double>& V) {
    if (V.size() != Values.size()) return false;
    // The tolerance is relative to the stored number, so a stored 0 matches only 0. The negated
    // comparison also rejects NaN.
    for (size_t i = 0; i < V.size(); ++i)
      if (!(std::fabs(V[i] - Values[i]) <= 1e-12 * std::fabs(V[i]))) return false;
    return true;
  };
  // When this succeeds the entry keeps its stored type, whatever Signed asks for.
  if (WriteStoredRationals(Stream, Tag, SameNumbers, Aborting)) return;
  std::vector<uint8_t> b(Values.size() * 8);
  for (size_t i = 0; i < Values.size(); ++i) {
    int32_t num = 0, den = 1;
    IEFloatToFraction(Values[i], num, den, Tolerance);
    IEPutLE32(&b[8 * i], (uint32_t)num);
    IEPutLE32(&b[8 * i + 4], (uint32_t)den);
  }
  const uint32_t pos = PutData(Stream, b.data(), b.size(), Aborting);
  AddTag(Tag, Signed ? ttSRational : ttRational, (int32_t)Values.size(), pos);
}

void TIETIFFIFDWriter::WriteMultiShort(TStream& Stream, uint16_t Tag, const std::vector<uint16_t>& Vals,
                                       std::atomic<bool>* Aborting) {
  if (Vals.empty()) return;
  if (Vals.size() <= 2) {
    // The first value goes into the low half, which comes first in the file: {1, 2} becomes
    // 0x00020001.
    AddTag(Tag, ttShort, (int32_t)Vals.size(), (uint32_t)Vals[0] | (Vals.size() == 2 ? (uint32_t)Vals[1] << 16 : 0));
    return;
  }
  std::vector<uint8_t> b(Vals.size() * 2);
  for (size_t i = 0; i < Vals.size(); ++i) IEPutLE16(&b[2 * i], Vals[i]);
  const uint32_t pos = PutData(Stream, b.data(), b.size(), Aborting);
  AddTag(Tag, ttShort, (int32_t)Vals.size(), pos);
}

void TIETIFFIFDWriter::WriteMultiLongEx(TStream& Stream, uint16_t Tag, const uint32_t* Arr, int32_t ArrayLen,
                                        std::atomic<bool>* Aborting) {
  if (ArrayLen <= 0) return;
  if (ArrayLen == 1) {
    WriteSingleLong(Tag, Arr[0]);
    return;
  }
  std::vector<uint8_t> b((size_t)ArrayLen * 4);
  for (int32_t i = 0; i < ArrayLen; ++i) IEPutLE32(&b[4 * (size_t)i], Arr[i]);
  const uint32_t pos = PutData(Stream, b.data(), b.size(), Aborting);
  AddTag(Tag, ttLong, ArrayLen, pos);
}

void TIETIFFIFDWriter::WriteArrayOfByte(TStream& Stream, uint16_t Tag, uint16_t DataType,
                                        const std::vector<uint8_t>& Buffer, std::atomic<bool>* Aborting) {
  if (Buffer.empty() || Buffer.size() > (size_t)INT32_MAX) return;
  const uint32_t pos = PutData(Stream, Buffer.data(), Buffer.size(), Aborting);
  AddTag(Tag, DataType, (int32_t)Buffer.size(), pos);
}

// Bytes are copied unchanged, so they must already be little-endian, and Size must equal Count
// times the element size; neither is checked here.
void TIETIFFIFDWriter::WriteBlock(TStream& Stream, uint16_t Tag, uint16_t DataType, int32_t Count,
                                  const uint8_t* Bytes, size_t Size, std::atomic<bool>* Aborting) {
  if (Count <= 0 || Size == 0) return;
  if (Size <= 4) {
    uint8_t b[4] = {};
    std::memcpy(b, Bytes, Size);
    AddTag(Tag, DataType, Count, IEGetLE32(b));
    return;
  }
  const uint32_t pos = PutData(Stream, Bytes, Size, Aborting);
  AddTag(Tag, DataType, Count, pos);
}

int64_t TIETIFFIFDWriter::WriteIFD(TStream& Stream, uint32_t NextIFD, std::atomic<bool>* Aborting) {
  const int64_t d = StreamAlignWord(Stream, Aborting);
  ReorderTags();
  // Three entries need 2 + 36 + 4 = 42 bytes, with the link to the next directory at offset 38. A
  // NextIFD of 0 ends the chain.
  std::vector<uint8_t> b((size_t)IFDSize());
  IEPutLE16(b.data(), (uint16_t)Items.size());
  for (size_t i = 0; i < Items.size(); ++i) IEPutTiffTag(&b[2 + 12 * i], Items[i]);
  IEPutLE32(&b[2 + 12 * Items.size()], NextIFD);
  IEStreamWriteChecked(Stream, b.data(), (int64_t)b.size(), Aborting);
  return d;
}
