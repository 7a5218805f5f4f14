// The parameter stream: a whole TIOParams in the system's own byte format.
//
// Layout: magic, version, the dictionary as JSON (UTF-16), an embedded TIFF
// carrying the tag-based metadata (EXIF with GPS, IPTC, XMP, annotations),
// then the field values one after the other, each read only when the
// stream's version is at least the version that introduced it. The writer
// always writes the current version; every older one is read.
//
// One item list (StreamItems) serves both directions, so the writer and the
// reader cannot drift apart. Reading goes into a fresh record that replaces
// this one only when the whole stream was read: a short or lying stream
// raises EIEException and leaves the record as it was. Every count and
// length is checked against what remains of the stream before it sizes an
// allocation.
#include "record/ioparams.h"

#include <cstring>
#include <type_traits>

#include "record/ieDicomTags.h"
#include "record/iecodecs.h"
#include "record/ieicc.h"
#include "record/ieparamsenums.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlexcept.h"

namespace {

constexpr const char* kMagic = "IEIOPARAMSMAGIC";
constexpr int32_t kVersion = 101;

[[noreturn]] void Fail(const std::string& What) {
  throw EIEException("Invalid TIOParams stream: " + What);
}

// ---- writing ----------------------------------------------------------------

class TParamsWriter {
public:
  static constexpr bool Reading = false;
  explicit TParamsWriter(TStream& S) : fS(S) {}
  int32_t Version() const { return kVersion; }
  bool Has(int32_t) const { return true; }

  void Raw(const void* P, size_t N) { fS.WriteBuffer(P, (int64_t)N); }
  void PutI32(int32_t V) {
    uint8_t b[4];
    IEPutLE32(b, (uint32_t)V);
    Raw(b, 4);
  }
  // Texts of the record are UTF-8; the stream's 8-bit texts are Windows-1252
  // when every character has a byte there, else UTF-8 (the reader tells the
  // two apart), so names outside that code page survive.
  void PutAstr(const std::string& S) {
    const std::string b = IsAnsiRepresentable(S) ? Utf8ToAnsi(S) : S;
    PutI32((int32_t)b.size());
    Raw(b.data(), b.size());
  }
  void PutWstr(const std::string& S) {
    const std::string b = Utf8ToUtf16Bytes(S, false);
    PutI32((int32_t)(b.size() / 2));
    Raw(b.data(), b.size());
  }
  void PutBytes(const void* P, size_t N) {
    PutI32((int32_t)N);
    if (N) Raw(P, N);
  }

  void I32(int32_t, int32_t& V) { PutI32(V); }
  void Bool(int32_t, bool& V) { const uint8_t b = V ? 1 : 0; Raw(&b, 1); }
  template <class E>
  void Enum(int32_t, E& V) { const uint8_t b = (uint8_t)V; Raw(&b, 1); }
  void Double(int32_t, double& V) {
    uint64_t u;
    std::memcpy(&u, &V, 8);
    uint8_t b[8];
    IEPutLE64(b, u);
    Raw(b, 8);
  }
  void Rgb(int32_t, TRGB& V) { const uint8_t b[3] = {V.b, V.g, V.r}; Raw(b, 3); }
  void Astr(int32_t, std::string& V) { PutAstr(V); }
  void Wstr(int32_t, std::string& V) { PutWstr(V); }
  void Bytes(int32_t, TIEArrayOfByte& V) { PutBytes(V.data(), V.size()); }
  void AList(int32_t, TStringList& L) {
    PutI32(L.Count());
    for (int i = 0; i < L.Count(); ++i) PutAstr(L[i]);
  }
  TStream& Stream() { return fS; }

private:
  TStream& fS;
};

// ---- reading ----------------------------------------------------------------

class TParamsReader {
public:
  static constexpr bool Reading = true;
  TParamsReader(TStream& S) : fS(S), fPos(S.Position()), fEnd(S.Size()) {}

