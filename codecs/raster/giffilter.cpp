// GIF reader, writer, frame insertion and deletion, looping extension.
#include "codecs/raster/giffilter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "atomicfile.h"
#include "codecs/raster/giflzw.h"
#include "codecs/raster/iepalette.h"
#include "codecs/coders/neurquant.h"
#include "record/iebufstreams.h"
#include "codepage.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

// ---------------------------------------------------------------------------
// The records

void TGifScreen::Decode(const uint8_t* p) {
  Width = IEGetLE16(p);
  Height = IEGetLE16(p + 2);
  HasGlobalColorTable = (p[4] & 0x80) != 0;
  ColorResolution = (p[4] >> 4) & 7;
  SortFlag = (p[4] & 0x08) != 0;
  GlobalTableSize = p[4] & 7;
  BackgroundIndex = p[5];
  AspectRatio = p[6];
}

void TGifScreen::Encode(uint8_t* p) const {
  IEPutLE16(p, Width);
  IEPutLE16(p + 2, Height);
  p[4] = uint8_t((HasGlobalColorTable ? 0x80 : 0) | ((ColorResolution & 7) << 4) | (SortFlag ? 0x08 : 0) |
                 (GlobalTableSize & 7));
  p[5] = BackgroundIndex;
  p[6] = AspectRatio;
}

void TGifDescriptor::Decode(const uint8_t* p) {
  Left = IEGetLE16(p);
  Top = IEGetLE16(p + 2);
  Width = IEGetLE16(p + 4);
  Height = IEGetLE16(p + 6);
  HasLocalColorTable = (p[8] & 0x80) != 0;
  Interlaced = (p[8] & 0x40) != 0;
  SortFlag = (p[8] & 0x20) != 0;
  LocalTableSize = p[8] & 7;
}

void TGifDescriptor::Encode(uint8_t* p) const {
  IEPutLE16(p, Left);
  IEPutLE16(p + 2, Top);
  IEPutLE16(p + 4, Width);
  IEPutLE16(p + 6, Height);
  p[8] = uint8_t((HasLocalColorTable ? 0x80 : 0) | (Interlaced ? 0x40 : 0) | (SortFlag ? 0x20 : 0) |
                 (LocalTableSize & 7));
}

void TGifGraphicControl::Decode(const uint8_t* p) {
  Disposal = (p[0] >> 2) & 7;
  UserInput = (p[0] & 0x02) != 0;
  HasTransparency = (p[0] & 0x01) != 0;
  Delay = IEGetLE16(p + 1);
  TransparentIndex = p[3];
}

void TGifGraphicControl::Encode(uint8_t* p) const {
  p[0] = uint8_t(((Disposal & 7) << 2) | (UserInput ? 0x02 : 0) | (HasTransparency ? 0x01 : 0));
  IEPutLE16(p + 1, Delay);
  p[3] = TransparentIndex;
}

