// TIOParams: the parameter and metadata record of one image, and
// TIOMultiParams: the per-image records of a multi-image container.
//
// Every reader fills a TIOParams with what it found in the file, every writer
// takes its options from one. Plain fields are public data members named as
// the properties (Params.JPEG_Quality = 90). Fields whose writes fan out to
// other fields (page indices, counts, resolution, orientation, thumbnail
// flags) are private; read them with Name() and write them with SetName(v).
// The field table is in ioparamsfields.h, the enumerations and value types
// of the fields in ioparamtypes.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/ietagshandler.h"
#include "record/iexBitmaps.h"
#include "platform/bitmap/iebitmap.h"
#include "record/iedictionary.h"
#include "record/iemarkers.h"
#include "record/ieparamsattachment.h"
#include "record/ieparamsettings.h"
#include "record/ioparamsfields.h"
#include "platform/rtl/rtlstreams.h"
#include "platform/rtl/stringlist.h"

class TIEICC;
class TIEDicomTags;

// What the field visitor is told about each field of the table.
struct TIOParamsFieldInfo {
  const char* Name;
  char Def;  // 'D' default by group, 'K' kept, 'H' by hand
  char Cpy;  // 'C' plain copy, 'H' copied by hand, 'N' not copied
};

// Paper sizes in points, shared by the PostScript and PDF properties and the
// PDF writer.
struct TIEPaperSizeEntry {
  TIOPDFPaperSize Size;
  const char* Name;
  int32_t Width, Height;
};
extern const TIEPaperSizeEntry IEPaperSizes[13];
void PaperSizeToPoints(TIOPDFPaperSize Size, int32_t& Width, int32_t& Height);
TIOPDFPaperSize PointsToPaperSize(int32_t Width, int32_t Height);

// The DICOM transfer syntax UID of a compression value ("" outside the table).
const char* IEDicomCompressionUID(TIEDicomCompression Value);
// Names Value in the Transfer Syntax UID tag of Tags.
void IESetDicomCompressionTag(TIEDicomTags& Tags, TIEDicomCompression Value);

// Double to Integer for values that come from files: truncated toward zero,
// or rounded to nearest with ties to even, clamped to the Integer range;
// NaN gives 0.
int32_t IETruncToInt(double Value);
int32_t IERoundToInt(double Value);

