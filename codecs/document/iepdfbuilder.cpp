/*
 * Builds a PDF document as a set of objects and writes it out in one pass. Drawing methods turn
 * their arguments into operator text and append it to the content stream of a page; the images,
 * fonts and opacity states they need go into one resources dictionary that all pages share.
 * Callers give Y from the top of the page, and it is flipped to PDF's bottom-up axis before it is
 * written. A page must exist before anything is drawn. Objects are numbered in the order they are
 * registered, and saving adds the page tree for its own duration, so a document can be drawn on
 * further and saved again.
 */
#include "codecs/document/iepdfbuilder.h"

#include <cmath>
#include <functional>
#include <ctime>
#include <random>

#include "codecs/document/iepsencode.h"
#include "record/iebufstreams.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/coders/tifflzw.h"
#include "record/ioparams.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

namespace {

constexpr int64_t kMaxXrefOffset = 9999999999LL;  // ten digits

// The number is taken from the object at this moment, so the object must have gone through
// AddIndirectObject before a reference to it is made.
TIEPDFRefObject* RefTo(const TIEPDFObject& O) { return new TIEPDFRefObject(O.Index, 0); }

// The key must be present, as the result of Find is used directly. The constructor puts in the
// three keys this file asks for: XObject, Font and ExtGState.
TIEPDFDictionaryObject& SubDict(TIEPDFDictionaryObject& D, const char* Key) {
  return *static_cast<TIEPDFDictionaryObject*>(D.Find(Key));
}

// An information text: PDFDocEncoding when it holds every character (it
// matches Latin-1 there), else UTF-16BE with its byte order mark.
std::string InfoText(const std::string& Utf8) {
  // One character outside the set switches the whole text. "é" (U+00E9) alone stays the single
  // byte E9, while a text with a curly apostrophe (U+2019) becomes FE FF followed by two bytes for
  // each UTF-16 unit, 20 19 for the apostrophe.
  const std::u16string u = Utf8ToUtf16(Utf8);
  bool doc = true;
  for (char16_t c : u)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r' || (c >= 0xA1 && c <= 0xFF && c != 0xAD)))
      doc = false;
  std::string out;
  if (doc) {
    for (char16_t c : u) out += (char)c;
    return out;
  }
  out = "\xFE\xFF";
  for (char16_t c : u) {
    out += (char)(c >> 8);
    out += (char)(c & 0xFF);
  }
  return out;
}

// "D:YYYYMMDDHHmmSS+HH'mm'" of a local date and time (0: now) with the
// zone's offset at the moment of saving.
std::string PdfDate(double DateTime) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm t = local;
  if (DateTime != 0 && std::isfinite(DateTime)) {
    // The fields of a local wall-clock time given in days since 1899-12-30.
    const double secs = std::round((DateTime - 25569.0) * 86400.0);
    // A date too far off to convert is ignored, and t keeps the current time it was set to above.
    if (std::fabs(secs) < 1e12) {
      const std::time_t asUtc = (std::time_t)secs;
      // The value is already local time, so it is split with the UTC function, which applies no
      // zone. 25569.5 gives 43200 seconds and so 12:00:00 on 1 January 1970.
      gmtime_r(&asUtc, &t);
    }
  }
  // The sign is turned round here and again when printed. A zone one hour ahead of UTC has
  // tm_gmtoff 3600, a bias of -60 and prints +01'00'; one three and a half hours behind has a bias
  // of 210 and prints -03'30'.
  const long bias = -local.tm_gmtoff / 60;  // UTC = local + bias
  char buf[64];
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, bias > 0 ? '-' : '+', std::labs(bias) / 60,
                std::labs(bias) % 60);
  return buf;
}

// Gives 16 random bytes as 32 hexadecimal digits in angle brackets, the form of a PDF hex string.
std::string NewDocumentId() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string s = "<";
  for (int i = 0; i < 16; ++i) {
    const unsigned b = rd() & 0xFF;
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s + ">";
}

// The colour space of the JPEG data of a stream from its frame header's
// component count; an Adobe-marked four-component file is inverted CMYK.
// The segments before the frame header are walked in the stream itself:
// their markers (profiles, comments) may be long.
void JpegColorSpace(TStream& J, TIEPDFDictionaryObject& D) {
  // Three components are assumed when no frame header is found, which leads to DeviceRGB.
  int components = 3;
  bool adobe = false;
  const int64_t size = J.Size();
  // Starts after the two-byte start marker. Ten bytes reach from a segment's marker to the
  // component count of a frame header: marker 2, length 2, precision 1, height 2, width 2, count
  // 1.
  for (int64_t p = 2; p + 10 <= size;) {
    J.SetPosition(p);
    TIEByteReader r = TIEByteReader::FromStream(J, 10);
    if (r.U8() != 0xFF) break;
    const uint8_t m = r.U8();
    const int64_t len = r.U16BE();
    if (m == 0xEE) adobe = true;
    // Frame headers lie between C0 and CF, but C4, C8 and CC in that range are other segments and
    // would give a false component count.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      r.Skip(5);  // precision, height, width
      components = r.U8();
      break;
    }
    // After DA come the coded pixels, which have no segment lengths to follow. A length below 2
    // cannot be right, since the field counts its own two bytes.
    if (m == 0xDA || len < 2) break;
    // The length covers itself but not the marker: a segment at offset 2 with length 16 is
    // followed by one at 20.
    p += 2 + len;
  }
  // Puts the position back at the end of the data, as the walk above has moved it.
  J.Seek(0, soEnd);
  if (components == 1) {
    D.Add("ColorSpace", new TIEPDFNameObject("DeviceGray"));
  } else if (components == 4) {
    D.Add("ColorSpace", new TIEPDFNameObject("DeviceCMYK"));
    if (adobe) {
      // The pairs 1 0 map each of the four inks from full to none, which undoes the inversion when
      // the image is shown.
      auto* decode = new TIEPDFArrayObject;
      for (int i = 0; i < 4; ++i) {
        decode->Add(new TIEPDFIntegerObject(1));
        decode->Add(new TIEPDFIntegerObject(0));
      }
      D.Add("Decode", decode);
    }
  } else {
    D.Add("ColorSpace", new TIEPDFNameObject("DeviceRGB"));
  }
}

