// The raster formats' descriptors (codecs/ieformatdesc.h): BMP, GIF, PNG,
// ICO/CUR, TGA, PCX/DCX, PNM, WBMP and raw bitmaps.
#include <memory>

#include "codecs/ieformatdesc.h"
#include "codecs/raster/bmpfilt.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/ieico.h"
#include "codecs/raster/iepnm.h"
#include "codecs/raster/ietgafil.h"
#include "codecs/raster/iewbmp.h"
#include "codecs/raster/pcxfilter.h"
#include "codecs/raster/pngfilt.h"
#include "platform/bitmap/iebitmap.h"
#include "record/ioparams.h"

namespace {

using CT = TIECodecTable;

// The plain writer forms.
template <void (*Fn)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&)>
void WritePlain(TIEFormatWrite& W) {
  // Fn is a template argument, so each instantiation is a separate function of the one signature
  // the table's Write field takes. W.AlphaMask is not passed on, so a writer wrapped this way gets
  // no separate mask.
  Fn(W.Stream, W.Bitmap, W.Params, W.Progress);
}
// The form for writers that take the alpha mask as a fifth argument. The rows that use it, PNG and
// TGA, also set .Mask; keep the two together when changing a row.
template <void (*Fn)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, TIEMask*)>
void WriteMasked(TIEFormatWrite& W) {
  Fn(W.Stream, W.Bitmap, W.Params, W.Progress, W.AlphaMask);
}

// ---- GIF ----

int32_t DetectGIF(TIEDetectHead& H) { return H.Header(13, 13) && std::memcmp(H.Bytes, "GIF", 3) == 0 ? ftGIF : 0; }

std::string DetailGIF(const TIOParams& P) { return P.GIF_Interlaced ? "Interlaced" : ""; }

// ---- PCX and DCX ----

// The older 4-byte stream header ("PCX" and a zero byte), or a file of
// version 0 to 5.
int32_t DetectPCX(TIEDetectHead& H) {
  // Header(4, 4) has to succeed before the text is looked at, and the && keeps that order. This
  // older header is tested apart from the "PCX2" that the PCX row gives as its StreamHeader.
  if (H.Header(4, 4) && H.Text(4) == "PCX") return ftPCX;
  // 0x0A is the PCX manufacturer byte. One byte is weak evidence, so the full 128-byte header and
  // a version of at most 5 are required too: a head of 0A 05 is taken, 0A 06 falls through to 0.
  if (H.Header(128, 128) && H.Bytes[0] == 0x0A && H.Bytes[1] <= 5) return ftPCX;
  return 0;
}

// The result is a constant 0, so it says nothing about how the read went.
int32_t ReadPCX(TIEFormatRead& R) {
  ReadPcxStream(R.Stream, R.Bitmap, R.Params, R.BlockSize, R.Progress, R.Preview);
  return 0;
}


std::string DetailPCX(const TIOParams& P) { return P.PCX_Compression == ioPCX_UNCOMPRESSED ? "Uncompressed" : ""; }

// ---- BMP ----

int32_t DetectBMP(TIEDetectHead& H) { return H.Header(14, 14) && H.Bytes[0] == 'B' && H.Bytes[1] == 'M' ? ftBMP : 0; }

// A load keeps the alpha channel as BMP_HandleTransparency says; a
// parameters-only read ignores it. BMP is read and written through its codec
// table slots, which the annotation blocks need anyway, and where the load
// and save suites put their stand-in codecs (a reader held at a gate, a
// writer that fails after writing part of its data).
int32_t ReadBMP(TIEFormatRead& R) {
  // The last argument tells the reader to ignore alpha. With Preview set it is true whatever the
  // parameters say; in a load with BMP_HandleTransparency set it is false and the alpha is kept.
  // The slot is looked up at each call, so a replaced codec takes effect at once.
  IECodecs.ReadBmpStream(R.Stream, R.Bitmap, R.BlockSize, R.Params, R.Progress, R.Preview, false, R.Mask,
                         R.Preview || !R.Params.BMP_HandleTransparency);
  return 0;
}

// The names are picked by BMP_Version, so their order has to follow that type's values; a new
// version needs its name at the matching place.
std::string DetailBMP(const TIOParams& P) {
  static const char* const kVersion[] = {"v1", "v3", "OS/2 v1", "OS/2 v2", "v4", "v5"};
  return IEPickName(kVersion, P.BMP_Version);
}

// Here BMP_HandleTransparency is passed as it stands, whereas ReadBMP passes its negation: the
// writer is told to handle alpha, the reader to ignore it.
void WriteBMP(TIEFormatWrite& W) {
  IECodecs.WriteBmpStream(W.Stream, W.Bitmap, W.Params, W.Progress, W.Params.BMP_HandleTransparency);
}

// ---- ICO and CUR ----