#define LMR_IOP_DECL_PUB_PUB(T, N) T N{};
#define LMR_IOP_DECL_PUB_PRV(T, N)
#define LMR_IOP_DECL_PUB_PRVX(T, N)
#define LMR_IOP_DECL_PUB(T, N, D, V, DF, C) LMR_IOP_DECL_PUB_##V(T, N)
#define LMR_IOP_DECL_PRV_PUB(T, N)
#define LMR_IOP_DECL_PRV_PRV(T, N) T f##N{};
#define LMR_IOP_DECL_PRV_PRVX(T, N) T f##N{};
#define LMR_IOP_DECL_PRV(T, N, D, V, DF, C) LMR_IOP_DECL_PRV_##V(T, N)
#define LMR_IOP_GETTER_PUB(T, N)
#define LMR_IOP_GETTER_PRV(T, N) const T& N() const { return f##N; }
#define LMR_IOP_GETTER_PRVX(T, N)
#define LMR_IOP_GETTER(T, N, D, V, DF, C) LMR_IOP_GETTER_##V(T, N)
#define LMR_IOP_REF_PUB(N) N
#define LMR_IOP_REF_PRV(N) f##N
#define LMR_IOP_REF_PRVX(N) f##N
#define LMR_IOP_VISIT(T, N, D, V, DF, C) \
  v(TIOParamsFieldInfo{#N, (#DF)[0], (#C)[0]}, LMR_IOP_REF_##V(N));

class TIOParams {
public:
  // Attached to nothing.
  TIOParams();
  // Attached to a bitmap: SetDefaultParams takes its size and leaves the
  // resolution alone.
  explicit TIOParams(TIEBitmap* AttachTo);
  // Attached to an input/output component (not owned).
  explicit TIOParams(TIEParamsAttachment* AttachTo);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  // ---- plain fields (see ioparamsfields.h) ----
  LMR_IOP_ALL(LMR_IOP_DECL_PUB)

  // The JPEG names of the stored size (the same fields).
  int32_t& JPEG_OriginalWidth = OriginalWidth;
  int32_t& JPEG_OriginalHeight = OriginalHeight;

  // ---- owned objects made by the constructor ----
  TIEMarkerList JPEG_MarkerList;
  TIEIPTCInfoList IPTC_Info;
  TStringList PXM_Comments;
  TStringList GIF_Comments;
  TStringList PNG_TextKeys;
  TStringList PNG_TextValues;
  TIEDerorIrAnnot DerorIrAnnot{this};
  TIETagsHandler EXIF_MakerNote;
  // Numbers of the EXIF tags present (kept by the EXIF setters).
  std::vector<int32_t> EXIF_Tags;
  // The EXIF thumbnail; made by whoever stores one, freed by ResetEXIF.
  std::unique_ptr<TIEBitmap> EXIF_Bitmap;

  // ---- generated getters of the private fields ----
  LMR_IOP_ALL(LMR_IOP_GETTER)

  // ---- properties with more than a field behind them ----
  void SetWidth(int32_t Value);    // also LoadToWidth
  void SetHeight(int32_t Value);   // also LoadToHeight
  // Also EXIF_XResolution (EXIF_YResolution) with EXIF_ResolutionUnit set to
  // inches, then the component's view.
  void SetDpiX(int32_t Value);
  void SetDpiY(int32_t Value);
  int32_t Dpi() const { return fDpiX; }
  void SetDpi(int32_t Value);
  // The resolution a reader derives for display and printing (rounded,
  // converted to inches, or the default), while the EXIF resolution and its
  // unit keep the file's values: a rewrite compares them with the file's.
  void SetDpiKeepingExif(int32_t X, int32_t Y);

  // The page of an active PDF viewer of the attached component, else the field.
  int32_t ImageIndex() const;
  // All six page indices (and the page of an active PDF viewer).
  void SetImageIndex(int32_t Value);
  void SetTIFF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetDCX_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetGIF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetICO_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetCUR_ImageIndex(int32_t Value) { SetImageIndex(Value); }

  // The page count of an active PDF viewer of the attached component, else the field.
  int32_t ImageCount() const;
  // All five counts.
  void SetImageCount(int32_t Value);
  void SetTIFF_ImageCount(int32_t Value) { SetImageCount(Value); }
  void SetGIF_ImageCount(int32_t Value) { SetImageCount(Value); }
  void SetAVI_FrameCount(int32_t Value) { SetImageCount(Value); }
  void SetMEDIAFILE_FrameCount(int32_t Value) { SetImageCount(Value); }

  void SetEnableAdjustOrientation(bool Value);  // also the TIFF and JPEG flags
  void SetGetThumbnail(bool Value);             // also JPEG_, RAW_ and IEN_ thumbnail flags
  void SetJPEG_GetExifThumbnail(bool Value);    // also GetThumbnail
  void SetTIFF_Orientation(int32_t Value);      // both orientation fields
  void SetEXIF_Orientation(int32_t Value);      // both orientation fields
  // The exact value, and DpiX (or DpiY) truncated from it; the unit stays.
  void SetEXIF_XResolution(double Value);
  void SetEXIF_YResolution(double Value);

  // ---- EXIF values (ieexif.cpp) ----
  // The present-tag list: the TIFF writer writes the listed EXIF tags only.
  // Readers store the numbers below through these setters, so a value marks
  // its tag and the absent value (-1; 0 for the compressed bits per pixel and
  // the EXIF image size; -1000 for the signed APEX values: brightness,
  // exposure bias, maximum aperture and shutter speed) removes it.
  void MarkExifTag(int32_t Tag);
  void UnmarkExifTag(int32_t Tag);
  bool ExifTagListed(int32_t Tag) const;
  void SetEXIF_ExposureTime(double Value);
  void SetEXIF_FNumber(double Value);
  void SetEXIF_ExposureProgram(int32_t Value);
  void SetEXIF_CompressedBitsPerPixel(double Value);
  void SetEXIF_ShutterSpeedValue(double Value);
  void SetEXIF_ApertureValue(double Value);
  void SetEXIF_BrightnessValue(double Value);
  void SetEXIF_ExposureBiasValue(double Value);
  void SetEXIF_MaxApertureValue(double Value);
  void SetEXIF_SubjectDistance(double Value);
  void SetEXIF_MeteringMode(int32_t Value);
  void SetEXIF_LightSource(int32_t Value);
  void SetEXIF_Flash(int32_t Value);
  void SetEXIF_FocalLength(double Value);
  void SetEXIF_ColorSpace(int32_t Value);
  void SetEXIF_ExifImageWidth(int32_t Value);
  void SetEXIF_ExifImageHeight(int32_t Value);
  void SetEXIF_FocalPlaneXResolution(double Value);
  void SetEXIF_FocalPlaneYResolution(double Value);
  void SetEXIF_FocalPlaneResolutionUnit(int32_t Value);
  void SetEXIF_ExposureIndex(double Value);
  void SetEXIF_SensingMethod(int32_t Value);
  void SetEXIF_FileSource(int32_t Value);
  void SetEXIF_SceneType(int32_t Value);
  // Plain stores (no tag of the list).
  void SetEXIF_Gamma(double Value) { EXIF_Gamma = Value; }
  void SetEXIF_SubjectLocationX(int32_t Value) { EXIF_SubjectLocationX = Value; }
  void SetEXIF_SubjectLocationY(int32_t Value) { EXIF_SubjectLocationY = Value; }

  // One element of the array fields; the index must be in range (checked:
  // an index outside reads 0 and ignores the write).
  int32_t GetEXIF_ISOSpeedRatings(int Index) const;
  void SetEXIF_ISOSpeedRatings(int Index, int32_t Value);
  int32_t GetEXIF_SubjectArea(int Index) const;
  void SetEXIF_SubjectArea(int Index, int32_t Value);
  double GetEXIF_WhitePoint(int Index) const;
  void SetEXIF_WhitePoint(int Index, double Value);
  double GetEXIF_PrimaryChromaticities(int Index) const;
  void SetEXIF_PrimaryChromaticities(int Index, double Value);
  double GetEXIF_YCbCrCoefficients(int Index) const;
  void SetEXIF_YCbCrCoefficients(int Index, double Value);
  double GetEXIF_ReferenceBlackWhite(int Index) const;
  void SetEXIF_ReferenceBlackWhite(int Index, double Value);

  // Date views over the three date texts (0: no date).
  TDateTime EXIF_DateTime2() const;
  void SetEXIF_DateTime2(TDateTime Value);
  TDateTime EXIF_DateTimeOriginal2() const;
  TDateTime GetEXIF_DateTimeOriginal2() const { return EXIF_DateTimeOriginal2(); }
  void SetEXIF_DateTimeOriginal2(TDateTime Value);
  TDateTime EXIF_DateTimeDigitized2() const;
  void SetEXIF_DateTimeDigitized2(TDateTime Value);

  // Text views in the user's number format. The setters raise
  // EConvertError ("Not a fraction" or the number conversion's message) and
  // leave the field unchanged on a text they cannot read.
  std::string EXIF_XResolution2() const;      // "1/72"
  void SetEXIF_XResolution2(const std::string& Value);
  std::string EXIF_YResolution2() const;
  void SetEXIF_YResolution2(const std::string& Value);
  std::string EXIF_ExposureTime2() const;     // "1/250", "2"
  void SetEXIF_ExposureTime2(const std::string& Value);
  std::string EXIF_FNumber2() const;          // "f/2.8"
  void SetEXIF_FNumber2(const std::string& Value);
  std::string EXIF_ShutterSpeedValue2() const;  // "1/128"; slow: seconds ("4")
  void SetEXIF_ShutterSpeedValue2(const std::string& Value);
  std::string EXIF_ApertureValue2() const;    // "f/5.6"
  void SetEXIF_ApertureValue2(const std::string& Value);
  std::string EXIF_MaxApertureValue2() const;
  void SetEXIF_MaxApertureValue2(const std::string& Value);

  // GPS position as signed decimal degrees (south and west negative).
  // Setting a position stores what it is given (0 included) and makes the
  // EXIF block present (EXIF_HasEXIFData), so the next save writes it; a
  // non-zero position without a GPS version gets "2.2.0.0".
  double EXIF_GPSLatitude() const;
  void SetEXIF_GPSLatitude(double Value);
  double EXIF_GPSLongitude() const;
  void SetEXIF_GPSLongitude(double Value);
  // 48° 51' 29.5" N; empty without degrees and reference.
  std::string EXIF_GPSLatitude_Str() const;
  std::string EXIF_GPSLongitude_Str() const;
  // Carries minutes and seconds of 60 and more and fractional degrees and
  // minutes into whole units, and makes every reference N/S or E/W; a
  // position without reference and value stays absent.
  void AdjustGPSCoordinates();

  // Makes the EXIF thumbnail by resampling the attached component's or
  // bitmap's image; nothing without one.
  void UpdateEXIFThumbnail(int Width, int Height, TResampleFilter ResampleFilter, bool MaintainAspectRatio);

  // Milliseconds per frame by FileType (GIF, AVI, MPEG/WMV, DICOM), else 0.
  int32_t ImageDelayTime();
  void SetImageDelayTime(int32_t Value);

  // Lazily made profiles: an empty one for input and default, the built-in
  // sRGB profile for output.
  TIEICC& InputICCProfile();
  TIEICC& OutputICCProfile();
  TIEICC& DefaultICCProfile();
  // The profile objects when they exist, without making them.
  const TIEICC* InputICCProfileIfExists() const { return fInputICC.get(); }
  const TIEICC* OutputICCProfileIfExists() const { return fOutputICC.get(); }
  const TIEICC* DefaultICCProfileIfExists() const { return fDefaultICC.get(); }

  // Lazily made TIFF imaging annotations (parent: this record).
  TIEImagingAnnot& ImagingAnnot();
  const TIEImagingAnnot* ImagingAnnotIfExists() const { return fImagingAnnot.get(); }

  // Lazily made DICOM tag list; a new list receives the stored compression.
  TIEDicomTags& DICOM_Tags();
  const TIEDicomTags* DICOM_TagsIfExists() const { return fDICOM_Tags.get(); }

  // From the Transfer Syntax UID tag when the list holds a known one, else
  // the stored value.
  TIEDicomCompression DICOM_Compression() const;
  void SetDICOM_Compression(TIEDicomCompression Value);

  // Milliseconds per frame from the Cine Rate, Recommended Display Frame
  // Rate or Frame Time tags (makes the tag list when missing).
  double DICOM_FrameTime();
  void SetDICOM_FrameTime(double Value);

  // A new non-empty packet is merged into Dict on its next read.
  void SetXMP_Info(const std::string& Value);
  // The metadata dictionary, after merging a pending XMP packet.
  TIEDictionary& Dict();
  // The dictionary as it stands, without merging.
  const TIEDictionary& DictNoMerge() const { return fDict; }

  TIOPDFPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TIOPDFPaperSize Value);
  TIOPDFPaperSize PDF_PaperSize() const;
  void SetPDF_PaperSize(TIOPDFPaperSize Value);

  // Index 0..3; other indices read 0 and ignore writes.
  double RAW_UserWhiteBalance(int Index) const;
  void SetRAW_UserWhiteBalance(int Index, double Value);

  // The attached input/output component, or null.
  TIEParamsAttachment* DerorIrIO() const { return fAttachedIO; }
  TIEBitmap* AttachedBitmap() const { return fAttachedBitmap; }

  // IPTC record 2 by dataset number.
  std::string IPTC_Photoshop(int DataSet) { return ReadIPTCField(2, DataSet); }
  void SetIPTC_Photoshop(int DataSet, const std::string& Value) { WriteIPTCField(2, DataSet, Value); }

  // The palette of the file (readers store it; null and 0 when none).
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int32_t ColorMapCount() const { return (int32_t)fColorMap.size(); }
  void SetColorMap(const TRGB* Entries, int32_t Count);
  void FreeColorMap() { fColorMap.clear(); fColorMap.shrink_to_fit(); }

  // The format's name, extension and detail, and the size and colour count
  // in words (iefiletypestr.h); computed from the fields on each call.
  std::string FileTypeStr() const;
  std::string ImageInfoStr() const;

  // A parameter by its upper-case name, as UTF-8 text (ieparamsprop.h):
  // "INVALID PROPERTY" for an unknown name; an unknown name is not written.
  std::string GetProperty(const std::string& Prop);
  void SetProperty(const std::string& Prop, const std::string& Value);

  // ---- operations on the whole record ----
  void SetDefaultParams();
  // Clears the metadata groups of ResetItems (the empty set clears all).
  void ResetInfo(TIEMetaInfoItems ResetItems = TIEMetaInfoItems());
  void ResetEXIF();
  TIEMetaInfoItems ContainsInfo() const;
  void CheckHasEXIFData();
  void Assign(const TIOParams& Source);
  void AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo);
  void OptimizeLoadingParams(int32_t DisplayWidth, int32_t DisplayHeight, bool AllowThumbnails);
  std::string ReadIPTCField(int iRecNo, int iFieldIndex);
  void ReadIPTCField(int iRecNo, int iFieldIndex, TStringList& Dest);
  void WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& Value);
  void WriteIPTCField(int iRecNo, int iFieldIndex, const TStringList& ssValues);
  void ClearIPTCField(int iRecNo, int iFieldIndex);
  void UpdateBPSAndSPP(TIEPixelFormat PixelFormat);

  // Parameters only of a file, stream or buffer, through a temporary
  // input/output component (completed with that component).
  bool Read(const std::string& FileName, int Format);
  bool Read(const std::string& FileName, bool bUseExtension);
  bool Read(TStream& Stream, int Format);
  bool Read(const void* Buffer, int32_t BufferSize, int Format);

  // ---- the parameter stream (ioparamsstream.cpp) ----
  // The whole record in the system's own byte format (always the current
  // version). Saving changes nothing in the record.
  void SaveToStream(TStream& Stream);
  // Reads a stream of any version from the stream's position; CheckMagic
  // reads and checks the magic first (without it the stream must stand at
  // the version). A wrong magic, a short stream or a length that does not
  // fit raises EIEException and leaves the record as it was.
  void LoadFromStream(TStream& Stream, bool CheckMagic = true);
  // The file is replaced atomically; a failed save leaves it untouched.
  void SaveToFile(const std::string& FileName);
  void LoadFromFile(const std::string& FileName, bool CheckMagic = true);

  // Calls v(TIOParamsFieldInfo, field&) for every field of the table, in
  // table order (raw fields, no setters).
  template <class V>
  void VisitFields(V&& v) { LMR_IOP_ALL(LMR_IOP_VISIT) }
  template <class V>
  void VisitFields(V&& v) const { LMR_IOP_ALL(LMR_IOP_VISIT) }