  void SetVersion(int32_t V) { fVersion = V; }
  int32_t Version() const { return fVersion; }
  bool Has(int32_t From) const { return fVersion >= From; }
  int64_t Remaining() const { return fEnd > fPos ? fEnd - fPos : 0; }

  void Raw(void* P, int64_t N, const char* What) {
    if (N > Remaining()) Fail(std::string("the stream ends inside ") + What);
    fS.ReadBuffer(P, N);
    fPos += N;
  }
  int32_t GetI32(const char* What) {
    uint8_t b[4];
    Raw(b, 4, What);
    return (int32_t)IEGetLE32(b);
  }
  // A length or count of items of at least ItemSize bytes each.
  int32_t GetLength(const char* What, int64_t ItemSize) {
    const int32_t n = GetI32(What);
    if (n < 0 || (int64_t)n > Remaining() / ItemSize)
      Fail(std::string(What) + " claims " + std::to_string(n) + (ItemSize == 1 ? " bytes" : " items") + " but " +
           std::to_string(Remaining()) + " bytes remain");
    return n;
  }
  std::string GetAstr(const char* What) {
    std::string b((size_t)GetLength(What, 1), '\0');
    Raw(b.data(), (int64_t)b.size(), What);
    return IsValidUtf8(b) ? b : AnsiToUtf8(b);
  }

  void I32(int32_t From, int32_t& V) { if (Has(From)) V = GetI32("a number"); }
  void Bool(int32_t From, bool& V) {
    if (!Has(From)) return;
    uint8_t b;
    Raw(&b, 1, "a flag");
    V = b != 0;
  }
  // An ordinal that no member has keeps the field's default: tables indexed
  // by the value would be overrun.
  template <class E>
  void Enum(int32_t From, E& V) {
    if (!Has(From)) return;
    uint8_t b;
    Raw(&b, 1, "an enumeration");
    if (IEInEnumRange<E>(b)) V = (E)b;
  }
  void Double(int32_t From, double& V) {
    if (!Has(From)) return;
    uint8_t b[8];
    Raw(b, 8, "a number");
    const uint64_t u = IEGetLE64(b);
    std::memcpy(&V, &u, 8);
  }
  void Rgb(int32_t From, TRGB& V) {
    if (!Has(From)) return;
    uint8_t b[3];
    Raw(b, 3, "a colour");
    V = TRGB{b[0], b[1], b[2]};
  }
  void Astr(int32_t From, std::string& V) { if (Has(From)) V = GetAstr("a text"); }
  void Wstr(int32_t From, std::string& V) {
    if (!Has(From)) return;
    std::string b((size_t)GetLength("a text", 2) * 2, '\0');
    Raw(b.data(), (int64_t)b.size(), "a text");
    V = Utf16BytesToUtf8(b, false);
  }
  void Bytes(int32_t From, TIEArrayOfByte& V) {
    if (!Has(From)) return;
    V.assign((size_t)GetLength("a byte block", 1), 0);
    Raw(V.data(), (int64_t)V.size(), "a byte block");
  }
  void AList(int32_t From, TStringList& L) {
    if (!Has(From)) return;
    L.Clear();
    const int32_t n = GetLength("a text list", 4);
    for (int32_t i = 0; i < n; ++i) L.Add(GetAstr("a text list"));
  }
  void Skip(int64_t N, const char* What) {
    if (N > Remaining()) Fail(std::string("the stream ends inside ") + What);
    fS.Seek(N, soCurrent);
    fPos += N;
  }
  // A nested record read by its own class: the position is taken again
  // afterwards, and its errors (and short reads) become this format's.
  template <class F>
  void Nested(const char* What, F&& Read) {
    try {
      Read(fS);
    } catch (const EIEException& e) {
      Fail(std::string(What) + ": " + e.Message);
    } catch (const EStreamError& e) {
      Fail(std::string(What) + ": " + e.Message);
    }
    fPos = fS.Position();
  }
  TStream& Stream() { return fS; }

private:
  TStream& fS;
  int64_t fPos, fEnd;
  int32_t fVersion = 0;
};

}  // namespace

