// GIF reader, writer, frame insertion and deletion, looping extension.
#include "codecs/raster/giffilter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "atomicfile.h"
#include "codecs/raster/giflzw.h"
#include "codecs/raster/neurquant.h"
#include "codecs/tiffjpeg/iebufstreams.h"
#include "codepage.h"

namespace {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void Add16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// Reads a colour table of Count entries (red, green, blue in the file).
bool ReadTable(TStream& S, int Count, std::vector<TRGB>& Table) {
  std::vector<uint8_t> t(size_t(Count) * 3, 0);
  const int64_t got = S.Read(t.data(), int64_t(t.size()));
  Table.resize(size_t(Count));
  for (int i = 0; i < Count; ++i) Table[i] = IECreateRGB(t[3 * i], t[3 * i + 1], t[3 * i + 2]);
  return got == int64_t(t.size());
}

// Skips sub-blocks; adds their data length to *Bytes. False when the data
// runs past the end of the stream.
bool SkipSubBlocks(TStream& S, int64_t size, int64_t* Bytes = nullptr) {
  uint8_t len;
  for (;;) {
    if (S.Read(&len, 1) != 1) return false;
    if (len == 0) return true;
    if (S.Position() + len > size) {
      S.SetPosition(size);
      return false;
    }
    S.Seek(len, soCurrent);
    if (Bytes) *Bytes += len;
  }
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

}  // namespace

// ---------------------------------------------------------------------------
// Scanning and reading

bool GifScanStream(TStream& Stream, TGifScan& Scan) {
  TIEBufferedReadStream S(Stream, 65536, false);
  const int64_t size = S.Size();
  uint8_t h[13];
  if (S.Read(h, 13) != 13 || std::memcmp(h, "GIF", 3) != 0) return false;
  Scan = TGifScan();
  Scan.Version.assign(reinterpret_cast<const char*>(h), 6);
  Scan.WinWidth = Get16(h + 6);
  Scan.WinHeight = Get16(h + 8);
  Scan.ScreenPacked = h[10];
  Scan.BackgroundIndex = h[11];
  Scan.Ratio = h[12];
  if (h[10] & 0x80) ReadTable(S, 2 << (h[10] & 7), Scan.GlobalTable);
  if (S.Position() >= size) return false;

  TGifFrameRec pending;
  for (;;) {
    uint8_t b;
    if (S.Read(&b, 1) != 1) break;
    if (S.Position() >= size) break;  // the last byte counts as the trailer
    if (b == 0x21) {
      uint8_t label;
      if (S.Read(&label, 1) != 1) break;
      if (label == 0xF9) {
        // The first sub-block holds packed byte, delay and transparent index.
        uint8_t len;
        if (S.Read(&len, 1) != 1) break;
        if (len != 0) {
          uint8_t d[255];
          std::memset(d, 0, sizeof(d));
          const int64_t got = S.Read(d, len);
          pending.HasGCE = true;
          pending.GCEPacked = d[0];
          pending.Delay = Get16(d + 1);
          pending.TranspIndex = d[3];
          if (got < len || !SkipSubBlocks(S, size)) break;
        }
      } else if (label == 0xFE) {
        uint8_t len;
        bool ok = true;
        while ((ok = S.Read(&len, 1) == 1) && len != 0) {
          std::string line(len, '\0');
          const int64_t got = S.Read(line.data(), len);
          line.resize(size_t(std::max<int64_t>(got, 0)));
          if (!line.empty() && line[0] != 0) Scan.Comments.push_back(AnsiToUtf8(line));
          if (got < len) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      } else {
        if (!SkipSubBlocks(S, size)) break;
      }
    } else if (b == 0x2C) {
      uint8_t d[9];
      const int64_t descPos = S.Position() - 1;
      if (S.Read(d, 9) != 9) break;
      TGifFrameRec rec = pending;
      pending = TGifFrameRec();
      rec.DescPos = descPos;
      std::memcpy(rec.Descriptor, d, 9);
      rec.Left = Get16(d);
      rec.Top = Get16(d + 2);
      rec.Width = Get16(d + 4);
      rec.Height = Get16(d + 6);
      rec.Packed = d[8];
      if (d[8] & 0x80) ReadTable(S, 2 << (d[8] & 7), rec.LocalTable);
      rec.DataPos = S.Position();
      uint8_t codeSize;
      const bool haveCode = S.Read(&codeSize, 1) == 1;
      const bool complete = haveCode && SkipSubBlocks(S, size, &rec.DataBytes);
      rec.DataEnd = S.Position();
      Scan.Frames.push_back(std::move(rec));
      if (!complete) break;
    } else if (b == 0x3B) {
      break;
    }
  }
  return true;
}

void GifApplyScanParams(const TGifScan& Scan, TIOParams& P, bool AddComments) {
  P.GIF_Version = Scan.Version;
  P.GIF_WinWidth = Scan.WinWidth;
  P.GIF_WinHeight = Scan.WinHeight;
  P.GIF_Ratio = Scan.Ratio;
  P.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  P.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
  P.SamplesPerPixel = 1;
  if (!Scan.GlobalTable.empty())
    P.GIF_Background = Scan.BackgroundIndex < Scan.GlobalTable.size() ? Scan.GlobalTable[Scan.BackgroundIndex] : TRGB{};
  if (AddComments)
    for (const std::string& c : Scan.Comments) P.GIF_Comments.Add(c);
}

int64_t GifFramePlausiblePixels(const TGifFrameRec& f) {
  const int64_t pixels = int64_t(f.Width) * f.Height;
  if (pixels == 0 || (pixels > kGifFreePixels && pixels / 4096 > f.DataBytes * 8 / 3 + 1)) return 0;
  return pixels;
}

bool GifScanFrameMatches(TStream& Stream, const TGifScan& Scan, int Index) {
  if (Index < 0 || Index >= int(Scan.Frames.size())) return true;
  const TGifFrameRec& f = Scan.Frames[size_t(Index)];
  uint8_t d[10];
  const int64_t start = Stream.Position();
  Stream.SetPosition(f.DescPos);
  const bool same = Stream.Read(d, 10) == 10 && d[0] == 0x2C && std::memcmp(d + 1, f.Descriptor, 9) == 0;
  Stream.SetPosition(start);
  return same;
}

bool GifReadScannedFrame(TStream& Stream, const TGifScan& Scan, int Index, TIEBitmap& Bitmap, TIOParams& P,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  if (Index < 0 || Index >= int(Scan.Frames.size())) return true;
  if (!Progress.DoProgress(30)) return false;
  const TGifFrameRec& f = Scan.Frames[size_t(Index)];
  const bool local = (f.Packed & 0x80) != 0;
  const int sizeField = local ? (f.Packed & 7) : (Scan.GlobalTable.empty() ? (f.Packed & 7) : (Scan.ScreenPacked & 7));
  const int bps = sizeField + 1;
  const int count = 1 << bps;
  // The active table, padded to 256 entries (indices past it are black).
  TRGB table[256] = {};
  const std::vector<TRGB>& src = local ? f.LocalTable : Scan.GlobalTable;
  for (size_t i = 0; i < src.size() && i < 256; ++i) table[i] = src[i];

  const uint8_t transp = f.HasGCE ? f.TranspIndex : 0;
  P.GIF_TranspColor = table[transp];
  P.GIF_XPos = f.Left;
  P.GIF_YPos = f.Top;
  P.SetWidth(f.Width);
  P.SetHeight(f.Height);
  P.OriginalWidth = f.Width;
  P.OriginalHeight = f.Height;
  P.GIF_DelayTime = f.HasGCE ? f.Delay : 0;
  P.GIF_FlagTranspColor = f.HasGCE && (f.GCEPacked & 1) != 0;
  P.GIF_Interlaced = (f.Packed & 0x40) != 0;
  P.GIF_Action = TIEGIFAction(f.HasGCE ? (f.GCEPacked >> 2) & 7 : 0);
  P.BitsPerSample = bps;
  P.SetColorMap(table, count);
  if (Preview) return true;

  const int w = f.Width, h = f.Height;
  const int64_t pixels = int64_t(w) * h;
  const bool bilevel = bps == 1 && table[0] == IECreateRGB(0, 0, 0) && table[1] == IECreateRGB(255, 255, 255);
  const int64_t afterData = Stream.Size() - (f.DataPos + 1 + f.DataBytes);
  if (GifFramePlausiblePixels(f) == 0 || (!bilevel && (w > 65000 || h > 65000) && afterData < 2000)) {
    Progress.SetAborting();
    return false;
  }
  std::vector<uint8_t> idx;
  try {
    idx.assign(size_t(pixels), 0);
  } catch (const std::bad_alloc&) {
    Progress.SetAborting();
    return false;
  }
  {
    // Read ahead no further than the frame's own data.
    const int bufferSize = int(std::clamp<int64_t>(f.DataEnd - f.DataPos, 16, 65536));
    TIEBufferedReadStream S(Stream, bufferSize, false);
    S.SetPosition(f.DataPos);
    GifLzwDecompress(S, h, w, (f.Packed & 0x40) != 0, idx.data(), false);
    if (S.Position() == f.DataPos) {
      Progress.SetAborting();
      return false;
    }
  }
  if (!Progress.DoProgress(70)) return false;

  const TIEPixelFormat pf = bilevel ? ie1g : (P.NativePixelFormat ? ie8p : ie24RGB);
  if (!Bitmap.Allocate(w, h, pf)) {
    Progress.SetAborting();
    return false;
  }
  const bool useMask = !IgnoreAlpha && P.GIF_FlagTranspColor;
  if (useMask) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    if (!AlphaMask->AllocateBits(w, h, 8, 255)) {
      AlphaMask.reset();
      Progress.SetAborting();
      return false;
    }
  }
  if (pf == ie8p) {
    Bitmap.SetPalette(table, 256);
    Bitmap.SetPaletteUsed(count);
  }
  // 24-bit rows: each pixel is one 4-byte store from a lookup table (the
  // fourth byte is overwritten by the next pixel), the last one 3 bytes.
  uint32_t lut[256] = {};
  if (pf == ie24RGB)
    for (int i = 0; i < 256; ++i) std::memcpy(&lut[i], &table[i], 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = idx.data() + int64_t(y) * w;
    uint8_t* d = Bitmap.GetScanLine(y);
    if (pf == ie1g) {
      std::memset(d, 0, size_t(Bitmap.RowLen()));
      for (int x = 0; x < w; ++x)
        if (s[x] == 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (pf == ie8p) {
      std::memcpy(d, s, size_t(w));
    } else {
      uint8_t* o = d;
      for (int x = 0; x + 1 < w; ++x, o += 3) std::memcpy(o, &lut[s[x]], 4);
      std::memcpy(o, &lut[s[w - 1]], 3);
    }
    if (useMask) {
      uint8_t* m = AlphaMask->GetScanLine(y);
      for (int x = 0; x < w; ++x)
        if (s[x] == transp) m[x] = 0;
    }
  }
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
  if (!GifScanStream(Stream, scan)) {
    Progress.SetAborting();
    return;
  }
  Stream.SetPosition(start);
  GifReadFromScan(Stream, scan, Bitmap, FrameCount, IOParams, Progress, Preview, AlphaMask, IgnoreAlpha);
}

void GifReadFromScan(TStream& Stream, const TGifScan& scan, TIEBitmap& Bitmap, int32_t& FrameCount,
                     TIOParams& IOParams, TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask,
                     bool IgnoreAlpha) {
  GifApplyScanParams(scan, IOParams, true);
  const int target = IOParams.GIF_ImageIndex();
  FrameCount = int32_t(scan.Frames.size());
  if (!GifReadScannedFrame(Stream, scan, target, Bitmap, IOParams, Progress, Preview, AlphaMask, IgnoreAlpha) &&
      Progress.IsAborting())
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
  } else if (src->PixelFormat() != ie24RGB) {
    temp = std::make_unique<TIEBitmap>();
    temp->Assign(*src);
    temp->SetPixelFormat(ie24RGB);
    src = temp.get();
  }
  F.Table.assign(size_t(1) << F.Depth, TRGB{});
  TRGB pal[256];
  TIEQuantizer q(*src, pal, std::max(colours, 1));
  for (int i = 0; i < std::max(colours, 1) && i < int(F.Table.size()); ++i) F.Table[i] = pal[i];
  const bool rgb = src->PixelFormat() == ie24RGB;
  const int transpIdx = colours;
  std::vector<uint8_t> mapped(rgb ? size_t(w) : 0);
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
  const uint8_t g[4] = {0x21, 0xF9, 0x04, uint8_t(((int(P.GIF_Action) & 7) << 2) | (P.GIF_FlagTranspColor ? 1 : 0))};
  out.insert(out.end(), g, g + 4);
  Add16(out, uint32_t(P.GIF_DelayTime));
  out.push_back(uint8_t(F.TranspIndex));
  out.push_back(0);
}

void AddDescriptor(std::vector<uint8_t>& out, const TIOParams& P, const TGifFrameOut& F, uint8_t Packed) {
  out.push_back(0x2C);
  Add16(out, uint32_t(P.GIF_XPos));
  Add16(out, uint32_t(P.GIF_YPos));
  Add16(out, uint32_t(F.Width));
  Add16(out, uint32_t(F.Height));
  out.push_back(Packed);
}

}  // namespace

void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (!Progress.DoProgress(0)) return;
  TGifFrameOut F;
  if (!PrepareGifFrame(Bitmap, IOParams, false, F)) {
    Progress.SetAborting();
    return;
  }
  if (!Progress.DoProgress(30)) return;
  std::vector<uint8_t> out;
  out.reserve(F.Indices.size() / 2 + 1024);
  std::string version = IOParams.GIF_Version;
  if (version.size() < 6) version = "GIF89a";
  out.insert(out.end(), version.begin(), version.begin() + 6);
  Add16(out, uint32_t(F.Width));
  Add16(out, uint32_t(F.Height));
  out.push_back(uint8_t(0x80 | ((F.Depth - 1) << 4) | (F.Depth - 1)));
  out.push_back(uint8_t(F.BackgroundIndex));
  out.push_back(0);
  AddTable(out, F.Table);
  AddGCE(out, IOParams, F);
  AddDescriptor(out, IOParams, F, uint8_t(IOParams.GIF_Interlaced ? 0x40 : 0));
  if (!Progress.DoProgress(70)) return;
  GifLzwCompressToBuffer(out, F.Height, F.Width, IOParams.GIF_Interlaced, F.Indices.data(), F.Depth);
  // Comment extension, one sub-block per line (longer lines are split).
  // Without any comment text it is left out: an extension without
  // sub-blocks makes common GIF readers fail on the whole file.
  std::vector<uint8_t> comment;
  for (int i = 0; i < IOParams.GIF_Comments.Count(); ++i) {
    const std::string line = Utf8ToAnsi(IOParams.GIF_Comments[i]);
    for (size_t p = 0; p < line.size(); p += 255) {
      const size_t n = std::min<size_t>(255, line.size() - p);
      comment.push_back(uint8_t(n));
      comment.insert(comment.end(), line.begin() + int64_t(p), line.begin() + int64_t(p + n));
    }
  }
  if (!comment.empty()) {
    out.push_back(0x21);
    out.push_back(0xFE);
    out.insert(out.end(), comment.begin(), comment.end());
    out.push_back(0);
  }
  out.push_back(0x3B);
  IEStreamWriteChecked(Stream, out.data(), int64_t(out.size()), Progress.Aborting);
  Progress.DoProgress(100);
}

