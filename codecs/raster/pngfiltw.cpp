// PNG writer: WritePngStream, the write adapter TIELibPngW and the write
// callbacks.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codecs/coders/neurquant.h"
#include "codecs/raster/pngfilt.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlstreams.h"

// ---------------------------------------------------------------------------
// TIELibPngW

TIELibPNGCompressor& TIELibPngW::Comp() {
  // The forwarding methods reach the encoder through here, so a call made before Comp_create
  // succeeds or after Comp_destroy ends in EOleException, not in a null dereference.
  if (!comp) throw EOleException("the PNG encoder was not created", IE_E_POINTER);
  return *comp.Get();
}

void TIELibPngW::Comp_destroy() { comp.Reset(); }

// PngLib runs first and raises when the library is unusable; an encoder that exists but reports
// itself invalid is released again, so a false result leaves comp null.
bool TIELibPngW::Comp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) {
  TIELib& L = PngLib(fLib);
  // This status is checked against the library object because comp may still be null when creation
  // fails.
  IECheck(L.CreatePNGCompressor(errorPtr, errorFunc, warnFunc, comp.Put()), &L);
  int32_t Valid = 0;
  IECheck(Comp().IsValid(&Valid), comp);
  if (Valid == 0) comp.Reset();
  return Valid != 0;
}

void TIELibPngW::Comp_setWriteFunction(void* ioPtr, TIEPNGWriteProc writeFunc, TIEPNGFlushProc flushFunc) {
  IECheck(Comp().SetWriteFunction(ioPtr, writeFunc, flushFunc), comp);
}

void TIELibPngW::setPalette(const uint8_t* inPalette, int32_t numPalette) {
  IECheck(Comp().SetPalette(inPalette, numPalette), comp);
}

void TIELibPngW::setTRNS(const uint8_t* trans, int32_t numTrans) { IECheck(Comp().SetTRNS(trans, numTrans), comp); }

void TIELibPngW::setIHDR(uint32_t width, uint32_t height, int32_t bitDepth, int32_t colorType, int32_t interlaceType,
                         int32_t compressionType, int32_t filterType) {
  IECheck(Comp().SetIHDR(width, height, bitDepth, colorType, interlaceType, compressionType, filterType), comp);
}

void TIELibPngW::setPHYS(uint32_t resX, uint32_t resY, int32_t unitType) {
  IECheck(Comp().SetPHYS(resX, resY, unitType), comp);
}

void TIELibPngW::setFilter(int32_t method, int32_t filters) { IECheck(Comp().SetFilter(method, filters), comp); }

void TIELibPngW::setBackground(TRGB colorValue, uint8_t colorIndex) {
  IECheck(Comp().SetBackground(colorValue.r, colorValue.g, colorValue.b, colorIndex), comp);
}

void TIELibPngW::setCompressionLevel(int32_t level) { IECheck(Comp().SetCompressionLevel(level), comp); }

void TIELibPngW::setBGR() { IECheck(Comp().SetBGR(), comp); }

void TIELibPngW::Comp_writeInfo() { IECheck(Comp().WriteInfo(), comp); }

// Returns how many times the whole image must be sent; 1 stands unless the library sets another
// count.
int32_t TIELibPngW::Comp_setInterlaceHandling() {
  int32_t n = 1;
  IECheck(Comp().SetInterlaceHandling(&n), comp);
  return n;
}

void TIELibPngW::Comp_writeRows(uint8_t** row, uint32_t numRows) { IECheck(Comp().WriteRows(row, numRows), comp); }

void TIELibPngW::Comp_writeEnd() { IECheck(Comp().WriteEnd(), comp); }

void TIELibPngW::Comp_setText() { IECheck(Comp().SetText(textList.Get()), comp); }

// Needs only the library, not the encoder. The list has to exist before textListSet fills it and
// Comp_setText hands it over.
void TIELibPngW::createTextList(int32_t size) {
  TIELib& L = PngLib(fLib);
  IECheck(L.CreatePNGTextList(size, textList.Put()), &L);
}

