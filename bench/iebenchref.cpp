// iebench's reference libraries (libtiff, giflib, TurboJPEG, libpng) on memory buffers.
#include "iebenchref.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/atomicfile.h"
#include "platform/rtl/hugepages.h"

namespace iebenchref {

void TOutBuffer::Free::operator()(uint8_t* P) const { std::free(P); }

// Returns room for Bytes, reusing the block when it is large enough: after Reserve(100),
// Reserve(60) gives the same block with size 60. Growing drops the old content and makes earlier
// pointers invalid. A new block is zeroed, a reused one keeps its old bytes. Null means the
// allocation failed, and the buffer is then empty.
uint8_t* TOutBuffer::Reserve(size_t Bytes) {
  if (!fBlock || Bytes > fCapacity) {
    // The old block goes before the new one is made, so both never take memory at once; size and
    // capacity are zeroed first so that a failed calloc leaves a consistent empty buffer.
    fBlock.reset();
    fCapacity = fSize = 0;
    // At least one byte is asked for, so that a request for zero bytes does not return null and
    // look like a failure.
    auto* P = static_cast<uint8_t*>(std::calloc(std::max<size_t>(Bytes, 1), 1));
    if (P == nullptr) return nullptr;
    // Given before the caller writes to the block, while a large fresh allocation may still have
    // no pages behind it.
    if (Bytes >= kIEHugePageBlock) IEAdviseHugePages(P, Bytes);
    fBlock.reset(P);
    fCapacity = Bytes;
  }
  fSize = Bytes;
  return fBlock.get();
}

namespace {

// ---- libtiff on memory

std::string gTiffError;

// libtiff's handler has no user pointer, so the text travels through gTiffError, where TiffFailure
// picks it up. A later error replaces an earlier one, and a message is cut at 511 characters.
void TiffErrorHandler(const char* Module, const char* Fmt, va_list Args) {
  char Buf[512];
  std::vsnprintf(Buf, sizeof Buf, Fmt, Args);
  gTiffError = std::string(Module != nullptr ? Module : "libtiff") + ": " + Buf;
}

// A file in memory with one position. A non-null Out means writing, and the size is then that of
// the vector as it grows; otherwise In and InSize give fixed input.
struct TMemTiff {
  std::vector<uint8_t>* Out = nullptr;  // writing
  const uint8_t* In = nullptr;          // reading
  uint64_t InSize = 0;
  uint64_t Pos = 0;

