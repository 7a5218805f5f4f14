#include "codecs/document/iepswriter.h"

#include <clocale>
#include <cmath>
#include <ctime>
#include <locale.h>
#include <string>
#include <vector>

#include "codecs/document/iepsencode.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/ioparams.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

namespace {

constexpr int kPagesLineLength = 17;  // "%%Pages: " + 6 characters + CR LF
constexpr size_t kCountWidth = 20;     // the %%BeginData count, right-aligned (64-bit)

void PutLine(TStream& S, const std::string& Line) {
  const std::string l = Line + "\r\n";
  S.WriteBuffer(l.data(), (int64_t)l.size());
}

std::string PadRight(std::string S, size_t Width) {
  if (S.size() < Width) S.append(Width - S.size(), ' ');
  return S;
}

// "ddd mmm dd hh:nn:ss yyyy" with the day and month names of the user's
// locale (LC_TIME of the environment), in the 8-bit code page.
std::string CreationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[128] = {};
  locale_t loc = newlocale(LC_TIME_MASK, "", (locale_t)0);
  if (loc == (locale_t)0) loc = newlocale(LC_TIME_MASK, "C", (locale_t)0);
  strftime_l(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &t, loc);
  freelocale(loc);
  return Utf8ToAnsi(buf);
}

// A title on one comment line: line breaks become spaces.
std::string OneLine(std::string S) {
  for (char& c : S)
    if (c == '\r' || c == '\n') c = ' ';
  return Utf8ToAnsi(S);
}

// The bitmap as the page writes it: ie1g and ie24RGB as they are, anything
// else as ie24RGB with its alpha merged onto white.
const TIEBitmap& PageBitmap(const TIEBitmap& Bitmap, TIEBitmap& Converted) {
  if ((Bitmap.PixelFormat() == ie1g || Bitmap.PixelFormat() == ie24RGB) && !Bitmap.HasAlphaChannel())
    return Bitmap;
  Converted.Assign(Bitmap);
  if (Converted.HasAlphaChannel()) Converted.RemoveAlphaChannel(true, 0xFFFFFF);
  if (Converted.PixelFormat() != ie24RGB && Converted.PixelFormat() != ie1g) Converted.SetPixelFormat(ie24RGB);
  return Converted;
}

void PutBlock(TStream& S, const uint8_t* Data, size_t Size) {
  std::string text;
  IEASCII85Encode(Data, Size, text);
  S.WriteBuffer(text.data(), (int64_t)text.size());
}

// Writes the encoded data of a page (the ASCII85 text of every block) to
// the stream, block by block, so a large page never stands in memory as
// text.
void EncodeImageData(TStream& S, const TIEBitmap& B, bool Bilevel, TIOPSCompression Compression, TIOParams& P,
                     TProgressRec& Progress) {
  const int bw = B.Width(), bh = B.Height();
  const double step = 100.0 / bh;
  if (Bilevel) {
    const std::vector<uint8_t> coded =
        IEEncodeBilevelRows(B,
                            Compression == ioPS_RLE     ? TIEBilevelCoding::RunLength
                            : Compression == ioPS_G4FAX ? TIEBilevelCoding::FaxG4
                                                        : TIEBilevelCoding::FaxG3TwoD,
                            Progress);
    PutBlock(S, coded.data(), coded.size());
    return;
  }
  if (Compression == ioPS_JPEG) {
    TMemoryStream m;
    WriteJpegStream(m, const_cast<TIEBitmap&>(B), P, Progress);
    PutBlock(S, m.Memory(), (size_t)m.Size());
    return;
  }
  // Three blocks per row, red, green and blue, as the page's three
  // reading procedures take them.
  std::vector<uint8_t> channel((size_t)bw), coded;
  for (int y = 0; y < bh; ++y) {
    const uint8_t* r = B.GetScanLine(y);
    for (int c = 2; c >= 0; --c) {  // BGR bytes: red is the third
      for (int x = 0; x < bw; ++x) channel[(size_t)x] = r[(size_t)x * 3 + (size_t)c];
      coded.clear();
      IERunLengthEncode(channel.data(), channel.size(), coded);
      PutBlock(S, coded.data(), coded.size());
    }
    Progress.DoProgress((int)std::lround(step * (y + 1)));
  }
}