// ---- the item list (items 5 to 152 of the layout) ----------------------------

template <class A>
void TIOParams::StreamItems(A& a) {
  a.Astr(0, FileName);
  if constexpr (A::Reading) {
    if (a.Version() <= 1) {
      uint8_t b;
      a.Raw(&b, 1, "the file type");
      FileType = b;
    } else {
      a.I32(0, FileType);
    }
  } else {
    a.I32(0, FileType);
  }
  a.I32(0, BitsPerSample);
  a.I32(0, SamplesPerPixel);
  a.I32(0, fWidth);
  a.I32(0, fHeight);
  a.I32(100, LoadToWidth);
  a.I32(100, LoadToHeight);
  a.Bool(100, AutoScaleImport);
  a.I32(0, fDpiX);
  a.I32(0, fDpiY);
  if constexpr (A::Reading) {
    fColorMap.clear();
    const int32_t n = a.GetLength("the colour map", 3);
    fColorMap.resize((size_t)n);
    for (TRGB& c : fColorMap) a.Rgb(0, c);
  } else {
    a.PutI32(ColorMapCount());
    for (TRGB& c : fColorMap) a.Rgb(0, c);
  }
  a.I32(25, fImageIndex);
  a.I32(25, fImageCount);
  a.Bool(25, fGetThumbnail);
  a.Bool(80, GetMetaData);
  a.Bool(38, fEnableAdjustOrientation);
  a.Bool(44, IsResource);
  a.Enum(0, TIFF_Compression);
  a.I32(0, fTIFF_ImageIndex);
  a.Enum(0, TIFF_PhotometInterpret);
  a.I32(0, TIFF_PlanarConf);
  a.I32(47, TIFF_NewSubfileType);
  a.I32(0, TIFF_XPos);
  a.I32(0, TIFF_YPos);
  a.Astr(0, TIFF_DocumentName);
  a.Astr(0, TIFF_ImageDescription);
  a.Astr(0, TIFF_PageName);
  a.I32(0, TIFF_PageNumber);
  a.I32(0, TIFF_PageCount);
  a.I32(4, fTIFF_ImageCount);
  a.I32(6, fTIFF_Orientation);
  a.I32(10, TIFF_JPEGQuality);
  a.Enum(16, TIFF_JPEGColorSpace);
  a.I32(26, TIFF_FillOrder);
  a.I32(30, TIFF_ZIPCompression);
  a.I32(31, TIFF_SubIndex);
  a.Enum(32, TIFF_ByteOrder);
  a.I32(40, TIFF_GetTile);
  a.I32(46, TIFF_StripCount);
  a.Bool(51, TIFF_BigTIFF);
  a.Bool(90, TIFF_Normalize32fImages);
  a.Bytes(50, TIFF_PhotoshopImageResources);
  a.Bytes(50, TIFF_PhotoshopImageSourceData);
  a.Astr(0, GIF_Version);
  a.I32(0, fGIF_ImageIndex);
  a.I32(0, GIF_XPos);
  a.I32(0, GIF_YPos);
  a.I32(0, GIF_DelayTime);
  a.Bool(0, GIF_FlagTranspColor);
  a.Rgb(0, GIF_TranspColor);
  a.Bool(0, GIF_Interlaced);
  a.I32(0, GIF_WinWidth);
  a.I32(0, GIF_WinHeight);
  a.Rgb(0, GIF_Background);
  a.I32(0, GIF_Ratio);
  a.I32(4, fGIF_ImageCount);
  a.AList(9, GIF_Comments);
  a.Enum(12, GIF_Action);
  a.Bool(49, GIF_RAWLoad);
  a.Enum(0, JPEG_ColorSpace);
  a.I32(0, JPEG_Quality);
  a.Enum(0, JPEG_DCTMethod);
  a.Bool(0, JPEG_OptimalHuffman);
  a.I32(0, JPEG_Smooth);
  a.Bool(0, JPEG_Progressive);
  a.Enum(1, JPEG_Scale);
  if constexpr (A::Reading) {
    if (a.Has(4)) a.Nested("the marker list", [&](TStream& s) { JPEG_MarkerList.LoadFromStream(s); });
  } else {
    JPEG_MarkerList.SaveToStream(a.Stream());
  }
  a.I32(7, OriginalWidth);
  a.I32(7, OriginalHeight);
  a.Bool(20, JPEG_EnableAdjustOrientation);
  a.Bool(20, fJPEG_GetExifThumbnail);
  a.Enum(39, JPEG_CromaSubsampling);
  a.Enum(8, J2000_ColorSpace);
  a.Double(8, J2000_Rate);
  a.Enum(8, J2000_ScalableBy);
  a.I32(83, J2000_SubSamplingH);
  a.I32(83, J2000_SubSamplingV);
  a.I32(83, J2000_Reduce);
  a.Double(83, J2000_Quality);
  a.I32(0, PCX_Version);
  a.Enum(0, PCX_Compression);
  a.Enum(0, BMP_Version);
  a.Enum(0, BMP_Compression);
  a.Bool(28, BMP_HandleTransparency);
  // Version 0 held two unused numbers in place of the icon and cursor fields.
  if (A::Reading && a.Version() == 0) {
    if constexpr (A::Reading) a.Skip(8, "the icon fields");
    fICO_ImageIndex = 0;
  } else {
    a.I32(0, fICO_ImageIndex);
  }
  a.Rgb(3, ICO_Background);
  for (TIOICOSize& s : ICO_Sizes) {
    a.I32(11, s.cx);
    a.I32(11, s.cy);
  }
  for (int32_t& b : ICO_BitCount) a.I32(11, b);
  a.Enum(87, ICO_Format);
  if (A::Reading && a.Version() == 0) {
    if constexpr (A::Reading) a.Skip(8, "the cursor fields");
    fCUR_ImageIndex = CUR_XHotSpot = CUR_YHotSpot = 0;
  } else {
    a.I32(0, fCUR_ImageIndex);
    a.I32(0, CUR_XHotSpot);
    a.I32(0, CUR_YHotSpot);
  }
  a.Rgb(3, CUR_Background);
  a.Bool(0, PNG_Interlaced);
  a.Rgb(0, PNG_Background);
  a.Enum(0, PNG_Filter);
  a.I32(0, PNG_Compression);
  a.AList(23, PNG_TextKeys);
  a.AList(23, PNG_TextValues);
  if constexpr (A::Reading) {
    if (a.Has(37)) a.Nested("the DICOM tags", [&](TStream& s) {
      auto tags = std::make_unique<TIEDicomTags>();
      tags->LoadFromStream(s);
      fDICOM_Tags = std::move(tags);
    });
  } else if (fDICOM_Tags) {
    fDICOM_Tags->SaveToStream(a.Stream());
  } else {
    // What the property would make: a new list that names the stored
    // compression (the record itself stays without one).
    TIEDicomTags tags;
    IESetDicomCompressionTag(tags, fDICOM_Compression);
    tags.SaveToStream(a.Stream());
  }
  a.Double(48, DICOM_WindowCenterOffset);
  a.Enum(48, DICOM_Range);
  if constexpr (A::Reading) {
    TIEDicomCompression c = fDICOM_Compression;
    a.Enum(50, c);
    if (a.Has(50)) SetDICOM_Compression(c);
  } else {
    TIEDicomCompression c = DICOM_Compression();
    a.Enum(50, c);
  }
  a.I32(50, DICOM_JPEGQuality);
  a.Double(50, DICOM_J2000Rate);
  a.Double(52, DICOM_RescaleIntercept);
  a.Double(52, DICOM_RescaleSlope);
  a.Double(62, DICOM_WindowCenter);
  a.Double(62, DICOM_WindowWidth);
  a.Bool(91, DICOM_ContainsImage);
  a.Bool(27, PSD_LoadLayers);
  a.Bool(34, PSD_ReplaceLayers);
  a.Bool(36, PSD_HasPremultipliedAlpha);
  a.Bool(51, PSD_LargeDocumentFormat);
  a.Astr(51, PSD_SelectLayer);
  a.Bool(76, PSD_HasMergedImage);
  a.Double(41, HDP_ImageQuality);
  a.Bool(41, HDP_Lossless);
  a.I32(3, TGA_XPos);
  a.I32(3, TGA_YPos);
  a.Bool(3, TGA_Compressed);
  a.Astr(3, TGA_Descriptor);
  a.Astr(3, TGA_Author);
  a.Double(3, TGA_Date.Ref());
  a.Astr(3, TGA_ImageName);
  a.Rgb(3, TGA_Background);
  a.Double(3, TGA_AspectRatio);
  a.Double(3, TGA_Gamma);
  a.Bool(3, TGA_GrayLevel);
  if constexpr (A::Reading) {
    if (a.Has(4)) a.Nested("the IPTC list", [&](TStream& s) { IPTC_Info.LoadFromStream(s); });
  } else {
    IPTC_Info.SaveToStream(a.Stream());
  }
  a.AList(5, PXM_Comments);
  a.I32(6, fAVI_FrameCount);
  // Versions 6 to 44 held the frame delays as whole numbers.
  auto delay = [&](int32_t From, double& V) {
    if (A::Reading && a.Has(From) && a.Version() <= 44) {
      int32_t i = 0;
      a.I32(From, i);
      V = i;
    } else {
      a.Double(From, V);
    }
  };
  delay(6, AVI_FrameDelayTime);
  a.I32(14, PS_PaperWidth);
  a.I32(14, PS_PaperHeight);
  a.Enum(14, PS_Compression);
  a.Astr(14, PS_Title);
  a.I32(14, PDF_PaperWidth);
  a.I32(14, PDF_PaperHeight);
  a.I32(76, PDF_PageMargin);
  a.Enum(14, PDF_Compression);
  if (A::Reading && a.Version() <= 100) {
    // Versions 15 to 100: six 8-bit texts, no dates.
    for (std::string* s : {&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator, &PDF_Producer})
      a.Astr(15, *s);
  } else {
    for (std::string* s : {&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator, &PDF_Producer,
                           &PDF_CreateDate, &PDF_ModifyDate})
      a.Wstr(101, *s);
  }
  a.I32(18, fDCX_ImageIndex);
  // Item 119, the imaging annotations, is a record of zero bytes.
  if constexpr (A::Reading) {
    if (a.Has(51)) a.Nested("the vector annotations", [&](TStream& s) { DerorIrAnnot.LoadFromStream(s); });
    if (a.Has(17)) {
      a.Nested("the input profile", [&](TStream& s) { InputICCProfile().LoadFromStream(s, false); });
      a.Nested("the output profile", [&](TStream& s) { OutputICCProfile().LoadFromStream(s, false); });
    }
    if (a.Has(33)) a.Nested("the default profile", [&](TStream& s) { DefaultICCProfile().LoadFromStream(s, false); });
  } else {
    DerorIrAnnot.SaveToStream(a.Stream());
    IESaveICCRecord(a.Stream(), fInputICC.get(), false);
    IESaveICCRecord(a.Stream(), fOutputICC.get(), true);
    IESaveICCRecord(a.Stream(), fDefaultICC.get(), false);
  }
  a.Bool(18, RAW_HalfSize);
  a.Double(18, RAW_Gamma);
  a.Double(76, RAW_GammaToeSlope);
  a.Double(18, RAW_Bright);
  a.Bool(76, RAW_AutoBright);
  a.Enum(76, RAW_Highlight);
  a.Double(18, RAW_RedScale);
  a.Double(18, RAW_BlueScale);
  a.Enum(76, RAW_Interpolation);
  a.Bool(18, RAW_QuickInterpolate);
  a.Bool(18, RAW_UseAutoWB);
  a.Bool(18, RAW_UseCameraWB);
  a.Bool(18, RAW_FourColorRGB);
  a.Enum(80, RAW_OutputColorSpace);
  a.Bool(80, RAW_GetEmbeddedJpeg);
  for (double& d : fRAW_UserWhiteBalance) a.Double(80, d);
  a.I32(91, RAW_EmbeddedJpegMinWidth);
  a.I32(91, RAW_EmbeddedJpegMinHeight);
  a.Enum(91, RAW_EmbeddedJpegLoading);
  a.Astr(18, RAW_Camera);
  a.Bool(18, RAW_GetExifThumbnail);
  a.Bool(22, RAW_AutoAdjustColors);
  a.Astr(35, RAW_ExtraParams);
  a.I32(21, fMEDIAFILE_FrameCount);
  delay(21, MEDIAFILE_FrameDelayTime);
  a.Enum(23, BMPRAW_ChannelOrder);
  a.Enum(23, BMPRAW_Planes);
  a.I32(23, BMPRAW_RowAlign);
  a.I32(23, BMPRAW_HeaderSize);
  a.Enum(42, BMPRAW_DataFormat);
  a.I32(70, IEN_Compression);
  a.Wstr(70, IEN_Description);
  a.I32(70, IEN_LayerCount);
  a.I32(70, IEN_Version);
  a.Bool(70, IEN_GetThumbnail);
  a.Bool(81, IEN_StoreBackground);
  a.I32(70, SVG_ImageCompression);
  a.Wstr(82, WIC_CodecInfo.Name);
  a.Wstr(82, WIC_CodecInfo.Author);
  a.Wstr(82, WIC_CodecInfo.Version);
}

