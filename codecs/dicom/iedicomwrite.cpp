// DICOM writer, tag replacement and tag injection.
#include "codecs/dicom/iedicomwrite.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "record/ieDicomTags.h"
#include "codecs/dicom/iedicomread.h"
#include "record/iebufstreams.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "record/iecodecs.h"

namespace {

constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kJpegExtended = "1.2.840.10008.1.2.4.51";
constexpr const char* kJ2kLossless = "1.2.840.10008.1.2.4.90";
constexpr const char* kJ2k = "1.2.840.10008.1.2.4.91";
constexpr const char* kRle = "1.2.840.10008.1.2.5";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
// This program's implementation class UID and version name (file meta).
// The UID is the arc of a UUID of our own (UUID-derived UIDs sit under
// "2.25"), and the root of every UID the program makes.
constexpr const char* kImplementationUID = "2.25.323362119580333023173095050968907803099";
constexpr const char* kUidRoot = kImplementationUID;
constexpr const char* kImplementationName = "MORVALMR";
constexpr uint16_t kItemGroup = 0xFFFE;


// A new UID: a random 63-bit number in decimal under the root, which keeps
// the UID within its 64 characters.
std::string NewUid() {
  std::random_device rd;
  const uint64_t v = (((uint64_t)rd() << 32) | rd()) >> 1;
  return std::string(kUidRoot) + "." + std::to_string(v);
}

bool IsNative(const std::string& ts) { return ts == kImplicitLE || ts == kExplicitLE || ts == kExplicitBE; }


bool Written(const TIEDicomTag& t, bool Top) {
  if (t.Group == 0x0000 || t.Group == kItemGroup) return false;
  return !(Top && t.Group == 0x7FE0 && t.Element == 0x0010);
}

// How one record is written: VR letters, long form, body length.
struct TLayout {
  std::string VR;
  bool Long = false;
  int64_t Body = 0;
};

int64_t ListSize(const TIEDicomTags& L, bool Top);

TLayout Layout(const TIEDicomTag& t) {
  TLayout r;
  r.VR = DicomTagTypeToName(t.DataType);
  if (r.VR == "??") r.VR = "UN";
  if (!t.Children.empty()) {
    r.VR = "SQ";
    for (const auto& c : t.Children) r.Body += 8 + ListSize(*c, false);
  } else {
    r.Body = t.HasValue() ? t.DataLen + (t.DataLen & 1) : 0;
  }
  r.Long = DicomIsLongFormType(DicomTagTypeFromName(r.VR)) || r.VR == "UN";
  if (!r.Long && r.Body > 0xFFFF) {  // too long for a 16-bit length
    r.VR = "UN";
    r.Long = true;
  }
  return r;
}

int64_t ListSize(const TIEDicomTags& L, bool Top) {
  int64_t n = 0;
  for (int i = 0; i < L.Count(); ++i) {
    const TIEDicomTag& t = *L.GetTag(i);
    if (!Written(t, Top)) continue;
    const TLayout l = Layout(t);
    n += (l.Long ? 12 : 8) + l.Body;
  }
  return n;
}

}  // namespace

struct TIEDicomWriteContext {
  std::unique_ptr<TIEBufferedWriteStream> Out;
  TProgressRec Progress;
  int LastPer = -1;
  TIOParams* Params = nullptr;
  int32_t FrameCount = 0, Frames = 0;
  std::string Syntax;
  bool LittleEndian = true, Encapsulated = false;
  int64_t PixelLenPos = -1, OffsetTablePos = -1, FirstFragment = -1, PixelStart = -1;
  std::vector<uint32_t> Offsets;
  uint32_t BitAcc = 0;
  int BitCount = 0;