namespace {

constexpr char kGifMagic[3] = {'G', 'I', 'F'};
// The looping application extension: its identifier sub-block and its data
// sub-block (sub-block id 1, then the loop count).
constexpr uint8_t kNetscapeId[12] = {0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
constexpr uint8_t kNetscapeLoopId = 0x01;
constexpr int kNetscapeLoopSize = 3;
// See GifReadScannedFrame.
constexpr int kWideFrameSide = 65000;
constexpr int64_t kWideFrameTail = 2000;

// Reads a colour table of Count entries (red, green, blue in the file);
// entries past the data are black. False when the data end inside it.
bool ReadTable(TStream& S, int Count, std::vector<TRGB>& Table) {
  TIEByteReader R = TIEByteReader::FromStream(S, int64_t(Count) * 3);
  Table.resize(size_t(Count));
  for (TRGB& c : Table) {
    c.r = R.U8();
    c.g = R.U8();
    c.b = R.U8();
  }
  return R.Ok();
}

// Sum of the absolute channel differences.
inline int ColorDistance(TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }
int NearestEntry(const TRGB* Table, int Count, TRGB c) {
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < Count; ++i) {
    const int d = ColorDistance(Table[i], c);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// The block walker

enum class TGifBlockKind { Extension, Image, Trailer };

struct TGifBlock {
  TGifBlockKind Kind = TGifBlockKind::Trailer;
  int64_t Start = 0;      // the introducer, separator or trailer byte
  int64_t End = 0;        // after the block's last byte (known once finished)
  bool Complete = true;   // false: the data end inside the block
  uint8_t Label = 0;      // extension: its label
  bool HasDescriptor = false;  // image: the descriptor's bytes are all there
  TGifDescriptor Descriptor;
  std::vector<TRGB> LocalTable;  // image: its local table
  int64_t DataPos = 0;    // image: the LZW code-size byte
  int64_t DataBytes = 0;  // image: bytes in the data sub-blocks (known once finished)
};

// Walks the blocks that follow the header and the global table, from the
// stream's position. The one end-of-data rule of every walk: the blocks end
// at the trailer or where the data end (an implied trailer); a block that
// the end cuts short is reported with Complete false (what is there of it is
// its bytes) and ends the walk; a byte that starts no block is passed over.
class TGifBlockWalker {
public:
  explicit TGifBlockWalker(TStream& S) : fS(S), fSize(S.Size()) {}

  // Moves to the next block: an extension after its label, an image after
  // its descriptor and local table, or the trailer. False once the walk
  // ended.
  bool Next() {
    Finish();
    if (fEnded) return false;
    fBlock = TGifBlock();
    TGifBlock& B = fBlock;
    uint8_t b = 0;
    do {
      B.Start = fS.Position();
      if (fS.Read(&b, 1) != 1) {  // the end of the data stands for the trailer
        B.End = B.Start;
        fEnded = true;
        fNoTrailer = true;
        return true;
      }
    } while (b != kGifTrailer && b != kGifExtensionIntroducer && b != kGifImageSeparator);
    if (b == kGifTrailer) {
      B.End = B.Start + 1;
      fEnded = true;
      return true;
    }
    if (b == kGifExtensionIntroducer) {
      B.Kind = TGifBlockKind::Extension;
      if (fS.Read(&B.Label, 1) != 1) return CutShort();
    } else {
      B.Kind = TGifBlockKind::Image;
      uint8_t d[kGifDescriptorSize];
      if (fS.Read(d, kGifDescriptorSize) != kGifDescriptorSize) return CutShort();
      B.Descriptor.Decode(d);
      B.HasDescriptor = true;
      if (B.Descriptor.HasLocalColorTable && !ReadTable(fS, B.Descriptor.TableEntries(), B.LocalTable))
        return CutShort();
      B.DataPos = fS.Position();
    }
    fOpen = true;
    fInSubBlocks = B.Kind == TGifBlockKind::Extension;
    fCut = false;
    return true;
  }

  const TGifBlock& Block() const { return fBlock; }
  // The walk ended where the data end between blocks, without a trailer.
  bool NoTrailer() const { return fNoTrailer; }

  // The next sub-block of the current extension: its bytes in Data (room for
  // kGifMaxSubBlock) and their count in Len. False at its terminator or the
  // end of the data. A sub-block cut short gives the bytes that are there.
  bool SubBlock(uint8_t* Data, int& Len) {
    if (!fInSubBlocks) return false;
    uint8_t len = 0;
    const bool got = fS.Read(&len, 1) == 1;
    if (!got || len == 0) {
      fCut = !got;  // the data end before the terminator
      fInSubBlocks = false;
      return false;
    }
    Len = int(std::max<int64_t>(0, fS.Read(Data, len)));
    if (Len < len) {
      fInSubBlocks = false;
      fCut = true;
    }
    return true;
  }

  // Reads past the rest of the current block (for an image its code-size
  // byte and data sub-blocks) and sets its End, Complete and DataBytes.
  void Finish() {
    if (!fOpen) return;
    fOpen = false;
    bool ok = !fCut;
    if (ok && fBlock.Kind == TGifBlockKind::Image) {
      uint8_t codeSize;
      ok = fS.Read(&codeSize, 1) == 1 && SkipSubBlocks(&fBlock.DataBytes);
    } else if (ok && fInSubBlocks) {
      ok = SkipSubBlocks(nullptr);
    }
    fInSubBlocks = false;
    fBlock.End = fS.Position();
    fBlock.Complete = ok;
    if (!ok) fEnded = true;
  }

private:
  bool CutShort() {
    fBlock.Complete = false;
    fBlock.End = fBlock.DataPos = fSize;
    fS.SetPosition(fSize);
    fEnded = true;
    return true;
  }
  // Skips sub-blocks up to the terminator; adds their lengths to *Bytes.
  // False when they run past the end of the data.
  bool SkipSubBlocks(int64_t* Bytes) {
    uint8_t len;
    for (;;) {
      if (fS.Read(&len, 1) != 1) return false;
      if (len == 0) return true;
      if (fS.Position() + len > fSize) {
        fS.SetPosition(fSize);
        return false;
      }
      fS.Seek(len, soCurrent);
      if (Bytes != nullptr) *Bytes += len;
    }
  }

  TStream& fS;
  int64_t fSize;
  TGifBlock fBlock;
  bool fOpen = false;         // the current block is not finished yet
  bool fInSubBlocks = false;  // an extension whose sub-blocks are being read
  bool fCut = false;          // the current block was cut short by the end
  bool fEnded = false;
  bool fNoTrailer = false;
};

}  // namespace

bool GifKnownVersion(const std::string& Version) { return Version == "GIF87a" || Version == "GIF89a"; }

namespace {

// Reads the header, the screen descriptor and the global table. False (with
// a reason) when the data are not a GIF.
bool ReadGifHead(TStream& S, std::string& Version, TGifScreen& Screen, std::vector<TRGB>& GlobalTable,
                 TProgressRec& Progress) {
  uint8_t h[kGifHeaderSize];
  const int64_t got = std::max<int64_t>(0, S.Read(h, kGifHeaderSize));
  if (got < 3 || std::memcmp(h, kGifMagic, 3) != 0) {
    std::string begin;
    for (int64_t i = 0; i < std::min<int64_t>(got, 3); ++i) begin += IEFormat("%s0x%02X", i ? " " : "", h[i]);
    return IEFailF(Progress, "GIF: not a GIF file (it begins with %s, not \"GIF\")",
                   begin.empty() ? "nothing" : begin.c_str());
  }
  if (got < kGifHeaderSize)
    return IEFailF(Progress, "GIF: the data end after %lld bytes, inside the %d-byte header", (long long)got,
                   kGifHeaderSize);
  Version.assign(reinterpret_cast<const char*>(h), kGifSignatureSize);
  Screen.Decode(h + kGifSignatureSize);
  if (Screen.HasGlobalColorTable) ReadTable(S, Screen.TableEntries(), GlobalTable);
  return true;
}

// The comment extension's sub-blocks as lines (those beginning with a 0 byte
// are left out). False when the comments pass the metadata limits.
bool ReadComments(TGifBlockWalker& W, TGifScan& Scan, int64_t& Total, TProgressRec& Progress) {
  uint8_t d[kGifMaxSubBlock];
  int len = 0;
  int64_t bytes = 0;
  while (W.SubBlock(d, len)) {
    bytes += len;
    if (len > 0 && d[0] != 0)
      Scan.Comments.push_back(AnsiToUtf8(std::string(reinterpret_cast<char*>(d), size_t(len))));
  }
  return IECheckMetadata(Progress, "GIF", "comment", bytes, Total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scanning and reading

bool GifScanStream(TStream& Stream, TGifScan& Scan, TProgressRec& Progress) {
  TIEBufferedReadStream S(Stream, 65536, false);
  Scan = TGifScan();
  if (!ReadGifHead(S, Scan.Version, Scan.Screen, Scan.GlobalTable, Progress)) return false;
  // A global colour table whose flag was cleared: the screen's table size
  // still holds, a table of that size follows, and the first block starts
  // right after it. It is taken, said; otherwise its bytes would be passed
  // over as junk and every frame without a table of its own shown black.
  if (!Scan.Screen.HasGlobalColorTable) {
    const int64_t At = S.Position();
    const int64_t After = At + 3 * int64_t(Scan.Screen.TableEntries());
    uint8_t First = 0, Next = 0;
    const bool Looks = S.Read(&First, 1) == 1 && First != kGifExtensionIntroducer && First != kGifImageSeparator &&
                       First != kGifTrailer && After < S.Size() && (S.SetPosition(After), S.Read(&Next, 1) == 1) &&
                       (Next == kGifExtensionIntroducer || Next == kGifImageSeparator);
    S.SetPosition(At);
    if (Looks && ReadTable(S, Scan.Screen.TableEntries(), Scan.GlobalTable)) Scan.TableFlagCleared = true;
    S.SetPosition(Looks ? After : At);
  }
  if (S.Position() >= S.Size())
    return IEFail(Progress, "GIF: the data end after the header and colour table; the file holds no image");
  TGifBlockWalker W(S);
  TGifFrameRec pending;  // the graphic control extension waiting for its image
  int64_t commentBytes = 0;
  while (W.Next()) {
    const TGifBlock& B = W.Block();
    if (B.Kind == TGifBlockKind::Extension && B.Label == kGifLabelGraphicControl) {
      uint8_t d[kGifMaxSubBlock] = {};
      int len = 0;
      if (W.SubBlock(d, len) && len > 0) {
        pending.HasControl = true;
        pending.Control.Decode(d);
      }
    } else if (B.Kind == TGifBlockKind::Extension && B.Label == kGifLabelComment) {
      if (!ReadComments(W, Scan, commentBytes, Progress)) return false;
    } else if (B.Kind == TGifBlockKind::Image && B.HasDescriptor) {
      W.Finish();
      TGifFrameRec rec = pending;
      pending = TGifFrameRec();
      rec.DescPos = B.Start;
      rec.Descriptor = B.Descriptor;
      rec.LocalTable = B.LocalTable;
      rec.DataPos = B.DataPos;
      rec.DataEnd = B.End;
      rec.DataBytes = B.DataBytes;
      Scan.Frames.push_back(std::move(rec));
      if (!B.Complete) Scan.CutFrame = int(Scan.Frames.size()) - 1;
      if (!IECheckCount(Progress, "GIF", "frames", int64_t(Scan.Frames.size()))) return false;
    }
  }
  if (!W.Block().Complete || Scan.CutFrame >= 0)
    Scan.End = TGifScan::TEnd::Cut;
  else if (W.NoTrailer())
    Scan.End = TGifScan::TEnd::NoTrailer;
  return true;
}

void GifWarnScan(const TGifScan& Scan, TProgressRec& Progress) {
  const int Frames = int(Scan.Frames.size());
  if (!GifKnownVersion(Scan.Version)) {
    std::string v;
    for (size_t i = 3; i < Scan.Version.size(); ++i) {
      const uint8_t c = uint8_t(Scan.Version[i]);
      v += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : IEFormat("\\x%02X", c);
    }
    IEWarnF(Progress, "GIF: the header's version \"%s\" is neither 87a nor 89a (a damaged header); the file is read "
            "as 89a", v.c_str());
  }
  if (Scan.Screen.Width == 0 || Scan.Screen.Height == 0)
    IEWarnF(Progress, "GIF: the screen descriptor gives a screen of %d x %d pixels, which holds no picture; the "
            "frames are shown at their own size", int(Scan.Screen.Width), int(Scan.Screen.Height));
  if (Scan.TableFlagCleared)
    IEWarnF(Progress, "GIF: the screen descriptor's colour table flag is cleared, but a table of %d colours follows "
            "it; the table is used", Scan.Screen.TableEntries());
  for (int i = 0; i < Frames; ++i)
    if (!Scan.Frames[size_t(i)].Descriptor.HasLocalColorTable && Scan.GlobalTable.empty()) {
      IEWarnF(Progress, "GIF: frame %d has no colour table (neither its own nor a global one); its colour indices "
              "are shown as grey levels", i);
      break;
    }
  // A file cut inside a frame or a block says that its data end early; one
  // that only lacks the trailer (as many whole files do) is a plain warning.
  if (Scan.CutFrame >= 0)
    IEWarnEndF(Progress, "GIF: the file ends inside frame %d (of %d found); the rest of its data and any later frames "
            "are missing", Scan.CutFrame, Frames);
  else if (Scan.End == TGifScan::TEnd::Cut && Frames > 0)
    IEWarnEndF(Progress, "GIF: the file ends inside a block after frame %d (of %d found); any later frames are missing",
            Frames - 1, Frames);
  else if (Scan.End == TGifScan::TEnd::NoTrailer && Frames > 0)
    IEWarnF(Progress, "GIF: the file ends after frame %d (of %d found) without the trailer; any later frames are "
            "missing", Frames - 1, Frames);
}

void GifApplyScanParams(const TGifScan& Scan, TIOParams& P, bool AddComments) {
  P.GIF_Version = Scan.Version;
  P.GIF_WinWidth = Scan.Screen.Width;
  P.GIF_WinHeight = Scan.Screen.Height;
  P.GIF_Ratio = Scan.Screen.AspectRatio;
  P.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  P.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
  P.SamplesPerPixel = 1;
  if (!Scan.GlobalTable.empty()) {
    const uint8_t bg = Scan.Screen.BackgroundIndex;
    P.GIF_Background = bg < Scan.GlobalTable.size() ? Scan.GlobalTable[bg] : TRGB{};
  }
  if (AddComments)
    for (const std::string& c : Scan.Comments) P.GIF_Comments.Add(c);
}

bool GifCheckFrame(const TGifFrameRec& f, TProgressRec& Progress) {
  return IECheckImage(Progress, "GIF", f.Descriptor.Width, f.Descriptor.Height, 8, f.DataBytes, TIEDataCoding::LZW);
}

bool GifScanFrameMatches(TStream& Stream, const TGifScan& Scan, int Index) {
  if (Index < 0 || Index >= int(Scan.Frames.size())) return true;
  const TGifFrameRec& f = Scan.Frames[size_t(Index)];
  uint8_t d[1 + kGifDescriptorSize];
  const int64_t start = Stream.Position();
  Stream.SetPosition(f.DescPos);
  bool same = Stream.Read(d, sizeof(d)) == int64_t(sizeof(d)) && d[0] == kGifImageSeparator;
  if (same) {
    TGifDescriptor now;
    now.Decode(d + 1);
    same = now == f.Descriptor;
  }
  Stream.SetPosition(start);
  return same;
}

namespace {

// Where the rows of a frame go: indices into a palette bitmap, expanded to
// colours or packed to bits; transparent indices clear the mask.
class TFrameSink : public TGifRowSink {
public:
  TFrameSink(TIEBitmap& Bitmap, const TIEPaletteLut& Lut, TIEMask* Mask, uint8_t Transparent)
      : fBitmap(Bitmap), fLut(Lut), fMask(Mask), fTransparent(Transparent), fFormat(Bitmap.PixelFormat()),
        fWidth(Bitmap.Width()), fDone(size_t(Bitmap.Height()), false) {}

  void RowDone(int32_t Y, const uint8_t* s) override {
    fDone[size_t(Y)] = true;
    uint8_t* d = fBitmap.GetScanLine(Y);
    if (fFormat == ie8p) {
      std::memcpy(d, s, size_t(fWidth));
    } else if (fFormat == ie24RGB) {
      fLut.ExpandRow(s, fWidth, d);
    } else {
      std::memset(d, 0, size_t(fBitmap.RowLen()));
      for (int x = 0; x < fWidth; ++x)
        if (s[x] == 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    if (fMask != nullptr) {
      uint8_t* m = fMask->GetScanLine(Y);
      for (int x = 0; x < fWidth; ++x)
        if (s[x] == fTransparent) m[x] = 0;
    }
  }

  // The row the data ended in keeps its decoded bytes; the rest is index 0.
  void RowPartial(int32_t Y, const uint8_t* Row, int32_t Count) override {
    std::vector<uint8_t> row(size_t(fWidth), 0);
    std::memcpy(row.data(), Row, size_t(Count));
    RowDone(Y, row.data());
  }

  // Rows the data did not reach get index 0.
  void FillMissing() {
    const std::vector<uint8_t> zeros(size_t(fWidth), 0);
    for (int y = 0; y < int(fDone.size()); ++y)
      if (!fDone[size_t(y)]) RowDone(y, zeros.data());
  }

private:
  TIEBitmap& fBitmap;
  const TIEPaletteLut& fLut;
  TIEMask* fMask;
  uint8_t fTransparent;
  TIEPixelFormat fFormat;
  int fWidth;
  std::vector<bool> fDone;
};

// Reads the frame's image data (code-size byte and sub-blocks) and joins
// the sub-blocks. Answers the code size (-1 without data).
int ReadFrameData(TStream& Stream, const TGifFrameRec& f, std::vector<uint8_t>& Data) {
  Stream.SetPosition(f.DataPos);
  Data.resize(size_t(std::max<int64_t>(0, f.DataEnd - f.DataPos)));
  Data.resize(size_t(std::max<int64_t>(0, Stream.Read(Data.data(), int64_t(Data.size())))));
  size_t size = Data.size();
  const int codeSize = GifLzwJoinSubBlocks(Data.data(), size);
  Data.resize(size);
  return codeSize;
}

std::string LzwFailure(const TGifLzwOutcome& O, int CodeSize) {
  switch (O.Result) {
    case TGifLzwResult::BadCode: return "a code beyond the string table (" + std::to_string(O.Code) + ")";
    case TGifLzwResult::BadIndex:
      return "the colour index " + std::to_string(O.Code) + ", above 255 (LZW code size " + std::to_string(CodeSize) +
             ")";
    case TGifLzwResult::ClearThenEnd: return "a clear code directly followed by the end code while data remain";
    default: return "a bad code size";
  }
}

}  // namespace

bool GifReadScannedFrame(TStream& Stream, const TGifScan& Scan, int Index, TIEBitmap& Bitmap, TIOParams& P,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  const int frames = int(Scan.Frames.size());
  if (Index < 0 || Index >= frames) {
    if (Preview) return true;
    if (frames == 0) return IEFail(Progress, "GIF: the file holds no image");
    return IEFailF(Progress, "GIF: frame %d was asked for, but the file has %d frame%s (from 0)", Index, frames,
                   frames == 1 ? "" : "s");
  }
  if (!Progress.DoProgress(30)) return false;
  const TGifFrameRec& f = Scan.Frames[size_t(Index)];
  const TGifDescriptor& d = f.Descriptor;
  const bool local = d.HasLocalColorTable;
  const int sizeField = local || Scan.GlobalTable.empty() ? d.LocalTableSize : Scan.Screen.GlobalTableSize;
  const int bps = sizeField + 1;
  const int entries = 1 << bps;
  // The active table, padded to 256 entries (indices past it are black).
  // Without any table the indices are grey levels over the code size's
  // entries, as other readers show them (said by GifWarnScan).
  TRGB table[256] = {};
  const std::vector<TRGB>& src = local ? f.LocalTable : Scan.GlobalTable;
  for (size_t i = 0; i < src.size() && i < 256; ++i) table[i] = src[i];
  if (src.empty())
    for (int i = 0; i < 256; ++i) table[i] = IECreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));

  const uint8_t transp = f.HasControl ? f.Control.TransparentIndex : 0;
  P.GIF_TranspColor = table[transp];
  P.GIF_XPos = d.Left;
  P.GIF_YPos = d.Top;
  P.SetWidth(d.Width);
  P.SetHeight(d.Height);
  P.OriginalWidth = d.Width;
  P.OriginalHeight = d.Height;
  P.GIF_DelayTime = f.HasControl ? f.Control.Delay : 0;
  P.GIF_FlagTranspColor = f.HasControl && f.Control.HasTransparency;
  P.GIF_Interlaced = d.Interlaced;
  P.GIF_Action = TIEGIFAction(f.HasControl ? f.Control.Disposal : 0);
  P.BitsPerSample = bps;
  P.SetColorMap(table, entries);
  if (Preview) return true;

  const int w = d.Width, h = d.Height;
  const bool bilevel = bps == 1 && table[0] == IECreateRGB(0, 0, 0) && table[1] == IECreateRGB(255, 255, 255);
  const TIEPixelFormat pf = bilevel ? ie1g : (P.NativePixelFormat ? ie8p : ie24RGB);
  const bool useMask = !IgnoreAlpha && P.GIF_FlagTranspColor;
  const int frameBits = IEBitsPerPixel(pf) + (useMask ? 8 : 0);
  if (!GifCheckFrame(f, Progress) || !IECheckImage(Progress, "GIF", w, h, frameBits, -1, TIEDataCoding::Any))
    return false;
  // The free allowance of the limits record counts the bytes this frame
  // really takes (colour and a mask are four times its indices), while the
  // LZW ratio bounds the indices its data can yield: a frame of millions of
  // pixels from a few bytes of data would otherwise cost a hundred
  // megabytes of blank frame and canvas.
  const TIELimits& limits = IELimits();
  const double frameBytes = double((int64_t(w) * frameBits + 7) / 8) * h;
  if (limits.Enabled && frameBytes > double(limits.FreeBytes) &&
      double(w) * h > double(f.DataBytes) * limits.Ratio(TIEDataCoding::LZW))
    return IEFailF(Progress,
                   "GIF: frame %d claims %d x %d pixels from %lld bytes of LZW data; probably a corrupt or "
                   "truncated file",
                   Index, w, h, (long long)f.DataBytes);
  // A colour frame of a side above 65000 pixels must be followed by some
  // data: such sides are more often a damaged header than a picture.
  const int64_t afterData = Stream.Size() - (f.DataPos + 1 + f.DataBytes);
  if (!bilevel && (w > kWideFrameSide || h > kWideFrameSide) && afterData < kWideFrameTail)
    return IEFailF(Progress,
                   "GIF: frame %d of %d x %d pixels is followed by only %lld bytes; probably a corrupt or "
                   "truncated file",
                   Index, w, h, (long long)afterData);
  // The data are checked before the bitmap is touched, so that a frame
  // whose data cannot start leaves it as it was.
  std::vector<uint8_t> data;
  const int codeSize = ReadFrameData(Stream, f, data);
  if (codeSize < 0) return IEFailF(Progress, "GIF: frame %d has no image data; probably a truncated file", Index);
  if (codeSize < kGifLzwMinCodeSize || codeSize > kGifLzwMaxCodeSize)
    return IEFailF(Progress, "GIF: frame %d: LZW code size %d is not valid (%d to %d); probably a corrupt file",
                   Index, codeSize, kGifLzwMinCodeSize, kGifLzwMaxCodeSize);

  if (!Bitmap.Allocate(w, h, pf))
    return IEFailF(Progress, "GIF: not enough memory for frame %d of %d x %d pixels", Index, w, h);
  if (useMask) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    if (!AlphaMask->AllocateBits(w, h, 8, 255)) {
      AlphaMask.reset();
      return IEFailF(Progress, "GIF: not enough memory for the mask of frame %d", Index);
    }
  }
  if (pf == ie8p) {
    Bitmap.SetPalette(table, 256);
    Bitmap.SetPaletteUsed(entries);
  }
  TIEPaletteLut lut;
  lut.Set(table, 256);
  TFrameSink sink(Bitmap, lut, useMask ? AlphaMask.get() : nullptr, transp);
  const TGifLzwOutcome outcome = GifLzwDecodeRows(data.data(), data.size(), codeSize, h, w, d.Interlaced, sink);
  sink.FillMissing();
  if (outcome.Failed()) {
    AlphaMask.reset();
    return IEFailF(Progress, "GIF: frame %d: the image data hold %s (after %d of %d rows); corrupt image data", Index,
                   LzwFailure(outcome, codeSize).c_str(), outcome.RowsDone, h);
  }
  // A frame taller than the screen whose data end inside the screen: its
  // height is damaged, and the rows past the screen that no data reach are
  // not shown (a canvas grown to them showed a picture of colour 0).
  const int screenRows = std::max(int(Scan.Screen.Height) - int(d.Top), 0);
  const int keep = std::max(outcome.RowsDone, std::min(h, screenRows));
  if (outcome.RowsDone < h && h > int(Scan.Screen.Height) && keep > 0 && keep < h) {
    IEWarnF(Progress,
            "GIF: the image data of frame %d end after %d of its %d rows; the frame is kept at the %d rows of the "
            "%d-row screen",
            Index, outcome.RowsDone, h, keep, int(Scan.Screen.Height));
    Bitmap.Resize(w, keep);
    if (useMask) AlphaMask->Resize(w, keep);
    P.SetHeight(keep);
    P.OriginalHeight = keep;
  } else if (outcome.RowsDone < h) {
    IEWarnEndF(Progress, "GIF: the image data of frame %d end after %d of %d rows; the rest shows colour 0", Index,
               outcome.RowsDone, h);
  }
  if (!Progress.DoProgress(70)) return false;
  if (useMask) {
    AlphaMask->SyncFull();
    if (AlphaMask->Full) AlphaMask.reset();
  }
  return true;
}

void ReadGifStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  FrameCount = 0;
  if (!Progress.DoProgress(0)) return;
  const int64_t start = Stream.Position();
  TGifScan scan;
  if (!GifScanStream(Stream, scan, Progress)) return;
  if (!Preview) GifWarnScan(scan, Progress);
  Stream.SetPosition(start);
  GifReadFromScan(Stream, scan, Bitmap, FrameCount, IOParams, Progress, Preview, AlphaMask, IgnoreAlpha);
}

void GifReadFromScan(TStream& Stream, const TGifScan& scan, TIEBitmap& Bitmap, int32_t& FrameCount,
                     TIOParams& IOParams, TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask,
                     bool IgnoreAlpha) {
  GifApplyScanParams(scan, IOParams, true);
  const int target = IOParams.GIF_ImageIndex();
  FrameCount = int32_t(scan.Frames.size());
  // A frame that fails ends the count at it, as a reader walking the frames
  // in turn would.
  if (!GifReadScannedFrame(Stream, scan, target, Bitmap, IOParams, Progress, Preview, AlphaMask, IgnoreAlpha) &&
      Progress.IsAborting() && target >= 0 && target < FrameCount)
    FrameCount = target;
  IOParams.SetImageCount(FrameCount);
  if (!Progress.IsAborting() && Progress.OnProgress) Progress.DoProgress(100);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// A frame ready to be stored: its colour table, indices and the indices that
// the header and the graphic control extension name.
struct TGifFrameOut {
  int Depth = 8;
  std::vector<TRGB> Table;  // 2^Depth entries
  std::vector<uint8_t> Indices;
  int Width = 0, Height = 0;
  bool HasAlpha = false;
  int BackgroundIndex = 0;
  int TranspIndex = 0;
};

// Pixels under the alpha channel's transparent parts are written as the
// transparent index, so their colours must not take palette entries: in the
// ie24RGB picture Rgb (a copy the caller owns) they become the colour of an
// opaque pixel, so the palette is built from the opaque colours alone and a
// frame whose opaque colours fit keeps them exactly.
void HideTransparentColours(TIEBitmap& Rgb, const TIEBitmap& Alpha) {
  const int w = Rgb.Width(), h = Rgb.Height();
  bool found = false;
  TRGB fill{};
  for (int y = 0; y < h && !found; ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(Rgb.GetScanLine(y));
    const uint8_t* a = Alpha.GetScanLine(y);
    for (int x = 0; x < w; ++x)
      if (a[x] == 255) {
        fill = s[x];
        found = true;
        break;
      }
  }
  for (int y = 0; y < h; ++y) {
    TRGB* s = reinterpret_cast<TRGB*>(Rgb.GetScanLine(y));
    const uint8_t* a = Alpha.GetScanLine(y);
    for (int x = 0; x < w; ++x)
      if (a[x] != 255) s[x] = fill;
  }
}

// Builds the frame. InsertMode: an image that is not exactly two-coloured at
// BitsPerSample 1 is stored at depth 8 (instead of being made black and white).
bool PrepareGifFrame(TIEBitmap& Bitmap, TIOParams& P, bool InsertMode, TGifFrameOut& F) {
  if (Bitmap.IsEmpty() || Bitmap.Width() > 65535 || Bitmap.Height() > 65535) return false;
  if (P.BitsPerSample > 8) P.BitsPerSample = 8;
  const int bps = P.BitsPerSample < 1 ? 8 : P.BitsPerSample;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  F.Width = w;
  F.Height = h;
  const TIEBitmap* alpha = Bitmap.GetAlphaChannel();
  F.HasAlpha = alpha != nullptr;
  if (F.HasAlpha) P.GIF_FlagTranspColor = true;
  std::unique_ptr<TIEBitmap> temp;
  const TIEBitmap* src = &Bitmap;
  F.Indices.assign(size_t(w) * h, 0);

  bool oneBit = false;
  TRGB two[2] = {IECreateRGB(0, 0, 0), IECreateRGB(255, 255, 255)};
  if (bps == 1) {
    if (Bitmap.PixelFormat() == ie1g) {
      oneBit = true;
    } else {
      TRGB found[2];
      temp = IEMakeTwoColorBitmap(Bitmap, found);
      if (temp) {
        oneBit = true;
        two[0] = found[0];
        two[1] = found[1];
      } else if (!InsertMode) {
        temp = std::make_unique<TIEBitmap>();
        temp->Assign(Bitmap);
        temp->SetPixelFormat(ie1g);
        oneBit = true;
      }
      if (oneBit) src = temp.get();
    }
  }
  if (oneBit) {
    // With an alpha channel the transparent pixels need an index of their
    // own: depth 2, entries black/white (or the two colours), index 3.
    F.Depth = F.HasAlpha ? 2 : 1;
    F.Table.assign(size_t(1) << F.Depth, TRGB{});
    F.Table[0] = two[0];
    F.Table[1] = two[1];
    F.TranspIndex = F.HasAlpha ? 3 : NearestEntry(two, 2, P.GIF_TranspColor);
    F.BackgroundIndex = NearestEntry(two, 2, P.GIF_Background);
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src->GetScanLine(y);
      const uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
      uint8_t* d = F.Indices.data() + int64_t(y) * w;
      for (int x = 0; x < w; ++x) d[x] = (a && a[x] != 255) ? 3 : (IEGetBit(s, x) ? 1 : 0);
    }
    return true;
  }

  F.Depth = (bps == 1) ? 8 : bps;
  const int colours = (1 << F.Depth) - (F.HasAlpha ? 1 : 0);
  if (src->PixelFormat() == ie8p) {
    // Own indices are kept only when they fit below the written colours.
    bool fits = true;
    for (int y = 0; y < h && fits; ++y) {
      const uint8_t* s = src->GetScanLine(y);
      const uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x)
        if (s[x] >= colours && !(a && a[x] != 255)) {
          fits = false;
          break;
        }
    }
    if (!fits) {
      temp = std::make_unique<TIEBitmap>();
      temp->Assign(*src);
      temp->SetPixelFormat(ie24RGB);
      src = temp.get();
    }
  } else if (src->PixelFormat() != ie24RGB || alpha) {
    temp = std::make_unique<TIEBitmap>();
    temp->Assign(*src);
    temp->SetPixelFormat(ie24RGB);
    src = temp.get();
  }
  if (alpha && temp && src == temp.get() && temp->PixelFormat() == ie24RGB) HideTransparentColours(*temp, *alpha);
  F.Table.assign(size_t(1) << F.Depth, TRGB{});
  TRGB pal[256];
  TIEQuantizer q(*src, pal, std::max(colours, 1));
  for (int i = 0; i < std::max(colours, 1) && i < int(F.Table.size()); ++i) F.Table[i] = pal[i];
  const bool rgb = src->PixelFormat() == ie24RGB;
  const int transpIdx = colours;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->GetScanLine(y);
    const uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
    uint8_t* d = F.Indices.data() + int64_t(y) * w;
    if (rgb)
      q.MapRow(reinterpret_cast<const TRGB*>(s), d, w);
    else
      std::memcpy(d, s, size_t(w));
    if (a)
      for (int x = 0; x < w; ++x)
        if (a[x] != 255) d[x] = uint8_t(transpIdx);
  }
  const int nEntries = std::max(colours, 1);
  F.BackgroundIndex = rgb ? q.GetRGBIndex(P.GIF_Background) : NearestEntry(F.Table.data(), nEntries, P.GIF_Background);
  if (F.HasAlpha)
    F.TranspIndex = transpIdx;
  else
    F.TranspIndex = rgb ? q.GetRGBIndex(P.GIF_TranspColor) : NearestEntry(F.Table.data(), nEntries, P.GIF_TranspColor);
  return true;
}

void AddTable(std::vector<uint8_t>& out, const std::vector<TRGB>& t) {
  for (const TRGB& c : t) {
    out.push_back(c.r);
    out.push_back(c.g);
    out.push_back(c.b);
  }
}

void AddGCE(std::vector<uint8_t>& out, const TIOParams& P, const TGifFrameOut& F) {
  TGifGraphicControl g;
  g.Disposal = uint8_t(int(P.GIF_Action) & 7);
  g.HasTransparency = P.GIF_FlagTranspColor;
  g.Delay = uint16_t(P.GIF_DelayTime);
  g.TransparentIndex = uint8_t(F.TranspIndex);
  // Introducer, label, the sub-block's length and bytes, the terminator 0.
  uint8_t b[3 + kGifGraphicControlSize + 1] = {kGifExtensionIntroducer, kGifLabelGraphicControl,
                                               kGifGraphicControlSize};
  g.Encode(b + 3);
  out.insert(out.end(), b, b + sizeof(b));
}

// The image descriptor with the frame's place; with a local table of the
// frame's depth when LocalTable.
void AddDescriptor(std::vector<uint8_t>& out, const TIOParams& P, const TGifFrameOut& F, bool LocalTable) {
  TGifDescriptor d;
  d.Left = uint16_t(P.GIF_XPos);
  d.Top = uint16_t(P.GIF_YPos);
  d.Width = uint16_t(F.Width);
  d.Height = uint16_t(F.Height);
  d.Interlaced = P.GIF_Interlaced;
  d.HasLocalColorTable = LocalTable;
  d.LocalTableSize = LocalTable ? uint8_t(F.Depth - 1) : 0;
  uint8_t b[1 + kGifDescriptorSize] = {kGifImageSeparator};
  d.Encode(b + 1);
  out.insert(out.end(), b, b + sizeof(b));
}

// One comment sub-block per line (longer lines are split); nothing without
// any comment text: an extension without sub-blocks makes common GIF
// readers fail on the whole file.
void AddComments(std::vector<uint8_t>& out, const TIOParams& P) {
  std::vector<uint8_t> comment;
  for (int i = 0; i < P.GIF_Comments.Count(); ++i) {
    const std::string line = Utf8ToAnsi(P.GIF_Comments[i]);
    for (size_t p = 0; p < line.size(); p += kGifMaxSubBlock) {
      const size_t n = std::min<size_t>(kGifMaxSubBlock, line.size() - p);
      comment.push_back(uint8_t(n));
      comment.insert(comment.end(), line.begin() + int64_t(p), line.begin() + int64_t(p + n));
    }
  }
  if (comment.empty()) return;
  out.push_back(kGifExtensionIntroducer);
  out.push_back(kGifLabelComment);
  out.insert(out.end(), comment.begin(), comment.end());
  out.push_back(0);
}

}  // namespace

