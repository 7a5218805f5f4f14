// JPEG data inside TIFF pages: Compression 7 strips and tiles (with the
// page's JPEGTables), and old-style JPEG pages (Compression 6, or a
// JPEGInterchangeFormat pointer), decoded by the JPEG reader.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/tiffjpeg/jpegfilt.h"
#include "codecs/tiffjpeg/tiffilt.h"
#include "codecs/tiffjpeg/tifftags.h"
#include "imageio/ielimits.h"
#include "imageio/params/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// What a JPEG read changes in the page's parameters besides its JPEG fields:
// kept before and put back after each strip. A reduced or thumbnail load of
// the page must not reach the strips' JPEG reads either.
class TSavedPageParams {
public:
  explicit TSavedPageParams(TIOParams& P)
      : P(P), Count(P.ImageCount()), DpiX(P.DpiX()), DpiY(P.DpiY()), W(P.Width()), H(P.Height()),
        OrigW(P.OriginalWidth), OrigH(P.OriginalHeight), Scale(P.JPEG_Scale), Thumb(P.JPEG_GetExifThumbnail()) {
    P.JPEG_Scale = ioJPEG_FULLSIZE;
    if (Thumb) P.SetJPEG_GetExifThumbnail(false);
  }
  ~TSavedPageParams() {
    P.SetImageCount(Count);
    P.SetDpiX(DpiX);
    P.SetDpiY(DpiY);
    P.SetWidth(W);
    P.SetHeight(H);
    P.OriginalWidth = OrigW;
    P.OriginalHeight = OrigH;
    P.JPEG_Scale = Scale;
    if (Thumb) P.SetJPEG_GetExifThumbnail(true);
  }

private:
  TIOParams& P;
  int32_t Count, DpiX, DpiY, W, H, OrigW, OrigH;
  TIOJPEGScale Scale;
  bool Thumb;
};

// A progress record for one of many chunks: silent, sharing the abort flag;
// its reason and warnings go back to the page's record.
struct TChunkProgress {
  TProgressRec& Page;
  TProgressRec Rec;
  TChunkProgress(TProgressRec& APage, bool Single)
      : Page(APage), Rec(Single ? APage.OnProgress : TIEProgressEvent(), APage.Sender, APage.Aborting) {}
  ~TChunkProgress() {
    if (Page.Reason.empty()) Page.Reason = Rec.Reason;
    for (auto& W : Rec.Warnings)
      if (std::find(Page.Warnings.begin(), Page.Warnings.end(), W) == Page.Warnings.end()) Page.Warnings.push_back(W);
  }
};

