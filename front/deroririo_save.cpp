// TDerorIrIO: saving. The saving entry points (SaveToFile, SaveToStream,
// SaveToText), the editing of single pages of multi-page GIF, TIFF and DCX
// files, and the per-format savers with their common frame.
//
// Files are never rewritten in place: every saver writes a temporary file in
// the target's folder and puts it in place of the target only when the write
// succeeded (AtomicWriteFile). A failed or aborted save leaves an existing
// file as it was and creates no new one. Page edits work on a copy of the
// file (or of the stream's data) and replace the original in one step.
//
// A file Save into JPEG or TIFF of a picture loaded from a JPEG or TIFF
// carries the source's metadata; before the new file takes its place it is
// read back against the source file, row by row (codecs/rewrite/
// rewritecheck.h), and a row lost, changed or added beyond the rows a new
// coding of the picture changes refuses the Save, naming the row.
#include "codecs/ieformatdesc.h"
#include "front/deroririo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "codecs/rewrite/jpegmetamerge.h"
#include "codecs/rewrite/jpegxform_parts.h"
#include "codecs/rewrite/notepreview.h"
#include "codecs/rewrite/rewritecheck.h"
#include "codecs/document/iepswriter.h"
#include "codecs/raster/iebmpraw.h"
#include "codecs/dicom/iedicomwrite.h"
#include "front/iecodecloads.h"
#include "front/ieframecodecs.h"
#include "front/ieregistry.h"
#include "platform/rtl/bytereader.h"
#include "record/ieengines.h"
#include "record/ieexif.h"
#include "record/ieexifrawdirs.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "record/tifftags.h"
#include "sysutils.h"

// What differs between the formats in the save frame.
struct TDerorIrIO::TSaveFormat {
  using TWrite = std::function<void(TDerorIrIO& IO, TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params,
                                    TProgressRec& Progress)>;
  int FileType = 0;               // stored in the parameters' FileType by the file form
  std::string Name;               // the format in failure reasons
  bool (*Installed)() = nullptr;  // whether the writer is installed (null: the frame does not ask)
  int AlignType = 0;              // passed to SetIOParamsFromPixelFormat; 0: no alignment
  TIEPixelFormatSet Allowed;      // the formats PrepareBitmap converts to (empty: any)
  bool To24 = false;              // pixel formats other than ie24RGB and ie1g become ie24RGB
  bool Keep48 = false;            // with To24: ie48RGB is kept too
  const char* Header = nullptr;   // kind of the 12-byte stream header, when the format has one
  bool HeaderOnSuccess = false;   // the header is filled only when the write did not abort
  bool AbortBeforeCreate = true;  // the file form sets Aborting before it creates the file
  TWrite Write;                   // the writer call
};

#include "front/deroririo_finish.h"

TDerorIrIO::TSaveHooks& TDerorIrIO::SaveHooks() {
  static TSaveHooks Hooks;
  return Hooks;
}

// Thrown through AtomicWriteFile to drop the temporary file of a save that
// failed through the abort flag.
struct TSaveAbandoned {};

// Writes FileName through Body on a temporary file, which takes the place of
// FileName only when Body answers true. Answers whether the file was put in
// place. An exception raised by Body reaches the caller unchanged; failing to
// create, flush or rename the temporary file raises the stream's exception.
bool WriteFileAtomically(const std::string& FileName, const std::function<bool(TStream&)>& Body, bool* Ran) {
  std::exception_ptr Error;
  bool Started = false, Keep = false;
  try {
    AtomicWriteFile(FileName, [&](TStream& S) {
      Started = true;
      if (Ran != nullptr) *Ran = true;
      try {
        Keep = Body(S);
      } catch (...) {
        Error = std::current_exception();
        throw;
      }
      if (!Keep) throw TSaveAbandoned{};
    });
  } catch (...) {
    if (Error) std::rethrow_exception(Error);
    if (Started && !Keep) return false;
    throw;
  }
  return true;
}

// Why a file save raised: the folder that is not there, or the message.
std::string SaveFailure(const std::string& FileName, const std::string& Message) {
  const std::string Dir = ExtractFileDir(FileName);
  if (!Dir.empty() && !DirectoryExists(Dir)) return "folder not found: " + Dir;
  return Message;
}

bool WriteReportingRefusal(TStream& Stream, const std::string& Format, TProgressRec& Progress,
                           const std::function<void()>& Write) {
  try {
    Write();
  } catch (const std::exception&) {
    // A writer that raised on the refused bytes (a stream's EWriteError, the
    // codec library's "Output file write error") fails with their cause.
    if (Stream.WriteFailure().empty()) throw;
    Progress.SetAborting();
  }
  if (!Progress.IsAborting()) return true;
  const std::string Refused = Stream.WriteFailure();
  if (!Refused.empty()) Progress.Reason = Format + ": " + Refused;
  return false;
}

namespace {

// A working copy of a file in the file's folder, removed at destruction.
// Codecs that edit files by name work on it; Commit puts its content in place
// of the original in one step.
class TWorkCopy {
public:
  explicit TWorkCopy(const std::string& FileName) : fTarget(FileName) {
    TMemoryStream Original;
    Original.LoadFromFile(FileName);  // raises when the file cannot be read
    std::string Pattern = ExtractFilePath(FileName) + "." + ExtractFileName(FileName) + ".edit-XXXXXX";
    std::vector<char> Buf(Pattern.begin(), Pattern.end());
    Buf.push_back('\0');
    int fd = ::mkstemp(Buf.data());
    if (fd < 0) throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    Name.assign(Buf.data());
    TFileStream Copy(fd, Name);
    if (Original.Size() > 0) Copy.WriteBuffer(Original.Memory(), Original.Size());
  }
  ~TWorkCopy() { ::unlink(Name.c_str()); }
  TWorkCopy(const TWorkCopy&) = delete;
  TWorkCopy& operator=(const TWorkCopy&) = delete;

  void Commit() {
    TMemoryStream Result;
    Result.LoadFromFile(Name);
    AtomicWriteFile(fTarget, Result.Memory(), Result.Size());
  }