void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (!Progress.DoProgress(0)) return;
  TGifFrameOut F;
  if (!PrepareGifFrame(Bitmap, IOParams, false, F)) {
    IEFail(Progress, "GIF: an empty image, or one wider or higher than 65535 pixels, cannot be written");
    return;
  }
  if (!Progress.DoProgress(30)) return;
  std::vector<uint8_t> out;
  out.reserve(F.Indices.size() / 2 + 1024);
  // A version read from a damaged header is not written again.
  std::string version = IOParams.GIF_Version;
  if (!GifKnownVersion(version)) version = "GIF89a";
  out.insert(out.end(), version.begin(), version.begin() + kGifSignatureSize);
  TGifScreen screen;
  screen.Width = uint16_t(F.Width);
  screen.Height = uint16_t(F.Height);
  screen.HasGlobalColorTable = true;
  screen.ColorResolution = uint8_t(F.Depth - 1);
  screen.GlobalTableSize = uint8_t(F.Depth - 1);
  screen.BackgroundIndex = uint8_t(F.BackgroundIndex);
  uint8_t s[kGifScreenSize];
  screen.Encode(s);
  out.insert(out.end(), s, s + kGifScreenSize);
  AddTable(out, F.Table);
  AddGCE(out, IOParams, F);
  AddDescriptor(out, IOParams, F, false);
  if (!Progress.DoProgress(70)) return;
  GifLzwCompressToBuffer(out, F.Height, F.Width, IOParams.GIF_Interlaced, F.Indices.data(), F.Depth);
  AddComments(out, IOParams);
  out.push_back(kGifTrailer);
  IEStreamWriteChecked(Stream, out.data(), int64_t(out.size()), Progress.Aborting);
  Progress.DoProgress(100);
}

