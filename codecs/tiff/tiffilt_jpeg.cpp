// JPEG data inside TIFF pages, decoded by the JPEG reader: Compression 7
// strips, tiles and sample planes (with the page's JPEGTables) into rows of
// samples for the pixel decoding, and old-style JPEG pages (Compression 6,
// or a JPEGInterchangeFormat pointer) into the bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/jpeg/jpegfilt.h"
#include "codecs/tiff/tiffilt.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDQT = 0xDB, kDHT = 0xC4, kDRI = 0xDD, kSOF0 = 0xC0,
                  kAPP0 = 0xE0, kRST0 = 0xD0;

// A progress record for one JPEG stream of a page: silent, sharing the abort
// flag; its warnings go to the page's record, and its reason, after Where
// ("TIFF: the strip at row 16"), too.
struct TChunkProgress {
  TProgressRec& Page;
  std::string Where;
  TProgressRec Rec;
  TChunkProgress(TProgressRec& APage, std::string AWhere)
      : Page(APage), Where(std::move(AWhere)), Rec(TIEProgressEvent(), APage.Sender, APage.Aborting) {}
  ~TChunkProgress() {
    if (Page.Reason.empty() && !Rec.Reason.empty()) Page.Reason = Where + ": " + Rec.Reason;
    IEWarnFrom(Page, Rec, Where + ": ");
  }
};

// The JPEG reader's parameters for the chunks of a page: a record of their
// own, so that a chunk changes nothing of the page's and no colour profile
// of the page is applied to the samples (the pixel decoding applies it).
// Chunks are read whole, whatever reduction the settings ask of JPEG files.
TIOParams& ChunkParams(TTIFFReaderContext& C) {
  if (!C.JpegParams) {
    C.JpegParams = std::make_shared<TIOParams>();
    C.JpegParams->JPEG_Scale = ioJPEG_FULLSIZE;
    C.JpegParams->SetJPEG_GetExifThumbnail(false);
  }
  return *C.JpegParams;
}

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

// Bytes of the page's stream at Pos; false when they are not all there.
bool ReadPageBytes(TStream& S, int64_t Pos, uint8_t* Dest, int64_t Count) {
  if (Pos < 0 || Count < 0 || Pos > S.Size() - Count) return false;
  S.SetPosition(Pos);
  return S.Read(Dest, Count) == Count;
}

// ---------------------------------------------------------------------------
// Compression 7

// What the frame header of a JPEG stream says, and where in its chunk the
// stream starts (its SOI marker).
struct TJpegFrame {
  int32_t Width = 0, Height = 0, Components = 0;
  int64_t Start = 0;
};

bool IsSofCode(uint8_t Code) { return Code >= 0xC0 && Code <= 0xCF && Code != kDHT && Code != 0xC8 && Code != 0xCC; }

// The next marker of a JPEG stream at the reader's position (fill bytes
// skipped) and, for a marker that opens a segment, the length of what
// follows (0 for the others). False when no marker stands there.
bool NextMarker(TIEByteReader& R, uint8_t& Code, uint32_t& Length) {
  if (R.U8() != 0xFF) return false;
  Code = 0xFF;
  while (Code == 0xFF && R.Ok()) Code = R.U8();
  Length = 0;
  const bool Alone = Code == kSOI || Code == kEOI || Code == 0x01 || (Code >= kRST0 && Code <= kRST0 + 7);
  if (!Alone) {
    Length = R.U16BE();
    if (Length < 2) return false;
    Length -= 2;
  }
  return R.Ok();
}

// The frame header (the first SOFn segment) of the JPEG stream that starts
// (with its SOI marker) at the reader's position; false when the scan or the
// end of the data comes first.
bool ReadJpegFrame(TIEByteReader& R, TJpegFrame& F) {
  uint8_t Code = 0;
  uint32_t Length = 0;
  if (!NextMarker(R, Code, Length) || Code != kSOI) return false;
  while (NextMarker(R, Code, Length) && Code != kSOS && Code != kEOI) {
    if (IsSofCode(Code)) {
      R.Skip(1);  // sample precision
      F.Height = R.U16BE();
      F.Width = R.U16BE();
      F.Components = R.U8();
      return R.Ok();
    }
    R.Skip(Length);
  }
  return false;
}

