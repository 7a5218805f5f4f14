// Frame and page counts, the JPEG quality estimate, square pixels and page
// deletion.
#include "front/iecounts.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "record/iebufstreams.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/rewrite/rewritecheck.h"
#include "codecs/pdf/pdfiumlib.h"
#include "codecs/raster/ieico.h"
#include "codecs/raster/pcxfilter.h"
#include "codecs/dicom/iedicomread.h"
#include "codecs/tiff/tiffilt.h"
#include "codecs/wic/iewic.h"
#include "iebitmap.h"
#include "record/iecodecs.h"
#include "record/iefiletypes.h"
#include "front/ieframecodecs.h"
#include "front/ieinit.h"
#include "front/ieregistry.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

TIEMediaFileFrameCount IEMediaFileFrameCount = nullptr;

namespace {

// The codec table, wired up (these entries need no component).
const TIECodecTable& Codecs() {
  IEInitialiseImageLibrary();
  return IECodecs;
}

// Opens FileName for reading (deny write) and runs Count on it.
template <typename F>
int32_t WithReadStream(const std::string& FileName, F Count) {
  TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
  return Count(fs);
}

int32_t StreamCount(int32_t (*Fn)(TStream&), const std::string& FileName) {
  return WithReadStream(FileName, [&](TStream& s) { return Fn != nullptr ? Fn(s) : 0; });
}

// The scan's search: from the current position, while the position is below
// Limit, compares Pattern byte by byte; a mismatch restarts after the byte that
// broke the match. Answers where the match began (the stream is left just
// behind it), or -1.
int64_t SearchPattern(TStream& S, const char* Pattern, int64_t Limit) {
  const size_t len = std::strlen(Pattern);
  int64_t pos = S.Position();
  uint8_t b = 0;
  while (pos < Limit) {
    const int64_t start = pos;
    size_t matched = 0;
    while (matched < len) {
      if (S.Read(&b, 1) != 1) return -1;
      ++pos;
      if (b != (uint8_t)Pattern[matched]) break;
      ++matched;
    }
    if (matched == len) return start;
  }
  return -1;
}

// A decimal integer with an optional sign; false for anything else or a
// value outside 32 bits.
bool ParseInt32(const std::string& S, int32_t& Value) {
  if (S.empty() || S.size() > 11) return false;
  size_t i = 0;
  bool neg = false;
  if (S[0] == '+' || S[0] == '-') {
    neg = S[0] == '-';
    i = 1;
  }
  if (i >= S.size()) return false;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') return false;
    v = v * 10 + (S[i] - '0');
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  Value = (int32_t)v;
  return true;
}

// The root page-tree dictionary's /Count by a scan of the text; 0 when none.
int32_t ScanPdfPageCount(TStream& Input) {
  TIEBufferedReadStream S(Input, 8192, IEGetGlobalSettings().UseRelativeStreams);
  const int64_t size = S.Size();
  int64_t P = -2;
  for (;;) {
    S.SetPosition(P + 2);
    const int64_t open = SearchPattern(S, "<<", size);
    if (open < 0) return 0;
    P = SearchPattern(S, ">>", size);
    // A dictionary not closed before the end: no root dictionary follows.
    if (P < 0) return 0;
    S.SetPosition(open);
    const int64_t count = SearchPattern(S, "/Count ", P);
    if (count < 0) continue;
    S.SetPosition(open);
    if (SearchPattern(S, "/Parent", P) >= 0) continue;
    S.SetPosition(open);
    if (SearchPattern(S, "/Type /Pages", P) < 0) continue;
    const int64_t numStart = count + 7;
    S.SetPosition(numStart);
    const int64_t blank = SearchPattern(S, " ", P);
    if (blank < 0) return 0;
    // An integer of 32 bits needs at most 11 characters.
    const int64_t n = blank - numStart;
    if (n <= 0 || n > 11) return 0;
    std::string text((size_t)n, '\0');
    S.SetPosition(numStart);
    if (S.Read(text.data(), n) != n) return 0;
    int32_t value = 0;
    return ParseInt32(text, value) ? value : 0;
  }
}

int32_t PdfFilePages(const std::string& FileName) { return CountPdfFilePages(FileName, ""); }

int32_t WicFilePages(const std::string& FileName) { return WicFileFrameCount(FileName, 0); }

// The page count of each type whose descriptor says MultiPage and that the
// program reads; a file of any other type holds one picture.
struct TPageCounter {
  int32_t FileType;
  int32_t (*Count)(const std::string& FileName);
};

constexpr TPageCounter kPageCounters[] = {
    {ftTIFF, TiffFileImageCount}, {ftGIF, GifFileFrameCount},     {ftICO, IcoFileImageCount},
    {ftCUR, CurFileImageCount},   {ftPDF, PdfFilePages},          {ftDCX, DcxFileImageCount},
    {ftDICOM, DicomFileImageCount}, {ftHDP, WicFilePages},        {ftDDS, WicFilePages},
    {ftHEIF, WicFilePages},       {ftWEBP, WicFilePages},         {ftWIC, WicFilePages},
};

const TPageCounter* PageCounterOf(int32_t FileType) {
  for (const TPageCounter& C : kPageCounters)
    if (C.FileType == FileType) return &C;
  return nullptr;
}

}  // namespace