// Copies Count bytes of the page's stream at Pos (bounded by the stream) to
// the end of Out; the number copied.
int64_t CopyFromPage(TStream& In, int64_t Pos, int64_t Count, TMemoryStream& Out) {
  const int64_t Size = In.Size();
  if (Pos < 0 || Pos >= Size || Count <= 0) return 0;
  Count = std::min(Count, Size - Pos);
  In.SetPosition(Pos);
  Out.Seek(0, soEnd);
  return Out.CopyFrom(In, Count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Compression 7

void DecodeTiffJpegChunk(TTIFFReaderContext& C, TIEBitmap& Bitmap, int32_t FirstRow, int32_t FirstCol,
                         const uint8_t* Data, int64_t DataSize, int32_t Width, int32_t Rows, TProgressRec& Progress) {
  TIOParams& P = *C.RefParams;
  const bool Tables = !C.JPEGTables.empty();
  const bool Single = (C.StripCount() == 1 && C.TileCount() == 0) || C.TileCount() == 1;
  if (!Single) {
    Progress.val += 1;
    Progress.DoProgress(IETruncToInt(Progress.per2 * Progress.val));
  }
  // With tables, photometric RGB data were coded without a colour transform:
  // the samples are taken as they stand. CMYK inks are stored as they are,
  // where the colour conversion expects them inverted.
  const bool KeepYCbCr = Tables && C.PhotometricInterpretation == 2;
  const bool InvertCMYK = !Tables || C.PhotometricInterpretation == 5;
  TIEMemStream In(Data, DataSize);
  TIEMemStream TablesIn(C.JPEGTables.data(), int64_t(C.JPEGTables.size()));
  TIEBitmap Temp;
  {
    TSavedPageParams Keep(P);
    TChunkProgress Chunk(Progress, Single);
    try {
      ReadJpegStream(In, Tables ? &TablesIn : nullptr, Temp, P, Chunk.Rec, false, KeepYCbCr, false, InvertCMYK, false,
                     true, -1, P.NativePixelFormat);
    } catch (const EIEJpegException&) {
      throw;
    } catch (const Exception& E) {
      IEFail(Chunk.Rec, "TIFF: JPEG data at row " + std::to_string(FirstRow) + ": " + E.Message);
    }
  }
  if (Progress.IsAborting() || Temp.IsEmpty()) return;
  // Samples passed through unconverted are R, G, B; the bitmap holds B, G, R.
  if (KeepYCbCr && P.JPEG_ColorSpace == ioJPEG_YCbCr && Temp.PixelFormat() == ie24RGB)
    for (int y = 0; y < Temp.Height(); ++y) IESwapRedBlue(Temp.Scanline(y), Temp.Width());
  Temp.CopyRectTo(Bitmap, 0, 0, FirstCol, FirstRow, std::min(Width, Temp.Width()), std::min(Rows, Temp.Height()));
}

// ---------------------------------------------------------------------------
// Old-style JPEG

void WriteJpegSegment(TStream& Stream, uint8_t Code, int32_t Length, const uint8_t* Data) {
  const uint8_t Marker[2] = {0xFF, Code};
  Stream.Write(Marker, 2);
  if (Length <= 0) return;
  uint8_t Len[2];
  IEPutBE16(Len, uint16_t(Length + 2));
  Stream.Write(Len, 2);
  Stream.Write(Data, Length);
}

namespace {

// Bytes of the page's stream at Pos; false when they are not all there.
bool ReadPageBytes(TStream& S, int64_t Pos, uint8_t* Dest, int64_t Count) {
  if (Pos < 0 || Count < 0 || Pos > S.Size() - Count) return false;
  S.SetPosition(Pos);
  return S.Read(Dest, Count) == Count;
}

// One Huffman table of the TIFF tables: 16 code-length counts and their
// symbols.
bool HuffmanTable(TStream& S, int64_t Pos, uint8_t Class, std::vector<uint8_t>& Seg) {
  uint8_t Counts[16];
  if (!ReadPageBytes(S, Pos, Counts, 16)) return false;
  int Symbols = 0;
  for (uint8_t n : Counts) Symbols += n;
  if (Symbols > 256) return false;
  Seg.assign(size_t(17 + Symbols), 0);
  Seg[0] = Class;
  std::memcpy(Seg.data() + 1, Counts, 16);
  return ReadPageBytes(S, Pos + 16, Seg.data() + 17, Symbols);
}

}  // namespace

bool BuildJpegFromTiffTables(TTIFFReaderContext& C, TMemoryStream& Out) {
  TStream& S = *C.Stream;
  const int64_t Base = C.Base();
  int Count = 0;
  while (Count < 4 && Count < 7 && C.JPEGQTables[Count] > 0) ++Count;
  if (Count == 0 || C.TileOffsets.empty() || C.TileByteCounts.empty()) return false;
  WriteJpegSegment(Out, 0xD8, 0, nullptr);
  const uint8_t Jfif[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0};
  WriteJpegSegment(Out, 0xE0, 14, Jfif);
  uint8_t Dqt[65];
  for (int i = 0; i < Count; ++i) {
    Dqt[0] = uint8_t(i);
    if (!ReadPageBytes(S, Base + C.JPEGQTables[i], Dqt + 1, 64)) return false;
    WriteJpegSegment(Out, 0xDB, 65, Dqt);
  }
  uint8_t Sof[6 + 3 * 4] = {8, uint8_t(C.ImageHeight >> 8), uint8_t(C.ImageHeight), uint8_t(C.ImageWidth >> 8),
                            uint8_t(C.ImageWidth), uint8_t(Count)};
  for (int j = 0; j < Count; ++j) {
    Sof[6 + 3 * j] = uint8_t(j + 1);
    Sof[7 + 3 * j] = 0x11;
    Sof[8 + 3 * j] = uint8_t(j);
  }
  WriteJpegSegment(Out, 0xC0, 6 + 3 * Count, Sof);
  std::vector<uint8_t> Seg;
  for (int j = 0; j < Count; ++j) {
    if (!HuffmanTable(S, Base + C.JPEGDCTables[j], uint8_t(j), Seg)) return false;
    WriteJpegSegment(Out, 0xC4, int32_t(Seg.size()), Seg.data());
  }
  for (int j = 0; j < Count; ++j) {
    if (!HuffmanTable(S, Base + C.JPEGACTables[j], uint8_t(0x10 + j), Seg)) return false;
    WriteJpegSegment(Out, 0xC4, int32_t(Seg.size()), Seg.data());
  }
  uint8_t Sos[1 + 2 * 4 + 3] = {uint8_t(Count)};
  for (int j = 0; j < Count; ++j) {
    Sos[1 + 2 * j] = uint8_t(j + 1);
    Sos[2 + 2 * j] = uint8_t((j << 4) + j);
  }
  Sos[1 + 2 * Count] = 0;
  Sos[2 + 2 * Count] = 63;
  Sos[3 + 2 * Count] = 0;
  WriteJpegSegment(Out, 0xDA, 4 + 2 * Count, Sos);
  CopyFromPage(S, Base + C.TileOffsets[0], C.TileByteCounts[0], Out);
  WriteJpegSegment(Out, 0xD9, 0, nullptr);
  return true;
}

namespace {

// A page whose strips each repeat the JPEG header: the header once, each
// strip (with the scan header of the first strip before the later ones) in
// turn, decoded into its rows of the page.
void ReadOldJpegStrips(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  TStream& S = *C.Stream;
  const int64_t Base = C.Base(), Size = S.Size();
  const int32_t W = C.ImageWidth, H = C.ImageHeight;
  const int32_t Rps = std::max(C.RowsPerStrip, 1);
  const int32_t Strips = int32_t(std::min<int64_t>(C.StripCount(), (int64_t(H) + Rps - 1) / Rps));
  TMemoryStream Header;
  CopyFromPage(S, Base + C.JPEGInterchangeFormat, C.JPEGInterchangeFormatLength, Header);
  // The segment that opens the first strip (its scan header).
  TMemoryStream ScanHeader;
  uint8_t L[2];
  if (Strips > 1 && ReadPageBytes(S, Base + C.StripOffsets[0] + 2, L, 2))
    CopyFromPage(S, Base + C.StripOffsets[0], int64_t(IEGetBE16(L)) + 2, ScanHeader);
  // Every strip re-reads the header: bounded like any decoded data.
  const double Work = double(Strips) * double(Header.Size() + ScanHeader.Size());
  if (Work > double(IELimits().FreeBytes) && Work > IELimits().Ratio(TIEDataCoding::Lossy) * double(Size) &&
      IELimits().Enabled) {
    IEFailF(Progress, "TIFF: the %d strips of the old-style JPEG page would read its header of %s again each; "
            "probably a corrupt file", int(Strips), IEFormatBytes(double(Header.Size())).c_str());
    return;
  }
  if (!Bitmap.Allocate(W, H, ie24RGB)) {
    IEFailF(Progress, "TIFF: no memory for a bitmap of %d x %d pixels", W, H);
    return;
  }
  TIOParams P;
  TIEBitmap Temp;
  TMemoryStream Jpeg;
  for (int32_t i = 0; i < Strips && !Progress.IsAborting(); ++i) {
    Jpeg.Clear();
    Header.SetPosition(0);
    Jpeg.CopyFrom(Header, Header.Size());
    if (i > 0) {
      ScanHeader.SetPosition(0);
      Jpeg.CopyFrom(ScanHeader, ScanHeader.Size());
    }
    const int64_t Count = i < int32_t(C.StripByteCounts.size()) ? C.StripByteCounts[size_t(i)] : 0;
    CopyFromPage(S, Base + C.StripOffsets[size_t(i)], Count, Jpeg);
    Jpeg.SetPosition(0);
    int32_t Rows = 0;
    {
      TChunkProgress Chunk(Progress, Strips < 2);
      Rows = ReadJpegStream(Jpeg, nullptr, Temp, P, Chunk.Rec, false, false, false, false, true, false, Rps,
                            P.NativePixelFormat);
      // A strip that gave more than half its rows counts as read.
      if (Rows > Rps / 2 && Chunk.Rec.IsAborting()) {
        Chunk.Rec.Aborting->store(false);
        IEWarnF(Chunk.Rec, "TIFF: old-style JPEG strip %d gave %d of its %d rows", int(i), int(Rows), int(Rps));
        Chunk.Rec.Reason.clear();
      }
    }
    if (!Progress.IsAborting())
      Temp.CopyRectTo(Bitmap, 0, 0, 0, i * Rps, W, std::min(Rps, Temp.Height()));
    Progress.DoProgress(IETruncToInt(double(i) / Strips * 100));
  }
}

}  // namespace

void ReadOldJpegImage(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  if (!C.StripByteCounts.empty() && C.StripCount() > 0) {
    ReadOldJpegStrips(C, Bitmap, Progress);
    return;
  }
  TStream& S = *C.Stream;
  const int64_t Base = C.Base();
  TIOParams P;
  TMemoryStream Jpeg;
  int64_t Pos = Base + C.JPEGInterchangeFormat;
  if (C.JPEGInterchangeFormat == 0 && C.StripCount() > 0) {
    Pos = Base + C.StripOffsets[0];
  } else if (C.JPEGInterchangeFormat == 0 && C.TileCount() > 0 && C.JPEGQTables[0] != 0 && C.JPEGDCTables[0] != 0 &&
             C.JPEGACTables[0] != 0) {
    if (!BuildJpegFromTiffTables(C, Jpeg)) {
      IEFail(Progress, "TIFF: the JPEG tables of the old-style JPEG page are not in the file");
      return;
    }
    Jpeg.SetPosition(0);
    ReadJpegStream(Jpeg, nullptr, Bitmap, P, Progress, false, false, false, false, true, true, -1, P.NativePixelFormat);
    return;
  }
  if (Pos < 0 || Pos >= S.Size()) {
    IEFail(Progress, "TIFF: the old-style JPEG page points past the end of the file");
    return;
  }
  S.SetPosition(Pos);
  const int64_t N = JpegStreamLength(S);
  if (N <= 0 || Pos + N > S.Size()) {
    IEFail(Progress, "TIFF: the old-style JPEG page holds no JPEG stream");
    return;
  }
  CopyFromPage(S, Pos, N, Jpeg);
  Jpeg.SetPosition(0);
  ReadJpegStream(Jpeg, nullptr, Bitmap, P, Progress, false, false, false, false, true, true, -1, P.NativePixelFormat);
}