void TIELibPngW::textListSet(int32_t index, int32_t compression, const std::string& key, const std::string& text) {
  if (!textList) throw EOleException("the PNG text list was not created", IE_E_POINTER);
  // A text that Windows-1252 cannot hold goes into an iTXt chunk as UTF-8
  // instead of losing its characters; keys are Latin-1 in every chunk.
  const bool Ansi = IsAnsiRepresentable(text);
  // An unrepresentable text keeps the caller's choice of compression: IEPNG_TEXT_ZTXT becomes
  // IEPNG_ITXT_ZTXT, and IEPNG_TEXT_NONE becomes IEPNG_ITXT_NONE.
  const int32_t Kind = Ansi ? compression : (compression == IEPNG_TEXT_ZTXT ? IEPNG_ITXT_ZTXT : IEPNG_ITXT_NONE);
  const std::string Text = Ansi ? Utf8ToAnsi(text) : text;
  IECheck(textList->Set(index, Kind, Utf8ToAnsi(key).c_str(), Text.c_str()), textList);
}

void TIELibPngW::destroyTextList() { textList.Reset(); }

// ---------------------------------------------------------------------------
// Callbacks of a write

void PngWriteData(void* handle, const uint8_t* data, size_t length) {
  // The handle is the encoder's; the library gives back the PngWriteContext registered in
  // Comp_setWriteFunction. Without it there is neither a stream nor a flag to report to, so the
  // data is dropped.
  TIEComPtr<TIELib> L = GetIELib();
  void* p = nullptr;
  if (!L || L->GetPNGIOPtr(handle, &p) < 0 || p == nullptr) return;
  PngWriteContext* C = static_cast<PngWriteContext*>(p);
  int64_t Written = 0;
  try {
    Written = C->Stream->Write(data, int64_t(length));
  } catch (...) {
    Written = 0;
  }
  // The callback has no return value, so a short write is reported through the aborting flag: 8000
  // bytes taken of 8192 sets it, and WriteRows stops when it next looks.
  if (Written != int64_t(length) && C->Aborting != nullptr) C->Aborting->store(true);
}

// PngWriteData passes each block straight to the stream, so nothing is held back here to flush.
void PngWriteFlush(void*) {}

// The library keeps the message and ends the call; the writer raises
// EInvalidGraphic from the failed call.
void PngWriteError(void*, const char*) {}

void PngWriteWarning(void*, const char*) {}

// ---------------------------------------------------------------------------
// The write

namespace {

constexpr int32_t kPngGray = 0, kPngRGB = 2, kPngPalette = 3, kPngRGBA = 6;
constexpr const char* kCreateError = "Error on creating PNG";

// The output the writer chose. RGB16 and RGBA16 keep the 16-bit samples of
// an ie48RGB bitmap (the alpha channel, 8-bit, widened).
enum class TPngRoute { Gray1, Palette, TransparentPalette, Gray, RGB, RGBA, RGB16, RGBA16 };

// Writes one image. It keeps references to the caller's objects, so it must not outlive them. The
// steps of Write build on each other: parameters, working bitmap, route, header, texts, rows.
class TPngWriter {
public:
  TPngWriter(TStream& Stream, TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress, TIEMask* Mask)
      : S(Stream), Src(Bitmap), P(P), Progress(Progress), Mask(Mask) {}
  void Write();

private:
  void NormaliseParameters();
  void ChooseWorkingBitmap();
  void ChooseRoute();
  void Quantize(int NCol);
  void SetHeader();
  void SetTexts();
  void WriteRows();
  uint8_t* BuildRow(int y);
  void BuildGrayRow(int y, uint8_t* D);
  void BuildTransparentRow(int y, uint8_t* D);
  void BuildRGB16Row(int y, uint8_t* D);
  const uint8_t* MaskRow(int y);
  void Convert(TIEPixelFormat F);
  uint8_t BackgroundIndex() const;