// ---------------------------------------------------------------------------
// Rewriting files: insertion, deletion, the looping extension

namespace {

std::vector<uint8_t> ReadWholeFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  std::vector<uint8_t> data(size_t(std::max<int64_t>(0, f.Size())));
  if (!data.empty()) data.resize(size_t(std::max<int64_t>(0, f.Read(data.data(), int64_t(data.size())))));
  return data;
}

// The header of a rewritten file: version "89a", the screen descriptor
// (sides at least MinWidth x MinHeight) and the global table. False (with a
// reason) when the source is not a GIF.
bool CopyHead(TStream& Source, std::vector<uint8_t>& Out, TProgressRec& Progress, int32_t MinWidth = 0,
              int32_t MinHeight = 0) {
  std::string version;
  TGifScreen screen;
  std::vector<TRGB> table;
  if (!ReadGifHead(Source, version, screen, table, Progress)) return false;
  screen.Width = uint16_t(std::clamp<int32_t>(std::max<int32_t>(MinWidth, screen.Width), 0, 65535));
  screen.Height = uint16_t(std::clamp<int32_t>(std::max<int32_t>(MinHeight, screen.Height), 0, 65535));
  const char v89[kGifSignatureSize] = {'G', 'I', 'F', '8', '9', 'a'};
  Out.insert(Out.end(), v89, v89 + kGifSignatureSize);
  uint8_t s[kGifScreenSize];
  screen.Encode(s);
  Out.insert(Out.end(), s, s + kGifScreenSize);
  AddTable(Out, table);
  return true;
}