  std::string Name;

private:
  std::string fTarget;
};

template <auto Entry>
bool Has() {
  return IECodecs.*Entry != nullptr;
}

// The front's own codec record (front/ieframecodecs.h) has the entry.
template <auto Entry>
bool FrameHas() {
  return IEFrameCodecs().*Entry != nullptr;
}

// The transparency of a bitmap with an alpha channel, as a mask for the
// writers that take one; null without an alpha channel.
std::unique_ptr<TIEMask> AlphaMaskOf(const TIEBitmap& Bitmap) {
  if (!Bitmap.HasAlphaChannel()) return nullptr;
  auto Mask = std::make_unique<TIEMask>();
  Bitmap.CopyToTIEMask(*Mask);
  return Mask;
}

void WriteLine(TStream& Stream, const std::string& Text) {
  std::string L = Text + "\r\n";
  Stream.WriteBuffer(L.data(), (int64_t)L.size());
}

std::string Hex2(uint8_t B) {
  static const char Digits[] = "0123456789ABCDEF";
  return std::string{Digits[B >> 4], Digits[B & 15]};
}

std::string Base64Encode(const uint8_t* Data, size_t Len) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  Out.reserve((Len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= Len; i += 3) {
    uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8) | Data[i + 2];
    Out += Alphabet[(v >> 18) & 63];
    Out += Alphabet[(v >> 12) & 63];
    Out += Alphabet[(v >> 6) & 63];
    Out += Alphabet[v & 63];
  }
  if (i < Len) {
    uint32_t v = uint32_t(Data[i]) << 16;
    if (i + 1 < Len) v |= uint32_t(Data[i + 1]) << 8;
    Out += Alphabet[(v >> 18) & 63];
    Out += Alphabet[(v >> 12) & 63];
    Out += (i + 1 < Len) ? Alphabet[(v >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

// The registry entry that lists the extension, leaving out the entry of the
// system imaging component (whose extensions follow the global list).
int RegistryTypeWithoutWIC(const std::string& Ext) {
  std::string E = LowerCase(Ext);
  if (!E.empty() && E[0] == '.') E.erase(0, 1);
  if (E.empty()) return 0;
  for (const auto& Info : IEGetGlobalSettings().FileFormats) {
    if (Info == nullptr || Info->FileType == ftWIC) continue;
    std::string L = LowerCase(Info->Extensions);
    size_t Start = 0;
    while (Start <= L.size()) {
      size_t End = L.find(';', Start);
      if (End == std::string::npos) End = L.size();
      if (L.compare(Start, End - Start, E) == 0 && End - Start == E.size()) return Info->FileType;
      Start = End + 1;
    }
  }
  return 0;
}

// The EXIF pixel size describes the picture written: a picture turned,
// cropped or resized since it was read gets its own size, where the EXIF
// data had one.
void ExifPixelSizeFollows(const TIEBitmap& B, TIOParams& P) {
  if (!P.EXIF_HasEXIFData || B.IsEmpty() || (P.EXIF_ExifImageWidth <= 0 && P.EXIF_ExifImageHeight <= 0)) return;
  if (P.EXIF_ExifImageWidth != B.Width()) P.SetEXIF_ExifImageWidth(B.Width());
  if (P.EXIF_ExifImageHeight != B.Height()) P.SetEXIF_ExifImageHeight(B.Height());
}

bool HasExifSegment(const TIEMarkerList& M) {
  for (int i = 0; i < M.Count(); ++i)
    if (M.GetMarkerType(i) == JPEG_APP1 && IsExifBlock(M.GetMarkerData(i), M.GetMarkerLength(i))) return true;
  return false;
}

// For one EXIF block built from the parameters into a JPEG (the picture was
// read from a file whose EXIF data stood elsewhere, a TIFF page's
// directories say): the rows a JPEG's EXIF must hold and the file had none
// of, with their standard values (versions 2.32 and 1.00, the components of
// the coding written, the colour space, the size of the picture written,
// centred chroma); put back afterwards.
class TJpegRequiredExifRows {
public:
  TJpegRequiredExifRows(TIOParams& P, const TIEBitmap* Picture)
      : fP(P), fTags(P.EXIF_Tags), fRawCount(P.EXIF_RawTags.size()), fExifVersion(P.EXIF_ExifVersion),
        fFlashPixVersion(P.EXIF_FlashPixVersion), fColorSpace(P.EXIF_ColorSpace), fWidth(P.EXIF_ExifImageWidth),
        fHeight(P.EXIF_ExifImageHeight), fPositioning(P.EXIF_YCbCrPositioning) {
    constexpr uint16_t kComponentsConfiguration = 37121;
    if (P.EXIF_ExifVersion.empty()) P.EXIF_ExifVersion = "0232";
    if (P.EXIF_FlashPixVersion.empty()) P.EXIF_FlashPixVersion = "0100";
    // sRGB, unless a profile of other colours goes with the picture.
    if (!P.ExifTagListed(ExifTag::ColorSpace)) P.SetEXIF_ColorSpace(ProfileOtherThanSrgb(P) ? 0xFFFF : 1);
    if (Picture != nullptr && !Picture->IsEmpty()) {
      if (P.EXIF_ExifImageWidth <= 0) P.SetEXIF_ExifImageWidth(Picture->Width());
      if (P.EXIF_ExifImageHeight <= 0) P.SetEXIF_ExifImageHeight(Picture->Height());
    }
    const bool Grey = P.JPEG_ColorSpace == ioJPEG_GRAYLEV;
    const bool Ycc = P.JPEG_ColorSpace == ioJPEG_YCbCr;
    const bool HasComponents =
        std::any_of(P.EXIF_RawTags.begin(), P.EXIF_RawTags.end(), [](const TIEExifRawTag& R) {
          return (R.Dir == TIEExifRawDir::Exif || R.Dir == IEAsStored(TIEExifRawDir::Exif)) &&
                 R.Tag == kComponentsConfiguration;
        });
    if (!HasComponents && (Grey || Ycc || P.JPEG_ColorSpace == ioJPEG_RGB)) {
      TIEExifRawTag R;
      R.Dir = TIEExifRawDir::Exif;
      R.Tag = kComponentsConfiguration;
      R.Type = 7;  // UNDEFINED
      R.Count = 4;
      R.Value = Grey ? std::vector<uint8_t>{1, 0, 0, 0} : Ycc ? std::vector<uint8_t>{1, 2, 3, 0}
                                                            : std::vector<uint8_t>{4, 5, 6, 0};
      P.EXIF_RawTags.push_back(std::move(R));
    }
    if (P.EXIF_YCbCrPositioning <= 0) P.EXIF_YCbCrPositioning = 1;
  }
  ~TJpegRequiredExifRows() {
    fP.EXIF_Tags = fTags;
    if (fP.EXIF_RawTags.size() > fRawCount) fP.EXIF_RawTags.resize(fRawCount);
    fP.EXIF_ExifVersion = fExifVersion;
    fP.EXIF_FlashPixVersion = fFlashPixVersion;
    fP.EXIF_ColorSpace = fColorSpace;
    fP.EXIF_ExifImageWidth = fWidth;
    fP.EXIF_ExifImageHeight = fHeight;
    fP.EXIF_YCbCrPositioning = fPositioning;
  }
  TJpegRequiredExifRows(const TJpegRequiredExifRows&) = delete;
  TJpegRequiredExifRows& operator=(const TJpegRequiredExifRows&) = delete;

private:
  TIOParams& fP;
  std::vector<int32_t> fTags;
  size_t fRawCount;
  std::string fExifVersion, fFlashPixVersion;
  int32_t fColorSpace, fWidth, fHeight, fPositioning;
};

// The JPEG markers the writer emits, brought in line with the parameters.
void PrepareJpegMarkers(TDerorIrIO& IO, TIOParams& P, TProgressRec& Progress) {
  TIEMarkerList& M = P.JPEG_MarkerList;
  // A Photoshop resolution record follows the parameters' resolution.
  IO.UpdatePhotoshopResolution();

  // IPTC
  // A picture read from a TIFF page brings the page's Photoshop resources.
  const std::vector<uint8_t> Segments = JpegPhotoshopResources(M);
  const bool FromPage = Segments.empty() && !P.TIFF_PhotoshopImageResources.empty();
  if (P.IPTC_Info.UserChanged() || (P.IPTC_Info.Count() > 0 && M.Count() == 0) || FromPage) {
    // The records replace those of the Photoshop segment; its other
    // resources stay (a segment of one block only: a longer one would need
    // several segments, and keeps the records alone).
    std::vector<uint8_t> Buf = PhotoshopBlockWithIptc(FromPage ? P.TIFF_PhotoshopImageResources : Segments, P.IPTC_Info);
    if (Buf.size() > 65533) {
      Buf = P.IPTC_Info.SaveToStandardBuffer(true);
    } else {
      const auto Photoshop = [&M](int i) {
        return M.GetMarkerType(i) == JPEG_APP13 && M.GetMarkerLength(i) >= 14 &&
               std::memcmp(M.GetMarkerData(i), "Photoshop 3.0", 14) == 0;
      };
      for (int i = M.Count() - 1, First = M.IndexOf(JPEG_APP13); i > First; --i)
        if (Photoshop(i)) M.DeleteMarker(i);
    }
    int idx = M.IndexOf(JPEG_APP13);
    if (!Buf.empty()) {
      if (idx >= 0)
        M.SetMarker(idx, JPEG_APP13, Buf.data(), (int32_t)Buf.size());
      else
        M.AddMarker(JPEG_APP13, Buf.data(), (int32_t)Buf.size());
    } else if (idx >= 0) {
      M.DeleteMarker(idx);
    }
  }

  auto RemoveFirstAPP1 = [&M](const std::function<bool(const uint8_t*, int32_t)>& Matches) {
    for (int i = 0; i < M.Count(); i++) {
      if (M.GetMarkerType(i) == JPEG_APP1 && Matches(M.GetMarkerData(i), M.GetMarkerLength(i))) {
        M.DeleteMarker(i);
        return;
      }
    }
  };

  // EXIF: rebuilt from the parameters by the EXIF block builder.
  if (P.EXIF_HasEXIFData) {
    std::vector<uint8_t> Block;
    std::optional<TJpegRequiredExifRows> Required;
    if (!HasExifSegment(M)) Required.emplace(P, IO.GetIEBitmap());
    if (BuildExifSegment(P, Block)) {
      RemoveFirstAPP1([](const uint8_t* D, int32_t L) { return IsExifBlock(D, L); });
      M.AddMarker(JPEG_APP1, Block.data(), (int32_t)Block.size());
    }
  } else if (HasExifPageRows(P) && !HasExifSegment(M)) {
    // A TIFF page's own rows (maker, model, description, date, software,
    // artist) go into the JPEG's EXIF IFD0, with the rows EXIF requires.
    std::vector<uint8_t> Block;
    const TIEBitmap* Picture = IO.GetIEBitmap();
    if (Picture != nullptr && ExifPayloadFromPageRows(P, Picture->Width(), Picture->Height(), Block, Progress) &&
        Block.size() <= size_t(IEMaxMarkerPayload))
      M.AddMarker(JPEG_APP1, Block.data(), (int32_t)Block.size());
  }

  // XMP
  RemoveFirstAPP1([](const uint8_t* D, int32_t L) { return FindXmpPacket(D, L) >= 0; });
  if (!P.XMP_Info().empty()) {
    std::vector<uint8_t> Block = BuildXmpBlock(P.XMP_Info());
    M.AddMarker(JPEG_APP1, Block.data(), (int32_t)Block.size());
  }

  // Annotations
  RemoveFirstAPP1([](const uint8_t* D, int32_t L) {
    bool IsVectObjects = false;
    return TIEDerorIrAnnot::BufferContainsDerorIrAnnot(D, L, IsVectObjects);
  });
  // A block that one APP1 segment cannot hold is left out with a warning,
  // never written over-long or split.
  if (!P.DerorIrAnnot.IsEmpty()) {
    std::vector<uint8_t> Block = P.DerorIrAnnot.SaveToBuffer();
    if (Block.size() <= (size_t)IEMaxMarkerPayload)
      M.AddMarker(JPEG_APP1, Block.data(), (int32_t)Block.size());
    else
      IEWarn(Progress, "JPEG: the annotations were not saved: their block of " + std::to_string(Block.size()) +
                           " bytes does not fit in an APP1 segment (at most " + std::to_string(IEMaxMarkerPayload) +
                           " bytes)");
  }
}

// ---- the formats ----

using TSaveFormat = TDerorIrIO::TSaveFormat;
// The codec table's type, for naming its entries.
using CT = TIECodecTable;

TSaveFormat Format(int FileType, int AlignType, const char* Name, bool (*Installed)()) {
  TSaveFormat F;
  F.FileType = FileType;
  F.AlignType = AlignType;
  F.Name = Name;
  F.Installed = Installed;
  return F;
}

// A format written through its descriptor (codecs/ieformatdesc.h). A stream
// header is filled only when the write did not abort.
TSaveFormat DescribedFormat(const TIEFormatDescriptor& D, bool FileForm) {
  TSaveFormat F = Format(D.FileType, D.FileType, D.Name, D.HasWriter);
  F.To24 = D.To24;
  F.Keep48 = D.Keep48File && FileForm;
  F.Header = D.StreamHeader;
  F.HeaderOnSuccess = D.StreamHeader != nullptr;
  const TIEFormatDescriptor* Desc = &D;
  F.Write = [Desc, FileForm](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    std::unique_ptr<TIEMask> Mask = Desc->Mask ? AlphaMaskOf(B) : nullptr;
    TIEFormatWrite W{S, B, P, Pr, FileForm, Mask.get()};
    const TIEDescribedWrite StandIn = IEFrameCodecs().DescribedWrite;
    if (StandIn == nullptr || !StandIn(Desc->FileType, W)) Desc->Write(W);
  };
  return F;
}

// The extended XMP a JPEG's markers hold (APP1 segments of the extension
// namespace, which continue a main packet too large for one segment): the
// bytes of their payloads, and how many segments.
size_t ExtendedXmpBytes(const TIEMarkerList& M, int& Segments) {
  static constexpr char kExtension[] = "http://ns.adobe.com/xmp/extension/";  // with its zero: 35 bytes
  size_t Bytes = 0;
  Segments = 0;
  for (int i = 0; i < M.Count(); ++i) {
    const uint8_t* D = M.GetMarkerData(i);
    const int32_t N = M.GetMarkerLength(i);
    if (M.GetMarkerType(i) != JPEG_APP1 || D == nullptr || N < int32_t(sizeof(kExtension)) ||
        std::memcmp(D, kExtension, sizeof(kExtension)) != 0)
      continue;
    ++Segments;
    Bytes += size_t(N) - sizeof(kExtension);
  }
  return Bytes;
}

TSaveFormat FormatTIFF(int) {
  TSaveFormat F = Format(ftTIFF, ftTIFF, "TIFF", Has<&CT::WriteTiffStream>);
  F.Header = FormatDescriptor(ftTIFF)->StreamHeader;
  F.Write = [](TDerorIrIO& IO, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    ExifPixelSizeFollows(B, P);
    // A picture read from a JPEG keeps its Photoshop resources in the page's
    // tag, for this write only (the parameters stay those of the JPEG).
    struct TKeep {
      TIOParams& P;
      const TIEArrayOfByte Old;
      ~TKeep() { P.TIFF_PhotoshopImageResources = Old; }
    } Keep{P, P.TIFF_PhotoshopImageResources};
    if (P.TIFF_PhotoshopImageResources.empty() && P.JPEG_MarkerList.IndexOf(JPEG_APP13) >= 0) {
      IO.UpdatePhotoshopResolution();
      P.TIFF_PhotoshopImageResources = JpegPhotoshopResourcesForTiff(P.JPEG_MarkerList);
    }
    int Segments = 0;
    if (const size_t Extended = ExtendedXmpBytes(P.JPEG_MarkerList, Segments); Extended > 0)
      IEWarn(Pr, IEFormat("TIFF: the JPEG's extended XMP (%zu bytes in %d APP1 segments, such as a phone's depth or "
                          "HDR data) was left out: the TIFF holds the main XMP packet only; a Save as JPEG keeps it",
                          Extended, Segments));
    IECodecs.WriteTiffStream(S, false, &B, P, Pr);
  };
  return F;
}

TSaveFormat FormatPS(int) {
  TSaveFormat F = Format(ftPS, ftPS, "PostScript", IEAlways);
  F.To24 = true;
  F.AbortBeforeCreate = false;
  F.Write = [](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) { WritePsStream(S, B, P, Pr); };
  return F;
}

// For one JPEG write: a TIFF page's own rows of no field (PrintIM, a camera's
// private rows) become IFD0 rows of the JPEG's EXIF block while the picture
// is the page as read (of its size); put back afterwards.
class TPageRowsIntoExif {
public:
  TPageRowsIntoExif(TIOParams& P, const TIEBitmap& B) : fP(P) {
    if (B.IsEmpty() || B.Width() != P.TIFF_PageTagsWidth || B.Height() != P.TIFF_PageTagsHeight) return;
    for (size_t i = 0; i < P.EXIF_RawTags.size(); ++i)
      if (P.EXIF_RawTags[i].Dir == TIEExifRawDir::Page && !P.EXIF_RawTags[i].Value.empty()) {
        P.EXIF_RawTags[i].Dir = kIERawDirMain;
        fMoved.push_back(i);
      }
  }
  ~TPageRowsIntoExif() {
    for (size_t i : fMoved)
      if (i < fP.EXIF_RawTags.size()) fP.EXIF_RawTags[i].Dir = TIEExifRawDir::Page;
  }
  TPageRowsIntoExif(const TPageRowsIntoExif&) = delete;
  TPageRowsIntoExif& operator=(const TPageRowsIntoExif&) = delete;

private:
  TIOParams& fP;
  std::vector<size_t> fMoved;
};

TSaveFormat FormatJpeg(int) {
  TSaveFormat F = Format(ftJPEG, ftJPEG, "JPEG", Has<&CT::WriteJpegStream>);
  F.To24 = true;
  F.Header = FormatDescriptor(ftJPEG)->StreamHeader;
  F.AbortBeforeCreate = false;
  F.Write = [](TDerorIrIO& IO, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    ExifPixelSizeFollows(B, P);
    TPageRowsIntoExif PageRows(P, B);
    PrepareJpegMarkers(IO, P, Pr);
    IECodecs.WriteJpegStream(S, B, P, Pr);
  };
  return F;
}

TSaveFormat FormatJ2000(int FileType) {
  TSaveFormat F = Format(FileType, ftJ2K, FileType == ftJP2 ? "JPEG 2000" : "JPEG 2000 code stream",
                         Has<&CT::WriteJ2000Stream>);
  if (IEGetGlobalSettings().ActiveJPEG2000Engine() == ieenDLL)
    F.Allowed = TIEPixelFormatSet{ie24RGB, ie48RGB};
  else
    F.Allowed = TIEPixelFormatSet{ie1g, ie8g, ie16g, ie24RGB, ie48RGB};
  int Container = FileType == ftJP2 ? 0 : 1;
  F.Write = [Container](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    IECodecs.WriteJ2000Stream(S, B, P, Pr, Container);
  };
  return F;
}

TSaveFormat FormatDICOM(int) {
  TSaveFormat F = Format(ftDICOM, ftDICOM, "DICOM", IEAlways);
  F.AbortBeforeCreate = false;
  F.Write = [](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    TIEPixelFormat PF = B.PixelFormat();
    if (PF != ie1g && PF != ie8g && PF != ie16g && PF != ie24RGB)
      throw EIEException("DICOM saving: unsupported pixel format");
    P.UpdateBPSAndSPP(PF);
    P.SetWidth(B.Width());
    P.SetHeight(B.Height());
    void* Context = DicomWriteBegin(S, P, P.DICOM_ContainsImage ? 1 : 0, Pr, true);
    try {
      DicomWriteImage(Context, B, nullptr);
    } catch (...) {
      DicomWriteEnd(Context);
      throw;
    }
    DicomWriteEnd(Context);
  };
  return F;
}

TSaveFormat FormatPSD(int) {
  TSaveFormat F = Format(ftPSD, ftPSD, "PSD", FrameHas<&TIEFrameCodecs::WritePsdStream>);
  F.Write = [](TDerorIrIO& IO, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    TIEView* View = IO.GetAttachedDerorIr();
    if (View == nullptr || !View->IsDerorIrView()) {
      IEFrameCodecs().WritePsdStream(S, P, Pr, B, nullptr);  // no layers
      return;
    }
    // The layers of the view, merged, with the view's layer list.
    TIEBitmap Merged;
    TIELayerList* Layers = nullptr;
    if (!PsdFromView(*View, Merged, Layers)) {
      IEFail(Pr, "PSD: the layers of the view could not be merged");
      return;
    }
    IEFrameCodecs().WritePsdStream(S, P, Pr, Merged, Layers);
  };
  return F;
}

TSaveFormat FormatBMPRAW(int) {
  // Written as the BMPRAW_ parameters describe, not aligned.
  TSaveFormat F = Format(ftBMPRAW, 0, "raw bitmap", IEAlways);
  F.Write = [](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) { WriteBmpRawStream(S, B, P, Pr); };
  return F;
}

TSaveFormat FormatWIC(int FileFormat) {
  TSaveFormat F = Format(FileFormat, ftWIC, "system imaging", Has<&CT::WriteWicStream>);
  F.Write = [FileFormat](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
    IECodecs.WriteWicStream(S, FileFormat, B, P, Pr);
  };
  return F;
}

// The type an extension gives: the system imaging component's list first
// (UseWICList), the descriptors' save masks, the video extension
// (AllowVideo), then the registry (AllowRegistry). UseWICList false leaves
// the system imaging component's extensions out of the lookup (its own list
// and its registry entry), without touching the global list that other
// threads read at the same time.
int TypeFromExtension(const std::string& FileName, bool AllowVideo, bool AllowRegistry, bool UseWICList) {
  std::string Ext = ExtractFileExt(FileName);
  if (Ext.empty()) return 0;
  if (UseWICList && IsExtensionInList(Ext, IEGetGlobalSettings().GetWICFileTypes())) return ftWIC;
  // The descriptors' save masks (no extension is in two of them, so their
  // order does not matter).
  for (const TIEFormatDescriptor* D : IEFormatDescriptors()) {
    if (D->SaveMasks == nullptr || !IsExtensionInList(Ext, D->SaveMasks)) continue;
    if (D->FileType != ftPDF) return D->FileType;
    if (GetFormatInfo(ftPDF) != nullptr) return ftPDF;
    if (GetFormatInfo(ftPDFPlugin) != nullptr) return ftPDFPlugin;
  }
  if (AllowVideo && IsExtensionInList(Ext, "*.AVI")) return ftAVI;
  if (AllowRegistry) {
    if (UseWICList) {
      if (TIEFileFormatInfo* Info = FormatInfoFromExtension(Ext)) return Info->FileType;
    } else {
      return RegistryTypeWithoutWIC(Ext);
    }
  }
  return 0;
}

// ---- the save table ----

// A type the front saves in a way of its own. SaveToFile and SaveToStream
// ask its row first; a type without a row, or a form its row has no saver
// for, is written through the type's descriptor (codecs/ieformatdesc.h),
// else through its registry entry.
struct TSaveRow {
  int FileType = 0;
  // The front's record of the type in the save frame (SaveFormatOf); null:
  // the descriptor's writer, when it has one.
  TSaveFormat (*Format)(int FileType) = nullptr;
  // The savers SaveToFile and SaveToStream hand the type to.
  void (*ToFile)(TDerorIrIO& IO, const std::string& FileName, int FileType) = nullptr;
  void (*ToStream)(TDerorIrIO& IO, TStream& Stream, int FileType) = nullptr;
  // Written by a component of its own (PostScript, PDF, layer files, SVG),
  // which is always there.
  bool Output = false;
  // Saved without a picture in the target (the view's PDF document or
  // layers): SaveToFile and SaveToStream do not ask CheckBitmap first.
  bool WithoutPicture = false;
  // Saved only by its own savers (SaveToFileBMPRAW, SaveToStreamBMPRAW):
  // SaveToFile and SaveToStream have no way to pass its layout, and go to
  // the registry entry, which has no writer.
  bool ByNameOnly = false;
};

template <void (TDerorIrIO::*Saver)(const std::string&)>
void FileBy(TDerorIrIO& IO, const std::string& FileName, int) {
  (IO.*Saver)(FileName);
}

template <void (TDerorIrIO::*Saver)(TStream&)>
void StreamBy(TDerorIrIO& IO, TStream& Stream, int) {
  (IO.*Saver)(Stream);
}

// The system imaging component writes the type asked for; a file named for
// its own list gets the type the extension has without that list.
void WicFile(TDerorIrIO& IO, const std::string& FileName, int FileType) {
  IO.SaveToFileWIC(FileName, FileType == ftWIC ? TypeFromExtension(FileName, false, true, false) : FileType);
}

void WicStream(TDerorIrIO& IO, TStream& Stream, int FileType) { IO.SaveToStreamWIC(Stream, FileType); }

const TSaveRow kSaveRows[] = {
    {.FileType = ftTIFF, .Format = FormatTIFF, .ToFile = FileBy<&TDerorIrIO::SaveToFileTIFF>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamTIFF>},
    {.FileType = ftJPEG, .Format = FormatJpeg, .ToFile = FileBy<&TDerorIrIO::SaveToFileJpeg>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamJpeg>},
    {.FileType = ftJP2, .Format = FormatJ2000, .ToFile = FileBy<&TDerorIrIO::SaveToFileJP2>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamJP2>},
    {.FileType = ftJ2K, .Format = FormatJ2000, .ToFile = FileBy<&TDerorIrIO::SaveToFileJ2K>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamJ2K>},
    {.FileType = ftPSD, .Format = FormatPSD, .ToFile = FileBy<&TDerorIrIO::SaveToFilePSD>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamPSD>},
    {.FileType = ftDICOM, .Format = FormatDICOM, .ToFile = FileBy<&TDerorIrIO::SaveToFileDICOM>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamDICOM>},
    // The descriptor writes it, adding a page to a DCX the stream holds: the
    // stream form starts the stream anew, a one-page DCX.
    {.FileType = ftDCX, .ToStream = StreamBy<&TDerorIrIO::SaveToStreamDCX>},
    {.FileType = ftHDP, .Format = FormatWIC, .ToFile = WicFile, .ToStream = WicStream},
    {.FileType = ftDDS, .Format = FormatWIC, .ToFile = WicFile, .ToStream = WicStream},
    {.FileType = ftWIC, .Format = FormatWIC, .ToFile = WicFile, .ToStream = WicStream},
    {.FileType = ftBMPRAW, .Format = FormatBMPRAW, .ByNameOnly = true},
    {.FileType = ftPS, .Format = FormatPS, .ToFile = FileBy<&TDerorIrIO::SaveToFilePS>,
     .ToStream = StreamBy<&TDerorIrIO::SaveToStreamPS>, .Output = true},
    {.FileType = ftPDF, .ToFile = FileBy<&TDerorIrIO::SaveToFilePDF>, .ToStream = StreamBy<&TDerorIrIO::SaveToStreamPDF>,
     .Output = true, .WithoutPicture = true},
    {.FileType = ftPDFPlugin, .ToFile = FileBy<&TDerorIrIO::SaveToFilePDF>, .ToStream = StreamBy<&TDerorIrIO::SaveToStreamPDF>,
     .Output = true},
    {.FileType = ftLayers, .ToFile = FileBy<&TDerorIrIO::SaveToFileIEN>, .ToStream = StreamBy<&TDerorIrIO::SaveToStreamIEN>,
     .Output = true, .WithoutPicture = true},
    {.FileType = ftSVG, .ToFile = FileBy<&TDerorIrIO::SaveToFileSVG>, .ToStream = StreamBy<&TDerorIrIO::SaveToStreamSVG>,
     .Output = true, .WithoutPicture = true},
};

// The row of a type; null: none.
const TSaveRow* SaveRowOf(int FileType) {
  for (const TSaveRow& R : kSaveRows)
    if (R.FileType == FileType) return &R;
  return nullptr;
}

// The save record of a built-in type with a saver of its own (FileType 0
// in the result: none): the front's row, else the descriptor's writer,
// the order the load side takes its two tables in (a front row carries the
// read-back against the source, which a writer added to a descriptor must
// not bypass).
TSaveFormat SaveFormatOf(int FileType, bool FileForm) {
  if (const TSaveRow* R = SaveRowOf(FileType); R != nullptr && R->Format != nullptr) return R->Format(FileType);
  if (const TIEFormatDescriptor* D = FormatDescriptor(FileType); D != nullptr && D->Write != nullptr)
    return DescribedFormat(*D, FileForm);
  return TSaveFormat();
}

// Whether SaveToFile and SaveToStream check the target's picture first.
bool SaveNeedsPicture(int FileType) {
  const TSaveRow* R = SaveRowOf(FileType);
  return R == nullptr || !R->WithoutPicture;
}

// A type's name in reasons.
std::string SaveName(int FileType) {
  TSaveFormat F = SaveFormatOf(FileType, true);
  if (F.FileType != 0) return F.Name;
  if (TIEFileFormatInfo* Info = GetFormatInfo(FileType)) return Info->FullName;
  return "file type " + std::to_string(FileType);
}

// The bits of one sample of a pixel format (0 for none).
int32_t SampleBits(TIEPixelFormat PF) {
  switch (PF) {
    case ie1g: return 1;
    case ie16g:
    case ie48RGB: return 16;
    case ie32f: return 32;
    case ieNull: return 0;
    default: return 8;
  }
}

// A picture saved with fewer bits per sample than the file it came from
// had (16-bit PNG colour is read with 8; a writer that takes 8 only) is
// said: the save is no copy of the file's depth.
void WarnFewerBits(TProgressRec& Progress, const std::string& Format, int32_t FileBits, int32_t HeldBits,
                   int32_t WrittenBits) {
  if (WrittenBits < 8 || FileBits <= WrittenBits || FileBits > 32) return;
  if (HeldBits > WrittenBits)
    IEWarn(Progress, IEFormat("%s: the picture's %d bits per sample were saved as %d: the writer takes no more",
                              Format.c_str(), int(HeldBits), int(WrittenBits)));
  else
    IEWarn(Progress, IEFormat("%s: the picture was read with %d bits per sample from a file of %d and saved with "
                              "those %d",
                              Format.c_str(), int(WrittenBits), int(FileBits), int(WrittenBits)));
}

// Whether marker i of M is an MP index (APP2 "MPF").
bool IsMpIndex(const TIEMarkerList& M, int i) {
  return M.GetMarkerType(i) == JPEG_APP2 &&
         JpegIsMpfPayload(M.GetMarkerData(i), size_t(std::max(M.GetMarkerLength(i), 0)));
}

// The number of pictures of the multi-picture JPEG the picture was loaded
// from; 0 when it has no MP index. A later picture's own index lists no
// pictures: its file's count is the load's.
size_t MpPictures(const TIOParams& P) {
  const TIEMarkerList& M = P.JPEG_MarkerList;
  for (int i = 0; i < M.Count(); ++i)
    if (IsMpIndex(M, i))
      return std::max(JpegMpfPictureCount(M.GetMarkerData(i), size_t(M.GetMarkerLength(i))),
                      size_t(std::max(P.ImageCount(), 0)));
  return 0;
}

void DropMpIndex(TIOParams& P) {
  TIEMarkerList& M = P.JPEG_MarkerList;
  for (int i = M.Count() - 1; i >= 0; --i)
    if (IsMpIndex(M, i)) M.DeleteMarker(i);
}

// A save writes the one picture loaded: over the multi-picture file itself
// it would drop the others. The reason for refusing it, empty when the
// save may go ahead.
std::string MpOverItself(const TIOParams& P, const std::string& FileName, const std::string& Format) {
  const size_t N = MpPictures(P);
  if (N < 2 || !SameFile(FileName, P.FileName)) return {};
  return Format + ": the file holds " + std::to_string(N) +
         " pictures (an MP index) and a save writes picture 1 alone, which would drop the others; it is not "
         "saved over itself (save it under another name); the file was left unchanged";
}

}  // namespace

// ---------------------------------------------------------------------------
// The save frame

// Steps 3 to 11 of the frame on Stream. The file form (FileForm) writes no
// stream header and leaves the result and the finish notification to the
// file frame, which does them once the file is in place.
bool TDerorIrIO::SaveStreamFrame(TStream& Stream, const TSaveFormat& F, bool FileForm, TProgressRec* Given) {
  TProgressRec Own = MakeProgressRec();
  TProgressRec& Progress = Given != nullptr ? *Given : Own;
  std::optional<TFinishGuard> Done;
  if (!FileForm) Done.emplace(*this, Progress, F.Name, TFinishGuard::fkSave);
  auto Body = [&]() -> bool {
    fAborting = false;
    // The bits per sample of the file the picture was read from, and those
    // the picture holds, before the writer's conversions.
    const int32_t FileBits = Params().BitsPerSample;
    const int32_t HeldBits = GetIEBitmap() != nullptr ? SampleBits(GetIEBitmap()->PixelFormat()) : 0;
    // Counted before the writer runs, which may rebuild the marker list.
    const size_t Pictures = MpPictures(Params());
    if (!PrepareBitmap(F.Allowed))
      // Nothing was written: the save failed.
      return IEFailF(Progress, "%s: the image cannot be given a pixel format the writer takes", F.Name.c_str());
    SetProgressTask(ietSaving);
    if (F.AlignType != 0 && IEGetGlobalSettings().AutoSetBitDepth) SetIOParamsFromPixelFormat(F.AlignType);
    TIEBitmap& B = *GetIEBitmap();
    if (F.To24) {
      TIEPixelFormat PF = B.PixelFormat();
      if (PF != ie24RGB && PF != ie1g && !(F.Keep48 && PF == ie48RGB)) B.SetPixelFormat(ie24RGB);
    }
    int64_t HeaderPos = -1;
    if (F.Header != nullptr && StreamHeaders && !FileForm) {
      HeaderPos = Stream.Position();
      const uint8_t Placeholder[12] = {};
      Stream.WriteBuffer(Placeholder, 12);
    }
    WarnFewerBits(Progress, F.Name, FileBits, HeldBits, SampleBits(B.PixelFormat()));
    if (!F.Write || (F.Installed != nullptr && !F.Installed()))
      IEFailF(Progress, "%s: no writer is available", F.Name.c_str());
    else
      WriteReportingRefusal(Stream, F.Name, Progress, [&] { F.Write(*this, Stream, B, Params(), Progress); });
    if (Pictures > 1 && !Aborting())
      IEWarn(Progress, F.Name + ": picture 1 of the " + std::to_string(Pictures) + " of " + Params().FileName +
                           " was saved alone, without its MP index");
    if (HeaderPos >= 0 && !(F.HeaderOnSuccess && Aborting())) WriteStreamHeader(Stream, F, HeaderPos, Progress);
    return true;
  };
  return Done ? Done->Run(Body) : Body();
}

// Fills the 12-byte header in front of the data written from HeaderPos + 12
// up to the stream's position.
void TDerorIrIO::WriteStreamHeader(TStream& Stream, const TSaveFormat& F, int64_t HeaderPos, TProgressRec& Progress) {
  const int64_t End = Stream.Position();
  const int64_t Length = End - HeaderPos - 12;
  if (Length > std::numeric_limits<int32_t>::max()) {
    // The header's length field cannot describe the data: a reader would
    // take a wrong length, so the save fails.
    IEFailF(Progress, "%s: %s of data do not fit the stream header's length field", F.Name.c_str(),
            IEFormatBytes(double(Length)).c_str());
    return;
  }
  uint8_t H[12] = {};
  std::memcpy(H, F.Header, std::strlen(F.Header));
  IEPutLE32(H + 8, uint32_t(Length));
  Stream.SetPosition(HeaderPos);
  Stream.WriteBuffer(H, 12);
  Stream.SetPosition(End);
}

// ---------------------------------------------------------------------------
// The net over Saves

void TDerorIrIO::NoteLoadedSource(const std::string& FileName) {
  fLoadedSource = {};
  struct stat St;
  if (FileName.empty() || ::stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return;
  const TIOParams& P = Params();
  fLoadedSource.FileName = FileName;
  fLoadedSource.Size = St.st_size;
  fLoadedSource.Changed = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  fLoadedSource.Inode = St.st_ino;
  fLoadedSource.Page = std::max(P.ImageIndex(), 0);
  fLoadedSource.DpiX = P.DpiX();
  fLoadedSource.DpiY = P.DpiY();
}

// The source's rows against the ones Written carries: empty when it
// carries them (or when there is no source to prove them against: a picture
// not loaded from a file, or from a file changed since), else the reason.
// A resolution or IPTC records changed after the load are the user's and may differ.
// Warnings receives what the Save left out and says so. FileName: the file
// Written will replace (the source itself, or another).
std::string TDerorIrIO::CheckSaveAgainstSource(const std::string& FileName, TStream& Written, int FileType,
                                               std::vector<std::string>& Warnings) {
  const TLoadedSource& L = fLoadedSource;
  const TIOParams& P = Params();
  if ((FileType != ftJPEG && FileType != ftTIFF) || L.FileName.empty() || L.FileName != P.FileName) return {};
  struct stat St;
  if (::stat(L.FileName.c_str(), &St) != 0 || St.st_size != L.Size || St.st_ino != L.Inode ||
      int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec != L.Changed)
    return {};
  struct stat Target;
  const bool Over =
      ::stat(FileName.c_str(), &Target) == 0 && Target.st_ino == St.st_ino && Target.st_dev == St.st_dev;
  TIERewriteCheck Check = TIERewriteCheck::Save(L.Page, Over);
  Check.MayChangeIptc = P.IPTC_Info.UserChanged();  // records edited since the load
  if (P.DpiX() != L.DpiX || P.DpiY() != L.DpiY)
    for (int32_t Tag : {TiffTag::XResolution, TiffTag::YResolution, TiffTag::ResolutionUnit})
      Check.MayChange.push_back({TIEMetaDir::Main, Tag});
  TFileStream Source(L.FileName, fmOpenRead | fmShareDenyWrite);
  return IECheckRewriteStreams(Source, Written, Check, &Warnings);
}

void TDerorIrIO::SaveFileFrame(const std::string& FileName, const TSaveFormat& F) {
  if (const std::string Why = MpOverItself(Params(), FileName, F.Name); !Why.empty()) {
    FailEarly(Why, false);
    return;
  }
  if (F.AbortBeforeCreate) fAborting = true;
  TProgressRec Progress = MakeProgressRec();
  // Completion is reported once the writer ran (a file that cannot be
  // created reports none), after the file is in place.
  TFinishGuard Done(*this, Progress, F.Name, TFinishGuard::fkSave, false);
  Done.Run([&] {
    bool Written = false;
    try {
      WriteFileAtomically(FileName, [&](TStream& S) {
        Done.SetReport(true);
        Written = SaveStreamFrame(S, F, true, &Progress);
        // A camera's preview outside the maker note stays behind; the
        // note's pointer to it would address other bytes of this file.
        if (Written && !Aborting() && (F.FileType == ftJPEG || F.FileType == ftTIFF))
          for (const std::string& W : IEClearNotePreviewPointers(S)) IEWarn(Progress, F.Name + ": " + W);
        if (Written && !Aborting()) {
          std::vector<std::string> LeftOut;
          const std::string Lost = CheckSaveAgainstSource(FileName, S, F.FileType, LeftOut);
          for (const std::string& W : LeftOut) IEWarn(Progress, F.Name + ": " + W);
          if (!Lost.empty())
            IEFail(Progress, F.Name + ": " + Lost + "; " +
                                 (FileExists(FileName) ? "the file was left unchanged" : "nothing was written"));
        }
        return !Aborting();
      });
    } catch (const EFCreateError& E) {
      fAborting = true;
      Done.Fail(SaveFailure(FileName, E.Message), false);
      throw;
    } catch (...) {
      fAborting = true;
      throw;
    }
    if (Written) {
      TIOParams& P = Params();
      P.FileName = FileName;
      P.FileType = F.FileType;
      // The parameters now describe the file written, which holds one picture.
      DropMpIndex(P);
    }
  });
}

// Generates the stream and file savers of a format: the image check, the
// hand-off to a worker thread in asynchronous mode, then the frame.
#define LMR_SAVE_PAIR(NAME, TYPE)                                                      \
  void TDerorIrIO::SaveToStream##NAME(TStream& Stream) {                               \
    CheckBitmap();                                                                     \
    if (NeedsHandOff()) {                                                              \
      StartIOThread(ieLoadSaveStream, [this, &Stream] { SaveToStream##NAME(Stream); }); \
      return;                                                                          \
    }                                                                                  \
    SaveStreamFrame(Stream, SaveFormatOf(TYPE, false), false);                         \
  }                                                                                    \
  void TDerorIrIO::SaveToFile##NAME(const std::string& FileName) {                     \
    CheckBitmap();                                                                     \
    if (NeedsHandOff()) {                                                              \
      StartIOThread(ieLoadSaveFile, [this, FileName] { SaveToFile##NAME(FileName); }); \
      return;                                                                          \
    }                                                                                  \
    SaveFileFrame(FileName, SaveFormatOf(TYPE, true));                                 \
  }

// The formats a descriptor writes go the same way (SaveToFile, SaveToStream).
LMR_SAVE_PAIR(TIFF, ftTIFF)
LMR_SAVE_PAIR(GIF, ftGIF)
LMR_SAVE_PAIR(Jpeg, ftJPEG)
LMR_SAVE_PAIR(PCX, ftPCX)
LMR_SAVE_PAIR(BMP, ftBMP)
LMR_SAVE_PAIR(PNG, ftPNG)
LMR_SAVE_PAIR(TGA, ftTGA)
LMR_SAVE_PAIR(PXM, ftPXM)
LMR_SAVE_PAIR(WBMP, ftWBMP)
LMR_SAVE_PAIR(ICO, ftICO)
LMR_SAVE_PAIR(JP2, ftJP2)
LMR_SAVE_PAIR(J2K, ftJ2K)
LMR_SAVE_PAIR(DICOM, ftDICOM)
LMR_SAVE_PAIR(PS, ftPS)

#undef LMR_SAVE_PAIR

void TDerorIrIO::SaveToStreamDCX(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStream, [this, &Stream] { SaveToStreamDCX(Stream); });
    return;
  }
  // The stream then holds a one-page DCX and nothing else.
  Stream.SetSize(0);
  Stream.SetPosition(0);
  SaveStreamFrame(Stream, SaveFormatOf(ftDCX, false), false);
}

void TDerorIrIO::SaveToFileDCX(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFile, [this, FileName] { SaveToFileDCX(FileName); });
    return;
  }
  SaveFileFrame(FileName, SaveFormatOf(ftDCX, true));
}

void TDerorIrIO::SaveToStreamPSD(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStream, [this, &Stream] { SaveToStreamPSD(Stream); });
    return;
  }
  SaveStreamFrame(Stream, FormatPSD(ftPSD), false);
}