  void Bytes(const void* p, int64_t n) { IEStreamWriteChecked(*Out, p, n, Progress.Aborting); }
  void Put16(uint16_t v, bool Swap) {
    uint8_t b[2];
    Swap ? IEPutBE16(b, v) : IEPutLE16(b, v);
    Bytes(b, 2);
  }
  void Put32(uint32_t v, bool Swap) {
    uint8_t b[4];
    Swap ? IEPutBE32(b, v) : IEPutLE32(b, v);
    Bytes(b, 4);
  }
  void Patch32(int64_t At, uint32_t v, bool Swap) {
    const int64_t here = Out->Position();
    Out->SetPosition(At);
    Put32(v, Swap);
    Out->SetPosition(here);
  }
  void Report(int Row, int Height) {
    const int per = Height > 0 ? (int)((int64_t)Row * 100 / Height) : 100;
    if (per != LastPer) {
      LastPer = per;
      Progress.DoProgress(per);
    }
  }
  void WriteList(const TIEDicomTags& L, bool Top);
  void WriteElement(const TIEDicomTag& t);
  void WritePixelHeader();
  void EncodeNative(TIEBitmap& B);
  std::vector<uint8_t> EncodeRle(TIEBitmap& B);
  std::vector<uint8_t> EncodeCodec(TIEBitmap& B);
};

void TIEDicomWriteContext::WriteList(const TIEDicomTags& L, bool Top) {
  for (int i = 0; i < L.Count(); ++i) {
    const TIEDicomTag& t = *L.GetTag(i);
    if (Written(t, Top)) WriteElement(t);
  }
}

void TIEDicomWriteContext::WriteElement(const TIEDicomTag& t) {
  const bool swap = t.Group != 0x0002 && !LittleEndian;
  const TLayout l = Layout(t);
  Put16(t.Group, swap);
  Put16(t.Element, swap);
  Bytes(l.VR.data(), 2);
  if (l.Long) {
    Put16(0, false);
    Put32((uint32_t)l.Body, swap);
  } else {
    Put16((uint16_t)l.Body, swap);
  }
  if (!t.Children.empty()) {
    for (const auto& c : t.Children) {
      Put16(kItemGroup, swap);
      Put16(0xE000, swap);
      Put32((uint32_t)ListSize(*c, false), swap);
      WriteList(*c, false);
    }
    return;
  }
  if (!t.HasValue() || t.DataLen == 0) return;
  if (swap) {
    std::vector<uint8_t> v(t.Data.begin(), t.Data.begin() + t.DataLen);
    DicomSwapValue(t.DataType, v.data(), t.DataLen);
    Bytes(v.data(), t.DataLen);
  } else {
    Bytes(t.Data.data(), t.DataLen);
  }
  if (t.DataLen & 1) {
    const uint8_t pad = DicomIsTextType(t.DataType) && t.DataType != dvUI ? ' ' : 0;
    Bytes(&pad, 1);
  }
}