// ---------------------------------------------------------------------------
// Block copying over an in-memory file

namespace {

struct TCursor {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  bool Byte(uint8_t& b) {
    if (pos >= n) return false;
    b = p[pos++];
    return true;
  }
  bool AtLast() const { return pos >= n; }
};

// Copies (or with Out null skips) sub-blocks up to the terminator. False when
// they run past the end (what is left is copied).
bool CopySubBlocks(TCursor& c, std::vector<uint8_t>* Out) {
  for (;;) {
    uint8_t len;
    if (!c.Byte(len)) return false;
    if (Out) Out->push_back(len);
    if (len == 0) return true;
    const size_t take = std::min<size_t>(len, c.n - c.pos);
    if (Out) Out->insert(Out->end(), c.p + c.pos, c.p + c.pos + take);
    c.pos += take;
    if (take < len) return false;
  }
}

// Header with version "89a", the screen descriptor and the global table.
bool CopyHead(TCursor& c, std::vector<uint8_t>& out, uint8_t* screen) {
  if (c.n < 13 || std::memcmp(c.p, "GIF", 3) != 0) return false;
  out.insert(out.end(), {'G', 'I', 'F', '8', '9', 'a'});
  std::memcpy(screen, c.p + 6, 7);
  c.pos = 13;
  return true;
}

void CopyGlobalTable(TCursor& c, std::vector<uint8_t>& out, uint8_t packed) {
  if (packed & 0x80) {
    const size_t len = size_t(3) * (size_t(2) << (packed & 7));
    const size_t take = std::min(len, c.n - c.pos);
    out.insert(out.end(), c.p + c.pos, c.p + c.pos + take);
    out.insert(out.end(), len - take, 0);
    c.pos += take;
  }
}

// Copies (or skips) an image: descriptor after 0x2C, local table, code size,
// sub-blocks. False when it runs past the end.
bool CopyImage(TCursor& c, std::vector<uint8_t>* Out) {
  if (c.n - c.pos < 9) {
    if (Out) Out->insert(Out->end(), c.p + c.pos, c.p + c.n);
    c.pos = c.n;
    return false;
  }
  const uint8_t packed = c.p[c.pos + 8];
  if (Out) Out->insert(Out->end(), c.p + c.pos, c.p + c.pos + 9);
  c.pos += 9;
  if (packed & 0x80) {
    const size_t len = size_t(3) * (size_t(2) << (packed & 7));
    const size_t take = std::min(len, c.n - c.pos);
    if (Out) Out->insert(Out->end(), c.p + c.pos, c.p + c.pos + take);
    c.pos += take;
    if (take < len) return false;
  }
  uint8_t codeSize;
  if (!c.Byte(codeSize)) return false;
  if (Out) Out->push_back(codeSize);
  return CopySubBlocks(c, Out);
}

std::vector<uint8_t> ReadWholeFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  std::vector<uint8_t> data(size_t(std::max<int64_t>(0, f.Size())));
  if (!data.empty()) data.resize(size_t(std::max<int64_t>(0, f.Read(data.data(), int64_t(data.size())))));
  return data;
}

}  // namespace