// ---- the whole record --------------------------------------------------------

void TIOParams::SaveToStream(TStream& Stream) {
  TParamsWriter w(Stream);
  w.PutAstr(kMagic);
  w.PutI32(kVersion);
  w.PutWstr(Dict().Dump(ieplJSON));

  // The tag-based metadata as a TIFF. Its page holds a single white pixel:
  // a page of tags only lacks the size and strips every TIFF reader
  // requires, and other tools should read the metadata of the stream. The
  // writer adjusts some fields of the parameters it is given, so it gets a
  // copy: saving changes nothing in the record (the items that follow carry
  // the real values).
  {
    TIOParams copy;
    copy.Assign(*this);
    copy.TIFF_Compression = ioTIFF_UNCOMPRESSED;
    copy.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    copy.BitsPerSample = 1;
    copy.SamplesPerPixel = 1;
    TIEBitmap pixel;
    pixel.Allocate(1, 1, ie1g);
    pixel.Fill(1);
    TMemoryStream tiff;
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    if (IECodecs.WriteTiffStream == nullptr)
      throw EIEException("Cannot write the parameters' metadata: the TIFF writer is not part of the program");
    IECodecs.WriteTiffStream(tiff, false, &pixel, copy, progress);
    if (aborting.load())
      throw EIEException("Cannot write the parameters' metadata: " +
                         (progress.Reason.empty() ? std::string("the TIFF writer failed") : progress.Reason));
    w.PutBytes(tiff.Memory(), (size_t)tiff.Size());
  }
  StreamItems(w);
}