// Bytes of a tables-only JPEG stream (JPEGTables) before its EOI marker (or
// before whatever is not a marker); 0 when it does not start with SOI.
size_t TablesLength(const std::vector<uint8_t>& Tables) {
  TIEByteReader R(Tables);
  uint8_t Code = 0;
  uint32_t Length = 0;
  if (!NextMarker(R, Code, Length) || Code != kSOI) return 0;
  size_t End = R.Position();
  while (NextMarker(R, Code, Length) && Code != kEOI && R.Skip(Length)) End = R.Position();
  return End;
}

const char* ChunkKind(const TTIFFReaderContext& C, bool Planar) {
  const bool Tiled = C.TileWidth > 0 || C.TileLength > 0;
  if (Planar) return Tiled ? "tile plane" : "strip plane";
  return Tiled ? "tile" : "strip";
}

// The frame of a chunk's stream against the chunk: the page's samples (one
// for a plane) and its width (another width would have the decoder write
// past the chunk; libtiff refuses it too). A frame taller than the strip or
// tile is decoded for the rows the chunk holds, with a warning (libtiff
// reads such strips so).
bool CheckChunkFrame(TTIFFReaderContext& C, const uint8_t* Data, int64_t DataSize, int32_t Width,
                     int32_t FirstRow, bool Planar, TJpegFrame& F, TProgressRec& Progress) {
  const char* Kind = ChunkKind(C, Planar);
  TIEMemStream In(Data, DataSize);
  const int64_t Soi = FindJpegSoi(In, true);
  TIEByteReader R(Data, size_t(DataSize));
  if (Soi < 0 || !R.Seek(size_t(Soi)) || !ReadJpegFrame(R, F))
    return IEFailF(Progress, "TIFF: the JPEG data of the %s at row %d hold no frame header", Kind, FirstRow);
  F.Start = Soi;
  if (Soi > 0)
    IEWarnF(Progress, "TIFF: the JPEG data of the %s at row %d start after %lld bytes that are no JPEG; they were "
            "skipped", Kind, FirstRow, (long long)Soi);
  const bool Tiled = C.TileWidth > 0 || C.TileLength > 0;
  const int32_t Comps = Planar ? 1 : C.SamplesPerPixel, Most = Tiled ? C.TileLength : C.RowsPerStrip;
  if (F.Components != Comps || F.Width != Width || F.Height < 1)
    return IEFailF(Progress,
                   "TIFF: the JPEG data of the %s at row %d are %d x %d pixels of %d component%s, the %s is %d "
                   "pixels wide and at most %d high, of %d sample%s",
                   Kind, FirstRow, F.Width, F.Height, F.Components, F.Components == 1 ? "" : "s", Kind, Width, Most,
                   Comps, Comps == 1 ? "" : "s");
  if (F.Height > Most && !C.WarnedTallJpegFrame) {
    C.WarnedTallJpegFrame = true;
    IEWarnF(Progress, "TIFF: the JPEG data of the %s at row %d claim %d x %d pixels, the %s holds at most %d rows; "
            "only those are decoded", Kind, FirstRow, F.Width, F.Height, Kind, Most);
  }
  return true;
}