namespace {

bool Empty(const TIEDicomTags& T, uint16_t Group, uint16_t Element) {
  return DicomTrim(T.GetTagString(Group, Element)).empty();
}

// What a multi-frame secondary capture adds: the frames numbered as pages
// (the frame increment points to the page numbers), whether annotations
// are burned in (this program burns in none), and for grey pictures the
// identity mapping of the written values.
void CompleteMultiFrame(TIEDicomTags& T, int32_t FrameCount, int Spp, int Bps) {
  std::string pages;
  for (int32_t i = 1; i <= FrameCount; ++i) pages += (i > 1 ? "\\" : "") + std::to_string(i);
  if (pages.size() > 0xFFFE)
    throw EIEException("DICOM saving: " + std::to_string(FrameCount) + " frames are more than one file can number");
  T.SetTagString(0x0018, 0x2001, pages, true);
  const uint8_t pointer[4] = {0x18, 0x00, 0x01, 0x20};  // (0018,2001)
  T.DeleteTag(0x0028, 0x0009, true);
  T.AddTag(0x0028, 0x0009, dvAT, pointer, 4);
  if (Empty(T, 0x0028, 0x0301)) T.SetTagString(0x0028, 0x0301, "NO", true);
  if (Spp == 1 && Bps > 1) {
    T.SetTagString(0x2050, 0x0020, "IDENTITY", true);
    T.SetTagString(0x0028, 0x1052, "0", true);
    T.SetTagString(0x0028, 0x1053, "1", true);
    T.SetTagString(0x0028, 0x1054, "US", true);
  }
}

// The multi-frame secondary capture classes by the samples written:
// single bit, grey byte, grey word, true colour.
std::string MultiFrameClass(int Spp, int Bps) {
  const char* last = Spp == 3 ? "4" : Bps == 1 ? "1" : Bps == 8 ? "2" : "3";
  return std::string(kSecondaryCapture) + "." + last;
}

// The attributes of a secondary capture image that may be empty (patient,
// general study, general series, general image); an absent one is added
// without value.
constexpr std::pair<uint16_t, uint16_t> kTypeTwo[] = {
    {0x0008, 0x0020},  // study date
    {0x0008, 0x0030},  // study time
    {0x0008, 0x0050},  // accession number
    {0x0008, 0x0090},  // referring physician's name
    {0x0010, 0x0010},  // patient's name
    {0x0010, 0x0020},  // patient ID
    {0x0010, 0x0030},  // patient's birth date
    {0x0010, 0x0040},  // patient's sex
    {0x0020, 0x0010},  // study ID
    {0x0020, 0x0011},  // series number
    {0x0020, 0x0013},  // instance number
    {0x0020, 0x0020},  // patient orientation
    {0x0020, 0x0060},  // laterality
};

// The tag list made a secondary capture image object: the pixels written
// are the picture as loaded and shown (windowed, rescaled), not a
// modality's stored values, so another image class becomes a secondary
// capture derived from it. The source's patient, study and series stay;
// the object is a new instance whatever its source, since its pixels are
// coded anew. What the list lacks is added: study and series UIDs, the
// modality "OT", the conversion type "WSD" (made on a workstation) and the
// attributes that may be empty.
void CompleteSecondaryCapture(TIEDicomTags& T, int32_t FrameCount, int Spp, int Bps) {
  const std::string multi = MultiFrameClass(Spp, Bps), was = DicomTrim(T.GetTagString(0x0008, 0x0016));
  // The plain class holds one frame; a multi-frame class fits one layout.
  const std::string sopClass = FrameCount > 1 || was == multi ? multi : kSecondaryCapture;
  if (sopClass != was) {
    if (!was.empty() && was.rfind(kSecondaryCapture, 0) != 0 && T.IndexOf(0x0008, 0x0008) >= 0)
      T.SetTagString(0x0008, 0x0008, "DERIVED\\SECONDARY", true);
    T.SetTagString(0x0008, 0x0016, sopClass, true);
  }
  T.SetTagString(0x0008, 0x0018, NewUid(), true);
  for (const auto& [g, e] : {std::pair<uint16_t, uint16_t>{0x0020, 0x000D}, {0x0020, 0x000E}})
    if (Empty(T, g, e)) T.SetTagString(g, e, NewUid(), true);
  if (Empty(T, 0x0008, 0x0060)) T.SetTagString(0x0008, 0x0060, "OT", true);
  if (Empty(T, 0x0008, 0x0064)) T.SetTagString(0x0008, 0x0064, "WSD", true);
  for (const auto& [g, e] : kTypeTwo)
    if (T.IndexOf(g, e) < 0) T.AddTag(g, e, DicomDictionaryLookup(g, e)->VR, nullptr, -1);
  if (sopClass == multi) CompleteMultiFrame(T, FrameCount, Spp, Bps);
}

// The photometric interpretation of colour coded in the syntax.
const char* ColourName(const std::string& Syntax) {
  if (Syntax == kJpegBaseline) return "YBR_FULL_422";
  if (Syntax == kJ2kLossless) return "YBR_RCT";
  if (Syntax == kJ2k) return "YBR_ICT";
  return "RGB";
}

// Brings the tag list in line with the image about to be written.
void UpdateTags(TIOParams& P, int32_t FrameCount, std::string& Syntax) {
  TIEDicomTags& T = P.DICOM_Tags();
  static const char* const kKept[] = {kExplicitLE, kExplicitBE, kJpegBaseline, kJ2kLossless, kJ2k, kRle};
  if (std::find_if(std::begin(kKept), std::end(kKept), [&](const char* k) { return Syntax == k; }) == std::end(kKept))
    Syntax = kExplicitLE;
  // RLE codes bytes of samples; 1-bit images are stored uncompressed.
  if (Syntax == kRle && P.BitsPerSample == 1 && FrameCount > 0) Syntax = kExplicitLE;
  T.SetTagString(0x0002, 0x0010, Syntax, true);
  if (FrameCount > 0) {
    const bool lossy = Syntax == kJpegBaseline || Syntax == kJpegExtended || Syntax == kJ2k;
    T.SetTagString(0x0028, 0x2110, lossy ? "01" : "00", true);
    const int spp = P.SamplesPerPixel, bps = P.BitsPerSample;
    T.SetTagNumeric(0x0028, 0x0002, spp, true);
    if (spp == 3 && bps == 8) {
      // Lossy JPEG colour is stored as YCbCr by the JPEG codec; the JPEG
      // 2000 codec turns colour by its reversible or irreversible transform.
      T.SetTagString(0x0028, 0x0004, ColourName(Syntax), true);
      // RLE segments are colour planes whatever this says; the standard
      // (and the multi-frame colour class) wants 0 there too.
      T.SetTagNumeric(0x0028, 0x0006, 0, true);
    } else if (spp == 1 && (bps == 1 || bps == 8 || bps == 16)) {
      T.SetTagString(0x0028, 0x0004, "MONOCHROME2", true);
      T.DeleteTag(0x0028, 0x0006, true);
    } else {
      throw EIEException("DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample");
    }
    T.SetTagNumeric(0x0028, 0x0100, bps, true);
    T.SetTagNumeric(0x0028, 0x0101, bps, true);
    T.SetTagNumeric(0x0028, 0x0102, bps - 1, true);
    // The number of frames belongs to multi-frame objects; a single frame
    // only updates a count the list already holds.
    if (FrameCount > 1 || T.IndexOf(0x0028, 0x0008) >= 0)
      T.SetTagString(0x0028, 0x0008, std::to_string(FrameCount), true);
    T.SetTagNumeric(0x0028, 0x0011, P.Width(), true);
    T.SetTagNumeric(0x0028, 0x0010, P.Height(), true);
    T.SetTagNumeric(0x0028, 0x0103, 0, true);
    if (P.DICOM_Range != iedrAdjust) throw EIEException("DICOM_Range = iedrSetBlackWhite not supported for saving");
    for (uint16_t e : {0x1050, 0x1051, 0x1052, 0x1053, 0x1101, 0x1102, 0x1103, 0x1201, 0x1202, 0x1203, 0x1221,
                       0x1222, 0x1223})
      T.DeleteTag(0x0028, e, true);
  }
  T.DeleteTag(0x7FE0, 0x0010, true);
  for (uint16_t e : {0xE000, 0xE00D, 0xE0DD}) T.DeleteTag(kItemGroup, e, true);
  if (FrameCount > 0)
    CompleteSecondaryCapture(T, FrameCount, P.SamplesPerPixel, P.BitsPerSample);
  else if (Empty(T, 0x0008, 0x0016))
    T.SetTagString(0x0008, 0x0016, kSecondaryCapture, true);
}

// The file meta elements the standard requires: version, the SOP class
// and instance of the data set (a new instance UID when the data set has
// none) and this program's implementation identifiers, as the writer of
// the file.
void FillMeta(TIEDicomTags& T) {
  const uint8_t version[2] = {0, 1};
  T.SetTagByteBuffer(0x0002, 0x0001, version, 2, true);
  if (Empty(T, 0x0008, 0x0018)) T.SetTagString(0x0008, 0x0018, NewUid(), true);
  if (!Empty(T, 0x0008, 0x0016)) T.SetTagString(0x0002, 0x0002, DicomTrim(T.GetTagString(0x0008, 0x0016)), true);
  T.SetTagString(0x0002, 0x0003, DicomTrim(T.GetTagString(0x0008, 0x0018)), true);
  T.SetTagString(0x0002, 0x0012, kImplementationUID, true);
  T.SetTagString(0x0002, 0x0013, kImplementationName, true);
  // The meta group length counts the bytes of the group's other elements.
  T.DeleteTag(0x0002, 0x0000, true);
  TIEDicomTags meta;
  for (int i = 0; i < T.Count(); ++i)
    if (T.GetTag(i)->Group == 0x0002) meta.CopyTag(T, i);
  T.SetTagNumeric(0x0002, 0x0000, (double)ListSize(meta, true), true);
}

void CheckEncodable(const std::string& Syntax, int Spp, int Bps) {
  if (Syntax == kJpegBaseline && !(Bps == 8 && (Spp == 1 || Spp == 3)))
    throw EIEException("DICOM saving: unsupported pixel format");
  if ((Syntax == kJ2k || Syntax == kJ2kLossless) && IECodecs.WriteJ2000Stream == nullptr)
    throw EIEException("DICOM saving: transfer syntax " + Syntax + " (JPEG 2000) needs the JPEG 2000 codec, which is not installed");
}

}  // namespace