// Encoders write to a stream's temporary file through a buffer; a write the
// file refused fails the save with the file's reason.
class TSinkWriter {
public:
  explicit TSinkWriter(TIEPDFStreamObject& S) : fOut(S.Sink(), 1 << 16) {}
  TStream& Out() { return fOut; }
  // Must be called once the data is complete and before anything reads the sink, since the last
  // part may still sit in the buffer. It is also where a refused write turns into an exception.
  void Finish() {
    if (!fOut.Flush()) {
      const std::string why = fOut.WriteFailure();
      throw EWriteError(why.empty() ? "PDF: the image data could not be written to the temporary file" : why);
    }
  }

private:
  TIEBufferedWriteStream fOut;
};

std::string Real(double V) { return IEPDFRealText(V); }

}  // namespace

// ---- content operators ---------------------------------------------------------

std::string TIEPDFBuilder::OpTranslate(double tx, double ty) { return "\n1. 0. 0. 1. " + Real(tx) + " " + Real(ty) + " cm"; }

std::string TIEPDFBuilder::OpScale(double sx, double sy) { return "\n" + Real(sx) + " 0. 0. " + Real(sy) + " 0. 0. cm"; }

std::string TIEPDFBuilder::OpRotate(double Degrees) {
  if (Degrees == 0) return "";
  const double r = Degrees * M_PI / 180.0;
  char buf[128];
  std::snprintf(buf, sizeof buf, "\n%.2f %.2f %.2f %.2f 0 0 cm", std::cos(r), std::sin(r), -std::sin(r), std::cos(r));
  // Locale-independent: rewrite any decimal comma the C library may use.
  std::string s = buf;
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

// Red is in the lowest byte and blue in the third: 0x000080FF gives red 1, green 128 / 255 or
// about 0.502, and blue 0.
static std::string ColorFractions(int32_t Color) {
  const uint32_t c = (uint32_t)Color;
  return Real((c & 0xFF) / 255.0 + 0.0) + " " + Real(((c >> 8) & 0xFF) / 255.0) + " " +
         Real(((c >> 16) & 0xFF) / 255.0);
}

std::string TIEPDFBuilder::OpFillColor(int32_t Color) { return "\n" + ColorFractions(Color) + " rg"; }
std::string TIEPDFBuilder::OpStrokeColor(int32_t Color) { return "\n" + ColorFractions(Color) + " RG"; }

// ---- the document ----------------------------------------------------------------

TIEPDFBuilder::TIEPDFBuilder() {
  // The catalog has to be registered first: that makes it object 1, and the trailer written by
  // SaveToStream names "1 0 R" as the root.
  catalog = std::make_unique<TIEPDFDictionaryObject>();
  catalog->Add("Type", new TIEPDFNameObject("Catalog"));
  AddIndirectObject(catalog.get());
  resources = std::make_unique<TIEPDFDictionaryObject>();
  resources->DontFree = true;
  auto* procSet = new TIEPDFArrayObject;
  procSet->Add(new TIEPDFNameObject("PDF"));
  procSet->Add(new TIEPDFNameObject("ImageB"));
  resources->Add("ProcSet", procSet);
  // These three dictionaries start empty but must exist from the beginning, as SubDict looks them
  // up without a check when an image, font or opacity state is added.
  resources->Add("XObject", new TIEPDFDictionaryObject);
  resources->Add("Font", new TIEPDFDictionaryObject);
  resources->Add("ExtGState", new TIEPDFDictionaryObject);
  AddIndirectObject(resources.get());
  info = std::make_unique<TIEPDFDictionaryObject>();
  AddIndirectObject(info.get());
}

TIEPDFBuilder::~TIEPDFBuilder() = default;

// Numbers are places in the list counted from 1. The list holds plain pointers and owns nothing,
// so an object must outlive its entry, and an entry may only be taken off the end or the numbers
// after it would no longer match.
void TIEPDFBuilder::AddIndirectObject(TIEPDFObject* Obj) {
  indirectObjects.push_back(Obj);
  Obj->Index = (int32_t)indirectObjects.size();
}

int TIEPDFBuilder::AddPage(int PaperWidth, int PaperHeight) {
  // A media box needs an area: sides below one point become one point.
  PaperWidth = std::max(PaperWidth, 1);
  PaperHeight = std::max(PaperHeight, 1);
  auto* box = new TIEPDFArrayObject;
  for (int v : {0, 0, PaperWidth, PaperHeight}) box->Add(new TIEPDFIntegerObject(v));
  // The content stream is registered before the page dictionary is filled, because the page's
  // Contents entry needs its number.
  contentStreams.push_back(std::make_unique<TIEPDFStreamObject>());
  AddIndirectObject(contentStreams.back().get());
  auto page = std::make_unique<TIEPDFDictionaryObject>();
  page->Add("Type", new TIEPDFNameObject("Page"));
  page->Add("Resources", RefTo(*resources));
  page->Add("MediaBox", box);
  page->Add("Contents", RefTo(*contentStreams.back()));
  AddIndirectObject(page.get());
  pages.push_back(std::move(page));
  // The new page becomes the current one, which the drawing methods write to. Its size is kept in
  // pagesSizes for FlipY.
  fPageIndex = PageCount() - 1;
  pagesSizes.resize(pages.size());
  pagesSizes[(size_t)fPageIndex] = {(double)PaperWidth, (double)PaperHeight};
  return fPageIndex;
}

int TIEPDFBuilder::AddPage(TIOPDFPaperSize Size) {
  int32_t w = 0, h = 0;
  PaperSizeToPoints(Size, w, h);
  return AddPage(w, h);
}

// An index out of range is ignored and the current page stays as it was, whereas AppendPageContent
// throws for one.
void TIEPDFBuilder::SetCurrentPageIndex(int Value) {
  if (Value >= 0 && Value < PageCount()) fPageIndex = Value;
}

void TIEPDFBuilder::AppendPageContent(int PageIndex, const std::string& Text) {
  if (PageIndex < 0 || PageIndex >= PageCount())
    throw EIEException("PDF: there is no page " + std::to_string(PageIndex) + " to draw on");
  contentStreams[(size_t)PageIndex]->AddContent(Text.data(), (int64_t)Text.size());
}

// PDF measures from the bottom edge: on a page 842 points high, Y = 100 becomes 742. Y is left
// alone when the page does not exist.
void TIEPDFBuilder::FlipY(int PageIndex, double& Y) const {
  if (PageIndex >= 0 && PageIndex < PageCount()) Y = pagesSizes[(size_t)PageIndex].second - Y;
}

// Returns the name of a graphics state for this opacity, one for each of 256 levels and each of
// the two kinds. 0.5 gives 127.5, cut to 127, and so "GSF127" for fills. A value that is not
// finite counts as opaque.
std::string TIEPDFBuilder::AlphaState(double Alpha, bool Stroke) {
  const double level = std::isfinite(Alpha) ? std::trunc(Alpha * 255) : 255;
  const int l = (int)std::clamp(level, 0.0, 255.0);
  const std::string name = std::string(Stroke ? "GSS" : "GSF") + std::to_string(l);
  auto& used = Stroke ? usedStrokeTransps : usedFillTransps;
  // Only the first request for a level adds a state. Later opacities that fall on the same level,
  // such as 0.499 after 0.5, share it with the value written then.
  if (!used[(size_t)l]) {
    used[(size_t)l] = true;
    auto* state = new TIEPDFDictionaryObject;
    // The written alpha stays within what PDF allows.
    state->Add(Stroke ? "CA" : "ca", new TIEPDFRealObject(std::clamp(std::isfinite(Alpha) ? Alpha : 1.0, 0.0, 1.0)));
    SubDict(*resources, "ExtGState").Add(name, state);
  }
  return name;
}

std::string TIEPDFBuilder::FillAlphaState(double Alpha) { return AlphaState(Alpha, false); }
std::string TIEPDFBuilder::StrokeAlphaState(double Alpha) { return AlphaState(Alpha, true); }

// ---- images ------------------------------------------------------------------------

void TIEPDFBuilder::AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Source, double Rotation,
                             double Opacity, TIOParams& P, TProgressRec& Progress) {
  if (Source.Width() <= 0 || Source.Height() <= 0) throw EIEException("PDF: there is no image to write");
  if (PageCount() == 0) throw EIEException("PDF: there is no page to draw on");
  TIEBitmap converted;
  const TIEBitmap* bmp = &Source;
  // Only 1-bit and 24-bit rows are encoded below, so each other format goes through a converted
  // copy. The copy is declared outside this block because bmp may point to it until the end.
  if (Source.PixelFormat() != ie1g && Source.PixelFormat() != ie24RGB) {
    converted.Assign(Source);
    converted.SetPixelFormat(ie24RGB);
    bmp = &converted;
  }
  const TIEBitmap& B = *bmp;
  const int bw = B.Width(), bh = B.Height();
  const bool bilevel = B.PixelFormat() == ie1g;

  // 1. The alpha channel as a soft mask. Samples go to the streams'
  // temporary files row by row as they are encoded: only the bitmap is in
  // memory, however large the image.
  TIEPDFStreamObject* mask = nullptr;
  // A 1-bit image is written without a soft mask. For the others the mask is a separate gray image
  // stream with 8 bits per sample.
  if (B.HasAlphaChannel() && !bilevel) {
    const TIEBitmap& a = *B.GetAlphaChannel();
    auto m = std::make_unique<TIEPDFStreamObject>();
    mask = m.get();
    images.push_back(std::move(m));
    TSinkWriter out(*mask);
    for (int y = 0; y < a.Height(); ++y) out.Out().WriteBuffer(a.GetScanLine(y), a.Width());
    out.Finish();
    mask->dict.Add("Type", new TIEPDFNameObject("XObject"));
    mask->dict.Add("Subtype", new TIEPDFNameObject("Image"));
    mask->dict.Add("ColorSpace", new TIEPDFNameObject("DeviceGray"));
    mask->dict.Add("BitsPerComponent", new TIEPDFIntegerObject(8));
    mask->dict.Add("Width", new TIEPDFIntegerObject(a.Width()));
    mask->dict.Add("Height", new TIEPDFIntegerObject(a.Height()));
    // The mask needs its number before the image's SMask entry can refer to it.
    AddIndirectObject(mask);
  }

  // 2.-4. The image data.
  P.BitsPerSample = bilevel ? 1 : 8;
  P.SamplesPerPixel = bilevel ? 1 : 3;
  auto img = std::make_unique<TIEPDFStreamObject>();
  TIEPDFStreamObject& image = *img;
  // Taken after a mask has been stored, so masks use up numbers too: a first image with alpha has
  // its mask at 0 and is itself "lm1". The list only grows, which keeps the names unique.
  const size_t index = images.size();
  images.push_back(std::move(img));
  TIEPDFDictionaryObject& d = image.dict;
  TSinkWriter out(image);
  const double step = 100.0 / bh;
  auto progress = [&](int y) { Progress.DoProgress((int)std::lround(step * (y + 1))); };
  // The rows that RowOf(y) gives, RowLen bytes each, plain or LZW-coded.
  auto addRows = [&](const std::function<const uint8_t*(int)>& RowOf, int32_t RowLen, bool Lzw) {
    TTiffLzwEncoderPtr state;
    for (int y = 0; y < bh; ++y) {
      if (Lzw)
        TiffLzwCompress(RowOf(y), RowLen, out.Out(), state);
      else
        out.Out().WriteBuffer(RowOf(y), RowLen);
      progress(y);
    }
    if (!Lzw) return;
    // The closing call without a row lets the encoder write out what it still holds in state.
    // Plain rows returned above and get no Filter entry.
    TiffLzwCompress(nullptr, 0, out.Out(), state);
    d.Add("Filter", new TIEPDFNameObject("LZWDecode"));
  };
  if (bilevel) {
    // JPEG does not code 1-bit samples, so a bilevel image asked for as JPEG is written as
    // two-dimensional Group 3 fax.
    if (P.PDF_Compression == ioPDF_JPEG) P.PDF_Compression = ioPDF_G3FAX2D;
    const int32_t rowBytes = (bw + 7) / 8;
    auto scanLine = [&](int y) { return B.GetScanLine(y); };
    switch (P.PDF_Compression) {
      case ioPDF_RLE: {
        const std::vector<uint8_t> rle = IEEncodeBilevelRows(B, TIEBilevelCoding::RunLength, Progress);
        out.Out().WriteBuffer(rle.data(), (int64_t)rle.size());
        auto* f = new TIEPDFArrayObject;
        f->Add(new TIEPDFNameObject("RunLengthDecode"));
        d.Add("Filter", f);
        break;
      }
      case ioPDF_G4FAX:
      case ioPDF_G3FAX2D: {
        const bool g4 = P.PDF_Compression == ioPDF_G4FAX;
        IEEncodeBilevelFax(B, g4, out.Out(), Progress);
        d.Add("Filter", new TIEPDFNameObject("CCITTFaxDecode"));
        auto* parms = new TIEPDFDictionaryObject;
        // K tells the decoder which fax scheme to expect: negative for Group 4, positive for mixed
        // one- and two-dimensional Group 3. It has to match the g4 flag given to the encoder
        // above.
        parms->Add("K", new TIEPDFIntegerObject(g4 ? -1 : 1));
        parms->Add("BlackIs1", new TIEPDFBooleanObject(true));
        parms->Add("Columns", new TIEPDFIntegerObject(bw));
        // The row count is needed because EndOfBlock is false below: the decoder stops after this
        // many rows and does not look for an end mark.
        parms->Add("Rows", new TIEPDFIntegerObject(bh));
        parms->Add("EndOfLine", new TIEPDFBooleanObject(false));
        parms->Add("Uncompressed", new TIEPDFBooleanObject(true));
        parms->Add("EncodedByteAlign", new TIEPDFBooleanObject(false));
        parms->Add("EndOfBlock", new TIEPDFBooleanObject(false));
        d.Add("DecodeParms", parms);
        break;
      }
      default:
        // Any other compression value ends here and gives plain rows; only LZW among them is
        // coded.
        addRows(scanLine, rowBytes, P.PDF_Compression == ioPDF_LZW);
        break;
    }
    out.Finish();
    d.Add("ColorSpace", new TIEPDFNameObject("DeviceGray"));
    d.Add("BitsPerComponent", new TIEPDFIntegerObject(1));
  } else {
    // One row buffer serves the whole image. The pointer rgbRow returns is valid only until its
    // next call, so addRows writes each row out before asking for another.
    std::vector<uint8_t> rgb((size_t)bw * 3);
    auto rgbRow = [&](int y) {
      const uint8_t* r = B.GetScanLine(y);
      for (int x = 0; x < bw; ++x) {
        // Bitmap rows hold blue, green, red, while DeviceRGB samples are red, green, blue, so the
        // outer two change places.
        rgb[(size_t)x * 3] = r[(size_t)x * 3 + 2];
        rgb[(size_t)x * 3 + 1] = r[(size_t)x * 3 + 1];
        rgb[(size_t)x * 3 + 2] = r[(size_t)x * 3];
      }
      return rgb.data();
    };
    if (P.PDF_Compression == ioPDF_JPEG) {
      // The coder takes the colours (alpha is the soft mask): an opaque
      // bitmap is coded as it stands (the coder leaves it untouched), one
      // with alpha through a copy without it, since the coder would blend it.
      TIEBitmap opaque;
      if (B.HasAlphaChannel()) {
        opaque.Assign(B);
        opaque.RemoveAlphaChannel(false);
      }
      WriteJpegStream(out.Out(), B.HasAlphaChannel() ? opaque : const_cast<TIEBitmap&>(B), P, Progress);
      // The data must have left the buffer here, as JpegColorSpace reads the frame header back
      // from the same sink.
      out.Finish();
      d.Add("Filter", new TIEPDFNameObject("DCTDecode"));
      JpegColorSpace(image.Sink(), d);
    } else {
      // Colour images know JPEG, LZW and plain rows. The run-length and fax values, which apply to
      // 1-bit images, give plain rows here.
      addRows(rgbRow, bw * 3, P.PDF_Compression == ioPDF_LZW);
      out.Finish();
      d.Add("ColorSpace", new TIEPDFNameObject("DeviceRGB"));
    }
    d.Add("BitsPerComponent", new TIEPDFIntegerObject(8));
  }
  // 5. Type and Subtype first, then the size and the soft mask.
  d.items.insert(d.items.begin(), {"Subtype", new TIEPDFNameObject("Image")});
  // Each insert goes to the front, so Type is put in after Subtype in order to stand before it.
  d.items.insert(d.items.begin(), {"Type", new TIEPDFNameObject("XObject")});
  d.Add("Width", new TIEPDFIntegerObject(bw));
  d.Add("Height", new TIEPDFIntegerObject(bh));
  if (mask != nullptr) d.Add("SMask", RefTo(*mask));
  // Registered only when the data is complete. If encoding throws, the image stream stays without
  // a number and a later save does not write it.
  AddIndirectObject(&image);

  // 6. The shown size.
  int64_t w = Width, h = Height;
  if (!(Width < 0 && Height < 0)) {
    // 0 stands for the size in pixels and -1 for a side in proportion to the other. A 400 x 200
    // image with width -1 and height 100 is shown 400 * 100 / 200 = 200 wide; with width 100 and
    // height -1 it is 200 * 100 / 400 = 50 high.
    w = Width == 0 ? bw : Width == -1 ? (int64_t)bw * Height / bh : std::llabs(Width);
    w = std::max<int64_t>(w, 1);
    h = Height == 0 ? bh : Height == -1 ? (int64_t)bh * w / bw : std::llabs(Height);
    h = std::max<int64_t>(h, 1);
  }
  // 7. Placement about the image's centre.
  const std::string name = "lm" + std::to_string(index);
  FlipY(fPageIndex, Y);
  // Of several cm operators the last one written acts on the image first. The unit square is moved
  // to centre on the origin, scaled, turned and then moved into place, so it turns about its own
  // centre. At X = 10, Y = 20 on a page 842 high, a 200 x 100 image is centred at (110, 772).
  std::string block = OpSave() + OpTranslate(X + w / 2.0, Y - h / 2.0) + OpRotate(Rotation) +
                      OpScale((double)w, (double)h) + OpTranslate(-0.5, -0.5) + "\n/" + FillAlphaState(Opacity) +
                      " gs" + "\n/" + name + " Do" + OpRestore();
  AppendPageContent(fPageIndex, block);
  // 8. The resource.
  SubDict(*resources, "XObject").Add(name, RefTo(image));
}