  TStream& S;
  TIEBitmap& Src;
  TIOParams& P;
  TProgressRec& Progress;
  TIEMask* Mask;
  TIELibPngW Png;
  // Not owned: points at Src or at the bitmap held by Copy, and is what the later steps read
  // instead of Src.
  TIEBitmap* Work = nullptr;
  std::unique_ptr<TIEBitmap> Copy;
  std::unique_ptr<TIEQuantizer> Quantizer;
  // Filled by the quantizer. On the transparent route colour i is written as palette entry i + 1,
  // because entry 0 is taken by the background.
  TRGB QuantColors[256];
  TPngRoute Route = TPngRoute::RGB;
  int32_t ColorType = kPngRGB;
  int32_t Depth = 8;
  bool Transparent = false;
  uint8_t GrayIndex[256] = {};  // transparent palette from grey: level -> entry
  // Scratch rows, overwritten for each line; pointers from BuildRow and MaskRow may point into
  // them and hold only until the next call.
  std::vector<uint8_t> RowBuf, MaskBuf;
  // The library is given this member's address, so it must stay in place while rows are being
  // written.
  PngWriteContext Context;
};

void TPngWriter::Write() {
  // Outside the try block, so an EIEPNGException about a missing library reaches the caller
  // unchanged.
  if (!Png.Comp_create(nullptr, PngWriteError, PngWriteWarning)) throw EInvalidGraphic(kCreateError);
  Context.Stream = &S;
  Context.Aborting = Progress.Aborting;
  try {
    Png.Comp_setWriteFunction(&Context, PngWriteData, PngWriteFlush);
    // Must precede the two choices below, which compare BitsPerSample with exact values such as 1
    // and 16.
    NormaliseParameters();
    ChooseWorkingBitmap();
    ChooseRoute();
    SetHeader();
    SetTexts();
    // Header, palette, transparency, background and resolution have to be set by now, since PNG
    // places their chunks before the image data.
    Png.Comp_writeInfo();
    WriteRows();
    // After an abort the file is left without its end; closing it would make a partial image look
    // complete.
    if (!Progress.IsAborting()) Png.Comp_writeEnd();
  } catch (const EOleException& E) {
    // Only release after an encoder error: the adapter's destructor does.
    IEFail(Progress, "PNG: " + E.Message);
    throw EInvalidGraphic(kCreateError);
  }
}

void TPngWriter::NormaliseParameters() {
  // Changes the caller's parameters: 12 bits become 16. With one sample per pixel 4 becomes 8,
  // while 1, 8 and 16 stay.
  if (P.BitsPerSample > 8) P.BitsPerSample = 16;
  if (P.SamplesPerPixel == 1 && P.BitsPerSample != 1 && P.BitsPerSample != 8 && P.BitsPerSample != 16)
    P.BitsPerSample = 8;
}

// A working copy in format F of the current working bitmap.
void TPngWriter::Convert(TIEPixelFormat F) {
  auto C = std::make_unique<TIEBitmap>();
  // The 1 by 1 allocation only fixes the target pixel format ahead of the conversion.
  C->Allocate(1, 1, F);
  C->CopyAndConvertFormat(*Work);
  // Work may point into the old Copy, so that bitmap can be released only after the conversion has
  // read it.
  Copy = std::move(C);
  Work = Copy.get();
}

void TPngWriter::ChooseWorkingBitmap() {
  Work = &Src;
  if (P.BitsPerSample == 1) {
    if (Src.PixelFormat() == ie1g) return;
    TRGB Colors[2];
    Copy = IEMakeTwoColorBitmap(Src, Colors);
    // A null result means no two-colour bitmap was made; the general conversion to ie1g takes
    // over.
    if (Copy) {
      Work = Copy.get();
      return;
    }
    Convert(ie1g);
    return;
  }
  // An ie1g source asked for at more than one bit must change format here, or ChooseRoute would
  // take Gray1 and write it at depth 1.
  if (Src.PixelFormat() == ie1g || Src.PixelFormat() == ie32RGB) Convert(ie24RGB);
}

void TPngWriter::Quantize(int NCol) {
  // Clears colours of an earlier run, so entries the quantizer does not set still have a defined
  // value in the written palette.
  std::fill(std::begin(QuantColors), std::end(QuantColors), TRGB{});
  Quantizer = std::make_unique<TIEQuantizer>(*Work, QuantColors, NCol);
}

// Colour type, depth and the row rule; a working bitmap without a row rule
// for its route is converted in a copy first.
void TPngWriter::ChooseRoute() {
  // A mask marked Full hides nothing, so the image takes an opaque route and no alpha is stored.
  Transparent = Mask != nullptr && !Mask->Full;
  const TIEPixelFormat F = Work->PixelFormat();
  if (P.SamplesPerPixel != 1) {
    // 16-bit colour stays 16-bit when the bitmap holds it; any other colour
    // bitmap is written with 8 bits per sample.
    const bool Deep = F == ie48RGB && P.BitsPerSample == 16;
    if (!Deep && F != ie24RGB) Convert(ie24RGB);
    Route = Deep ? (Transparent ? TPngRoute::RGBA16 : TPngRoute::RGB16)
                 : (Transparent ? TPngRoute::RGBA : TPngRoute::RGB);
    ColorType = Transparent ? kPngRGBA : kPngRGB;
    Depth = Deep ? 16 : 8;
    return;
  }
  if (F == ie1g) {
    Route = TPngRoute::Gray1;
    ColorType = kPngGray;
    Depth = 1;
    return;
  }
  if (Transparent) {
    if (F != ie24RGB && F != ie8g) Convert(ie24RGB);
    // One colour fewer than a palette holds, leaving entry 0 free for the transparent background:
    // 255 + 1 = 256.
    Quantize(255);
    Route = TPngRoute::TransparentPalette;
    ColorType = kPngPalette;
    Depth = 8;
    return;
  }
  if (F != ie24RGB && F != ie8g && F != ie16g && F != ie8p) Convert(ie24RGB);
  // Run even when the image may turn out grey, because the quantizer is also what detects that.
  Quantize(256);
  if (Quantizer->GrayScale()) {
    Route = TPngRoute::Gray;
    ColorType = kPngGray;
    Depth = P.BitsPerSample;
    return;
  }
  // A grey-format bitmap not reported as greyscale lands here. MapRow reads TRGB pixels, so the
  // bitmap is converted and the quantizer rebuilt from the new copy.
  if (Work->PixelFormat() != ie24RGB && Work->PixelFormat() != ie8p) {
    Convert(ie24RGB);
    Quantize(256);
  }
  Route = TPngRoute::Palette;
  ColorType = kPngPalette;
  Depth = 8;
}

// Gives the background in the terms of the route: a palette index on the palette routes, a grey
// level on the grey ones.
uint8_t TPngWriter::BackgroundIndex() const {
  switch (Route) {
    case TPngRoute::Palette: return uint8_t(Quantizer->GetRGBIndex(P.PNG_Background));
    // Entry 0 of the written palette is the background colour itself.
    case TPngRoute::TransparentPalette: return 0;
    default: return IEGrayValue(P.PNG_Background);
  }
}

void TPngWriter::SetHeader() {
  if (Route == TPngRoute::Palette || Route == TPngRoute::TransparentPalette) {
    const bool T = Route == TPngRoute::TransparentPalette;
    uint8_t Pal[256 * 3];
    const int n = 256;
    for (int i = 0; i < n; i++) {
      // On the transparent route entry 1 gets QuantColors[0] and entry 255 gets QuantColors[254];
      // otherwise index and colour agree.
      const TRGB c = T ? (i == 0 ? P.PNG_Background : QuantColors[i - 1]) : QuantColors[i];
      Pal[3 * i] = c.r, Pal[3 * i + 1] = c.g, Pal[3 * i + 2] = c.b;
    }
    Png.setPalette(Pal, n);
    if (T) {
      const uint8_t Zero = 0;
      // A single zero byte makes entry 0 fully transparent; PNG treats palette entries beyond the
      // end of tRNS as opaque.
      Png.setTRNS(&Zero, 1);
      // Grey levels take the opaque entry nearest to them.
      for (int v = 0; v < 256; v++) {
        int Best = 1;
        // Comparing red is enough for grey colours. The strict comparison keeps the lower entry on
        // a tie: with levels 10 and 20 in entries 1 and 2, level 15 takes entry 1.
        for (int j = 2; j < 256; j++)
          if (std::abs(int(QuantColors[j - 1].r) - v) < std::abs(int(QuantColors[Best - 1].r) - v)) Best = j;
        GrayIndex[v] = uint8_t(Best);
      }
    }
  }
  Png.setIHDR(uint32_t(Work->Width()), uint32_t(Work->Height()), Depth, ColorType, P.PNG_Interlaced ? 1 : 0, 0, 0);
  // Dots per inch become pixels per metre, which unit type 1 denotes: 300 * 100 / 2.54 rounds to
  // 11811. The product is 64-bit to avoid overflow, and negative results become 0.
  Png.setPHYS(uint32_t(std::max(0, IERoundToInt(double(int64_t(P.DpiX()) * 100) / 2.54))),
              uint32_t(std::max(0, IERoundToInt(double(int64_t(P.DpiY()) * 100) / 2.54))), 1);
  static const int32_t Filters[] = {8, 16, 128, 32, 64, 248};  // by TIOPNGFilter
  // Values above 5 use the last entry, which keeps the index inside the table; 248 is the sum of
  // the other five.
  Png.setFilter(0, Filters[std::min<int>(P.PNG_Filter, 5)]);
  const bool Quantized = Route == TPngRoute::Palette || Route == TPngRoute::TransparentPalette || Route == TPngRoute::Gray;
  // On the quantized routes only the index or grey level tells the background, so the colour is
  // left blank.
  Png.setBackground(Quantized ? TRGB{} : P.PNG_Background, BackgroundIndex());
  Png.setCompressionLevel(P.PNG_Compression);
  // 16-bit rows are built in the file's own order (red, green, blue, big-endian).
  if (Route != TPngRoute::RGB16 && Route != TPngRoute::RGBA16) Png.setBGR();
}

void TPngWriter::SetTexts() {
  // Keys and values pair by position and unpaired ones are dropped: three keys with two values
  // give two texts.
  const int n = std::min(P.PNG_TextKeys.Count(), P.PNG_TextValues.Count());
  Png.createTextList(n);
  for (int i = 0; i < n; i++) Png.textListSet(i, IEPNG_TEXT_NONE, P.PNG_TextKeys[i], P.PNG_TextValues[i]);
  Png.Comp_setText();
}

const uint8_t* TPngWriter::MaskRow(int y) {
  const int W = Work->Width();
  // The mask's own row serves only if it is 8-bit, equally wide and tall enough; any other mask is
  // read pixel by pixel into MaskBuf.
  if (Mask->BitsPerPixel() == 8 && Mask->Width() == W && y < Mask->Height()) return Mask->GetScanLine(y);
  MaskBuf.resize(size_t(W));
  for (int x = 0; x < W; x++) MaskBuf[size_t(x)] = uint8_t(Mask->GetPixel(x, y));
  return MaskBuf.data();
}

// Grey samples: ie8g and ie16g as they are, a grey palette by its colours,
// a greyscale RGB image by its red value (the quantizer found every pixel
// grey; its indices are palette entries, not levels); 8-bit levels written
// at depth 16 are widened so that 255 becomes 65535.
void TPngWriter::BuildGrayRow(int y, uint8_t* D) {
  const int W = Work->Width();
  const uint8_t* Row = Work->GetScanLine(y);
  const TRGB* Pal = Work->GetPalette();
  for (int x = 0; x < W; x++) {
    uint16_t v;
    switch (Work->PixelFormat()) {
      // Multiplying by 257 repeats the byte, 0x80 giving 0x8080, so the high byte taken at depth 8
      // returns the exact level.
      case ie8g: v = uint16_t(Row[x] * 257); break;
      case ie16g: v = uint16_t(Row[2 * x] | (Row[2 * x + 1] << 8)); break;
      case ie8p: v = uint16_t(Pal[Row[x]].r * 257); break;
      default: v = uint16_t(reinterpret_cast<const TRGB*>(Row)[x].r * 257); break;
    }
    if (Depth == 16) {
      // PNG stores 16-bit samples high byte first, while the ie16g rows read above hold the low
      // byte first.
      D[2 * x] = uint8_t(v >> 8);
      D[2 * x + 1] = uint8_t(v);
    } else {
      D[x] = uint8_t(v >> 8);
    }
  }
}

void TPngWriter::BuildTransparentRow(int y, uint8_t* D) {
  const int W = Work->Width();
  const uint8_t* Row = Work->GetScanLine(y);
  const uint8_t* A = MaskRow(y);
  if (Work->PixelFormat() == ie8g) {
    // This route has no partial transparency: any mask value below 255, even 254, selects the
    // transparent entry 0.
    for (int x = 0; x < W; x++) D[x] = A[x] < 255 ? 0 : GrayIndex[Row[x]];
    return;
  }
  Quantizer->MapRow(reinterpret_cast<const TRGB*>(Row), D, W);
  // Moves the quantizer's indices past the reserved entry, so index 4 becomes 5. With 255 colours
  // the highest index is 254, and adding one still fits a byte.
  for (int x = 0; x < W; x++) D[x] = A[x] < 255 ? 0 : uint8_t(D[x] + 1);
}

// ie48RGB samples (native words) as the file's big-endian red, green, blue
// words, followed by the mask value widened to 16 bits (255 -> 65535) on
// the alpha route.
void TPngWriter::BuildRGB16Row(int y, uint8_t* D) {
  const int W = Work->Width();
  const TRGB48* Row = reinterpret_cast<const TRGB48*>(Work->GetScanLine(y));
  const uint8_t* A = Route == TPngRoute::RGBA16 ? MaskRow(y) : nullptr;
  // Advances D itself through the reference, so the samples follow each other without index
  // arithmetic; 0x1234 is stored as 0x12, 0x34.
  auto Put = [&D](uint16_t v) {
    *D++ = uint8_t(v >> 8);
    *D++ = uint8_t(v);
  };
  for (int x = 0; x < W; x++) {
    Put(Row[x].r);
    Put(Row[x].g);
    Put(Row[x].b);
    if (A != nullptr) Put(uint16_t(A[x] * 257));
  }
}

uint8_t* TPngWriter::BuildRow(int y) {
  uint8_t* D = RowBuf.data();
  const int W = Work->Width();
  switch (Route) {
    case TPngRoute::Gray1:
    // These rows already have the layout the encoder expects and are passed from the bitmap
    // without a copy.
    case TPngRoute::RGB: return Work->GetScanLine(y);
    case TPngRoute::Palette:
      // The bitmap's own indices go out unmapped, so QuantColors must keep the order of the
      // bitmap's palette.
      if (Work->PixelFormat() == ie8p) return Work->GetScanLine(y);
      Quantizer->MapRow(reinterpret_cast<const TRGB*>(Work->GetScanLine(y)), D, W);
      return D;
    case TPngRoute::TransparentPalette: BuildTransparentRow(y, D); return D;
    case TPngRoute::Gray: BuildGrayRow(y, D); return D;
    case TPngRoute::RGB16:
    case TPngRoute::RGBA16: BuildRGB16Row(y, D); return D;
    case TPngRoute::RGBA: {
      const uint8_t* Row = Work->GetScanLine(y);
      const uint8_t* A = MaskRow(y);
      for (int x = 0; x < W; x++) {
        // The first three bytes keep the bitmap's order, which setBGR has announced to the
        // encoder; the mask value follows as alpha.
        D[4 * x] = Row[3 * x];
        D[4 * x + 1] = Row[3 * x + 1];
        D[4 * x + 2] = Row[3 * x + 2];
        D[4 * x + 3] = A[x];
      }
      return D;
    }
  }
  return D;
}

void TPngWriter::WriteRows() {
  // With interlacing the library wants the whole image once per pass, so each pass rebuilds and
  // sends every row.
  const int32_t Passes = Png.Comp_setInterlaceHandling();
  const int H = Work->Height();
  // The widest row: four 16-bit samples per pixel.
  RowBuf.assign(size_t(Work->Width()) * 8, 0);
  // Counts rows over all passes, 200 rows in 7 passes making 1400; the minimum of 1 rules out a
  // division by zero.
  const int64_t Total = std::max<int64_t>(1, int64_t(H) * Passes);
  int64_t Done = 0;
  for (int32_t Pass = 0; Pass < Passes; Pass++) {
    // No percentage equals -1, so the first row of each pass always reports progress.
    int Last = -1;
    for (int y = 0; y < H; y++) {
      uint8_t* Row = BuildRow(y);
      Png.Comp_writeRows(&Row, 1);
      const int Per = int(++Done * 100 / Total);
      if (Per != Last) {
        Last = Per;
        // Called only when the percentage changes; the branch below still checks the flag on other
        // rows, so a failed stream write stops the loop promptly.
        if (!Progress.DoProgress(Per)) break;
      } else if (Progress.IsAborting()) {
        break;
      }
    }
    // The breaks above leave only the row loop; this return also ends the remaining passes.
    if (Progress.IsAborting()) return;
  }
}

bool SystemEngine() { return IEGetGlobalSettings().ActivePNGEngine() == ieenWIC; }

}  // namespace

void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    TIEMask* AlphaMask) {
  if (SystemEngine()) {
    if (IECodecs.WriteWicStream == nullptr) {
      IEFail(Progress, "PNG: the system imaging component, chosen as PNG engine, is not part of this program");
      return;
    }
    IECodecs.WriteWicStream(Stream, ftPNG, Bitmap, IOParams, Progress);
    return;
  }
  // Tested before a writer exists, so an empty bitmap adds no bytes to the stream.
  if (Bitmap.IsEmpty()) {
    IEFail(Progress, "PNG: the image is empty, there is nothing to write");
    return;
  }
  // The temporary lives until Write ends, and its destructor releases the encoder and any working
  // copy even when Write throws.
  TPngWriter(Stream, Bitmap, IOParams, Progress, AlphaMask).Write();
}