void TDerorIrIO::SaveToFilePSD(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFile, [this, FileName] { SaveToFilePSD(FileName); });
    return;
  }
  Params().PSD_LargeDocumentFormat = SameText(ExtractFileExt(FileName), ".psb");
  SaveFileFrame(FileName, FormatPSD(ftPSD));
}

void TDerorIrIO::SaveToStreamBMPRAW(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStream, [this, &Stream] { SaveToStreamBMPRAW(Stream); });
    return;
  }
  SaveStreamFrame(Stream, FormatBMPRAW(ftBMPRAW), false);
}

void TDerorIrIO::SaveToFileBMPRAW(const std::string& FileName) {
  if (FileName.empty()) return;
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFile, [this, FileName] { SaveToFileBMPRAW(FileName); });
    return;
  }
  SaveFileFrame(FileName, FormatBMPRAW(ftBMPRAW));
}

void TDerorIrIO::SaveToStreamWIC(TStream& Stream, int FileFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamFT, [this, &Stream, FileFormat] { SaveToStreamWIC(Stream, FileFormat); });
    return;
  }
  SaveStreamFrame(Stream, FormatWIC(FileFormat), false);
}

void TDerorIrIO::SaveToFileWIC(const std::string& FileName, int FileFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileFT, [this, FileName, FileFormat] { SaveToFileWIC(FileName, FileFormat); });
    return;
  }
  SaveFileFrame(FileName, FormatWIC(FileFormat));
}