void TIEPDFBuilder::AddImage(double X, double Y, int Width, int Height, const TIEBitmap& Bitmap, double Rotation,
                             double Opacity, TIOPDFCompression Compression) {
  TIOParams p;
  p.PDF_Compression = Compression;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  AddImage(X, Y, Width, Height, Bitmap, Rotation, Opacity, p, progress);
}

int TIEPDFBuilder::AddPageWithImage(const TIEBitmap& Bitmap, TIOParams& IOParams) {
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  return AddPageWithImage(Bitmap, IOParams, progress);
}

// Adds a page and fits the image into the area inside its margins, keeping the proportions.
// Returns the index of the page.
int TIEPDFBuilder::AddPageWithImage(const TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress) {
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) throw EIEException("PDF: there is no image to write");
  const int64_t m = std::max<int64_t>(P.PDF_PageMargin, 0);
  int64_t W = P.PDF_PaperWidth, H = P.PDF_PaperHeight;
  // Without a paper size the page is made to fit, one point for each pixel: a 300 x 200 image with
  // a margin of 10 gets a page of 320 x 220.
  if (W < 1 || H < 1) {
    W = Bitmap.Width() + 2 * m;
    H = Bitmap.Height() + 2 * m;
  }
  // Margins wider than the paper leave no area (the image keeps its size).
  const double aw = (double)std::max<int64_t>(W - 2 * m, 0), ah = (double)std::max<int64_t>(H - 2 * m, 0);
  const double w = Bitmap.Width(), h = Bitmap.Height();
  const bool stretch = !P.PDF_ImageOptions.Contains(iepioShrinkOnly);
  const bool centred = P.PDF_ImageOptions.Contains(iepioCentered);
  // The sizes stay 0 when the margins leave no area, and AddImage takes 0 as the image's size in
  // pixels.
  double dw = 0, dh = 0, left = 0, top = 0;
  if (aw > 0 && ah > 0) {
    double s;
    // The side that fills more of its space limits the scale. For 400 x 200 in an area of 500 x
    // 500, 0.8 exceeds 0.4, so s = 500 / 400 = 1.25 and the image becomes 500 x 250; centred, its
    // top is 250 - 125 = 125. With iepioShrinkOnly s stays 1.
    if (w / aw > h / ah)
      s = (w > aw || stretch) ? aw / w : 1;
    else
      s = (h > ah || stretch) ? ah / h : 1;
    dw = std::nearbyint(w * s);
    dh = std::nearbyint(h * s);
    if (centred) {
      left = std::trunc(aw / 2 - dw / 2);
      top = std::trunc(ah / 2 - dh / 2);
    }
  }
  const int page = AddPage((int)std::min<int64_t>(W, INT32_MAX), (int)std::min<int64_t>(H, INT32_MAX));
  AddImage((double)m + left, (double)m + top, (int)dw, (int)dh, Bitmap, 0, 1, P, Progress);
  return page;
}