private:
  LMR_IOP_ALL(LMR_IOP_DECL_PRV)

  void Init();
  // The items after the embedded TIFF, for the stream writer and reader.
  template <class A>
  void StreamItems(A& a);
  // Takes over every field and owned object of Source, raw (no setters).
  void TakeFrom(TIOParams& Source);
  // The EXIF group of CopyExifParams (ieexif.h).
  friend void CopyExifParams(const TIOParams& Source, TIOParams& Destination, bool WithThumbnail);
  void CopyExifFields(const TIOParams& Source, bool WithThumbnail);
  void RemarkExifTags();

  TIEParamsAttachment* fAttachedIO = nullptr;
  TIEBitmap* fAttachedBitmap = nullptr;
  TIEDictionary fDict;
  std::vector<TRGB> fColorMap;
  std::unique_ptr<TIEImagingAnnot> fImagingAnnot;
  std::unique_ptr<TIEDicomTags> fDICOM_Tags;
  std::unique_ptr<TIEICC> fInputICC, fOutputICC, fDefaultICC;
};

// The per-image records of a multi-image container, slot k for image k. A
// slot is empty until its record is first asked for; a new record takes the
// compression settings of the one before it.
class TIOMultiParams {
public:
  TIOMultiParams() = default;
  ~TIOMultiParams() { Clear(); }
  TIOMultiParams(const TIOMultiParams&) = delete;
  TIOMultiParams& operator=(const TIOMultiParams&) = delete;