void TDerorIrIO::SaveToStreamHDP(TStream& Stream) { SaveToStreamWIC(Stream, ftHDP); }
void TDerorIrIO::SaveToFileHDP(const std::string& FileName) { SaveToFileWIC(FileName, ftHDP); }

// ---------------------------------------------------------------------------
// Parameters and file types

void TDerorIrIO::SetIOParamsFromPixelFormat(int FileType) {
  TIEBitmap* B = GetIEBitmap();
  IEAlignParamsToPixelFormat(Params(), B != nullptr ? B->PixelFormat() : ieNull, FileType);
}

void IEAlignParamsToPixelFormat(TIOParams& P, TIEPixelFormat PF, int FileType) {
  auto Set = [&P](int32_t BPS, int32_t SPP, TIOJPEGColorspace Jpeg, TIOJ2000ColorSpace J2000,
                  TIOTIFFPhotometInterpret Tiff) {
    P.BitsPerSample = BPS;
    P.SamplesPerPixel = SPP;
    P.JPEG_ColorSpace = Jpeg;
    P.J2000_ColorSpace = J2000;
    P.TIFF_PhotometInterpret = Tiff;
  };
  switch (PF) {
    case ie1g: Set(1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case ie8p: Set(8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE); break;
    case ie8g: Set(8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case ie16g: Set(16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case ie24RGB: Set(8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB); break;
    case ie32f: Set(32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case ieCMYK: Set(8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK); break;
    case ie48RGB: Set(16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB); break;
    case ieCIELab: Set(8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB); break;
    case ie32RGB:
      Set(8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB);
      P.BMP_HandleTransparency = true;
      break;
    case ieNull: break;
  }
  P.TIFF_JPEGColorSpace = P.JPEG_ColorSpace;
  if (const TIEFormatDescriptor* D = FormatDescriptor(FileType); D != nullptr && D->Depth8) {
    if (P.BitsPerSample > 8) P.BitsPerSample = 8;
    if (P.SamplesPerPixel > 3) P.SamplesPerPixel = 3;
  }
}

int TDerorIrIO::FormatFromExtension(const std::string& FileName, bool AllowVideo, bool AllowRegistry) {
  return TypeFromExtension(FileName, AllowVideo, AllowRegistry, true);
}

int TDerorIrIO::FormatFromExtensionEx(const std::string& FileName, bool AllowVideo, bool AllowRegistry,
                                      bool UseWICList) {
  return TypeFromExtension(FileName, AllowVideo, AllowRegistry, UseWICList);
}

// ---------------------------------------------------------------------------
// SaveToFile and SaveToStream

// A type without a saver of its own goes through its registry entry's writer.
// Built-in entries carry placeholder procedures only (the savers dispatch on
// the type), so they count as entries without a writer.
void TDerorIrIO::SaveRegistryFrame(TStream* Stream, const std::string& FileName, int FileType) {
  TIEFileFormatInfo* Info =
      FileType > 0 ? GetFormatInfo(FileType) : FormatInfoFromExtension(ExtractFileExt(FileName));
  if (Info == nullptr || Info->WriteFunction == nullptr || Info->InternalFormat) {
    FailEarly((Info != nullptr ? SaveName(Info->FileType) : SaveName(FileType)) + ": no writer is available", false);
    return;
  }
  if (NeedsHandOff()) {
    if (Stream != nullptr)
      StartIOThread(ieLoadSaveStreamFT, [this, Stream, FileType] { SaveToStream(*Stream, FileType); });
    else
      StartIOThread(ieLoadSaveFileFT, [this, FileName, FileType] { SaveToFile(FileName, FileType); });
    return;
  }
  TSaveFormat F;
  F.FileType = Info->FileType;
  F.Name = Info->FullName;
  F.AlignType = Stream != nullptr ? 0 : Info->FileType;  // the stream form does not align
  F.To24 = true;
  TIEWriteImageStream Writer = Info->WriteFunction;
  int Type = Info->FileType;
  F.Write = [Writer, Type, Stream, FileName](TDerorIrIO&, TStream& S, TIEBitmap& B, TIOParams& P,
                                             TProgressRec& Pr) {
    if (Stream == nullptr) P.FileName = FileName;
    P.FileType = Type;
    Writer(S, B, P, Pr);
  };
  if (Stream != nullptr)
    SaveStreamFrame(*Stream, F, false);
  else
    SaveFileFrame(FileName, F);
}

// The types written by components of their own (PostScript, PDF, layer
// files, SVG), through their rows.
void TDerorIrIO::SaveOutput(int FileType, TStream* Stream, const std::string& FileName) {
  const TSaveRow* Row = SaveRowOf(FileType);
  if (Row == nullptr || !Row->Output) {
    FailEarly(SaveName(FileType) + ": no writer is available", false);
    return;
  }
  if (Stream != nullptr)
    Row->ToStream(*this, *Stream, FileType);
  else
    Row->ToFile(*this, FileName, FileType);
}

void TDerorIrIO::SaveToFile(const std::string& FileName, int ImageFormat) {
  if (FileName.empty()) return;
  int T = ImageFormat;
  if (T <= 0) {
    T = FormatFromExtension(FileName, false, true);
    if (T == 0) T = Params().FileType;
    if (T == 0) T = ftJPEG;
  }
  if (SaveNeedsPicture(T)) CheckBitmap();
  const TSaveRow* Row = SaveRowOf(T);
  if (Row != nullptr && Row->ToFile != nullptr) {
    Row->ToFile(*this, FileName, T);
    return;
  }
  if (const TIEFormatDescriptor* D = FormatDescriptor(T); D != nullptr && D->Write != nullptr) {
    if (NeedsHandOff()) {
      StartIOThread(ieLoadSaveFile, [this, FileName, T] { SaveToFile(FileName, T); });
      return;
    }
    SaveFileFrame(FileName, SaveFormatOf(T, true));
    return;
  }
  if ((T == ftALL || T == ftIEV) && GetAttachedDerorIr() != nullptr) {
    if (SaveHooks().SaveViewFile != nullptr) {
      std::string Reason;
      fAborting = true;
      fAborting = !SaveHooks().SaveViewFile(*GetAttachedDerorIr(), T, FileName, Reason);
      SetLastResult(fAborting ? Reason : std::string(), {});
    } else
      FailEarly(SaveName(T) + ": no writer is available (the view's component is not installed)", false);
    return;
  }
  SaveRegistryFrame(nullptr, FileName, T);
}

void TDerorIrIO::SaveToStream(TStream& Stream, int FileType) {
  int T = FileType != 0 ? FileType : Params().FileType;
  if (T == 0) T = ftJPEG;
  if (SaveNeedsPicture(T)) CheckBitmap();
  const TSaveRow* Row = SaveRowOf(T);
  if (Row != nullptr && Row->ToStream != nullptr) {
    Row->ToStream(*this, Stream, T);
    return;
  }
  if (const TIEFormatDescriptor* D = FormatDescriptor(T); D != nullptr && D->Write != nullptr) {
    if (NeedsHandOff()) {
      StartIOThread(ieLoadSaveStream, [this, &Stream, T] { SaveToStream(Stream, T); });
      return;
    }
    SaveStreamFrame(Stream, SaveFormatOf(T, false), false);
    return;
  }
  SaveRegistryFrame(&Stream, "", T);
}

// ---------------------------------------------------------------------------
// SaveToText

// In asynchronous mode the whole text export goes to a worker thread: the
// image is saved into a memory stream of the export itself, which must not
// be handed to another thread on its own.
void TDerorIrIO::SaveToText(const std::string& FileName, int ImageFormat, TIETextFormat TextFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileFT,
                  [this, FileName, ImageFormat, TextFormat] { SaveToText(FileName, ImageFormat, TextFormat); });
    return;
  }
  WriteFileAtomically(FileName, [&](TStream& S) {
    Params().FileName = FileName;
    SaveToText(S, ImageFormat, TextFormat);
    return !Aborting();
  });
}

void TDerorIrIO::SaveToText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamFT,
                  [this, &Stream, ImageFormat, TextFormat] { SaveToText(Stream, ImageFormat, TextFormat); });
    return;
  }
  WriteText(Stream, ImageFormat, TextFormat);
}