// The JPEG stream of a chunk made whole: the page's tables (JPEGTables up to
// its EOI) before the chunk's segments after its SOI (Start: where that
// stands). Any JPEG decoder reads it as libjpeg reads the tables first and
// then the abbreviated stream, the way libtiff does (the system imaging
// component has no such reading); tables the chunk defines again replace
// the page's. False (the reason recorded) when the tables are not a JPEG
// stream.
bool JoinTables(const TTIFFReaderContext& C, const uint8_t* Chunk, int64_t ChunkSize, int64_t Start,
                TMemoryStream& Out, TProgressRec& Progress) {
  const size_t Tables = TablesLength(C.JPEGTables);
  if (Tables == 0)
    return IEFailF(Progress, "TIFF: the JPEG tables of the page (tag 347, %zu bytes) are not a JPEG stream",
                   C.JPEGTables.size());
  Out.Clear();
  Out.WriteBuffer(C.JPEGTables.data(), int64_t(Tables));
  Out.WriteBuffer(Chunk + Start + 2, ChunkSize - Start - 2);
  Out.SetPosition(0);
  return true;
}

// Rows of Temp (as the JPEG reader leaves them) into Out as samples in the
// page's order: the reader keeps 24-bit pixels as B, G, R unless it passed
// the components through as they were coded; the system imaging component
// gives grey as 24-bit pixels too. False for pixels of another size than
// the components.
bool TakeChunkRows(const TIEBitmap& Temp, bool AsCoded, int32_t Width, int32_t Comps, int32_t Rows,
                   std::vector<uint8_t>& Out) {
  const int Bytes = Temp.BitCount() / 8;
  const bool GreyAsRgb = Comps == 1 && Bytes == 3;
  if (Temp.Width() != Width || (Bytes != Comps && !GreyAsRgb)) return false;
  const size_t RowBytes = size_t(Width) * size_t(Comps);
  for (int32_t y = 0; y < Rows; ++y) {
    uint8_t* Dst = Out.data() + size_t(y) * RowBytes;
    const uint8_t* Src = Temp.Scanline(y);
    if (GreyAsRgb)
      for (int32_t x = 0; x < Width; ++x) Dst[x] = Src[size_t(x) * 3];
    else if (Comps == 3 && !AsCoded)
      IECopySwapRedBlue(Src, Dst, Width);
    else
      std::memcpy(Dst, Src, RowBytes);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Old-style JPEG

// Whether the page's YCbCr is converted as libtiff converts it, with a
// ReferenceBlackWhite or YCbCrCoefficients of its own, which the JPEG
// decoder knows nothing of: its samples are then taken as decoded
// (KeepYCbCr) and converted by KeptYCbCrToRgb. Pages with the usual values
// keep the decoder's conversion, which is the same.
bool ScaledYCbCr(const TTIFFReaderContext& C) {
  return C.YCbCrScaled && C.PhotometricInterpretation == TiffPhotometric::YCbCr &&
         IEGetGlobalSettings().ActiveJPEGEngine() != ieenWIC;
}

// The Y, Cb, Cr samples the JPEG reader kept in a 24-bit bitmap (when the
// stream was YCbCr) into B, G, R by the page's conversion.
void KeptYCbCrToRgb(const TTIFFReaderContext& C, const TIOParams& P, TIEBitmap& B) {
  if (!ScaledYCbCr(C) || P.JPEG_ColorSpace != ioJPEG_YCbCr || B.PixelFormat() != ie24RGB) return;
  for (int32_t y = 0; y < B.Height(); ++y) {
    uint8_t* p = B.Scanline(y);
    for (int32_t x = 0; x < B.Width(); ++x, p += 3) C.YCbCr.ToBgr(p[0], p[1], p[2], p);
  }
}

void WriteJpegSegment(TStream& Stream, uint8_t Code, int32_t Length, const uint8_t* Data) {
  const uint8_t Marker[2] = {0xFF, Code};
  Stream.Write(Marker, 2);
  if (Length <= 0) return;
  uint8_t Len[2];
  IEPutBE16(Len, uint16_t(Length + 2));
  Stream.Write(Len, 2);
  Stream.Write(Data, Length);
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

// The strips of the page, or its tiles when it is tiled.
const std::vector<int64_t>& OldJpegChunks(const TTIFFReaderContext& C, bool Counts) {
  const bool Tiled = (C.TileWidth > 0 || C.TileLength > 0) && !C.TileOffsets.empty();
  if (Tiled) return Counts ? C.TileByteCounts : C.TileOffsets;
  return Counts ? C.StripByteCounts : C.StripOffsets;
}

// Components of a page coded with the TIFF tables: one per sample, each
// with its own tables (tags 519 to 521), at most four; 0 when a table is
// missing.
int TableComponents(const TTIFFReaderContext& C) {
  const int N = C.SamplesPerPixel;
  if (N < 1 || N > 4) return 0;
  for (int j = 0; j < N; ++j)
    if (C.JPEGQTables[j] <= 0 || C.JPEGDCTables[j] <= 0 || C.JPEGACTables[j] <= 0) return 0;
  return N;
}

// Whether the page is bare entropy-coded data with the TIFF tables: no
// interchange-format stream, every table given, and its first strip or tile
// not a JPEG stream of its own (which would bring its own tables).
bool CodedWithTiffTables(TTIFFReaderContext& C) {
  const std::vector<int64_t>& Offsets = OldJpegChunks(C, false);
  if (C.JPEGInterchangeFormat != 0 || TableComponents(C) == 0 || Offsets.empty()) return false;
  uint8_t Head[2] = {};
  return !ReadPageBytes(*C.Stream, C.Base() + Offsets[0], Head, 2) || Head[0] != 0xFF || Head[1] != kSOI;
}

// The frame the TIFF tables describe: the page's width (a tile's, for a
// column of tiles) and all its strips or tile rows, which are one scan
// together. False (the reason recorded) for a frame a JPEG stream cannot
// hold or tiles side by side.
bool TableFrame(const TTIFFReaderContext& C, int32_t& W, int32_t& H, uint8_t& Sampling, TProgressRec& Progress) {
  const bool Tiled = (C.TileWidth > 0 || C.TileLength > 0) && !C.TileOffsets.empty();
  W = C.ImageWidth;
  H = C.ImageHeight;
  if (Tiled) {
    if (C.TileWidth < C.ImageWidth || C.TileLength <= 0)
      return IEFailF(Progress, "TIFF: old-style JPEG tiles of %d x %d pixels side by side on a page %d wide are "
                     "not supported", C.TileWidth, C.TileLength, C.ImageWidth);
    W = C.TileWidth;
    H = int32_t(std::min<int64_t>((int64_t(C.ImageHeight) + C.TileLength - 1) / C.TileLength * C.TileLength,
                                  INT32_MAX));
  }
  if (W > 65535 || H > 65535)
    return IEFailF(Progress, "TIFF: an old-style JPEG page of %d x %d pixels is larger than a JPEG frame can be "
                   "(65535 x 65535)", W, H);
  // Chroma sampling of YCbCr (libtiff reads it so): the luma component
  // carries the factors of YCbCrSubSampling, the chroma components 1 x 1.
  Sampling = 0x11;
  if (C.PhotometricInterpretation == TiffPhotometric::YCbCr && C.SamplesPerPixel == 3) {
    const int32_t h = C.YCbCrSubSampling[0], v = C.YCbCrSubSampling[1];
    auto ok = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
    if (!ok(h) || !ok(v))
      return IEFailF(Progress, "TIFF: YCbCr subsampling %d x %d is not valid (1, 2 or 4 each way)", h, v);
    Sampling = uint8_t((h << 4) | v);
  }
  return true;
}

// The header of a JPEG stream from the TIFF tables (tags 519 to 521), up to
// and with its scan header: one quantization table and one pair of Huffman
// tables per component, the restart interval of tag 515. False when the
// tables are not in the file.
bool WriteTableHeader(TTIFFReaderContext& C, int32_t W, int32_t H, uint8_t Sampling, TMemoryStream& Out) {
  TStream& S = *C.Stream;
  const int64_t Base = C.Base();
  const int Count = TableComponents(C);
  const bool YCbCr = C.PhotometricInterpretation == TiffPhotometric::YCbCr || Count == 1;
  WriteJpegSegment(Out, kSOI, 0, nullptr);
  // JFIF tells the decoder the components are YCbCr; RGB components say so
  // by their identifiers.
  const uint8_t Jfif[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  if (YCbCr) WriteJpegSegment(Out, kAPP0, 14, Jfif);
  uint8_t Dqt[65];
  for (int i = 0; i < Count; ++i) {
    Dqt[0] = uint8_t(i);
    if (!ReadPageBytes(S, Base + C.JPEGQTables[i], Dqt + 1, 64)) return false;
    WriteJpegSegment(Out, kDQT, 65, Dqt);
  }
  uint8_t Sof[6 + 3 * 4] = {8, uint8_t(H >> 8), uint8_t(H), uint8_t(W >> 8), uint8_t(W), uint8_t(Count)};
  for (int j = 0; j < Count; ++j) {
    Sof[6 + 3 * j] = YCbCr || Count != 3 ? uint8_t(j + 1) : uint8_t("RGB"[j]);
    Sof[7 + 3 * j] = j == 0 ? Sampling : 0x11;
    Sof[8 + 3 * j] = uint8_t(j);
  }
  WriteJpegSegment(Out, kSOF0, 6 + 3 * Count, Sof);
  std::vector<uint8_t> Seg;
  for (int j = 0; j < Count; ++j) {
    if (!HuffmanTable(S, Base + C.JPEGDCTables[j], uint8_t(j), Seg)) return false;
    WriteJpegSegment(Out, kDHT, int32_t(Seg.size()), Seg.data());
    if (!HuffmanTable(S, Base + C.JPEGACTables[j], uint8_t(0x10 + j), Seg)) return false;
    WriteJpegSegment(Out, kDHT, int32_t(Seg.size()), Seg.data());
  }
  if (C.JPEGRestartInterval > 0) {
    uint8_t Dri[2];
    IEPutBE16(Dri, uint16_t(std::min(C.JPEGRestartInterval, 65535)));
    WriteJpegSegment(Out, kDRI, 2, Dri);
  }
  uint8_t Sos[1 + 2 * 4 + 3] = {uint8_t(Count)};
  for (int j = 0; j < Count; ++j) {
    Sos[1 + 2 * j] = Sof[6 + 3 * j];
    Sos[2 + 2 * j] = uint8_t((j << 4) + j);
  }
  Sos[1 + 2 * Count] = 0;
  Sos[2 + 2 * Count] = 63;
  Sos[3 + 2 * Count] = 0;
  WriteJpegSegment(Out, kSOS, 4 + 2 * Count, Sos);
  return true;
}

// The strips or tiles after the header: the parts of one scan, split where
// the coder restarted (the restart markers are not stored; they are put
// back between the parts, RST0 to RST7 in turn, as libtiff does). False
// (the reason recorded) when the parts add up to more than the file holds,
// which only overlapping parts can.
bool AppendTableChunks(TTIFFReaderContext& C, TMemoryStream& Out, TProgressRec& Progress) {
  TStream& S = *C.Stream;
  const std::vector<int64_t>& Offsets = OldJpegChunks(C, false);
  const std::vector<int64_t>& Counts = OldJpegChunks(C, true);
  const int64_t Base = C.Base(), Size = S.Size();
  int64_t Total = 0;
  for (size_t i = 0; i < Offsets.size(); ++i) {
    if (i > 0 && C.JPEGRestartInterval > 0) WriteJpegSegment(Out, uint8_t(kRST0 + (i - 1) % 8), 0, nullptr);
    Total += CopyFromPage(S, Base + Offsets[i], i < Counts.size() ? Counts[i] : 0, Out);
    if (Total > Size)
      return IEFailF(Progress, "TIFF: the %zu parts of the old-style JPEG page add up to more than the %s file; "
                     "probably a corrupt file", Offsets.size(), IEFormatBytes(double(Size)).c_str());
  }
  WriteJpegSegment(Out, kEOI, 0, nullptr);
  return true;
}

// A page of bare entropy-coded data: the JPEG stream libtiff would make of
// it (the tables' header, then every strip or tile), decoded into Bitmap and
// cut to the page.
void ReadTableCodedPage(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  int32_t W = 0, H = 0;
  uint8_t Sampling = 0x11;
  if (!TableFrame(C, W, H, Sampling, Progress)) return;
  TMemoryStream Jpeg;
  if (!WriteTableHeader(C, W, H, Sampling, Jpeg)) {
    IEFail(Progress, "TIFF: the JPEG tables of the old-style JPEG page are not in the file");
    return;
  }
  if (!AppendTableChunks(C, Jpeg, Progress)) return;
  Jpeg.SetPosition(0);
  TIOParams& P = ChunkParams(C);
  const bool Whole = W == C.ImageWidth && H == C.ImageHeight;
  TIEBitmap Frame;
  ReadJpegStream(Jpeg, Whole ? Bitmap : Frame, P, Progress,
                 {.KeepYCbCr = ScaledYCbCr(C), .ReadMetadata = false, .LoadIcc = false});
  KeptYCbCrToRgb(C, P, Whole ? Bitmap : Frame);
  if (!Whole && !Progress.IsAborting() && Bitmap.Allocate(C.ImageWidth, C.ImageHeight, Frame.PixelFormat()))
    Frame.CopyRectTo(Bitmap, 0, 0, 0, 0, C.ImageWidth, C.ImageHeight);
}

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
  TIOParams& P = ChunkParams(C);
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
    // The frame is the page's width (libtiff refuses another too): a wider
    // one would be decoded, a row per strip, only to be cut away.
    TJpegFrame F;
    TIEByteReader R(Jpeg.Memory(), size_t(Jpeg.Size()));
    if (ReadJpegFrame(R, F) && F.Width != W) {
      IEFailF(Progress, "TIFF: the JPEG frame of old-style JPEG strip %d is %d pixels wide, the page %d", int(i),
              F.Width, W);
      return;
    }
    int32_t Rows = 0;
    {
      TChunkProgress Chunk(Progress, IEFormat("TIFF: old-style JPEG strip %d", int(i)));
      Rows = ReadJpegStream(Jpeg, Temp, P, Chunk.Rec,
                            {.KeepYCbCr = ScaledYCbCr(C), .ReadMetadata = false, .LoadIcc = false, .MaxRows = Rps,
                             .NativeFormat = P.NativePixelFormat});
      KeptYCbCrToRgb(C, P, Temp);
      // A strip that gave more than half its rows counts as read.
      if (Rows > Rps / 2 && Chunk.Rec.IsAborting()) {
        Chunk.Rec.Aborting->store(false);
        IEWarnEndF(Chunk.Rec, "gave %d of its %d rows", int(Rows), int(Rps));
        Chunk.Rec.Reason.clear();
      }
    }
    if (!Progress.IsAborting())
      Temp.CopyRectTo(Bitmap, 0, 0, 0, i * Rps, W, std::min(Rps, Temp.Height()));
    Progress.DoProgress(IETruncToInt(double(i) / Strips * 100));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t DecodeTiffJpegChunk(TTIFFReaderContext& C, const uint8_t* Data, int64_t DataSize, int32_t Width,
                            int32_t Rows, int32_t FirstRow, bool Planar, std::vector<uint8_t>& Out,
                            TProgressRec& Progress) {
  const int32_t Comps = Planar ? 1 : C.SamplesPerPixel;
  Out.assign(size_t(Width) * size_t(Comps) * size_t(std::max(Rows, 0)), 0);
  TJpegFrame F;
  if (Rows <= 0 || !CheckChunkFrame(C, Data, DataSize, Width, FirstRow, Planar, F, Progress)) return -1;
  // The components as coded (libtiff hands them over so), but YCbCr of a
  // chunky page, which the JPEG reader turns into RGB. CMYK inks too stay as
  // they are: the pixel decoding inverts them for the bitmap. The strips of
  // an RGB page without JPEGTables are complete streams whose own markers
  // say how they were coded (a JFIF stream is YCbCr whatever the page
  // says): the JPEG reader reads them as it reads JPEG files.
  const int Ph = C.PhotometricInterpretation;
  const bool AsCoded = Planar || (Ph != TiffPhotometric::YCbCr &&
                                  !(Ph == TiffPhotometric::Rgb && Comps == 3 && C.JPEGTables.empty()));
  // The system imaging component, when it is the JPEG engine, gives colours
  // converted as it guesses them: it serves where conversion is what the
  // page wants, or where there is one component.
  if (AsCoded && Comps > 1 && IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC) {
    IEFailF(Progress, "TIFF: JPEG pages of %d samples other than YCbCr need the codec library; the system imaging "
            "component chosen for JPEG would convert their colours", Comps);
    return -1;
  }
  TMemoryStream Whole;
  if (!C.JPEGTables.empty() && !JoinTables(C, Data, DataSize, F.Start, Whole, Progress)) return -1;
  TIEMemStream In(Data, DataSize);
  TIOParams& P = ChunkParams(C);
  TIEBitmap Temp;
  {
    TChunkProgress Chunk(Progress, IEFormat("TIFF: the %s at row %d", ChunkKind(C, Planar), FirstRow));
    // A tile's frame (of the tile's height) is decoded whole, so that damage
    // in its rows past the page is said; a taller one only as far as asked.
    const bool Tiled = C.TileWidth > 0 || C.TileLength > 0;
    ReadJpegStream(C.JPEGTables.empty() ? static_cast<TStream&>(In) : Whole, Temp, P, Chunk.Rec,
                   {.KeepYCbCr = AsCoded, .ReadMetadata = false, .ApplyIcc = false, .LoadIcc = false,
                    .MaxRows = std::min(Rows, F.Height),
                    .DecodeRowsPastMax = Tiled && F.Height <= C.TileLength,
                    .NativeFormat = true});
  }
  if (Progress.IsAborting()) return -1;
  // Every row the reader was asked for is in Temp (it fails otherwise).
  const int32_t Got = std::min({Rows, F.Height, Temp.Height()});
  if (!TakeChunkRows(Temp, AsCoded && P.JPEG_ColorSpace == ioJPEG_YCbCr, Width, Comps, Got, Out)) {
    IEFailF(Progress, "TIFF: the JPEG data of the %s at row %d decode to %d x %d pixels of %d bits for %d samples",
            ChunkKind(C, Planar), FirstRow, Temp.Width(), Temp.Height(), Temp.BitCount(), Comps);
    return -1;
  }
  return Got;
}

void ReadOldJpegImage(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  if (CodedWithTiffTables(C)) {
    ReadTableCodedPage(C, Bitmap, Progress);
    return;
  }
  if (!C.StripByteCounts.empty() && C.StripCount() > 0) {
    ReadOldJpegStrips(C, Bitmap, Progress);
    return;
  }
  TStream& S = *C.Stream;
  const int64_t Base = C.Base();
  TIOParams& P = ChunkParams(C);
  TMemoryStream Jpeg;
  int64_t Pos = Base + C.JPEGInterchangeFormat;
  if (C.JPEGInterchangeFormat == 0 && C.StripCount() > 0) Pos = Base + C.StripOffsets[0];
  else if (C.JPEGInterchangeFormat == 0 && C.TileCount() > 0) Pos = Base + C.TileOffsets[0];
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
  ReadJpegStream(Jpeg, Bitmap, P, Progress,
                 {.KeepYCbCr = ScaledYCbCr(C), .ReadMetadata = false, .NativeFormat = P.NativePixelFormat});
  KeptYCbCrToRgb(C, P, Bitmap);
}