int32_t InsertGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (!Progress.DoProgress(0)) return 0;
  const int64_t start = Stream.Position();
  std::vector<uint8_t> in(size_t(std::max<int64_t>(0, Stream.Size() - start)));
  if (!in.empty()) in.resize(size_t(std::max<int64_t>(0, Stream.Read(in.data(), int64_t(in.size())))));
  Stream.SetPosition(start);
  TCursor c{in.data(), in.size()};
  std::vector<uint8_t> out;
  uint8_t screen[7];
  if (!CopyHead(c, out, screen)) {
    // Not a GIF: nothing is written, and the caller is told.
    Progress.SetAborting();
    return 0;
  }
  out.insert(out.end(), screen, screen + 7);
  CopyGlobalTable(c, out, screen[4]);

  TGifFrameOut F;
  if (!PrepareGifFrame(Bitmap, IOParams, true, F)) {
    Progress.SetAborting();
    return 0;
  }
  if (!Progress.DoProgress(30)) return 0;
  const int N = IOParams.GIF_ImageIndex();
  std::vector<uint8_t> frame;
  AddGCE(frame, IOParams, F);
  AddDescriptor(frame, IOParams, F, uint8_t(0x80 | (IOParams.GIF_Interlaced ? 0x40 : 0) | (F.Depth - 1)));
  AddTable(frame, F.Table);
  GifLzwCompressToBuffer(frame, F.Height, F.Width, IOParams.GIF_Interlaced, F.Indices.data(), F.Depth);

  int C = 0, total = 0;
  bool inserted = false;
  auto insert = [&]() {
    out.insert(out.end(), frame.begin(), frame.end());
    inserted = true;
    ++total;
  };
  bool truncated = false;
  for (;;) {
    uint8_t b;
    if (!c.Byte(b)) b = 0x3B;  // the end of the data acts as the trailer
    if (b == 0x21) {
      if (c.pos < c.n && c.p[c.pos] == 0xF9 && C == N && !inserted) insert();
      uint8_t label;
      out.push_back(0x21);
      if (!c.Byte(label)) break;
      out.push_back(label);
      if (!CopySubBlocks(c, &out)) break;
    } else if (b == 0x2C) {
      // The first frame may lack a graphic control extension.
      if (N == 0 && C == 0 && !inserted) insert();
      out.push_back(0x2C);
      if (!CopyImage(c, &out)) {
        truncated = true;
        break;
      }
      ++C;
      ++total;
      if (C == N && !inserted) {
        if (!Progress.DoProgress(70)) return 0;
        insert();
      }
    } else if (b == 0x3B) {
      if (C == N && !inserted) insert();
      out.push_back(0x3B);
      break;
    }
  }
  if (truncated || !inserted || Progress.IsAborting()) {
    // A damaged file or an index past the frames: nothing is rewritten.
    Progress.SetAborting();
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
  {
    const std::vector<uint8_t> data = ReadWholeFile(FileName);
    work.Bytes() = data;
  }
  work.SetPosition(0);
  const int32_t result = InsertGifStream(work, Bitmap, IOParams, Progress);
  if (result > 0 && !Progress.IsAborting()) AtomicWriteFile(FileName, work.Memory(), work.Size());
  return result;
}