void TDerorIrIO::WriteText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat) {
  if (TextFormat == ietfASCIIArt) {
    if (!PrepareBitmap(TIEPixelFormatSet{ie24RGB})) {
      fAborting = true;
      return;
    }
    fAborting = false;
    static const char Ramp[] = "W@#*+:.,  ";
    const TIEBitmap& B = *GetIEBitmap();
    std::string Line;
    for (int y = 0; y < B.Height(); y++) {
      const uint8_t* Row = B.GetScanLine(y);
      Line.assign((size_t)B.Width(), ' ');
      for (int x = 0; x < B.Width(); x++) {
        const uint8_t* Px = Row + 3 * (size_t)x;  // blue, green, red
        // The grey value stays within 0..255 whatever the weights add up
        // to, so the index stays on the ramp.
        const double Scaled = IEGrayValue(IECreateRGB(Px[2], Px[1], Px[0])) / 255.0 * 9.0;
        Line[(size_t)x] = Ramp[std::min(9, (int)Scaled)];
      }
      WriteLine(Stream, Line);
    }
    return;
  }

  TMemoryStream Payload;
  SaveToStream(Payload, ImageFormat);
  // A save that failed leaves nothing to export.
  if (Aborting()) return;
  const uint8_t* D = Payload.Memory();
  const int64_t n = Payload.Size();

  // Identifier: the file's name (without its folder) with its first "."
  // replaced by "_".
  std::string Id = ExtractFileName(Params().FileName);
  size_t Dot = Id.find('.');
  if (Dot != std::string::npos) Id[Dot] = '_';
  const std::string SizeId = Id + "_Size";

  switch (TextFormat) {
    case ietfPascal: {
      WriteLine(Stream, "const");
      WriteLine(Stream, "  " + SizeId + " = " + IntToStr(n) + ";");
      if (n == 0) break;  // an empty array cannot be declared
      WriteLine(Stream, "  " + Id + " : array [0.." + SizeId + " - 1] of byte = (");
      std::string Buf;
      for (int64_t i = 0; i < n - 1; i++) {
        Buf += "$" + Hex2(D[i]) + ",";
        if (Buf.size() > 70) {
          WriteLine(Stream, "    " + Buf);
          Buf.clear();
        }
      }
      WriteLine(Stream, "    " + Buf + "$" + Hex2(D[n - 1]) + ");");
      break;
    }
    case ietfHex: {
      WriteLine(Stream, "\\\\ Size=" + IntToStr(n));
      if (n == 0) break;
      std::string Buf;
      for (int64_t i = 0; i < n - 1; i++) {
        Buf += "0x" + Hex2(D[i]) + ",";
        if (Buf.size() > 70) {
          WriteLine(Stream, Buf);
          Buf.clear();
        }
      }
      WriteLine(Stream, Buf + "0x" + Hex2(D[n - 1]));
      break;
    }
    case ietfBase64: {
      std::string Text = Base64Encode(D, (size_t)n);
      for (size_t i = 0; i < Text.size(); i += 76) WriteLine(Stream, Text.substr(i, 76));
      break;
    }
    case ietfASCIIArt: break;
  }
}