void WritePage(TStream& S, int Page, const TIEBitmap& Source, TIOParams& P, TProgressRec& Progress) {
  TIEBitmap converted;
  const TIEBitmap& B = PageBitmap(Source, converted);
  const int bw = B.Width(), bh = B.Height();
  if (bw <= 0 || bh <= 0) throw EIEException("PostScript: there is no image to write");
  const bool bilevel = B.PixelFormat() == ie1g;
  P.BitsPerSample = bilevel ? 1 : 8;
  P.SamplesPerPixel = bilevel ? 1 : 3;
  // A bilevel page asked for JPEG is coded as fax, two-dimensional.
  TIOPSCompression compression = P.PS_Compression;
  if (bilevel && compression == ioPS_JPEG) compression = ioPS_G3FAX2D;

  const int W = P.PS_PaperWidth, H = P.PS_PaperHeight;
  const double s = std::min((double)W / bw, (double)H / bh);
  const long w = std::max(1L, std::min((long)W, (long)std::nearbyint(bw * s)));
  const long h = std::max(1L, std::min((long)H, (long)std::nearbyint(bh * s)));

  PutLine(S, "%%Page: " + std::to_string(Page) + " " + std::to_string(Page));
  PutLine(S, "0 " + std::to_string(H) + " translate");
  PutLine(S, std::to_string(w) + " -" + std::to_string(h) + " scale");
  PutLine(S, std::to_string(bw) + " " + std::to_string(bh) + " " + std::to_string(P.BitsPerSample));
  PutLine(S, "[ " + std::to_string(bw) + " 0 0 " + std::to_string(bh) + " 0 0 ]");

  std::string op;
  if (!bilevel) {
    if (compression == ioPS_JPEG) {
      PutLine(S, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
      PutLine(S, "false 3");
    } else {
      for (const char* c : {"r", "g", "b"})
        PutLine(S, std::string("/") + c + "str " + std::to_string(bw) + " string def");
      for (const char* c : {"r", "g", "b"})
        PutLine(S, std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + c +
                       "str readstring pop}");
      PutLine(S, "true 3");
    }
    op = "colorimage";
  } else {
    if (compression == ioPS_RLE) {
      PutLine(S, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
    } else {
      PutLine(S, std::string("currentfile /ASCII85Decode filter << /K ") +
                     (compression == ioPS_G4FAX ? "-1" : "1") + " /BlackIs1 true /Columns " + std::to_string(bw) +
                     " /Rows " + std::to_string(bh) +
                     " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                     "/CCITTFaxDecode filter");
    }
    op = "image";
  }
  // The count covers everything from the operator line to "%%EndData": the
  // operator, the data and their line ends. The data goes straight to the
  // stream; its count is written into a field of fixed width afterwards.
  const int64_t countPos = S.Position();
  PutLine(S, "%%BeginData: " + std::string(kCountWidth, ' ') + " ASCII Bytes");
  const int64_t dataStart = S.Position();
  PutLine(S, op);
  EncodeImageData(S, B, bilevel, compression, P, Progress);
  const int64_t dataEnd = S.Position();
  std::string count = std::to_string(dataEnd - dataStart);
  count.insert(0, kCountWidth - count.size(), ' ');
  S.SetPosition(countPos);
  PutLine(S, "%%BeginData: " + count + " ASCII Bytes");
  S.SetPosition(dataEnd);
  PutLine(S, "%%EndData");
  PutLine(S, "showpage");
}

}  // namespace

TIEPsHandle PsWriteHeader(TStream& Stream, TIOParams& IOParams) {
  auto h = std::make_unique<TIEPsDocument>();
  PutLine(Stream, "%!PS-Adobe-3.0");
  PutLine(Stream, "%%Creator: DerorIr");
  PutLine(Stream, "%%Title: " + OneLine(IOParams.PS_Title));
  PutLine(Stream, "%%CreationDate: " + CreationDate());
  PutLine(Stream, "%%DocumentData: Clean7Bit");
  PutLine(Stream, "%%LanguageLevel: 2");
  h->PagesPos = Stream.Position();
  PutLine(Stream, "%%Pages: " + PadRight("0", 6));
  PutLine(Stream, "%%BoundingBox: 0 0 " + std::to_string(IOParams.PS_PaperWidth - 1) + " " +
                      std::to_string(IOParams.PS_PaperHeight - 1));
  PutLine(Stream, "%%EndComments");
  h->EndPos = Stream.Position();
  return h;
}

void PsAddPage(TIEPsDocument& Handle, TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
               TProgressRec& Progress) {
  Stream.SetPosition(Handle.PagesPos);
  char line[15];
  Stream.ReadBuffer(line, 15);
  std::string field(line + 9, 5);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  while (!field.empty() && field.front() == ' ') field.erase(field.begin());
  int count = 1;
  try {
    size_t used = 0;
    count = std::stoi(field, &used);
    if (used != field.size()) count = 1;
  } catch (const std::exception&) {
    count = 1;
  }
  const int page = count + 1;
  Stream.SetPosition(Handle.PagesPos);
  const std::string pages = "%%Pages: " + PadRight(std::to_string(page), 6);
  static_assert(kPagesLineLength == 17);
  PutLine(Stream, pages.substr(0, kPagesLineLength - 2));
  Stream.SetPosition(Handle.EndPos);
  WritePage(Stream, page, Bitmap, IOParams, Progress);
  Handle.EndPos = Stream.Position();
}

void PsWriteTrailer(TIEPsHandle& Handle, TStream& Stream) {
  if (!Handle) return;
  Stream.SetPosition(Handle->EndPos);
  PutLine(Stream, "%%Trailer");
  PutLine(Stream, "%%EOF");
  Handle.reset();
}

void WritePsStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TIEPsHandle h = PsWriteHeader(Stream, IOParams);
  PsAddPage(*h, Stream, Bitmap, IOParams, Progress);
  PsWriteTrailer(h, Stream);
}