void* DicomWriteBegin(TStream& Stream, TIOParams& Params, int32_t FrameCount, TProgressRec& Progress,
                      bool AUpdateTags) {
  auto C = std::make_unique<TIEDicomWriteContext>();
  C->Progress = Progress;
  C->Params = &Params;
  C->FrameCount = std::max(FrameCount, 0);
  TIEDicomTags& T = Params.DICOM_Tags();
  C->Syntax = DicomTrim(T.GetTagString(0x0002, 0x0010));
  if (AUpdateTags) {
    UpdateTags(Params, C->FrameCount, C->Syntax);
    if (C->FrameCount > 0) CheckEncodable(C->Syntax, Params.SamplesPerPixel, Params.BitsPerSample);
  }
  if (C->Syntax.empty() || C->Syntax == kImplicitLE) {
    // Elements are always written in explicit VR.
    C->Syntax = kExplicitLE;
    T.SetTagString(0x0002, 0x0010, C->Syntax, true);
  }
  FillMeta(T);
  C->LittleEndian = C->Syntax != kExplicitBE;
  C->Encapsulated = !IsNative(C->Syntax);
  C->Out = std::make_unique<TIEBufferedWriteStream>(Stream, 8192);
  const uint8_t preamble[128] = {};
  C->Bytes(preamble, 128);
  C->Bytes("DICM", 4);
  C->WriteList(T, true);
  return C.release();
}