void TIOParams::LoadFromStream(TStream& Stream, bool CheckMagic) {
  TParamsReader r(Stream);
  if (CheckMagic) {
    const int32_t n = r.GetI32("the magic");
    std::string magic;
    if (n == (int32_t)std::strlen(kMagic) && r.Remaining() >= n) {
      magic.resize((size_t)n);
      r.Raw(magic.data(), n, "the magic");
    }
    if (magic != kMagic)
      throw EIEException(
          "Invalid TIOParams stream. You cannot use TIOParams.LoadFromStream or LoadFromFile to load parameters from "
          "image files.");
  }
  const int32_t version = r.GetI32("the version");
  if (version < 0) Fail("version " + std::to_string(version));
  r.SetVersion(version > kVersion ? kVersion : version);

  // A fresh record takes everything; it replaces this one only at the end.
  TIOParams fresh;
  fresh.fPendingXMPMerge = false;
  fresh.fDict.Clear();
  if (r.Has(51)) {
    std::string json;
    r.Wstr(51, json);
    try {
      fresh.fDict.Parse(json);
    } catch (const Exception& e) {
      Fail("the dictionary: " + e.Message);
    }
  }
  if (r.Has(43)) {
    const int32_t size = r.GetLength("the embedded TIFF", 1);
    if (size > 0) {
      TMemoryStream tiff;
      tiff.SetSize(size);
      r.Raw(tiff.Memory(), size, "the embedded TIFF");
      tiff.SetPosition(0);
      std::atomic<bool> aborting{false};
      TProgressRec progress = TProgressRec::Silent(&aborting);
      int32_t pages = 0;
      TIEMaskPtr mask = std::make_unique<TIEMask>();
      if (IECodecs.ReadTiffStream == nullptr) Fail("the embedded TIFF: the TIFF reader is not part of the program");
      try {
        IECodecs.ReadTiffStream(nullptr, tiff, pages, fresh, progress, true, mask, false, true, false, false, false);
      } catch (const Exception& e) {
        Fail("the embedded TIFF: " + e.Message);
      }
      if (aborting.load())
        Fail("the embedded TIFF: " + (progress.Reason.empty() ? std::string("not readable") : progress.Reason));
    }
  }
  fresh.StreamItems(r);
  // The dictionary was written after merging the XMP packet: the packet the
  // TIFF brought back must not be merged a second time.
  fresh.fPendingXMPMerge = false;
  TakeFrom(fresh);
}