bool IECountsPages(int32_t FileType) { return PageCounterOf(FileType) != nullptr; }

int32_t GetFileFrameCount(const std::string& FileName) {
  const int32_t t = DetectFileFormat(FileName, 2);
  // A file of no type of its own may be a video.
  if (t == ftNone || t == ftAVI) return IEMediaFileFrameCount != nullptr ? IEMediaFileFrameCount(FileName) : 0;
  const TPageCounter* C = PageCounterOf(t);
  return C != nullptr ? C->Count(FileName) : 1;
}

int32_t CountPdfPages(TStream& Stream, const std::string& Password) {
  const int64_t pos = Stream.Position();
  struct Restore {
    TStream& s;
    int64_t p;
    ~Restore() {
      try {
        s.SetPosition(p);
      } catch (...) {
      }
    }
  } restore{Stream, pos};
  const TIECodecTable& c = Codecs();
  if (GetFormatInfo(ftPDF) != nullptr && c.IsPdfiumAvailable != nullptr && c.IsPdfiumAvailable(false, true)) {
    TPdfDocument Document;
    Document.LoadFromStream(Stream, Password);
    return Document.PageCount();
  }
  return ScanPdfPageCount(Stream);
}

int32_t CountPdfFilePages(const std::string& FileName, const std::string& Password) {
  return WithReadStream(FileName, [&](TStream& s) { return CountPdfPages(s, Password); });
}

int32_t EstimateJpegStreamQuality(TStream& Stream) {
  std::vector<int32_t> q;
  int32_t n = JpegReadDqtQualities(Stream, q);
  if (n <= 0) return 0;  // no quantisation table: no estimate
  if ((size_t)n > q.size()) n = (int32_t)q.size();
  if (n <= 0) return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += q[i];
  return (int32_t)(sum / n);
}

int32_t EstimateJpegFileQuality(const std::string& FileName) {
  return WithReadStream(FileName, [](TStream& s) { return EstimateJpegStreamQuality(s); });
}