int32_t ReadICO(TIEFormatRead& R) {
  // R.Preview fills two separate parameters, before Progress and after the mask. The closing false
  // stands where the shell's icon reader passes its PaddedIconMode, so a normal load leaves that
  // mode off.
  ReadIcoStream(R.Stream, R.Bitmap, R.Params, R.Preview, R.Progress, R.Mask, R.Preview, false);
  return 0;
}
// Takes the same arguments as ReadICO but for the last, as ReadCurStream has no padded-icon
// parameter.
int32_t ReadCUR(TIEFormatRead& R) {
  ReadCurStream(R.Stream, R.Bitmap, R.Params, R.Preview, R.Progress, R.Mask, R.Preview);
  return 0;
}

// The leading ICO_Sizes entries of width 1 or more, each at its ICO_BitCount;
// a file save without any writes one icon of the image's own size and depth.
void WriteICO(TIEFormatWrite& W) {
  // P is a reference, so the size and depth filled in below stay in W.Params after the write.
  TIOParams& P = W.Params;
  // Counting stops at the first width below 1, so entries after a gap are not written: widths 64,
  // 32, 0, 16 give n = 2 and the 16 is left out.
  int32_t n = 0;
  while (n < (int32_t)P.ICO_Sizes.size() && P.ICO_Sizes[n].cx >= 1) n++;
  // A 48 x 48 image of 32 bits with no sizes set becomes one entry of 48 x 48 at 32. Outside a
  // file save n stays 0 and the writer is called with a count of 0.
  if (n == 0 && W.FileForm) {
    P.ICO_Sizes[0].cx = W.Bitmap.Width();
    P.ICO_Sizes[0].cy = W.Bitmap.Height();
    P.ICO_BitCount[0] = W.Bitmap.BitCount();
    n = 1;
  }
  // The two arrays run in parallel: entry i of ICO_BitCount is the depth of entry i of ICO_Sizes,
  // for the first n entries.
  WriteIcoStream(W.Stream, W.Bitmap, P, W.Progress, P.ICO_Sizes.data(), P.ICO_BitCount.data(), n);
}

// ---- PNG ----

int32_t DetectPNG(TIEDetectHead& H) { return H.Size > 8 && H.Test(&IsPngStream) ? ftPNG : 0; }

std::string DetailPNG(const TIOParams& P) { return P.PNG_Interlaced ? "Interlaced" : ""; }

// ---- TGA ----


std::string DetailTGA(const TIOParams& P) { return P.TGA_Compressed ? "Compressed" : "Uncompressed"; }

// ReadTgaStream takes Progress before the first Preview, the other way round from ReadIcoStream,
// so the argument lists can't be copied between them.
int32_t ReadTGA(TIEFormatRead& R) {
  ReadTgaStream(R.Stream, R.Bitmap, R.Params, R.Progress, R.Preview, R.Mask, R.Preview);
  return 0;
}

// ---- PNM ----

// The quick test (the header's magic and first values).
int32_t DetectPXM(TIEDetectHead& H) {
  // The test reads from the stream itself, so it has to start at H.Pos wherever an earlier read
  // left the position.
  H.Stream.SetPosition(H.Pos);
  const bool r = IsPxmStream(H.Stream, true);
  // The answer is held in r so that the position can be put back before returning; otherwise
  // whatever reads the stream next would start inside the header.
  H.Stream.SetPosition(H.Pos);
  return r ? ftPXM : 0;
}