// ---------------------------------------------------------------------------
// Multi-page editing

int TDerorIrIO::InsertToFileGIF(const std::string& FileName) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileGIF(FileName); });
    return -1;
  }
  return InsertGIFWork(FileName, false);
}

// The deletion and the insertion run on one working copy that replaces the
// file only when both succeeded, so a failed insertion keeps the old frame.
int TDerorIrIO::ReplaceFileGIF(const std::string& FileName) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileGIF(FileName); });
    return -1;
  }
  return InsertGIFWork(FileName, true);
}

int TDerorIrIO::InsertGIFWork(const std::string& FileName, bool Replace) {
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "GIF", TFinishGuard::fkSave);
  return Done.Run([&]() -> int {
    if (!PrepareBitmap()) return IEFail(Progress, "GIF: the target holds no image to insert");
    try {
      SetProgressTask(ietOtherIO);
      TIOParams& P = Params();
      TIEBitmap& B = *GetIEBitmap();
      if (P.GIF_WinWidth < B.Width() + P.GIF_XPos) P.GIF_WinWidth = B.Width() + P.GIF_XPos;
      if (P.GIF_WinHeight < B.Height() + P.GIF_YPos) P.GIF_WinHeight = B.Height() + P.GIF_YPos;
      const TIEFrameCodecs& Codecs = IEFrameCodecs();
      if (Codecs.InsertGifFile == nullptr || Codecs.GifWriteLoopExtension == nullptr ||
          (Replace && Codecs.GifDeleteFrame == nullptr))
        return IEFail(Progress, "GIF: no writer is available");
      TWorkCopy Work(FileName);
      if (Replace) Codecs.GifDeleteFrame(Work.Name, P.GIF_ImageIndex(), true);
      const int Result = Codecs.InsertGifFile(Work.Name, B, P, Progress);
      if (!Aborting()) Codecs.GifWriteLoopExtension(Work.Name, 0, P.GIF_WinWidth, P.GIF_WinHeight);
      if (Aborting()) return 0;
      // A file that is not a GIF (result 0) stays as it was.
      if (Result <= 0) {
        Done.Fail(FileName + " is not a GIF file");
        return 0;
      }
      Work.Commit();
      return Result;
    } catch (...) {
      fAborting = true;
      throw;
    }
  });
}