  uint64_t Size() const { return Out != nullptr ? Out->size() : InSize; }
};

// Also serves a TIFF being written, where it reads back from Out. At or past the end it returns 0,
// and a request reaching over the end is cut short.
tmsize_t MemRead(thandle_t H, void* Buf, tmsize_t N) {
  auto* M = static_cast<TMemTiff*>(H);
  if (N <= 0 || M->Pos >= M->Size()) return 0;
  const uint64_t Avail = M->Size() - M->Pos;
  const uint64_t Count = std::min<uint64_t>(Avail, uint64_t(N));
  const uint8_t* Src = M->Out != nullptr ? M->Out->data() : M->In;
  std::memcpy(Buf, Src + M->Pos, Count);
  M->Pos += Count;
  return tmsize_t(Count);
}

tmsize_t MemWrite(thandle_t H, void* Buf, tmsize_t N) {
  auto* M = static_cast<TMemTiff*>(H);
  if (M->Out == nullptr || N < 0) return -1;
  // Writing may start in the middle, for instance when libtiff goes back to fill in an offset, or
  // past the end, where resize fills the gap with zeros.
  const uint64_t End = M->Pos + uint64_t(N);
  if (End > M->Out->size()) M->Out->resize(End);
  std::memcpy(M->Out->data() + M->Pos, Buf, size_t(N));
  M->Pos = End;
  return N;
}

// toff_t is unsigned, so a step back arrives as a huge number; the cast to int64_t makes it
// negative again. A position past the end is accepted: MemRead then gives 0 and MemWrite extends
// the vector.
toff_t MemSeek(thandle_t H, toff_t Off, int Whence) {
  auto* M = static_cast<TMemTiff*>(H);
  int64_t Base = 0;
  if (Whence == SEEK_CUR)
    Base = int64_t(M->Pos);
  else if (Whence == SEEK_END)
    Base = int64_t(M->Size());
  const int64_t P = Base + int64_t(Off);
  if (P < 0) return toff_t(-1);
  M->Pos = uint64_t(P);
  return toff_t(P);
}

// Nothing to close: the TMemTiff and its buffer belong to the caller of OpenMem.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t H) { return static_cast<TMemTiff*>(H)->Size(); }

// Reading maps the buffer, as libtiff does with a file it opens itself.
int MemMap(thandle_t H, void** Base, toff_t* Size) {
  auto* M = static_cast<TMemTiff*>(H);
  // Output cannot be mapped, since the vector moves as it grows; 0 makes libtiff use MemRead
  // instead.
  if (M->In == nullptr) return 0;
  *Base = const_cast<uint8_t*>(M->In);
  *Size = M->InSize;
  return 1;
}
// Empty because MemMap handed out the caller's own buffer.
void MemUnmap(thandle_t, void*, toff_t) {}

// M is kept by address and must stay alive until TIFFClose. The handlers are set for the whole
// process, and clearing gTiffError keeps the message of an earlier run out of this one.
TIFF* OpenMem(TMemTiff& M, const char* Mode) {
  TIFFSetErrorHandler(TiffErrorHandler);
  TIFFSetWarningHandler(nullptr);
  gTiffError.clear();
  return TIFFClientOpen("memory", Mode, &M, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

std::string TiffFailure(const char* What) {
  return gTiffError.empty() ? std::string(What) : std::string(What) + " (" + gTiffError + ")";
}

// Rows must be packed with RowBytes each. RowsPerStrip is held between 1 and Height, as in the tag
// the callers set, so the strips match the directory: 10 rows at 4 to a strip give strips of 4, 4
// and 2 rows.
bool WriteTiffRows(TIFF* T, const uint8_t* Rows, int64_t RowBytes, int Height, int RowsPerStrip, std::string& Error) {
  const int Rps = std::max(1, std::min(RowsPerStrip, Height));
  for (int y = 0, Strip = 0; y < Height; y += Rps, Strip++) {
    const int N = std::min(Rps, Height - y);
    if (TIFFWriteEncodedStrip(T, uint32_t(Strip), const_cast<uint8_t*>(Rows + y * RowBytes), tmsize_t(N * RowBytes)) <
        0) {
      Error = TiffFailure("TIFFWriteEncodedStrip failed");
      return false;
    }
  }
  return true;
}

// ---- giflib on memory

struct TGifIn {
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
};

// Gives fewer bytes than asked for at the end of the data, which giflib takes as a read error. Pos
// never passes Size, so the subtraction cannot wrap.
int GifRead(GifFileType* G, GifByteType* Buf, int N) {
  auto* In = static_cast<TGifIn*>(G->UserData);
  const size_t Count = std::min(size_t(std::max(N, 0)), In->Size - In->Pos);
  std::memcpy(Buf, In->Data + In->Pos, Count);
  In->Pos += Count;
  return int(Count);
}

int GifWrite(GifFileType* G, const GifByteType* Buf, int N) {
  auto* Out = static_cast<std::vector<uint8_t>*>(G->UserData);
  Out->insert(Out->end(), Buf, Buf + N);
  return N;
}

}  // namespace

// RGB holds packed rows of Width * 3 bytes. The tags must be in place before the first strip is
// written, because libtiff fixes the layout and sets up the codec then.
bool WriteTiffRGB(const uint8_t* RGB, int Width, int Height, int Compression, int Predictor, int RowsPerStrip,
                  std::vector<uint8_t>& Out, std::string& Error) {
  Out.clear();
  TMemTiff M;
  M.Out = &Out;
  TIFF* T = OpenMem(M, "w");
  if (T == nullptr) {
    Error = TiffFailure("TIFFClientOpen failed");
    return false;
  }
  TIFFSetField(T, TIFFTAG_IMAGEWIDTH, uint32_t(Width));
  TIFFSetField(T, TIFFTAG_IMAGELENGTH, uint32_t(Height));
  TIFFSetField(T, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(T, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(T, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(T, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(T, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(T, TIFFTAG_COMPRESSION, Compression);
  // The predictor tag belongs to the LZW and Deflate codecs and is unknown to libtiff until the
  // compression has been set, hence this place after it and the test.
  if (Compression == kTiffLZW || Compression == kTiffDeflate) TIFFSetField(T, TIFFTAG_PREDICTOR, Predictor);
  TIFFSetField(T, TIFFTAG_ROWSPERSTRIP, uint32_t(std::max(1, std::min(RowsPerStrip, Height))));
  const bool Ok = WriteTiffRows(T, RGB, int64_t(Width) * 3, Height, RowsPerStrip, Error);
  // Closing writes the directory through M, so Out is a whole TIFF only after this call. It runs
  // after a failed strip as well, to release T.
  TIFFClose(T);
  return Ok;
}

// Bits holds rows of one bit per pixel, padded to whole bytes. The whole image goes into one
// strip, so its code is a single Group 4 run that TiffG4ToPdf can lift out. A non-null Strip
// receives its place in Out.
bool WriteTiffG4(const uint8_t* Bits, int Width, int Height, std::vector<uint8_t>& Out, std::string& Error,
                 TByteSpan* Strip) {
  Out.clear();
  TMemTiff M;
  M.Out = &Out;
  TIFF* T = OpenMem(M, "w");
  if (T == nullptr) {
    Error = TiffFailure("TIFFClientOpen failed");
    return false;
  }
  TIFFSetField(T, TIFFTAG_IMAGEWIDTH, uint32_t(Width));
  TIFFSetField(T, TIFFTAG_IMAGELENGTH, uint32_t(Height));
  TIFFSetField(T, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(T, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(T, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(T, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(T, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(T, TIFFTAG_ROWSPERSTRIP, uint32_t(Height));
  // Rows round up to whole bytes: a width of 10 takes (10 + 7) / 8 = 2.
  bool Ok = WriteTiffRows(T, Bits, (int64_t(Width) + 7) / 8, Height, Height, Error);
  if (Ok && Strip != nullptr) {
    // The strip is in Out once written; the directory that TIFFClose adds
    // goes after it.
    const uint64_t* Offsets = nullptr;
    // libtiff hands out pointers into its own tables, valid while T is open, so the values are
    // copied into Strip before TIFFClose.
    const uint64_t* Counts = nullptr;
    Ok = TIFFGetField(T, TIFFTAG_STRIPOFFSETS, &Offsets) == 1 && TIFFGetField(T, TIFFTAG_STRIPBYTECOUNTS, &Counts) == 1 &&
         Offsets != nullptr && Counts != nullptr;
    if (Ok) *Strip = {size_t(Offsets[0]), size_t(Counts[0])};
    else Error = "libtiff does not give the strip's place";
  }
  TIFFClose(T);
  // The span is checked against the finished file, so a caller can use it on Out without a further
  // check.
  return Ok && (Strip == nullptr || Strip->Offset + Strip->Length <= Out.size());
}

bool DecodeTiff(const std::vector<uint8_t>& Data, TTiffPixels& Pixels, std::string& Error) {
  return DecodeTiff(Data.data(), Data.size(), Pixels, Error);
}

namespace {

// Every strip of the current page of the open TIFF T read with
// TIFFReadEncodedStrip into one buffer.
bool DecodeTiffPage(TIFF* T, TTiffPixels& Pixels, std::string& Error) {
  // Pixels.Data is reused between calls, and its other fields are filled before the strips are
  // read, so after a failure they describe the page while the pixels may be incomplete.
  uint32_t W = 0, H = 0, Rps = 0;
  TIFFGetField(T, TIFFTAG_IMAGEWIDTH, &W);
  TIFFGetField(T, TIFFTAG_IMAGELENGTH, &H);
  TIFFGetFieldDefaulted(T, TIFFTAG_ROWSPERSTRIP, &Rps);
  // Without the tag libtiff's default is the largest 32-bit value, meaning one strip for the page;
  // cutting it to H keeps the offsets below within the page.
  Rps = std::max<uint32_t>(1, std::min(Rps, H));
  const int64_t RowBytes = TIFFScanlineSize64(T);
  const int64_t Total = RowBytes * int64_t(H);
  // A page without rows still reserves one byte, so null means just a lack of memory.
  if (Pixels.Data.Reserve(size_t(std::max<int64_t>(Total, 1))) == nullptr) {
    Error = "no memory for the pixels";
    return false;
  }
  Pixels.Size = Total;
  Pixels.Width = int(W);
  Pixels.Height = int(H);
  Pixels.RowBytes = RowBytes;
  // Stays in force when the page has no such tag, as TIFFGetField then leaves the variable alone.
  uint16_t Photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetField(T, TIFFTAG_PHOTOMETRIC, &Photometric);
  Pixels.Photometric = Photometric;
  bool Ok = true;
  const uint32_t Strips = TIFFNumberOfStrips(T);
  Pixels.Strips = int(Strips);
  for (uint32_t s = 0; s < Strips && Ok; s++) {
    const int64_t Offset = int64_t(s) * Rps * RowBytes;
    // Strips beyond the buffer are not read. With separate planes the row size covers one plane
    // and the strip count covers them all, so just the first plane is kept, though Pixels.Strips
    // counts every strip.
    if (Offset >= Total) break;
    // The last strip may be shorter: 10 rows at 4 to a strip leave 2 rows for strip 2, which
    // starts at row 8.
    const int64_t Want = std::min<int64_t>(int64_t(Rps) * RowBytes, Total - Offset);
    if (TIFFReadEncodedStrip(T, s, Pixels.Data.Data() + Offset, tmsize_t(Want)) < 0) {
      Error = TiffFailure("TIFFReadEncodedStrip failed");
      Ok = false;
    }
  }
  return Ok;
}

// DecodeTiffPage of the first page; T is closed.
bool DecodeOpenTiff(TIFF* T, TTiffPixels& Pixels, std::string& Error) {
  // T is taken over here and closed on success and failure alike; callers must not touch it
  // afterwards.
  const bool Ok = DecodeTiffPage(T, Pixels, Error);
  TIFFClose(T);
  return Ok;
}

}  // namespace

bool DecodeTiff(const uint8_t* Data, size_t Size, TTiffPixels& Pixels, std::string& Error) {
  TMemTiff M;
  M.In = Data;
  M.InSize = Size;
  TIFF* T = OpenMem(M, "r");
  if (T == nullptr) {
    Error = TiffFailure("TIFFClientOpen failed");
    return false;
  }
  return DecodeOpenTiff(T, Pixels, Error);
}

// Lets libtiff open and read the file itself, unlike DecodeTiff, which goes through the memory
// callbacks.
bool DecodeTiffFile(const std::string& Path, TTiffPixels& Pixels, std::string& Error) {
  TIFF* T = TIFFOpen(Path.c_str(), "r");
  if (T == nullptr) {
    Error = TiffFailure("TIFFOpen failed");
    return false;
  }
  return DecodeOpenTiff(T, Pixels, Error);
}

// Counts the runs in the coded bytes without unpacking them. The compression tag is not looked at,
// so Data must hold PackBits strips.
bool CountPackBitsRuns(const std::vector<uint8_t>& Data, TPackBitsRuns& Runs, std::string& Error) {
  TMemTiff M;
  M.In = Data.data();
  M.InSize = Data.size();
  TIFF* T = OpenMem(M, "r");
  if (T == nullptr) {
    Error = TiffFailure("TIFFClientOpen failed");
    return false;
  }
  Runs = TPackBitsRuns();
  Runs.Strips = int(TIFFNumberOfStrips(T));
  std::vector<uint8_t> Raw;
  bool Ok = true;
  for (uint32_t s = 0; Ok && s < uint32_t(Runs.Strips); s++) {
    const uint64_t* Counts = nullptr;
    Ok = TIFFGetField(T, TIFFTAG_STRIPBYTECOUNTS, &Counts) == 1 && Counts != nullptr;
    if (!Ok) break;
    // Sized from the strip's coded length, as TIFFReadRawStrip copies the bytes as they stand in
    // the file.
    Raw.resize(size_t(Counts[s]));
    const tmsize_t Got = TIFFReadRawStrip(T, s, Raw.data(), tmsize_t(Raw.size()));
    Ok = Got >= 0;
    for (size_t i = 0; Ok && i < size_t(Got);) {
      // The header byte is signed. From 0 up, H + 1 literal bytes follow: 2 means 3 bytes. From
      // -127 to -1, one byte is repeated 1 - H times: FE is -2 and gives 3. The value -128 is a
      // filler with no data and counts as neither.
      const int H = int8_t(Raw[i++]);
      if (H >= 0) {
        Runs.Literal++, Runs.LiteralBytes += H + 1;
        i += size_t(H) + 1;
      } else if (H != -128) {
        Runs.Repeat++, Runs.RepeatBytes += 1 - H;
        i++;
      }
    }
  }
  if (!Ok) Error = TiffFailure("TIFFReadRawStrip failed");
  TIFFClose(T);
  return Ok;
}

// Pages is grown but not shrunk, so that the buffers serve the next call; entries from Count on
// are leftovers. After a failed page Count includes that page.
bool DecodeTiffPages(const std::string& Path, std::vector<TTiffPixels>& Pages, int& Count, std::string& Error) {
  TIFFSetErrorHandler(TiffErrorHandler);
  TIFFSetWarningHandler(nullptr);
  gTiffError.clear();
  Count = 0;
  TIFF* T = TIFFOpen(Path.c_str(), "r");
  if (T == nullptr) {
    Error = TiffFailure("TIFFOpen failed");
    return false;
  }
  bool Ok = true;
  do {
    if (size_t(Count) >= Pages.size()) Pages.emplace_back();
    Ok = DecodeTiffPage(T, Pages[size_t(Count)], Error);
    // TIFFReadDirectory in the loop's condition moves T to the next page and gives 0 after the
    // last.
    Count++;
  } while (Ok && TIFFReadDirectory(T));
  TIFFClose(T);
  return Ok;
}

namespace {

// ---- a one-page PDF of one image

// The PDF's objects with the image's code in the last one: the catalog, the
// page tree, the page, its content (the image scaled to fit the page at the
// top left) and the image, whose dictionary entries past its size are Image.
void PutImagePdf(TStream& S, const uint8_t* Code, size_t Length, int Width, int Height, const std::string& Image,
                 double PaperW, double PaperH) {
  // snprintf returns the length the whole text would have had, so the count is cut to the 511
  // characters that fit in Text.
  auto Put = [&S](const char* Fmt, auto... Args) {
    char Text[512];
    const int N = std::snprintf(Text, sizeof Text, Fmt, Args...);
    S.WriteBuffer(Text, std::min<int64_t>(N, int64_t(sizeof Text) - 1));
  };
  // One scale for both axes keeps the proportions. On 600 x 800 paper a 1200 x 800 image gets
  // min(0.5, 1) = 0.5 and is drawn at 600 x 400. PDF's origin is at the bottom left, so the image
  // is raised by PaperH - Dh = 400 to touch the top.
  const double Scale = std::min(PaperW / Width, PaperH / Height);
  const double Dw = std::nearbyint(Width * Scale), Dh = std::nearbyint(Height * Scale);
  char Content[128];
  const int ContentLen = std::snprintf(Content, sizeof Content, "q %g 0 0 %g 0 %g cm /Im0 Do Q", Dw, Dh, PaperH - Dh);
  std::vector<int64_t> Offsets;
  // Notes where the object starts and numbers it by its turn, from 1. The references in the texts
  // below (2 0 R, 5 0 R and so on) are fixed, so the order of these calls must not change.
  auto Object = [&](const char* Fmt, auto... Args) {
    Offsets.push_back(S.Position());
    Put("%zu 0 obj\n", Offsets.size());
    Put(Fmt, Args...);
  };
  // Passed as an argument because the text has percent signs of its own. The four bytes above 127
  // in the second line mark the file as binary for programs that would treat it as text.
  Put("%s", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  Object("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  Object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
  Object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Resources << /XObject << /Im0 5 0 R >> >> "
         "/Contents 4 0 R >>\nendobj\n",
         PaperW, PaperH);
  Object("<< /Length %d >>\nstream\n%s\nendstream\nendobj\n", ContentLen, Content);
  Object("<< /Type /XObject /Subtype /Image /Width %d /Height %d %s /Length %zu >>\nstream\n", Width, Height,
         Image.c_str(), Length);
  // The code goes in unchanged, which is why Image must name the matching filter. The line end
  // written after it is not part of /Length.
  S.WriteBuffer(Code, int64_t(Length));
  Put("%s", "\nendstream\nendobj\n");
  const int64_t Xref = S.Position();
  // The table has one entry more than there are objects, since entry 0 is the head of the free
  // list.
  Put("xref\n0 %zu\n0000000000 65535 f \n", Offsets.size() + 1);
  // Each entry must be exactly 20 bytes, as readers find them by multiplication: 10 digits, a
  // space, 5 digits, a space, the letter, a space and the line end.
  for (int64_t O : Offsets) Put("%010lld 00000 n \n", (long long)O);
  Put("trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%lld\n%%%%EOF\n", Offsets.size() + 1, (long long)Xref);
}

}  // namespace

// Decodes the first page and codes it again as one strip, whatever strips Source had. The pixels
// go on as packed one-bit rows, so Source must be a bilevel TIFF. Pixels belongs to the caller,
// who can reuse its buffer.
bool TiffG4ToPdf(const std::string& Source, const std::string& Target, double PaperW, double PaperH,
                 TTiffPixels& Pixels, std::string& Error) {
  TIFFSetErrorHandler(TiffErrorHandler);
  TIFFSetWarningHandler(nullptr);
  gTiffError.clear();
  TIFF* T = TIFFOpen(Source.c_str(), "r");
  if (T == nullptr) {
    Error = TiffFailure("TIFFOpen failed");
    return false;
  }
  if (!DecodeOpenTiff(T, Pixels, Error)) return false;
  std::vector<uint8_t> Coded;
  TByteSpan Strip;
  if (!WriteTiffG4(Pixels.Data.Data(), Pixels.Width, Pixels.Height, Coded, Error, &Strip)) return false;
  // The decoded bits are 1 = black on a min-is-white page, 1 = white on a
  // min-is-black one; the encoder codes 1 bits as black runs either way.
  const bool BlackIs1 = Pixels.Photometric == PHOTOMETRIC_MINISBLACK;
  // Written as the image library writes a file (the same atomic replace).
  return TryAtomicWriteFile(Target, [&](TStream& S) {
    char Image[200];
    std::snprintf(Image, sizeof Image,
                  "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                  "/Columns %d /Rows %d /BlackIs1 %s >>",
                  Pixels.Width, Pixels.Height, BlackIs1 ? "true" : "false");
    // Takes just the strip out of Coded, leaving out the TIFF header and directory, which a PDF
    // filter could not read.
    PutImagePdf(S, Coded.data() + Strip.Offset, Strip.Length, Pixels.Width, Pixels.Height, Image, PaperW, PaperH);
  }, &Error);
}

// Decodes all frames through giflib's DGifSlurp. Rgb, when given, receives the first frame alone,
// at the frame's own size and not that of the screen. Frames is 0 after a failure.
bool SlurpGif(const uint8_t* Data, size_t Size, int& Frames, std::string& Error, std::vector<uint8_t>* Rgb) {
  TGifIn In{Data, Size};
  int Err = 0;
  GifFileType* G = DGifOpen(&In, GifRead, &Err);
  if (G == nullptr) {
    Error = std::string("DGifOpen failed: ") + GifErrorString(Err);
    return false;
  }
  bool Ok = DGifSlurp(G) == GIF_OK;
  if (!Ok) Error = std::string("DGifSlurp failed: ") + GifErrorString(G->Error);
  Frames = Ok ? G->ImageCount : 0;
  if (Ok && Rgb != nullptr && G->ImageCount > 0) {
    const SavedImage& F = G->SavedImages[0];
    // A frame's own colour table goes before the global one. With neither, or for an index outside
    // the table, the pixels stay black from the assign below.
    const ColorMapObject* Map = F.ImageDesc.ColorMap != nullptr ? F.ImageDesc.ColorMap : G->SColorMap;
    const size_t N = size_t(F.ImageDesc.Width) * size_t(F.ImageDesc.Height);
    Rgb->assign(N * 3, 0);
    for (size_t i = 0; i < N && Map != nullptr; i++) {
      const int Index = F.RasterBits[i];
      if (Index < Map->ColorCount) {
        (*Rgb)[3 * i] = Map->Colors[Index].Red;
        (*Rgb)[3 * i + 1] = Map->Colors[Index].Green;
        (*Rgb)[3 * i + 2] = Map->Colors[Index].Blue;
      }
    }
  }
  DGifCloseFile(G, &Err);
  return Ok;
}

// Plays the animation onto one canvas and stores the full picture after each frame. Each buffer in
// Frames holds Width * Height * 3 bytes of RGB, then Width * Height bytes of alpha. Buffers are
// reused, so Frames may be longer than Count.
bool CoalesceGif(const uint8_t* Data, size_t Size, std::vector<TOutBuffer>& Frames, int& Count, int& Width,
                 int& Height, std::string& Error) {
  TGifIn In{Data, Size};
  int Err = 0;
  GifFileType* G = DGifOpen(&In, GifRead, &Err);
  if (G == nullptr) {
    Error = std::string("DGifOpen failed: ") + GifErrorString(Err);
    return false;
  }
  bool Ok = DGifSlurp(G) == GIF_OK;
  if (!Ok) Error = std::string("DGifSlurp failed: ") + GifErrorString(G->Error);
  // After a failed read Count is 0 and the loop does not run, but the code still reaches
  // DGifCloseFile.
  Count = Ok ? G->ImageCount : 0;
  Width = G->SWidth;
  Height = G->SHeight;
  const size_t Bytes = size_t(Width) * size_t(Height) * 3;
  // The canvas starts as the background colour (black without a table).
  std::vector<uint8_t> Canvas(Bytes, 0), Saved;
  if (G->SColorMap != nullptr && G->SBackGroundColor < G->SColorMap->ColorCount)
    for (size_t i = 0; i < Bytes; i += 3) {
      const GifColorType& C = G->SColorMap->Colors[G->SBackGroundColor];
      Canvas[i] = C.Red, Canvas[i + 1] = C.Green, Canvas[i + 2] = C.Blue;
    }
  // Kept unchanged, so that DISPOSE_BACKGROUND can restore parts of the canvas from it.
  const std::vector<uint8_t> Background = Canvas;
  // Where a frame has drawn (255) and where the background shows (0).
  const size_t Pixels = size_t(Width) * size_t(Height);
  std::vector<uint8_t> Alpha(Pixels, 0), SavedAlpha;
  for (int f = 0; Ok && f < Count; f++) {
    const SavedImage& F = G->SavedImages[f];
    GraphicsControlBlock Gcb{};
    // A zero here would make colour index 0 transparent; NO_TRANSPARENT_COLOR is negative and
    // matches no index.
    Gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(G, f, &Gcb);
    const ColorMapObject* Map = F.ImageDesc.ColorMap != nullptr ? F.ImageDesc.ColorMap : G->SColorMap;
    const int L = F.ImageDesc.Left, T = F.ImageDesc.Top, W = F.ImageDesc.Width, H = F.ImageDesc.Height;
    // Must come before the frame is drawn, as it is this state that returns once the frame has
    // been stored.
    if (Gcb.DisposalMode == DISPOSE_PREVIOUS) Saved = Canvas, SavedAlpha = Alpha;
    for (int y = 0; y < H && Map != nullptr; y++) {
      // A frame may reach past the screen, so rows and columns outside it are skipped; otherwise
      // At would point outside the canvas.
      if (T + y < 0 || T + y >= Height) continue;
      for (int x = 0; x < W; x++) {
        if (L + x < 0 || L + x >= Width) continue;
        const int Index = F.RasterBits[size_t(y) * size_t(W) + size_t(x)];
        // A skipped pixel keeps the colour and the alpha that earlier frames left there.
        if (Index == Gcb.TransparentColor || Index >= Map->ColorCount) continue;
        const size_t At = size_t(T + y) * size_t(Width) + size_t(L + x);
        uint8_t* P = &Canvas[At * 3];
        P[0] = Map->Colors[Index].Red, P[1] = Map->Colors[Index].Green, P[2] = Map->Colors[Index].Blue;
        Alpha[At] = 255;
      }
    }
    if (size_t(f) >= Frames.size()) Frames.emplace_back();
    // The picture is stored before the disposal below, which affects just what the next frame is
    // drawn on.
    uint8_t* Out = Frames[size_t(f)].Reserve(Bytes + Pixels);
    if (Out == nullptr) {
      Error = "no memory for the frames";
      Ok = false;
      break;
    }
    std::memcpy(Out, Canvas.data(), Bytes);
    std::memcpy(Out + Bytes, Alpha.data(), Pixels);
    // What the next frame is drawn on.
    if (Gcb.DisposalMode == DISPOSE_BACKGROUND) {
      // Clears the frame's whole rectangle, cut to the screen, including pixels this frame left
      // transparent, and sets their alpha back to 0.
      for (int y = std::max(T, 0); y < std::min(T + H, Height); y++)
        for (int x = std::max(L, 0); x < std::min(L + W, Width); x++) {
          const size_t At = size_t(y) * size_t(Width) + size_t(x);
          std::memcpy(&Canvas[At * 3], &Background[At * 3], 3);
          Alpha[At] = 0;
        }
    } else if (Gcb.DisposalMode == DISPOSE_PREVIOUS) {
      Canvas = Saved;
      Alpha = SavedAlpha;
    }
  }
  DGifCloseFile(G, &Err);
  return Ok;
}

namespace {

// The row of the file's Line-th line in an interlaced frame of Height rows.
int GifInterlacedRow(int Line, int Height) {
  static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int Pass = 0; Pass < 4; Pass++) {
    // Rounds up the number of rows in the pass; the test gives 0 when the image ends before the
    // pass's first row.
    const int Rows = Height > kStart[Pass] ? (Height - kStart[Pass] + kStep[Pass] - 1) / kStep[Pass] : 0;
    if (Line < Rows) return kStart[Pass] + Line * kStep[Pass];
    Line -= Rows;
  }
  return 0;
}

// Steps over an extension block and its sub-blocks.
bool SkipGifExtension(GifFileType* G) {
  int Code = 0;
  GifByteType* Ext = nullptr;
  if (DGifGetExtension(G, &Code, &Ext) != GIF_OK) return false;
  // giflib sets Ext to null at the block's terminator. Stopping sooner would leave sub-blocks to
  // be read as the next record.
  while (Ext != nullptr)
    if (DGifGetExtensionNext(G, &Ext) != GIF_OK) return false;
  return true;
}

// Reads up to the first image and leaves the rest of the file alone. A file that ends without an
// image counts as a failure. Indices receives one byte for each pixel.
bool ReadGifFrame(GifFileType* G, TOutBuffer& Indices, int& Width, int& Height) {
  for (;;) {
    GifRecordType Type;
    if (DGifGetRecordType(G, &Type) != GIF_OK) return false;
    if (Type == EXTENSION_RECORD_TYPE) {
      if (!SkipGifExtension(G)) return false;
      continue;
    }
    if (Type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(G) != GIF_OK) return false;
    Width = G->Image.Width;
    Height = G->Image.Height;
    uint8_t* Rows = Indices.Reserve(size_t(Width) * size_t(Height));
    if (Rows == nullptr) return false;
    for (int Line = 0; Line < Height; Line++) {
      // DGifGetLine gives the lines in file order, so an interlaced line is put straight into its
      // final row.
      const int y = G->Image.Interlace ? GifInterlacedRow(Line, Height) : Line;
      if (DGifGetLine(G, Rows + size_t(y) * size_t(Width), Width) != GIF_OK) return false;
    }
    return true;
  }
}

}  // namespace

// Unlike SlurpGif, it stops after the first frame. Indices holds the raw colour indices; Rgb, when
// given, holds the same pixels through the colour table.
bool DecodeGifFrame(const uint8_t* Data, size_t Size, TOutBuffer& Indices, int& Width, int& Height,
                    std::string& Error, std::vector<uint8_t>* Rgb) {
  TGifIn In{Data, Size};
  int Err = 0;
  GifFileType* G = DGifOpen(&In, GifRead, &Err);
  if (G == nullptr) {
    Error = std::string("DGifOpen failed: ") + GifErrorString(Err);
    return false;
  }
  const bool Ok = ReadGifFrame(G, Indices, Width, Height);
  if (!Ok) Error = std::string("giflib could not decode the first frame: ") + GifErrorString(G->Error);
  // Points into G, so the conversion must be done before DGifCloseFile.
  const ColorMapObject* Map = G->Image.ColorMap != nullptr ? G->Image.ColorMap : G->SColorMap;
  if (Ok && Rgb != nullptr) {
    const size_t N = size_t(Width) * size_t(Height);
    Rgb->assign(N * 3, 0);
    for (size_t i = 0; i < N && Map != nullptr; i++)
      if (const int Index = Indices.Data()[i]; Index < Map->ColorCount) {
        (*Rgb)[3 * i] = Map->Colors[Index].Red;
        (*Rgb)[3 * i + 1] = Map->Colors[Index].Green;
        (*Rgb)[3 * i + 2] = Map->Colors[Index].Blue;
      }
  }
  DGifCloseFile(G, &Err);
  return Ok;
}

// Makes a test animation: a full first frame, then patches of a quarter of the width and height
// that move over it. The content depends on the arguments alone, so equal calls give equal pixels.
bool WriteAnimatedGif(int Width, int Height, int Frames, std::vector<uint8_t>& Out, std::string& Error) {
  Out.clear();
  int Err = 0;
  GifFileType* G = EGifOpen(&Out, GifWrite, &Err);
  if (G == nullptr) {
    Error = std::string("EGifOpen failed: ") + GifErrorString(Err);
    return false;
  }
  // A 6 x 7 x 6 colour cube and a grey ramp fill the 256 entries.
  GifColorType Colors[256];
  int n = 0;
  for (int r = 0; r < 6; r++)
    for (int g = 0; g < 7; g++)
      for (int b = 0; b < 6; b++) Colors[n++] = GifColorType{uint8_t(r * 51), uint8_t(g * 42), uint8_t(b * 51)};
  for (int i = 0; n < 256; i++, n++) {
    // The cube takes entries 0 to 251, so four remain: i = 0 to 3 gives the greys 8, 24, 40 and
    // 56.
    const uint8_t v = uint8_t(8 + i * 16);
    Colors[n] = GifColorType{v, v, v};
  }
  ColorMapObject* Map = GifMakeMapObject(256, Colors);
  bool Ok = Map != nullptr;
  // Must come before the screen descriptor, which writes the version into the header; the graphics
  // control extensions below need GIF89a.
  EGifSetGifVersion(G, true);
  if (Ok) Ok = EGifPutScreenDesc(G, Width, Height, 8, 0, Map) == GIF_OK;
  // The lower bound of 1 matters for small images: a width of 3 would give 3 / 4 = 0.
  const int PW = std::max(1, std::min(Width, Width / 4)), PH = std::max(1, std::min(Height, Height / 4));
  std::vector<GifPixelType> Line(size_t(std::max(Width, 1)));
  for (int f = 0; f < Frames && Ok; f++) {
    GraphicsControlBlock Gcb{};
    Gcb.DisposalMode = DISPOSE_DO_NOT;
    Gcb.DelayTime = 4;
    Gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType Ext[4];
    const size_t ExtLen = EGifGCBToExtension(&Gcb, Ext);
    // A graphics control extension applies to the image after it, so it is written before each
    // image descriptor. The delay of 4 is in hundredths of a second.
    Ok = EGifPutExtension(G, GRAPHICS_EXT_FUNC_CODE, int(ExtLen), Ext) == GIF_OK;
    const int FW = f == 0 ? Width : PW, FH = f == 0 ? Height : PH;
    // The remainder keeps the patch within the screen: at width 100 the patch is 25 wide and frame
    // 3 starts at 111 % 76 = 35, where 75 is the furthest start.
    const int Left = f == 0 ? 0 : (f * 37) % std::max(1, Width - PW + 1);
    const int Top = f == 0 ? 0 : (f * 23) % std::max(1, Height - PH + 1);
    if (Ok) Ok = EGifPutImageDesc(G, Left, Top, FW, FH, false, nullptr) == GIF_OK;
    for (int y = 0; y < FH && Ok; y++) {
      for (int x = 0; x < FW; x++) {
        // Smooth bands with a frame-dependent shift, so runs vary from frame to frame.
        const int v = ((x + Left) / 3 + (y + Top) / 5 + f * 7) % 252;
        // Where x and y agree in their low four bits, diagonals of grey entries (252 to 255,
        // changing with f) break the bands. The bands stay within 0 to 251, the colour cube: at x
        // = 7, y = 2 in frame 0 the index is 7 / 3 + 2 / 5 = 2.
        Line[size_t(x)] = GifPixelType(((x ^ y) & 15) == 0 ? 252 + (f & 3) : v);
      }
      Ok = EGifPutLine(G, Line.data(), FW) == GIF_OK;
    }
  }
  // G->Error is read before EGifCloseFile, which frees G. An error in closing is reported just
  // when no earlier one was.
  if (!Ok) Error = std::string("giflib write failed: ") + GifErrorString(G->Error);
  if (EGifCloseFile(G, &Err) != GIF_OK && Ok) {
    Error = std::string("EGifCloseFile failed: ") + GifErrorString(Err);
    Ok = false;
  }
  GifFreeMapObject(Map);
  return Ok;
}

// ---- TurboJPEG

namespace {

// A TurboJPEG handle released at scope end.
struct TTurbo {
  tjhandle H;
  explicit TTurbo(tjhandle Handle) : H(Handle) {}
  ~TTurbo() {
    if (H != nullptr) tjDestroy(H);
  }
};

}  // namespace

// W and H receive the scaled size, and RGB packed rows of W * 3 bytes. After a failure they may
// already have been changed.
bool DecodeJpegTurbo(const uint8_t* Data, size_t Size, int ScaleDenom, TOutBuffer& RGB, int& W, int& H,
                     std::string& Error) {
  TTurbo T(tjInitDecompress());
  int Sub = 0, Cs = 0;
  if (T.H == nullptr || tjDecompressHeader3(T.H, Data, (unsigned long)Size, &W, &H, &Sub, &Cs) != 0) {
    Error = T.H != nullptr ? tjGetErrorStr2(T.H) : "no TurboJPEG handle";
    return false;
  }
  // TJSCALED rounds up: 1001 pixels at 1/8 give 126. Handing these sizes to tjDecompress2 is what
  // selects the scaling, so they must be computed with the library's own macro.
  W = TJSCALED(W, (tjscalingfactor{1, ScaleDenom}));
  H = TJSCALED(H, (tjscalingfactor{1, ScaleDenom}));
  uint8_t* Out = RGB.Reserve(size_t(W) * size_t(H) * 3);
  if (Out == nullptr) {
    Error = "no memory for the pixels";
    return false;
  }
  if (tjDecompress2(T.H, Data, (unsigned long)Size, Out, W, W * 3, H, TJPF_RGB, 0) != 0) {
    Error = tjGetErrorStr2(T.H);
    return false;
  }
  return true;
}

// Codes into the caller's reusable buffer. Length is the size of the JPEG; the size of Out stays
// at the upper bound reserved for it.
bool EncodeJpegTurbo(const uint8_t* RGB, int W, int H, int Quality, TOutBuffer& Out, size_t& Length,
                     std::string& Error) {
  TTurbo T(tjInitCompress());
  // tjBufSize gives the largest size a JPEG of these dimensions can take. TJFLAG_NOREALLOC relies
  // on it: TurboJPEG must not reallocate a block that belongs to Out.
  unsigned long Len = tjBufSize(W, H, TJSAMP_420);
  unsigned char* Buf = Out.Reserve(Len);
  if (Buf == nullptr) {
    Error = "no memory for the file";
    return false;
  }
  if (T.H == nullptr ||
      tjCompress2(T.H, RGB, W, W * 3, H, TJPF_RGB, &Buf, &Len, TJSAMP_420, Quality,
                  TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    Error = T.H != nullptr ? tjGetErrorStr2(T.H) : "no TurboJPEG handle";
    return false;
  }
  Length = Len;
  return true;
}

bool EncodeJpegTurbo(const uint8_t* RGB, int W, int H, int Quality, std::vector<uint8_t>& Out, std::string& Error) {
  TTurbo T(tjInitCompress());
  // A null buffer lets TurboJPEG allocate one itself, which must be released with tjFree on
  // success and failure alike.
  unsigned char* Buf = nullptr;
  unsigned long Len = 0;
  if (T.H == nullptr || tjCompress2(T.H, RGB, W, W * 3, H, TJPF_RGB, &Buf, &Len, TJSAMP_420, Quality,
                                      TJFLAG_ACCURATEDCT) != 0) {
    Error = T.H != nullptr ? tjGetErrorStr2(T.H) : "no TurboJPEG handle";
    tjFree(Buf);
    return false;
  }
  Out.assign(Buf, Buf + Len);
  tjFree(Buf);
  return true;
}

}  // namespace iebenchref

// ---- libpng on memory

namespace iebenchref {
namespace {

// Serves as both the I/O pointer and the error pointer of libpng, so it must outlive the png
// structure.
struct TPngMem {
  const uint8_t* In = nullptr;
  size_t Size = 0, Pos = 0;
  std::vector<uint8_t>* Out = nullptr;
  std::string Error;
};

void PngMemRead(png_structp Png, png_bytep Data, size_t N) {
  auto* M = static_cast<TPngMem*>(png_get_io_ptr(Png));
  // png_error does not return: it ends in PngMemError's jump, so the copy below runs only when all
  // N bytes are there.
  if (M->Size - M->Pos < N) png_error(Png, "unexpected end of data");
  std::memcpy(Data, M->In + M->Pos, N);
  M->Pos += N;
}

void PngMemWrite(png_structp Png, png_bytep Data, size_t N) {
  auto* M = static_cast<TPngMem*>(png_get_io_ptr(Png));
  M->Out->insert(M->Out->end(), Data, Data + N);
}

// Needed though empty: with a null flush function libpng would use its default, which treats the
// I/O pointer as a FILE.
void PngMemFlush(png_structp) {}

// libpng does not allow its error handler to return. The message is saved first, then control
// jumps to the setjmp of whichever helper below is running.
void PngMemError(png_structp Png, png_const_charp Msg) {
  static_cast<TPngMem*>(png_get_error_ptr(Png))->Error = Msg;
  png_longjmp(Png, 1);
}

void PngMemWarning(png_structp, png_const_charp) {}

// The libpng calls of a write, errors coming back to this short frame,
// which holds no C++ object.
bool WritePngRows(png_structp Png, png_infop Info, TPngMem* M, const uint8_t* Rows, int Width, int Height,
                  int ColorType, int Depth, bool Interlaced, int Level, int Filters, bool Bgr, size_t RowBytes) {
  // Comes back here with a nonzero value when any libpng call below fails.
  if (setjmp(png_jmpbuf(Png)) != 0) return false;
  png_set_write_fn(Png, M, PngMemWrite, PngMemFlush);
  png_set_IHDR(Png, Info, png_uint_32(Width), png_uint_32(Height), Depth, ColorType,
               Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_filter(Png, 0, Filters);
  png_set_compression_level(Png, Level);
  if (Bgr) png_set_bgr(Png);
  png_write_info(Png, Info);
  // Gives 7 for Adam7 and 1 otherwise. Every pass is fed all the rows, and libpng picks out the
  // pixels that belong to it.
  const int Passes = png_set_interlace_handling(Png);
  for (int p = 0; p < Passes; p++)
    for (int y = 0; y < Height; y++) {
      // No byte swap is set, so 16-bit samples must already be in PNG's big-endian order.
      png_bytep Row = const_cast<png_bytep>(Rows + size_t(y) * RowBytes);
      png_write_rows(Png, &Row, 1);
    }
  png_write_end(Png, Info);
  return true;
}

// The header and the transformations of a display load.
bool ReadPngInfo(png_structp Png, png_infop Info, TPngMem* M, int* Passes) {
  if (setjmp(png_jmpbuf(Png)) != 0) return false;
  png_set_read_fn(Png, M, PngMemRead);
  png_read_info(Png, Info);
  const int Color = png_get_color_type(Png, Info), Depth = png_get_bit_depth(Png, Info);
  if (Depth == 16) png_set_strip_16(Png);
  // Turns palette images into RGB, widens small grey depths to 8 bits and makes a transparency
  // chunk into alpha. Along with the steps around it, rows come out as 8-bit BGR or BGRA.
  png_set_expand(Png);
  if ((Color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(Png);
  png_set_bgr(Png);
  *Passes = png_set_interlace_handling(Png);
  // Must follow the transformations: only then do the channel count and row size that DecodePng
  // asks for describe the converted rows.
  png_read_update_info(Png, Info);
  return true;
}

bool ReadPngRows(png_structp Png, uint8_t* Data, int Height, size_t RowBytes, int Passes) {
  // A setjmp of its own is needed, because the one in ReadPngInfo ended with that function and
  // must not be jumped to.
  if (setjmp(png_jmpbuf(Png)) != 0) return false;
  for (int p = 0; p < Passes; p++)
    for (int y = 0; y < Height; y++) {
      png_bytep Row = Data + size_t(y) * RowBytes;
      // Each pass of an interlaced image adds its pixels to the same rows, so the buffer must be
      // left alone between passes.
      png_read_rows(Png, &Row, nullptr, 1);
    }
  png_read_end(Png, nullptr);
  return true;
}

}  // namespace

// Rows must be packed, with 8 or 16 bits to a sample. Out is emptied first and may hold a partial
// file after a failure.
bool WritePng(const uint8_t* Rows, int Width, int Height, int ColorType, int Depth, bool Interlaced, int Level,
              int Filters, bool Bgr, std::vector<uint8_t>& Out, std::string& Error) {
  TPngMem M;
  M.Out = &Out;
  Out.clear();
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &M, PngMemError, PngMemWarning);
  png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
  if (Info == nullptr) {
    png_destroy_write_struct(&Png, nullptr);
    Error = "libpng: no write structure";
    return false;
  }
  const int Channels = ColorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : ColorType == PNG_COLOR_TYPE_RGB ? 3
                       : ColorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // Whole bytes for each sample: 100 pixels of RGBA at 16 bits take 100 * 4 * 2 = 800 bytes. A
  // depth below 8 would give 0.
  const size_t RowBytes = size_t(Width) * size_t(Channels) * size_t(Depth / 8);
  const bool Ok = WritePngRows(Png, Info, &M, Rows, Width, Height, ColorType, Depth, Interlaced, Level, Filters, Bgr,
                               RowBytes);
  png_destroy_write_struct(&Png, &Info);
  if (!Ok) Error = "libpng: " + M.Error;
  return Ok;
}

// Works in two steps, since the buffer can be sized only once ReadPngInfo has settled the
// converted format.
bool DecodePng(const std::vector<uint8_t>& Data, TPngPixels& Pixels, std::string& Error) {
  TPngMem M;
  M.In = Data.data();
  M.Size = Data.size();
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &M, PngMemError, PngMemWarning);
  png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
  if (Info == nullptr) {
    png_destroy_read_struct(&Png, nullptr, nullptr);
    Error = "libpng: no read structure";
    return false;
  }
  int Passes = 1;
  bool Ok = ReadPngInfo(Png, Info, &M, &Passes);
  if (Ok) {
    Pixels.Width = int(png_get_image_width(Png, Info));
    Pixels.Height = int(png_get_image_height(Png, Info));
    Pixels.Channels = png_get_channels(Png, Info);
    Pixels.RowBytes = png_get_rowbytes(Png, Info);
    uint8_t* Rows = Pixels.Data.Reserve(Pixels.RowBytes * size_t(Pixels.Height));
    // Stored in M.Error so that the shared line at the end reports it like libpng's own messages.
    if (Rows == nullptr) M.Error = "no memory for the pixels";
    Ok = Rows != nullptr && ReadPngRows(Png, Rows, Pixels.Height, Pixels.RowBytes, Passes);
  }
  png_destroy_read_struct(&Png, &Info, nullptr);
  if (!Ok) Error = "libpng: " + M.Error;
  return Ok;
}

// Decodes the PNG, codes it as JPEG and puts that code unchanged into a one-page PDF.
bool PngToJpegPdf(const std::string& Source, const std::string& Target, int Quality, double PaperW, double PaperH,
                  std::string& Error) {
  std::vector<uint8_t> File;
  {
    std::FILE* F = std::fopen(Source.c_str(), "rb");
    if (F == nullptr) {
      Error = "cannot open " + Source;
      return false;
    }
    std::fseek(F, 0, SEEK_END);
    // ftell gives -1 on failure, which becomes a size of 0 here; the empty buffer is then refused
    // by DecodePng.
    File.resize(size_t(std::max(0L, std::ftell(F))));
    std::fseek(F, 0, SEEK_SET);
    const bool Read = std::fread(File.data(), 1, File.size(), F) == File.size();
    std::fclose(F);
    if (!Read) {
      Error = "cannot read " + Source;
      return false;
    }
  }
  TPngPixels Pixels;
  if (!DecodePng(File, Pixels, Error)) return false;
  if (Pixels.Channels != 3 && Pixels.Channels != 4) {
    Error = "the PNG is no colour picture";
    return false;
  }
  TTurbo T(tjInitCompress());
  unsigned char* Code = nullptr;
  unsigned long Length = 0;
  // The pixel format follows DecodePng's BGR order; for four channels TurboJPEG ignores the
  // fourth, so transparency is lost.
  if (T.H == nullptr || tjCompress2(T.H, Pixels.Data.Data(), Pixels.Width, int(Pixels.RowBytes), Pixels.Height,
                                    Pixels.Channels == 3 ? TJPF_BGR : TJPF_BGRA, &Code, &Length, TJSAMP_420,
                                    Quality, 0) != 0) {
    Error = T.H != nullptr ? tjGetErrorStr2(T.H) : "no TurboJPEG handle";
    tjFree(Code);
    return false;
  }
  const bool Ok = TryAtomicWriteFile(Target, [&](TStream& S) {
    PutImagePdf(S, Code, Length, Pixels.Width, Pixels.Height,
                "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", PaperW, PaperH);
  }, &Error);
  // Released only after the write, because the callback above reads Code.
  tjFree(Code);
  return Ok;
}

}  // namespace iebenchref