// One row per format. Designated initializers must follow the field order of TIEFormatDescriptor,
// and a field left out takes its default. Raw bitmap and WBMP have no Detect, so this table offers
// no content test for them. GIF and PNG name no Read function but give Signatures with
// SignatureLoads set. CUR is the one row without Writable, and has no writer.
constexpr TIEFormatDescriptor kRasterFormats[] = {
    {.FileType = ftGIF, .Name = "GIF", .FullName = "GIF Image", .Extensions = "GIF", .SaveMasks = "*.GIF",
     .DialogPage = PreviewParamsBit(ppGIF), .Readable = true, .Writable = true, .ListOrder = 20,
     .DetectOrder = 110, .Detect = DetectGIF,
     .Signatures = {{0, "GIF87a", 6}, {0, "GIF89a", 6}}, .SignatureLoads = true,
     .HasWriter = IEAlways, .Write = WritePlain<&WriteGifStream>, .MultiPage = true,
     .Depth8 = true, .Detail = DetailGIF},
    {.FileType = ftPCX, .Name = "PCX", .FullName = "PaintBrush", .Extensions = "PCX", .SaveMasks = "*.PCX",
     .DialogPage = PreviewParamsBit(ppPCX), .Readable = true, .Writable = true, .ListOrder = 40,
     .DetectOrder = 120, .Detect = DetectPCX, .StreamHeader = "PCX2",
     .HasReader = IEAlways, .Read = ReadPCX,
     .HasWriter = IEAlways, .Write = WritePlain<&WritePcxStream>, .To24 = true,
     .Depth8 = true, .Detail = DetailPCX},
    {.FileType = ftBMP, .Name = "BMP", .FullName = "Windows Bitmap", .Extensions = "BMP;DIB;RLE",
     .SaveMasks = "*.BMP;*.DIB;*.RLE", .DialogPage = PreviewParamsBit(ppBMP), .Readable = true, .Writable = true,
     .ListOrder = 50, .DetectOrder = 130, .Detect = DetectBMP,
     .HasReader = IEHasSlot<&CT::ReadBmpStream>, .Read = ReadBMP,
     .HasWriter = IEHasSlot<&CT::WriteBmpStream>, .Write = WriteBMP, .FileBuffer = 65536,
     .Detail = DetailBMP},
    {.FileType = ftBMPRAW, .Name = "raw bitmap", .FullName = "Raw Bitmap", .Extensions = "", .Readable = true,
     .Writable = true, .ListOrder = 60},
    {.FileType = ftICO, .Name = "ICO", .FullName = "Windows Icon", .Extensions = "ICO", .SaveMasks = "*.ICO",
     .Readable = true, .Writable = true, .ListOrder = 70,
     .DetectOrder = 310, .Detect = IEDetectWith<&IsIcoStream, ftICO>,
     .HasReader = IEAlways, .Read = ReadICO,
     .HasWriter = IEAlways, .Write = WriteICO, .MultiPage = true, .To24 = true},
    {.FileType = ftCUR, .Name = "CUR", .FullName = "Windows Cursor", .Extensions = "CUR", .SaveMasks = "*.CUR",
     .Readable = true, .ListOrder = 80, .DetectOrder = 315, .Detect = IEDetectWith<&IsCurStream, ftCUR>,
     .HasReader = IEAlways, .Read = ReadCUR, .MultiPage = true},
    {.FileType = ftPNG, .Name = "PNG", .FullName = "Portable Network Graphics", .Extensions = "PNG",
     .SaveMasks = "*.PNG", .DialogPage = PreviewParamsBit(ppPNG), .Readable = true, .Writable = true,
     .ListOrder = 90, .Alias = {"Animated PNG", "APNG"}, .DetectOrder = 300, .Detect = DetectPNG,
     .Signatures = {{0, "\x89PNG\r\n\x1a\n", 8}}, .SignatureLoads = true,
     .HasWriter = IEAlways, .Write = WriteMasked<&WritePngStream>, .Mask = true,
     .Detail = DetailPNG},
    {.FileType = ftTGA, .Name = "TGA", .FullName = "Targa Image", .Extensions = "TARGA;TGA;VDA;ICB;VST;PIX",
     .SaveMasks = "*.TGA;*.TARGA;*.VDA;*.ICB;*.VST;*.WIN", .DialogPage = PreviewParamsBit(ppTGA), .Readable = true,
     .Writable = true, .ListOrder = 130, .DetectOrder = 320, .Detect = IEDetectWith<&IsTgaStream, ftTGA>,
     .HasReader = IEAlways, .Read = ReadTGA,
     .HasWriter = IEAlways, .Write = WriteMasked<&WriteTgaStream>, .To24 = true,
     .Mask = true, .Detail = DetailTGA},
    {.FileType = ftPXM, .Name = "PNM", .FullName = "Portable Pixmap", .Extensions = "PXM;PPM;PGM;PBM",
     .SaveMasks = "*.PXM;*.PBM;*.PGM;*.PPM", .Readable = true, .Writable = true, .ListOrder = 140,
     .Alias = {"Portable Anymap", "PNM"}, .DetectOrder = 325, .Detect = DetectPXM,
     .HasReader = IEAlways, .Read = IEReadWith<&ReadPxmStream>,
     .HasWriter = IEAlways, .Write = WritePlain<&WritePxmStream>, .To24 = true,
     .Keep48File = true},
    {.FileType = ftWBMP, .Name = "WBMP", .FullName = "Wireless Bitmap", .Extensions = "WBMP", .SaveMasks = "*.WBMP",
     .Readable = true, .Writable = true, .ListOrder = 150,
     .HasReader = IEAlways, .Read = IEReadWith<&ReadWbmpStream>,
     .HasWriter = IEAlways, .Write = WritePlain<&WriteWbmpStream>,
     .NoAdjustDPI = true, .To24 = true},
    {.FileType = ftDCX, .Name = "DCX", .FullName = "Multipage PCX", .Extensions = "DCX", .SaveMasks = "*.DCX",
     .Readable = true, .Writable = true, .ListOrder = 200,
     .DetectOrder = 345, .Detect = IEDetectWith<&IsDcxStream, ftDCX>,
     .HasReader = IEAlways, .Read = IEReadWith<&ReadDcxStream>,
     .HasWriter = IEAlways, .Write = WritePlain<&WriteDcxStream>, .MultiPage = true},
};

}  // namespace

// The span views the constant array without copying it. The array has static storage, so the view
// stays valid for the whole run, and a new row is included without a change here.
std::span<const TIEFormatDescriptor> IERasterFormats() { return kRasterFormats; }