int TDerorIrIO::InsertToFileTIFF(const std::string& FileName) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { InsertToFileTIFF(FileName); });
    return -1;
  }
  return TIFFEditWork(nullptr, FileName, false);
}

int TDerorIrIO::InsertToStreamTIFF(TStream& Stream) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetInt, [this, &Stream] { InsertToStreamTIFF(Stream); });
    return -1;
  }
  Stream.SetPosition(0);
  return TIFFEditWork(&Stream, "", false);
}

int TDerorIrIO::ReplaceFileTIFF(const std::string& FileName) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { ReplaceFileTIFF(FileName); });
    return -1;
  }
  return TIFFEditWork(nullptr, FileName, true);
}

// The page is deleted and the new one inserted at the TIFF that begins at
// the stream's position.
int TDerorIrIO::ReplaceStreamTIFF(TStream& Stream) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetInt, [this, &Stream] { ReplaceStreamTIFF(Stream); });
    return -1;
  }
  return TIFFEditWork(&Stream, "", true);
}

// Edits the TIFF of the file, or the TIFF that begins at the stream's
// position, on a copy in memory; the original is replaced only when the
// writer succeeded. Answers the page count, 0 when nothing was written.
int TDerorIrIO::TIFFEditWork(TStream* Stream, const std::string& FileName, bool Replace) {
  fAborting = true;
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "TIFF", TFinishGuard::fkSave);
  return Done.Run([&]() -> int {
    if (!PrepareBitmap()) return 0;
    try {
      SetProgressTask(ietOtherIO);
      TIOParams& P = Params();
      TMemoryStream Work;
      int64_t Start = 0;
      if (Stream != nullptr) {
        Start = Stream->Position();
        int64_t Rest = Stream->Size() - Start;
        if (Rest > 0) Work.CopyFrom(*Stream, Rest);
      } else {
        Work.LoadFromFile(FileName);  // raises when the file cannot be opened
      }
      Work.SetPosition(0);
      if (!Has<&CT::WriteTiffStream>() || (Replace && !FrameHas<&TIEFrameCodecs::DeleteTiffPage>()))
        return IEFail(Progress, "TIFF: no writer is available");
      if (Replace) {
        IEFrameCodecs().DeleteTiffPage(Work, P.TIFF_ImageIndex());
        Work.SetPosition(0);
      }
      fAborting = false;
      if (IEGetGlobalSettings().AutoSetBitDepth) SetIOParamsFromPixelFormat(ftTIFF);
      const int Result = IECodecs.WriteTiffStream(Work, true, GetIEBitmap(), P, Progress);
      if (Aborting()) return 0;
      if (Stream != nullptr) {
        Stream->SetPosition(Start);
        if (Work.Size() > 0) Stream->WriteBuffer(Work.Memory(), Work.Size());
        if (Stream->Size() > Start + Work.Size()) Stream->SetSize(Start + Work.Size());
        Stream->SetPosition(Start + Work.Size());
      } else {
        // The pages the file had stay as they were: checked against the
        // file before it is replaced.
        const int32_t At = P.TIFF_ImageIndex() < 0 ? INT32_MAX : P.TIFF_ImageIndex();
        const TIERewriteCheck Check = TIERewriteCheck::PageEdit(Replace ? std::vector<int32_t>{At}
                                                                         : std::vector<int32_t>{},
                                                                 {At});
        TFileStream Original(FileName, fmOpenRead | fmShareDenyWrite);
        const std::string Lost = IECheckRewriteStreams(Original, Work, Check);
        if (!Lost.empty()) return IEFail(Progress, "TIFF: " + Lost + "; the file was left unchanged");
        AtomicWriteFile(FileName, Work.Memory(), Work.Size());
      }
      return Result;
    } catch (...) {
      fAborting = true;
      throw;
    }
  });
}