// Copies a walked block as it stands in Data.
void CopyBlock(const std::vector<uint8_t>& Data, const TGifBlock& B, std::vector<uint8_t>& Out) {
  const int64_t end = std::min<int64_t>(B.End, int64_t(Data.size()));
  if (end > B.Start) Out.insert(Out.end(), Data.begin() + B.Start, Data.begin() + end);
}

}  // namespace

bool GifEncodeInsertedFrame(TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                            std::vector<uint8_t>& Frame) {
  TGifFrameOut F;
  if (!PrepareGifFrame(Bitmap, IOParams, true, F))
    return IEFail(Progress, "GIF: an empty image, or one wider or higher than 65535 pixels, cannot be inserted");
  if (!Progress.DoProgress(30)) return false;
  AddGCE(Frame, IOParams, F);
  AddDescriptor(Frame, IOParams, F, true);
  AddTable(Frame, F.Table);
  GifLzwCompressToBuffer(Frame, F.Height, F.Width, IOParams.GIF_Interlaced, F.Indices.data(), F.Depth);
  return true;
}

int32_t InsertGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (!Progress.DoProgress(0)) return 0;
  const int64_t start = Stream.Position();
  std::vector<uint8_t> in(size_t(std::max<int64_t>(0, Stream.Size() - start)));
  if (!in.empty()) in.resize(size_t(std::max<int64_t>(0, Stream.Read(in.data(), int64_t(in.size())))));
  Stream.SetPosition(start);
  TIEMemStream src(in.data(), int64_t(in.size()));
  std::vector<uint8_t> out;
  // Not a GIF: nothing is written, and the caller is told.
  if (!CopyHead(src, out, Progress)) return 0;

  std::vector<uint8_t> frame;
  if (!GifEncodeInsertedFrame(Bitmap, IOParams, Progress, frame)) return 0;
  const int N = IOParams.GIF_ImageIndex();

  // Frame N goes before the graphic control extension of the old frame N
  // (before its image when it has none), or before the trailer after the
  // last frame.
  int C = 0, total = 0;
  bool inserted = false;
  auto insert = [&]() {
    out.insert(out.end(), frame.begin(), frame.end());
    inserted = true;
    ++total;
  };
  TGifBlockWalker W(src);
  while (W.Next()) {
    const TGifBlock& B = W.Block();
    if (B.Kind == TGifBlockKind::Trailer) {
      if (C == N && !inserted) insert();
      out.push_back(kGifTrailer);
      break;
    }
    W.Finish();
    if (!B.Complete) {
      // A frame put after a block cut short would be read as part of it.
      IEFailF(Progress, "GIF: the data end inside a block at byte %lld; a damaged file is not rewritten",
              (long long)(start + B.Start));
      return 0;
    }
    if (B.Kind == TGifBlockKind::Extension) {
      if (B.Label == kGifLabelGraphicControl && C == N && !inserted) insert();
      CopyBlock(in, B, out);
      continue;
    }
    if (N == 0 && C == 0 && !inserted) insert();
    CopyBlock(in, B, out);
    ++C;
    ++total;
    if (C == N && !inserted) {
      if (!Progress.DoProgress(70)) return 0;
      insert();
    }
  }
  if (Progress.IsAborting()) return 0;
  if (!inserted) {
    IEFailF(Progress, "GIF: a frame cannot be inserted at index %d; the file has %d frames (0 to %d)", N, C, C);
    return 0;
  }
  Stream.SetPosition(start);
  IEStreamWriteChecked(Stream, out.data(), int64_t(out.size()), Progress.Aborting);
  Stream.SetSize(start + int64_t(out.size()));
  if (!Progress.IsAborting() && Progress.OnProgress) Progress.DoProgress(100);
  return Progress.IsAborting() ? 0 : total;
}