int32_t GifDeleteFrame(const std::string& FileName, int32_t FrameIndex, bool Save) {
  const std::vector<uint8_t> in = ReadWholeFile(FileName);
  TCursor c{in.data(), in.size()};
  std::vector<uint8_t> out;
  uint8_t screen[7];
  if (!CopyHead(c, out, screen)) return 0;
  out.insert(out.end(), screen, screen + 7);
  CopyGlobalTable(c, out, screen[4]);
  int C = 0, kept = 0;
  for (;;) {
    uint8_t b;
    if (!c.Byte(b) || c.AtLast()) break;  // the last byte counts as the trailer
    if (b == 0x21) {
      uint8_t label;
      if (!c.Byte(label)) break;
      if (label == 0xF9 && C == FrameIndex) {
        if (!CopySubBlocks(c, nullptr)) break;
      } else {
        out.push_back(0x21);
        out.push_back(label);
        if (!CopySubBlocks(c, &out)) break;
      }
    } else if (b == 0x2C) {
      if (C == FrameIndex) {
        if (!CopyImage(c, nullptr)) break;
      } else {
        out.push_back(0x2C);
        const bool complete = CopyImage(c, &out);
        ++kept;
        if (!complete) break;  // what is left of it stays in the copy
      }
      ++C;
    } else if (b == 0x3B) {
      break;
    }
  }
  out.push_back(0x3B);
  if (Save) AtomicWriteFile(FileName, out.data(), int64_t(out.size()));
  return kept;
}