void TIEDicomWriteContext::WritePixelHeader() {
  const bool swap = !LittleEndian;
  Put16(0x7FE0, swap);
  Put16(0x0010, swap);
  const bool wide = !Encapsulated && Params->BitsPerSample > 8;
  Bytes(wide ? "OW" : "OB", 2);
  Put16(0, false);
  PixelLenPos = Out->Position();
  Put32(Encapsulated ? 0xFFFFFFFFu : 0, swap);
  PixelStart = Out->Position();
  if (Encapsulated) {
    Put16(kItemGroup, swap);
    Put16(0xE000, swap);
    Put32((uint32_t)(4 * FrameCount), swap);
    OffsetTablePos = Out->Position();
    for (int i = 0; i < FrameCount; ++i) Put32(0, swap);
    FirstFragment = Out->Position();
  }
}

// Native rows: 1-bit pixels packed from bit 0 of each byte across rows and
// frames, 8-bit grey, 16-bit grey in the data set's byte order, RGB.
void TIEDicomWriteContext::EncodeNative(TIEBitmap& B) {
  const int W = B.Width(), H = B.Height();
  std::vector<uint8_t> row;
  for (int y = 0; y < H && !Progress.IsAborting(); ++y) {
    const uint8_t* s = B.GetScanLine(y);
    row.clear();
    switch (B.PixelFormat()) {
      case ie1g:
        for (int x = 0; x < W; ++x) {
          BitAcc |= (uint32_t)((s[x >> 3] >> (7 - (x & 7))) & 1) << BitCount;
          if (++BitCount == 8) {
            row.push_back((uint8_t)BitAcc);
            BitAcc = 0;
            BitCount = 0;
          }
        }
        break;
      case ie8g: row.assign(s, s + W); break;
      case ie16g:
        row.resize((size_t)W * 2);
        for (int x = 0; x < W; ++x) {
          const uint16_t v = reinterpret_cast<const uint16_t*>(s)[x];
          LittleEndian ? IEPutLE16(&row[2 * (size_t)x], v) : IEPutBE16(&row[2 * (size_t)x], v);
        }
        break;
      case ie24RGB:
        row.resize((size_t)W * 3);
        for (int x = 0; x < W; ++x) {
          row[3 * (size_t)x] = s[3 * x + 2];
          row[3 * (size_t)x + 1] = s[3 * x + 1];
          row[3 * (size_t)x + 2] = s[3 * x];
        }
        break;
      default: throw EIEException("DICOM saving: unsupported pixel format");
    }
    Bytes(row.data(), (int64_t)row.size());
    Report(y + 1, H);
  }
}