int32_t InsertGifFile(const std::string& FileName, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TMemoryStream work;
  work.Bytes() = ReadWholeFile(FileName);
  work.SetPosition(0);
  const int32_t result = InsertGifStream(work, Bitmap, IOParams, Progress);
  if (result > 0 && !Progress.IsAborting()) AtomicWriteFile(FileName, work.Memory(), work.Size());
  return result;
}

int32_t GifDeleteFrame(const std::string& FileName, int32_t FrameIndex, bool Save) {
  const std::vector<uint8_t> in = ReadWholeFile(FileName);
  TIEMemStream src(in.data(), int64_t(in.size()));
  std::atomic<bool> failed{false};
  TProgressRec quiet = TProgressRec::Silent(&failed);
  std::vector<uint8_t> out;
  if (!CopyHead(src, out, quiet)) return 0;
  int C = 0, kept = 0;
  TGifBlockWalker W(src);
  while (W.Next()) {
    const TGifBlock& B = W.Block();
    if (B.Kind == TGifBlockKind::Trailer) break;
    W.Finish();
    const bool frame = B.Kind == TGifBlockKind::Image && B.HasDescriptor;
    const bool drop = C == FrameIndex && (frame || B.Label == kGifLabelGraphicControl);
    // A block cut short keeps what is there of it, unless that is only its
    // first byte (the last byte of a file counts as its trailer).
    if (!drop && B.End - B.Start > 1) CopyBlock(in, B, out);
    if (frame) {
      if (C != FrameIndex) ++kept;
      ++C;
    }
    if (!B.Complete) break;
  }
  out.push_back(kGifTrailer);
  if (Save) AtomicWriteFile(FileName, out.data(), int64_t(out.size()));
  return kept;
}