void TIOParams::SaveToFile(const std::string& FileName) {
  AtomicWriteFile(FileName, [this](TStream& s) { SaveToStream(s); });
}

void TIOParams::LoadFromFile(const std::string& FileName, bool CheckMagic) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f, CheckMagic);
}

// Takes over every field and owned object of Source (a record that nothing
// else uses): the fields exactly as stored, without the fan-out of the
// setters, so indices and counts stay as read.
void TIOParams::TakeFrom(TIOParams& Source) {
  std::vector<void*> fields;
  Source.VisitFields([&](const TIOParamsFieldInfo&, auto& f) { fields.push_back(&f); });
  size_t i = 0;
  VisitFields([&](const TIOParamsFieldInfo&, auto& f) {
    f = std::move(*static_cast<std::remove_reference_t<decltype(f)>*>(fields[i++]));
  });
  fDict = std::move(Source.fDict);
  fColorMap = std::move(Source.fColorMap);
  JPEG_MarkerList.Assign(Source.JPEG_MarkerList);
  IPTC_Info.Assign(Source.IPTC_Info);
  IPTC_Info.SetUserChanged(Source.IPTC_Info.UserChanged());
  PXM_Comments.Assign(Source.PXM_Comments);
  GIF_Comments.Assign(Source.GIF_Comments);
  PNG_TextKeys.Assign(Source.PNG_TextKeys);
  PNG_TextValues.Assign(Source.PNG_TextValues);
  DerorIrAnnot.Assign(Source.DerorIrAnnot);
  EXIF_MakerNote.Assign(Source.EXIF_MakerNote);
  EXIF_Tags = std::move(Source.EXIF_Tags);
  EXIF_Bitmap = std::move(Source.EXIF_Bitmap);
  if (Source.fImagingAnnot)
    ImagingAnnot().Assign(*Source.fImagingAnnot);
  else
    fImagingAnnot.reset();
  fDICOM_Tags = std::move(Source.fDICOM_Tags);
  fInputICC = std::move(Source.fInputICC);
  fOutputICC = std::move(Source.fOutputICC);
  fDefaultICC = std::move(Source.fDefaultICC);
}