namespace {

// One row of RLE: runs of 3 to 128 equal bytes as (257 - n, byte), other
// bytes as literals of up to 128 (n - 1, bytes).
void RleRow(const uint8_t* s, int64_t n, std::vector<uint8_t>& Out) {
  int64_t i = 0;
  while (i < n) {
    int64_t r = 1;
    while (i + r < n && r < 128 && s[i + r] == s[i]) ++r;
    if (r >= 3) {
      Out.push_back((uint8_t)(257 - r));
      Out.push_back(s[i]);
      i += r;
      continue;
    }
    int64_t j = i;
    while (j < n && j - i < 128 && !(j + 2 < n && s[j] == s[j + 1] && s[j] == s[j + 2])) ++j;
    Out.push_back((uint8_t)(j - i - 1));
    Out.insert(Out.end(), s + i, s + j);
    i = j;
  }
}

}  // namespace

std::vector<uint8_t> TIEDicomWriteContext::EncodeRle(TIEBitmap& B) {
  const int W = B.Width(), H = B.Height();
  const TIEPixelFormat pf = B.PixelFormat();
  const int segs = pf == ie16g ? 2 : pf == ie24RGB ? 3 : 1;
  std::vector<uint8_t> out(64, 0);
  IEPutLE32(out.data(), (uint32_t)segs);
  std::vector<uint8_t> row;
  if (pf != ie8g && pf != ie16g && pf != ie24RGB) throw EIEException("DICOM saving: unsupported pixel format");
  for (int k = 0; k < segs; ++k) {
    IEPutLE32(out.data() + 4 + 4 * k, (uint32_t)out.size());
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = B.GetScanLine(y);
      row.resize((size_t)W);
      for (int x = 0; x < W; ++x) {
        if (pf == ie8g) row[(size_t)x] = s[x];
        else if (pf == ie16g) row[(size_t)x] = (uint8_t)(reinterpret_cast<const uint16_t*>(s)[x] >> (k == 0 ? 8 : 0));
        else row[(size_t)x] = s[3 * x + 2 - k];  // R, G, B planes
      }
      RleRow(row.data(), W, out);
      Report((k * H + y + 1), H * segs);
    }
    if (out.size() & 1) out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> TIEDicomWriteContext::EncodeCodec(TIEBitmap& B) {
  TMemoryStream ms;
  TIOParams p;
  const TIEPixelFormat pf = B.PixelFormat();
  if (Syntax == kJpegBaseline) {
    if (pf != ie8g && pf != ie24RGB) throw EIEException("DICOM saving: unsupported pixel format");
    p.JPEG_Quality = Params->DICOM_JPEGQuality;
    if (pf == ie8g) {
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
      p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
    }
    WriteJpegStream(ms, B, p, Progress);
  } else {
    if (pf != ie8g && pf != ie16g && pf != ie24RGB) throw EIEException("DICOM saving: unsupported pixel format");
    p.J2000_Rate = Syntax == kJ2kLossless ? 1.0 : Params->DICOM_J2000Rate;
    if (pf != ie24RGB) {
      p.BitsPerSample = pf == ie8g ? 8 : 16;
      p.SamplesPerPixel = 1;
      p.J2000_ColorSpace = ioJ2000_GRAYLEV;
    }
    IECodecs.WriteJ2000Stream(ms, B, p, Progress, 1);
  }
  std::vector<uint8_t> v((size_t)ms.Size());
  ms.SetPosition(0);
  if (!v.empty()) ms.ReadBuffer(v.data(), (int64_t)v.size());
  return v;
}

void DicomWriteImage(void* State, TIEBitmap& Bitmap, TStream* ImageStream) {
  auto* C = static_cast<TIEDicomWriteContext*>(State);
  if (C == nullptr || C->Frames >= C->FrameCount) return;
  if (C->Frames == 0) C->WritePixelHeader();
  std::vector<uint8_t> data;
  if (ImageStream != nullptr) {
    data.resize((size_t)ImageStream->Size());
    ImageStream->SetPosition(0);
    if (!data.empty()) ImageStream->ReadBuffer(data.data(), (int64_t)data.size());
  } else if (C->Encapsulated) {
    data = C->Syntax == kRle ? C->EncodeRle(Bitmap) : C->EncodeCodec(Bitmap);
  }
  if (C->Encapsulated) {
    const bool swap = !C->LittleEndian;
    C->Offsets.push_back((uint32_t)(C->Out->Position() - C->FirstFragment));
    C->Put16(kItemGroup, swap);
    C->Put16(0xE000, swap);
    C->Put32((uint32_t)(data.size() + (data.size() & 1)), swap);
    C->Bytes(data.data(), (int64_t)data.size());
    if (data.size() & 1) C->Bytes("", 1);
  } else if (ImageStream != nullptr) {
    C->Bytes(data.data(), (int64_t)data.size());
  } else {
    C->EncodeNative(Bitmap);
  }
  ++C->Frames;
}

void DicomWriteEnd(void* State) {
  std::unique_ptr<TIEDicomWriteContext> C(static_cast<TIEDicomWriteContext*>(State));
  if (!C) return;
  const bool swap = !C->LittleEndian;
  if (C->Frames > 0) {
    if (C->Encapsulated) {
      C->Put16(kItemGroup, swap);
      C->Put16(0xE0DD, swap);
      C->Put32(0, swap);
      for (size_t i = 0; i < C->Offsets.size(); ++i) C->Patch32(C->OffsetTablePos + 4 * (int64_t)i, C->Offsets[i], swap);
    } else {
      if (C->BitCount > 0) {
        const uint8_t b = (uint8_t)C->BitAcc;
        C->Bytes(&b, 1);
      }
      if ((C->Out->Position() - C->PixelStart) & 1) C->Bytes("", 1);
      C->Patch32(C->PixelLenPos, (uint32_t)(C->Out->Position() - C->PixelStart), swap);
    }
  }
  if (!C->Out->Flush()) C->Progress.SetAborting();
}

// ---- tag replacement and injection -----------------------------------------------------

bool DicomReplaceTags(TStream& InputStream, TIEDicomTags* Tags, TStream& OutputStream) {
  std::atomic<bool> aborting{false};
  TProgressRec pr = TProgressRec::Silent(&aborting);
  TIOParams src;
  TDicomReadContext R(InputStream, pr);
  R.ReadHeader();
  R.ReadTags(src);
  if (aborting) return false;
  R.GetImage(nullptr, src, true, nullptr);
  const bool hasImage = R.ImagePos >= 0;
  if (hasImage && R.FrameCount > 1) throw EIEException("Tags cannot be injected into multi-frame DICOM files");
  int64_t start = 0, len = 0;
  std::vector<uint8_t> pixels;
  if (hasImage) {
    if (!R.PixelDataElement(start, len) || len <= 0) throw EIEException("Image content could not be read");
    pixels.resize((size_t)len);
    InputStream.SetPosition(start);
    if (InputStream.Read(pixels.data(), len) != len) throw EIEException("Image content could not be read");
  }
  TIOParams out;
  TIEDicomTags& T = out.DICOM_Tags();
  T.Assign(Tags != nullptr ? *Tags : src.DICOM_Tags());
  const TIEDicomTags& S = src.DICOM_Tags();
  for (const auto& [g, e] : std::initializer_list<std::pair<uint16_t, uint16_t>>{
           {0x0002, 0x0010}, {0x0028, 0x2110}, {0x0028, 0x0002}, {0x0028, 0x0004}, {0x0028, 0x0100},
           {0x0028, 0x0101}, {0x0028, 0x0102}, {0x0028, 0x0006}, {0x0028, 0x0008}, {0x0028, 0x0011},
           {0x0028, 0x0010}, {0x0028, 0x0103}, {0x0028, 0x1050}, {0x0028, 0x1051}, {0x0028, 0x1052},
           {0x0028, 0x1053}, {0x0028, 0x1101}, {0x0028, 0x1102}, {0x0028, 0x1103}, {0x0028, 0x1201},
           {0x0028, 0x1202}, {0x0028, 0x1203}, {0x0008, 0x0016}})
    T.CopyTag(S, g, e);
  if (!hasImage && T.IndexOf(0x0040, 0xA730) < 0)
    throw EIEException("Tag only dicom files require \"Content Sequence\" attribute");
  // The source's pixel data keep their syntax; an implicit-VR source is
  // written in explicit VR little endian, which stores the same bytes.
  const std::string ts = R.TransferSyntax;
  T.SetTagString(0x0002, 0x0010, ts.empty() || ts == kImplicitLE ? kExplicitLE : ts, true);
  TMemoryStream buffer;
  void* C = DicomWriteBegin(buffer, out, 0, pr, false);
  auto* W = static_cast<TIEDicomWriteContext*>(C);
  if (hasImage) {
    const bool swap = !W->LittleEndian;
    W->Put16(0x7FE0, swap);
    W->Put16(0x0010, swap);
    W->Bytes(R.ImageLen >= 0 && R.BitsAllocated > 8 ? "OW" : "OB", 2);
    W->Put16(0, false);
    W->Put32(R.ImageLen >= 0 ? (uint32_t)len : 0xFFFFFFFFu, swap);
    W->Bytes(pixels.data(), len);
  }
  DicomWriteEnd(C);
  if (aborting) return false;
  buffer.SetPosition(0);
  OutputStream.CopyFrom(buffer, buffer.Size());
  return true;
}

bool InjectDICOMTags(TStream& InputStream, TStream& OutputStream, TIOParams& Params) {
  const TIEDicomTags* tags = Params.DICOM_TagsIfExists();
  return DicomReplaceTags(InputStream, tags != nullptr && tags->Count() >= 2 ? &Params.DICOM_Tags() : nullptr,
                          OutputStream);
}

bool InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName, TIOParams& Params) {
  TMemoryStream in;
  {
    TFileStream f(InputFileName, fmOpenRead | fmShareDenyWrite);
    if (f.Size() == 0) throw EIEException("Read Error");
    in.CopyFrom(f, 0);
  }
  in.SetPosition(0);
  TMemoryStream out;
  if (!InjectDICOMTags(in, out, Params)) return false;
  out.SetPosition(0);
  AtomicWriteFile(OutputFileName, [&](TStream& s) { s.CopyFrom(out, out.Size()); });
  return true;
}

