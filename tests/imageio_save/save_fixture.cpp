/*
 * Puts small test writers into the process-wide codec slots and records what each write call
 * received, so save tests can check calls and bytes without real codecs. Picture writers funnel
 * through Plain, which notes the format and file name, into Emit, which writes the bytes and then
 * succeeds, aborts or throws as the shared log's mode says. Multi-page TIFF and GIF edits work
 * instead on a container of "PG" plus one letter per page. SetUp must save the global tables
 * before filling the slots, and TearDown puts them back.
 */
#include "save_fixture.h"

#include <algorithm>
#include <cstring>

#include "iebitmap.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "rtlstreams.h"

namespace savetest {

// The writers are free functions with no context argument, so the failure mode, payload and
// records live in this one static, which SetUp resets.
TWriterLog& Log() {
  static TWriterLog L;
  return L;
}

// An 11-byte header (2 signature, 4 width, 4 height, 1 format) precedes the rows: a 2 x 1 ie24RGB
// image gives 11 + 6 = 17 bytes. Other formats get the header alone.
std::vector<uint8_t> Encode(const TIEBitmap& B) {
  std::vector<uint8_t> Out = {'T', 'W'};
  auto Put32 = [&](int32_t v) {
    for (int i = 0; i < 4; i++) Out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  Put32(B.Width());
  Put32(B.Height());
  Out.push_back(uint8_t(B.PixelFormat()));
  if (B.PixelFormat() == ie24RGB)
    for (int y = 0; y < B.Height(); y++) {
      const uint8_t* Row = B.GetScanLine(y);
      Out.insert(Out.end(), Row, Row + 3 * B.Width());
    }
  return Out;
}

std::vector<uint8_t> Pages(const std::string& Letters) {
  std::vector<uint8_t> v = {'P', 'G'};
  v.insert(v.end(), Letters.begin(), Letters.end());
  return v;
}

namespace {

// Writes Data, then fails as the mode says: an aborting writer has already
// written part of its output (and some more), a raising one too.
void Emit(TStream& S, const std::vector<uint8_t>& Data, TProgressRec& Pr) {
  // Counted before any output, so a call that aborts or throws still counts.
  Log().Calls++;
  if (!Data.empty()) S.WriteBuffer(Data.data(), (int64_t)Data.size());
  if (Log().Mode == wmAbort) {
    S.WriteBuffer("junk", 4);
    Pr.SetAborting();
  } else if (Log().Mode == wmThrow) {
    S.WriteBuffer("junk", 4);
    throw EIEPNGException("codec failed");
  }
  Pr.DoProgress(50);
}

void Plain(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
  // Recorded before Emit, so the values survive a throw.
  Log().LastFormat = B.PixelFormat();
  Log().ParamsFileNameAtWrite = P.FileName;
  Emit(S, Encode(B), Pr);
}

void Masked(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, TIEMask* Mask) {
  Log().LastHadMask = Mask != nullptr;
  Plain(S, B, P, Pr);
}

void Bmp(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, bool) {
  // A preset payload replaces the encoded picture, and this path leaves LastFormat and
  // ParamsFileNameAtWrite untouched.
  if (!Log().Payload.empty()) {
    Emit(S, Log().Payload, Pr);
    return;
  }
  Plain(S, B, P, Pr);
}

void Psd(TStream& S, TIOParams& P, TProgressRec& Pr, TIEBitmap& Merged, TIELayerList*) { Plain(S, Merged, P, Pr); }

void Wic(TStream& S, int32_t FileType, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
  Log().LastFileType = FileType;
  Plain(S, B, P, Pr);
}

void J2000(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, int32_t Format) {
  Log().LastFileType = Format;
  Plain(S, B, P, Pr);
}

int32_t TiffWrite(TStream& S, bool Insert, TIEBitmap* B, TIOParams& P, TProgressRec& Pr);

// The GIF and PNG writers of the descriptors; the other formats keep theirs.
bool Described(int32_t FileType, TIEFormatWrite& W) {
  if (FileType == ftGIF)
    Plain(W.Stream, W.Bitmap, W.Params, W.Progress);
  else if (FileType == ftPNG)
    Masked(W.Stream, W.Bitmap, W.Params, W.Progress, W.AlphaMask);
  else
    return false;
  return true;
}


// ---- the page container ----

char PageLetter(const TIEBitmap& B) { return char('a' + B.Width() % 26); }

// Reads from the current position to the end and keeps the "PG" prefix in the result. A container
// without pages therefore differs from "", which means no signature.
std::string ReadPages(TStream& S) {
  std::string All((size_t)std::max<int64_t>(S.Size() - S.Position(), 0), '\0');
  if (!All.empty()) S.ReadBuffer(All.data(), (int64_t)All.size());
  if (All.size() < 2 || All[0] != 'P' || All[1] != 'G') return "";
  return All;
}

void WritePages(TStream& S, int64_t At, const std::string& All) {
  S.SetPosition(At);
  S.WriteBuffer(All.data(), (int64_t)All.size());
  // Cuts off the old tail when the container shrinks; otherwise "PGab" rewritten as "PGa" would
  // still end in b.
  S.SetSize(At + (int64_t)All.size());
}

// Inserts a page letter at Index (clamped) into the container at the
// stream's position; aborting/raising writers first leave junk behind.
int32_t InsertPage(TStream& S, int Index, char Letter, TProgressRec& Pr) {
  Log().Calls++;
  // Kept because ReadPages moves the position to the end of the stream.
  int64_t At = S.Position();
  std::string All = ReadPages(S);
  if (All.empty()) {
    Pr.SetAborting();
    return 0;
  }
  if (Log().Mode != wmOk) {
    WritePages(S, At, "PGjunk");
    if (Log().Mode == wmThrow) throw EIEException("insert failed");
    Pr.SetAborting();
    return 0;
  }
  // Skips the two signature bytes: for "PGac", Index 1 gives Pos 3, and letter b makes "PGabc"
  // with 3 returned. Index 9 is clamped to 2 and appends.
  size_t Pos = 2 + (size_t)std::clamp(Index, 0, (int)All.size() - 2);
  All.insert(All.begin() + (ptrdiff_t)Pos, Letter);
  WritePages(S, At, All);
  return (int32_t)All.size() - 2;
}

// The TIFF writer the test writer stands in for.
TWriteTiffStream gRealTiffWrite = nullptr;

int32_t TiffWrite(TStream& S, bool Insert, TIEBitmap* B, TIOParams& P, TProgressRec& Pr) {
  // The slot serves the EXIF block too, which writes TIFF directories
  // without a picture: those go to the real writer.
  if (B == nullptr) return gRealTiffWrite != nullptr ? gRealTiffWrite(S, Insert, B, P, Pr) : 0;
  if (!Insert) {
    Plain(S, *B, P, Pr);
    return 1;
  }
  // The letter comes from the width modulo 26, so width 28 gives 'c', and widths 26 apart look
  // alike.
  return InsertPage(S, P.TIFF_ImageIndex(), PageLetter(*B), Pr);
}

int32_t TiffDelete(TStream& S, int32_t Index) {
  int64_t At = S.Position();
  std::string All = ReadPages(S);
  if (All.empty()) return 0;
  // On "PGab", Index 1 passes (3 < 4) and leaves "PGa"; Index 2 fails (4 < 4), so the pages and
  // the count stay as they were.
  if (Index >= 0 && (size_t)Index + 2 < All.size()) All.erase(2 + (size_t)Index, 1);
  WritePages(S, At, All);
  return (int32_t)All.size() - 2;
}

int32_t GifInsert(const std::string& FileName, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
  TFileStream F(FileName, fmOpenReadWrite);
  return InsertPage(F, P.GIF_ImageIndex(), PageLetter(B), Pr);
}

int32_t GifDelete(const std::string& FileName, int32_t Index, bool WriteFile) {
  TFileStream F(FileName, fmOpenReadWrite);
  std::string All = ReadPages(F);
  if (All.empty()) return 0;
  if (Index >= 0 && (size_t)Index + 2 < All.size()) All.erase(2 + (size_t)Index, 1);
  // Without WriteFile the file keeps its bytes, and the result is the count the deletion would
  // leave.
  if (WriteFile) WritePages(F, 0, All);
  return (int32_t)All.size() - 2;
}

void GifLoop(const std::string&, int32_t, int32_t, int32_t) {}

// ---- a reader of the test format (the front's PNG reader; a file of the
// format is found by its extension) ----

// Short pixel data load what is there, with a warning.
void ReadTW(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr, bool Preview) {
  TIEByteReader R = TIEByteReader::FromStream(S, 11);
  // The length test comes first, so a short header fails before any field is read.
  if (R.Remaining() != 11 || R.U8() != 'T' || R.U8() != 'W') {
    IEFail(Pr, "TW: not a TW file");
    return;
  }
  const int32_t W = R.S32LE(), Ht = R.S32LE();
  if (R.U8() != ie24RGB) {
    IEFail(Pr, "TW: only 24-bit images are read");
    return;
  }
  // Checked before the size reaches the parameters or the allocation.
  if (W <= 0 || Ht <= 0 || W > 4096 || Ht > 4096) {
    IEFailF(Pr, "TW: image size %d x %d is out of range", W, Ht);
    return;
  }
  P.SetWidth(W);
  P.SetHeight(Ht);
  // A preview reports the dimensions and leaves the bitmap alone.
  if (Preview) return;
  B.Allocate(W, Ht, ie24RGB);
  // Rows that a short file lacks keep this fill value.
  B.Fill(0.0);
  for (int y = 0; y < Ht; y++)
    if (S.Read(B.GetScanLine(y), 3 * (int64_t)W) != 3 * (int64_t)W) {
      IEWarnF(Pr, "TW: the pixel data end at row %d of %d", y, Ht);
      return;
    }
}

}  // namespace

// Gives other source files access to Plain, which the unnamed namespace hides.
void WritePlain(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) { Plain(S, B, P, Pr); }

void SaveTest::SetUp() {
  fSavedCodecs = IECodecs;
  fSavedHooks = TDerorIrIO::SaveHooks();
  fSavedFrameCodecs = IEFrameCodecs();
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  fSavedWIC = G.GetWICFileTypes();
  fSavedAutoSetBitDepth = G.AutoSetBitDepth;
  fSavedCoef = IEGetGrayCoefficients();
  Log() = TWriterLog();

  // Must be read before the slot is replaced, or TiffWrite would call itself endlessly for a null
  // bitmap.
  gRealTiffWrite = IECodecs.WriteTiffStream;
  IECodecs.WriteTiffStream = TiffWrite;
  IEFrameCodecs().DeleteTiffPage = TiffDelete;
  IEFrameCodecs().InsertGifFile = GifInsert;
  IEFrameCodecs().GifDeleteFrame = GifDelete;
  IEFrameCodecs().GifWriteLoopExtension = GifLoop;
  IECodecs.WriteJpegStream = Plain;
  IECodecs.WriteBmpStream = Bmp;
  IEFrameCodecs().DescribedWrite = Described;
  IEFrameCodecs().WritePsdStream = Psd;
  IECodecs.WriteWicStream = Wic;
  IECodecs.WriteJ2000Stream = J2000;

  IECodecs.ReadPngStream = ReadTW;
}

// Also restores the save hooks and settings that SetUp merely reads, so a test may change them
// freely.
void SaveTest::TearDown() {
  IECodecs = fSavedCodecs;
  TDerorIrIO::SaveHooks() = fSavedHooks;
  IEFrameCodecs() = fSavedFrameCodecs;
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  G.SetWICFileTypes(fSavedWIC);
  G.AutoSetBitDepth = fSavedAutoSetBitDepth;
  IESetGrayCoefficients(fSavedCoef);
}

// Each pixel depends on its position, so shifted or swapped rows show up: x = 3, y = 2 stores 5,
// 2, 3. Sums wrap at 256, so 200 + 100 stores 44.
void SaveTest::MakeImage(TIEBitmap& B, int Width, int Height, TIEPixelFormat Format) {
  B.Allocate(Width, Height, ie24RGB);
  for (int y = 0; y < Height; y++) {
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < Width; x++) {
      Row[3 * x] = uint8_t(x + y);
      Row[3 * x + 1] = uint8_t(y);
      Row[3 * x + 2] = uint8_t(x);
    }
  }
  // Converted last, because the loop writes three bytes per pixel.
  if (Format != ie24RGB) B.SetPixelFormat(Format);
}

}  // namespace savetest