// ---- saving --------------------------------------------------------------------------

void TIEPDFBuilder::SaveToStream(TStream& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                                 const std::string& PDF_Subject, const std::string& PDF_Keywords,
                                 const std::string& PDF_Creator, const std::string& PDF_Producer,
                                 double CreationDateTime) {
  // The dictionary is kept between saves, so entries of an earlier save must go first or they
  // would be there twice.
  info->Clear();
  const std::pair<const char*, const std::string*> texts[] = {
      {"Title", &PDF_Title},       {"Author", &PDF_Author},   {"Subject", &PDF_Subject},
      {"Keywords", &PDF_Keywords}, {"Creator", &PDF_Creator}, {"Producer", &PDF_Producer}};
  for (auto& [key, text] : texts)
    if (!text->empty()) info->Add(key, new TIEPDFStringObject(InfoText(*text)));
  const std::string date = PdfDate(CreationDateTime);
  info->Add("CreationDate", new TIEPDFStringObject(date));
  info->Add("ModDate", new TIEPDFStringObject(date));

  // The pages tree takes the last number; it lives for this save only.
  TIEPDFDictionaryObject tree;
  AddIndirectObject(&tree);
  tree.Add("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject;
  for (auto& p : pages) {
    kids->Add(RefTo(*p));
    // Replaced and not added, because each save has its own tree, whose number may differ from the
    // last one once more objects have been registered.
    p->Replace("Parent", RefTo(tree));
  }
  tree.Add("Kids", kids);
  tree.Add("Count", new TIEPDFIntegerObject(PageCount()));
  catalog->Replace("Pages", RefTo(tree));

  // Declared after the tree and so destroyed before it: the list drops its pointer while the tree
  // still exists, also when a write below throws.
  struct Unnumber {  // the tree's number is given back whatever happens
    std::vector<TIEPDFObject*>& List;
    ~Unnumber() { List.pop_back(); }
  } unnumber{indirectObjects};

  // Offsets in the file count from here, so the document is also correct when the stream already
  // holds other data.
  const int64_t start = fs.Position();
  // The comment line holds four bytes above 127, the customary sign to programs that move files
  // that the content is binary.
  IEPDFWriteStr(fs, "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
  for (TIEPDFObject* o : indirectObjects) {
    const int64_t p = fs.Position() - start;
    // The table has exactly ten digits for an offset. A longer number would widen its entry, and
    // readers rely on all entries having the same length.
    if (p > kMaxXrefOffset) throw EIEException("PDF: the document is larger than its cross-reference table can address");
    IEPDFWriteStr(fs, std::to_string(o->Index) + " 0 obj\n");
    o->Write(fs);
    IEPDFWriteStr(fs, "\nendobj\n");
    o->Position = p;
  }
  const int64_t x = fs.Position() - start;
  const size_t n = indirectObjects.size();
  // The table starts with entry 0, the head of the free list, which is no real object. Three
  // objects therefore give "0 4", and Size in the trailer counts the same way.
  std::string xref = "xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f \n";
  for (TIEPDFObject* o : indirectObjects) {
    char entry[32];
    // An entry must be exactly 20 bytes, including the space before the line end, because readers
    // jump straight to an entry by its number.
    std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", (long long)o->Position);
    xref += entry;
  }
  const std::string id = NewDocumentId();
  xref += "trailer\n<< /Size " + std::to_string(n + 1) + "\n/Root 1 0 R\n/Info " + std::to_string(info->Index) +
          " 0 R\n/ID [" + id + " " + id + "]>>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
  IEPDFWriteStr(fs, xref);
}

void TIEPDFBuilder::SaveToFile(const std::string& FileName, const std::string& PDF_Title,
                               const std::string& PDF_Author, const std::string& PDF_Subject,
                               const std::string& PDF_Keywords, const std::string& PDF_Creator,
                               const std::string& PDF_Producer, double CreationDateTime) {
  AtomicWriteFile(FileName, [&](TStream& s) {
    SaveToStream(s, PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer, CreationDateTime);
  });
}

// ---- text and vector drawing ---------------------------------------------------------

namespace {

const char* const kStandardFonts[14] = {"Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic",
                                        "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
                                        "Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique",
                                        "Symbol", "ZapfDingbats"};

std::string Upper(std::string S) {
  // The cast matters: toupper is undefined for negative values, which bytes above 127 become where
  // char is signed.
  for (char& c : S) c = (char)std::toupper((unsigned char)c);
  return S;
}

// The line and fill rules of the drawing operations: no outline colour or
// width paints the outline fully transparent, no fill colour fills nothing.
void OutlineAndFill(int32_t LineColor, double LineWidth, double& LineOpacity, int32_t FillColor, bool& Filled) {
  // In PDF a line width of 0 still draws the thinnest line the device can show, so the outline is
  // hidden through its opacity.
  if (LineColor == clNone || LineWidth == 0) LineOpacity = 0;
  if (FillColor == clNone) Filled = false;
}

}  // namespace

// Looks for a family word anywhere in the name, ignoring case, and the first match wins. "Times
// New Roman" in bold contains ROMAN and gives Times-Bold, "Courier New" in italic gives
// Courier-Oblique, and a name without any of the words gives Helvetica.
std::string TIEPDFBuilder::BaseFontOf(const TIEPDFFont& Font) {
  const std::string n = Upper(Font.Name);
  const int style = (Font.Bold ? 2 : 0) + (Font.Italic ? 1 : 0);  // neither, italic, bold, both
  struct Family {
    const char* Word;
    const char* Names[4];
  };
  static const Family kFamilies[] = {
      {"ROMAN", {"Times-Roman", "Times-Italic", "Times-Bold", "Times-BoldItalic"}},
      {"SYMBOL", {"Symbol", "Symbol", "Symbol", "Symbol"}},
      {"COURIER", {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"}},
  };
  for (const Family& f : kFamilies)
    if (n.find(f.Word) != std::string::npos) return f.Names[style];
  static const char* const kHelvetica[4] = {"Helvetica", "Helvetica-Oblique", "Helvetica-Bold",
                                            "Helvetica-BoldOblique"};
  return kHelvetica[style];
}

// Draws one line of text and registers its font on first use. Fonts are named by their place in
// the fonts list, "F0" for the first, so entries must not be removed or moved.
void TIEPDFBuilder::AddText(double X, double Y, const std::string& Text, double FontSize, const std::string& FontName,
                            double Rotation, int32_t FillColor, double FillOpacity, int32_t BorderColor,
                            double BorderOpacity, TIEPDFRenderingMode RenderingMode, double LineWidth) {
  int n = -1;
  for (size_t i = 0; i < fonts.size(); ++i)
    if (Upper(fonts[i]) == Upper(FontName)) n = (int)i;
  if (n < 0) {
    bool standard = false;
    for (const char* f : kStandardFonts) standard = standard || FontName == f;
    // An unknown name shows with Helvetica, registered on first use, so the
    // text never names a font the document lacks.
    const std::string name = standard ? FontName : "Helvetica";
    // A second search is needed, as the name may just have been replaced by Helvetica, which an
    // earlier text can already have registered.
    for (size_t i = 0; i < fonts.size() && n < 0; ++i)
      if (fonts[i] == name) n = (int)i;
    if (n < 0) {
      n = (int)fonts.size();
      fonts.push_back(name);
      auto* font = new TIEPDFDictionaryObject;
      font->Add("Type", new TIEPDFNameObject("Font"));
      font->Add("Subtype", new TIEPDFNameObject("Type1"));
      font->Add("BaseFont", new TIEPDFNameObject(name));
      // Symbol and ZapfDingbats keep their built-in encodings.
      if (name != "Symbol" && name != "ZapfDingbats") font->Add("Encoding", new TIEPDFNameObject("WinAnsiEncoding"));
      SubDict(*resources, "Font").Add("F" + std::to_string(n), font);
    }
  }
  // Y is the top of the text, while PDF places the baseline. One font size is added before the
  // flip: Y = 100 at size 12 on a page 842 high puts the baseline at 842 - 112 = 730.
  Y += FontSize;
  FlipY(fPageIndex, Y);
  // The text is converted to the ANSI code page to suit the font's WinAnsiEncoding and then
  // escaped, since a bare parenthesis or backslash would break the string it stands in.
  const std::string block = OpSave() + OpTranslate(X, Y) + OpRotate(Rotation) + OpFillColor(FillColor) + "\n/" +
                            FillAlphaState(FillOpacity) + " gs" + OpStrokeColor(BorderColor) + "\n/" +
                            StrokeAlphaState(BorderOpacity) + " gs" + "\n" + Real(LineWidth) + " w" + "\nBT\n/F" +
                            std::to_string(n) + " " + Real(FontSize) + " Tf\n" + std::to_string((int)RenderingMode) +
                            " Tr\n(" + IEPDFEscapeString(Utf8ToAnsi(Text)) + ") Tj\nET" + OpRestore();
  AppendPageContent(fPageIndex, block);
}

void TIEPDFBuilder::AddText(double X, double Y, const std::string& Text, double FontSize, const TIEPDFFont& Font,
                            double Rotation, double Opacity) {
  AddText(X, Y, Text, FontSize, BaseFontOf(Font), Rotation, Font.Color, Opacity, Font.Color, Opacity, iepdfFillText,
          1);
}

// Draws a path through the points, moving to the first and drawing lines to the rest. The save and
// restore around it keep colours, width and cap from reaching later drawing.
void TIEPDFBuilder::AddLinePath(const std::vector<TDPoint>& Points, int32_t LineColor, double LineWidth,
                                double LineOpacity, TIEPDFEndingCap EndingCap, bool Filled, int32_t FillColor,
                                double FillOpacity, bool Closed) {
  OutlineAndFill(LineColor, LineWidth, LineOpacity, FillColor, Filled);
  std::string block = OpSave() + OpStrokeColor(LineColor) + "\n/" + StrokeAlphaState(LineOpacity) + " gs" + "\n" +
                      Real(LineWidth) + " w";
  for (size_t i = 0; i < Points.size(); ++i) {
    double y = Points[i].Y;
    FlipY(fPageIndex, y);
    block += (i == 0 ? "\n" : "") + Real(Points[i].X) + " " + Real(y) + (i == 0 ? " m " : " l ");
  }
  block += "\n" + std::to_string((int)EndingCap) + " J";
  // A filled path is always closed, so Closed matters only for an outline without a fill.
  if (Filled)
    block += OpFillColor(FillColor) + "\n/" + FillAlphaState(FillOpacity) + " gs" + "\nh\nB";
  else
    block += Closed ? "\nh\nS" : "\nS";
  AppendPageContent(fPageIndex, block + OpRestore());
}

void TIEPDFBuilder::AddLinePath(const TPoint* Points, int PointCount, int32_t LineColor, double LineWidth,
                                double LineOpacity, TIEPDFEndingCap EndingCap, bool Filled, int32_t FillColor,
                                double FillOpacity, bool Closed) {
  std::vector<TDPoint> d;
  for (int i = 0; i < PointCount; ++i) d.push_back({(double)Points[i].x, (double)Points[i].y});
  AddLinePath(d, LineColor, LineWidth, LineOpacity, EndingCap, Filled, FillColor, FillOpacity, Closed);
}

void TIEPDFBuilder::AddEllipse(double X1, double Y1, double X2, double Y2, int32_t LineColor, double LineWidth,
                               double LineOpacity, bool Filled, int32_t FillColor, double FillOpacity) {
  FlipY(fPageIndex, Y1);
  FlipY(fPageIndex, Y2);
  OutlineAndFill(LineColor, LineWidth, LineOpacity, FillColor, Filled);
  // The share of the radius at which control points stand so that one Bézier curve comes very
  // close to a quarter circle. With a width of 100 the horizontal offset is about 27.6.
  const double k = 0.552284749831;
  const double ox = k * std::fabs(X2 - X1) / 2, oy = k * std::fabs(Y2 - Y1) / 2;
  const double cx = (X1 + X2) / 2, cy = (Y1 + Y2) / 2;
  // The control points follow the corners' order: corners given in any
  // order draw the same ellipse.
  const double sy = Y1 > Y2 ? 1 : -1, sx = X2 >= X1 ? 1 : -1;
  auto pt = [](double x, double y) { return Real(x) + " " + Real(y); };
  std::string block = OpSave() + OpStrokeColor(LineColor) + "\n/" + StrokeAlphaState(LineOpacity) + " gs" + "\n" +
                      Real(LineWidth) + " w";
  // Starts in the middle of the X1 side and goes round in four curves through the Y1, X2 and Y2
  // sides. The last one ends where the path began, so no closing operator is written.
  block += "\n" + pt(X1, cy) + " m";
  block += "\n" + pt(X1, cy + sy * oy) + " " + pt(cx - sx * ox, Y1) + " " + pt(cx, Y1) + " c";
  block += "\n" + pt(cx + sx * ox, Y1) + " " + pt(X2, cy + sy * oy) + " " + pt(X2, cy) + " c";
  block += "\n" + pt(X2, cy - sy * oy) + " " + pt(cx + sx * ox, Y2) + " " + pt(cx, Y2) + " c";
  block += "\n" + pt(cx - sx * ox, Y2) + " " + pt(X1, cy - sy * oy) + " " + pt(X1, cy) + " c";
  if (Filled)
    block += OpFillColor(FillColor) + "\n/" + FillAlphaState(FillOpacity) + " gs" + "\nB";
  else
    block += "\nS";
  AppendPageContent(fPageIndex, block + OpRestore());
}

// Fills Points with the outline of a shape turned about the centre of its box and returns how many
// were written, 0 for a shape it does not know. The points are worked out around the origin first,
// then turned and moved to X, Y.
int IEGetShapePoints(TIEShape Shape, int X, int Y, int Width, int Height, int Angle, TPoint* Points, int MaxPoints) {
  std::vector<TDPoint> p;
  const double w = Width, h = Height;
  switch (Shape) {
    case iesRectangle:
      p = {{0, 0}, {w, 0}, {w, h}, {0, h}};
      break;
    case iesRoundRect: {
      // Corners of radius 20 (or half the shorter side), 8 steps each.
      const double r = std::min({20.0, w / 2, h / 2});
      // The corners run top right, bottom right, bottom left, top left, with Y growing downwards.
      // Each arc starts 90 degrees after the one before: the first goes from (w - r, 0) to (w, r).
      // With 9 points each this makes 36.
      const double cx[4] = {w - r, w - r, r, r}, cy[4] = {r, h - r, h - r, r};
      for (int c = 0; c < 4; ++c)
        for (int i = 0; i <= 8; ++i) {
          const double a = (c * 90 - 90 + i * 90.0 / 8) * M_PI / 180;
          p.push_back({cx[c] + r * std::cos(a), cy[c] + r * std::sin(a)});
        }
      break;
    }
    case iesEllipse:
      for (int i = 0; i < 72; ++i) {
        const double a = i * 5 * M_PI / 180;
        p.push_back({w / 2 + w / 2 * std::cos(a), h / 2 + h / 2 * std::sin(a)});
      }
      break;
    default:
      return 0;
  }
  // The angle is negated because Y grows downwards here, so a positive Angle turns the shape
  // counter-clockwise as seen: at 90 degrees the point right of the centre moves to above it.
  const double r = -Angle * M_PI / 180, c = std::cos(r), s = std::sin(r);
  int n = 0;
  for (const TDPoint& q : p) {
    // More points than MaxPoints are cut off, which leaves an incomplete outline but never writes
    // past the caller's array.
    if (n >= MaxPoints) break;
    const double dx = q.X - w / 2, dy = q.Y - h / 2;
    Points[n++] = {(int32_t)std::lround(X + w / 2 + dx * c - dy * s), (int32_t)std::lround(Y + h / 2 + dx * s + dy * c)};
  }
  return n;
}

// Returns false where the other drawing methods throw, for instance when there is no page, and
// also for a shape IEGetShapePoints does not know.
bool TIEPDFBuilder::AddShape(double X1, double Y1, double X2, double Y2, TIEShape Shape, int Angle, int32_t LineColor,
                             double LineWidth, double LineOpacity, bool Filled, int32_t FillColor,
                             double FillOpacity) {
  try {
    // An ellipse is drawn with true curves and not as the 72-point polygon that IEGetShapePoints
    // would give.
    if (Shape == iesEllipse) {
      AddEllipse(X1, Y1, X2, Y2, LineColor, LineWidth, LineOpacity, Filled, FillColor, FillOpacity);
      return true;
    }
    std::vector<TPoint> points(1001);
    // The box is rounded to whole points here, since the shape function works in integers. The
    // ellipse above keeps its fractions.
    const int n = IEGetShapePoints(Shape, (int)std::nearbyint(X1), (int)std::nearbyint(Y1),
                                   (int)std::nearbyint(X2 - X1), (int)std::nearbyint(Y2 - Y1), Angle, points.data(),
                                   (int)points.size());
    if (n <= 0) return false;
    AddLinePath(points.data(), n, LineColor, LineWidth, LineOpacity, iepdfButtCaps, Filled, FillColor, FillOpacity,
                true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