void MakeSquarePixels(TIEBitmap& Bitmap, TIOParams& Params, bool Filtered) {
  const int32_t dpiX = Params.DpiX(), dpiY = Params.DpiY();
  const int32_t W = Params.Width(), H = Params.Height();
  if (dpiX == dpiY || dpiX <= 0 || dpiY <= 0) return;
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0 || W <= 0 || H <= 0) return;

  const bool taller = !(H < W);
  const double scaled = taller ? (double)W / dpiX * dpiY : (double)H / dpiY * dpiX;
  // A side that does not fit an Integer (resolutions from a file) leaves the
  // image as it is.
  if (!(scaled >= 1.0) || scaled > (double)std::numeric_limits<int32_t>::max()) return;
  const int32_t newW = taller ? (int32_t)scaled : W;
  const int32_t newH = taller ? H : (int32_t)scaled;

  // The pixels first: a size the bitmap cannot hold raises before the
  // parameters change.
  std::unique_ptr<TIEBitmap> alpha;
  if (Bitmap.HasAlphaChannel()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->Assign(*Bitmap.GetAlphaChannel());
  }
  TIEBitmap work;
  work.Assign(Bitmap);
  work.RemoveAlphaChannel(false);
  if (Filtered) {
    if (work.PixelFormat() != ie24RGB) work.SetPixelFormat(ie24RGB);
    work.Resample(newW, newH, IEGetGlobalSettings().DefaultResampleFilter);
  } else {
    work.Resample(newW, newH, rfNone);
  }
  if (alpha) {
    alpha->Resample(newW, newH, rfNone);
    work.AlphaChannel()->Assign(*alpha);
    work.AlphaChannel()->SyncFull();
  }
  Bitmap.Assign(work);

  if (taller) {
    Params.SetDpiX(dpiY);
    Params.SetWidth(newW);
  } else {
    Params.SetDpiY(dpiX);
    Params.SetHeight(newH);
  }
}

int32_t DeleteGifFrameFromFile(const std::string& FileName, int32_t Index) {
  // The frame is deleted in a private copy, which then replaces the file in
  // one atomic step: a failure leaves the file as it was.
  TIEWideFileStream original(FileName, fmOpenRead | fmShareDenyWrite);
  if (IEFrameCodecs().GifDeleteFrame == nullptr) return 0;
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  const std::filesystem::path work =
      std::filesystem::temp_directory_path(ec) /
      ("lmr-gifdel-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".gif");
  struct RemoveWork {
    std::filesystem::path p;
    ~RemoveWork() {
      std::error_code e;
      std::filesystem::remove(p, e);
    }
  } removeWork{work};
  {
    TIEWideFileStream copy(work.string(), fmCreate);
    copy.CopyFrom(original, 0);
  }
  const int32_t kept = IEFrameCodecs().GifDeleteFrame(work.string(), Index, true);
  TMemoryStream result;
  result.LoadFromFile(work.string());
  TMemoryStream before;
  before.LoadFromStream(original);
  if (result.Bytes() != before.Bytes()) AtomicWriteFile(FileName, result.Memory(), result.Size());
  return kept;
}

int32_t DeleteTiffPageFromFile(const std::string& FileName, int32_t Index) {
  // The page is deleted in a copy next to the file, which replaces it only
  // when the deletion completed.
  TIEWideFileStream original(FileName, fmOpenRead | fmShareDenyWrite);
  if (IEFrameCodecs().DeleteTiffPage == nullptr) return 0;
  int32_t kept = 0;
  AtomicWriteFile(FileName, [&](TStream& work) {
    work.CopyFrom(original, 0);
    work.SetPosition(0);
    kept = IEFrameCodecs().DeleteTiffPage(work, Index);
    // Every other page kept whole, checked before the file is replaced.
    const std::string Lost = IECheckRewriteStreams(original, work, TIERewriteCheck::PageEdit({Index}, {}));
    if (!Lost.empty()) throw EIEException("TIFF: " + Lost + "; the file was left unchanged");
  });
  return kept;
}

int32_t GifFileFrameCount(const std::string& FileName) {
  if (IEFrameCodecs().GifDeleteFrame == nullptr) return 0;
  try {
    return IEFrameCodecs().GifDeleteFrame(FileName, -1, false);
  } catch (...) {
    return 0;
  }
}

int32_t TiffFileImageCount(const std::string& FileName) { return StreamCount(&TiffImageCount, FileName); }
int32_t DcxFileImageCount(const std::string& FileName) { return StreamCount(&DcxImageCount, FileName); }
int32_t IcoFileImageCount(const std::string& FileName) { return StreamCount(&IcoImageCount, FileName); }
int32_t CurFileImageCount(const std::string& FileName) { return StreamCount(&CurImageCount, FileName); }