void GifWriteLoopExtension(const std::string& FileName, uint16_t LoopCount, int32_t MinWidth, int32_t MinHeight) {
  const std::vector<uint8_t> in = ReadWholeFile(FileName);
  TIEMemStream src(in.data(), int64_t(in.size()));
  std::atomic<bool> failed{false};
  TProgressRec quiet = TProgressRec::Silent(&failed);
  std::vector<uint8_t> out;
  if (!CopyHead(src, out, quiet, MinWidth, MinHeight)) return;
  // An existing looping extension right after the table is replaced.
  const int64_t afterHead = src.Position();
  int64_t rest = afterHead;
  TGifBlockWalker W(src);
  if (W.Next() && W.Block().Start == afterHead && W.Block().Kind == TGifBlockKind::Extension &&
      W.Block().Label == kGifLabelApplication) {
    uint8_t id[kGifMaxSubBlock];
    int len = 0;
    if (W.SubBlock(id, len) && len == kNetscapeId[0] && std::memcmp(id, kNetscapeId + 1, len) == 0) {
      W.Finish();
      rest = W.Block().End;
    }
  }
  out.insert(out.end(), {kGifExtensionIntroducer, kGifLabelApplication});
  out.insert(out.end(), kNetscapeId, kNetscapeId + sizeof(kNetscapeId));
  out.insert(out.end(), {uint8_t(kNetscapeLoopSize), kNetscapeLoopId, uint8_t(LoopCount), uint8_t(LoopCount >> 8), 0});
  out.insert(out.end(), in.begin() + std::min<int64_t>(rest, int64_t(in.size())), in.end());
  AtomicWriteFile(FileName, out.data(), int64_t(out.size()));
}