void TDerorIrIO::InsertToFileDCX(const std::string& FileName) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFile, [this, FileName] { InsertToFileDCX(FileName); });
    return;
  }
  fAborting = true;
  TProgressRec Progress = MakeProgressRec();
  const TSaveFormat F = SaveFormatOf(ftDCX, true);
  // A file that cannot be read reports no completion.
  TFinishGuard Done(*this, Progress, F.Name, TFinishGuard::fkSave, false);
  Done.Run([&] {
    TMemoryStream Work;
    Work.LoadFromFile(FileName);  // raises when the file cannot be opened
    Work.SetPosition(0);
    Done.SetReport(true);
    try {
      SaveStreamFrame(Work, F, true, &Progress);
      if (!Aborting()) AtomicWriteFile(FileName, Work.Memory(), Work.Size());
    } catch (...) {
      fAborting = true;
      throw;
    }
  });
}

// ---------------------------------------------------------------------------

// Raw pixel data are saved by SaveToFileBMPRAW and SaveToStreamBMPRAW only:
// SaveToFile and SaveToStream have no way to pass their layout. The vector
// files are saved by the view they belong to.
bool TDerorIrIO::WriterAvailable(const std::string& FileName, std::string* Reason) {
  int T = FormatFromExtension(FileName, false, true);
  if (T == 0) T = Params().FileType;
  if (T == 0) T = ftJPEG;
  if (T == ftWIC) T = FormatFromExtensionEx(FileName, false, true, false);
  // The view's own files go through the view's component.
  if ((T == ftALL || T == ftIEV) && GetAttachedDerorIr() != nullptr) return SaveHooks().SaveViewFile != nullptr;
  if (T != 0 && IEWriterInstalled(T)) return true;
  if (Reason != nullptr) *Reason = SaveName(T) + ": no writer is available";
  return false;
}

bool IEWriterInstalled(int FileType) {
  const TSaveRow* Row = SaveRowOf(FileType);
  if (Row != nullptr && Row->Output) return true;
  if (Row == nullptr || !Row->ByNameOnly) {
    TSaveFormat F = SaveFormatOf(FileType, true);
    if (F.FileType != 0) return F.Installed();
  }
  TIEFileFormatInfo* Info = GetFormatInfo(FileType);
  return Info != nullptr && !Info->InternalFormat && Info->WriteFunction != nullptr;
}