bool InjectDICOMTags(const std::string& FileName, TIOParams& Params) {
  return InjectDICOMTags(FileName, FileName, Params);
}

// ---- multi-frame save ------------------------------------------------------------------

void TDicomFrameWriter::Frame(TIEBitmap& B, TIOParams& P, int32_t Index) {
  P.SetImageIndex(Index);
  const TIEPixelFormat pf = B.PixelFormat();
  if (pf != ie1g && pf != ie8g && pf != ie16g && pf != ie24RGB)
    throw EIEException("DICOM saving: unsupported pixel format");
  if (fState == nullptr) {
    P.UpdateBPSAndSPP(pf);
    fWidth = B.Width();
    fHeight = B.Height();
    fFirst = pf;
    P.SetWidth(fWidth);
    P.SetHeight(fHeight);
    fState = DicomWriteBegin(fStream, P, P.DICOM_ContainsImage ? fCount : 0, fProgress, true);
  } else {
    if (B.Width() != fWidth || B.Height() != fHeight) throw EIEException("DICOM saving: Frame sizes do not match");
    // The four formats differ in bits per sample or samples per pixel.
    if (pf != fFirst) throw EIEException("DICOM saving: Frame pixel formats do not match");
  }
  DicomWriteImage(fState, B, nullptr);
}

void TDicomFrameWriter::End() {
  void* State = fState;
  fState = nullptr;  // freed by DicomWriteEnd, also when it raises
  DicomWriteEnd(State);
}

// After a failure: the data end with the frames written so far; an error of
// the stream here must not replace the one being raised.
TDicomFrameWriter::~TDicomFrameWriter() {
  try {
    End();
  } catch (...) {
  }
}

void DicomWriteFrames(TStream& Stream, const std::vector<TIEImageHolder>& Frames, TProgressRec& Progress) {
  TDicomFrameWriter W(Stream, (int32_t)Frames.size(), Progress);
  for (size_t i = 0; i < Frames.size() && !Progress.IsAborting(); ++i)
    W.Frame(*Frames[i].Bitmap, *Frames[i].Params, (int32_t)i);
  W.End();
}