void GifWriteLoopExtension(const std::string& FileName, uint16_t LoopCount, int32_t MinWidth, int32_t MinHeight) {
  const std::vector<uint8_t> in = ReadWholeFile(FileName);
  TCursor c{in.data(), in.size()};
  std::vector<uint8_t> out;
  uint8_t screen[7];
  if (!CopyHead(c, out, screen)) return;
  const int32_t w = std::clamp<int32_t>(std::max<int32_t>(MinWidth, Get16(screen)), 0, 65535);
  const int32_t h = std::clamp<int32_t>(std::max<int32_t>(MinHeight, Get16(screen + 2)), 0, 65535);
  Add16(out, uint32_t(w));
  Add16(out, uint32_t(h));
  out.insert(out.end(), screen + 4, screen + 7);
  CopyGlobalTable(c, out, screen[4]);
  // An existing looping extension right after the table is replaced.
  static const uint8_t kId[12] = {0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  if (c.n - c.pos >= 14 && c.p[c.pos] == 0x21 && c.p[c.pos + 1] == 0xFF && std::memcmp(c.p + c.pos + 2, kId, 12) == 0) {
    c.pos += 2;
    CopySubBlocks(c, nullptr);
  }
  out.insert(out.end(), {0x21, 0xFF});
  out.insert(out.end(), kId, kId + 12);
  out.insert(out.end(), {0x03, 0x01, uint8_t(LoopCount), uint8_t(LoopCount >> 8), 0x00});
  out.insert(out.end(), c.p + c.pos, c.p + c.n);
  AtomicWriteFile(FileName, out.data(), int64_t(out.size()));
}