  // Null outside 0..Count-1; otherwise the record, made first when missing.
  TIOParams* GetParams(int idx);
  TIOParams* Params(int idx) { return GetParams(idx); }
  int Count() const { return (int)fParamsList.size(); }
  // Whether slot idx holds a record (without making one).
  bool HasParams(int idx) const;

  void Clear();
  void Allocate(int ACount);
  // Copies Source's records (Source makes its missing entries as they are read).
  void Assign(TIOMultiParams& Source);
  void DuplicateCompressionInfo(bool IncludePDFInfo);
  // The container's change notification: 1 insert, 2 delete, 3 move,
  // 4 swap, 5 move a group, 6 clear, 7 allocate.
  void UpdateEx(int Operation, int Idx, int ExtraParam);
  void UpdateEx(int Operation, int Idx, int ExtraParam, const std::vector<int>& IndexGroup);

  // Parameters of every frame, through a temporary multi-image component
  // (completed with that component).
  bool Read(const std::string& FileName, int Format);
  bool Read(const std::string& FileName, bool bUseExtension);
  bool Read(TStream& Stream, int Format);
  bool Read(const void* Buffer, int32_t BufferSize, int Format);

private:
  TIOParams* EnsureParams(int idx);
  std::vector<std::unique_ptr<TIOParams>> fParamsList;
};

// Parameters-only reads (TIOParams::Read, TIOMultiParams::Read) go through
// a temporary component of the front, which hands its readers down at
// start-up (front/iecodecsetup.cpp). The source is a file (FileName, with
// bUseExtension when given), a stream or a buffer; without a reader a read
// answers false.
using TIEParamsRead = bool (*)(TIOParams& Record, const std::string* FileName, const bool* bUseExtension,
                               TStream* Stream, const void* Buffer, int32_t BufferSize, int Format);
using TIEMultiParamsRead = bool (*)(TIOMultiParams& Target, const std::string* FileName, const bool* bUseExtension,
                                    TStream* Stream, const void* Buffer, int32_t BufferSize, int Format);
inline constinit TIEParamsRead IEParamsReader = nullptr;
inline constinit TIEMultiParamsRead IEMultiParamsReader = nullptr;
