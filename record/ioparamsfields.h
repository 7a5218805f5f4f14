// The field table of TIOParams.
//
// The field table is an X-macro list per group. Each row is
//   X(Type, Name, Default, Vis, Def, Cpy)
// Type/Name: C++ type and property name of the field.
// Default:   the value SetDefaultParams gives it (an expression; `G` is the
//            global TIOParamDefaults record in scope there).
// Vis:       PUB  public data member `Name`;
//            PRV  private member `fName` with a generated getter `Name()`;
//            PRVX private member `fName` whose getter is written by hand.
// Def:       D  set from Default by the group's defaults step;
//            K  kept: SetDefaultParams never touches it;
//            H  set by hand in SetDefaultParams (setter fan-out, attachment).
// Cpy:       C  copied as a plain field by Assign;
//            H  copied by hand in Assign (through a setter);
//            N  never copied by Assign.
// Owned objects (lists, annotation blocks, tag lists, profiles, dictionary)
// are not in the table; they are declared and handled in ioparams.h/.cpp.
// The enumerations and value types of the fields are in ioparamtypes.h.
// Adding a plain field is one row here; only the files that include
// ioparams.h (those that use the record's members) see the table.
#pragma once

#include <cstdint>
#include <string>

#include "record/ioparamtypes.h"
#include "platform/bitmap/iebitmap.h"

// ---- the field table --------------------------------------------------------

#define LMR_IOP_COMMON(X)                                                   \
  X(int32_t, BitsPerSample, 8, PUB, D, C)                                   \
  X(std::string, FileName, "", PUB, D, C)                                   \
  X(int32_t, SamplesPerPixel, 3, PUB, D, C)                                 \
  X(int32_t, Width, 0, PRV, H, C)                                           \
  X(int32_t, Height, 0, PRV, H, C)                                          \
  X(bool, AutoScaleImport, false, PUB, D, C)                                \
  X(int32_t, LoadToWidth, 0, PUB, D, C)                                     \
  X(int32_t, LoadToHeight, 0, PUB, D, C)                                    \
  X(int32_t, FileType, 0, PUB, D, C)                                        \
  X(int32_t, ImageCount, 0, PRVX, H, H)                                     \
  X(bool, GetThumbnail, false, PRV, D, H)                                   \
  X(bool, GetMetaData, true, PUB, D, C)                                     \
  X(bool, IsResource, false, PUB, D, C)                                     \
  X(bool, EnableAdjustOrientation, G.EnableAdjustOrientation, PRV, D, C)    \
  X(int32_t, OriginalWidth, 0, PUB, D, C)                                   \
  X(int32_t, OriginalHeight, 0, PUB, D, C)                                  \
  X(bool, NativePixelFormat, false, PUB, D, C)                              \
  X(int32_t, DpiX, 0, PRV, H, H)                                            \
  X(int32_t, DpiY, 0, PRV, H, H)                                            \
  X(int32_t, ImageIndex, 0, PRVX, H, H)

// SetDefaultParams and Assign treat the image index, image count and DCX index by hand (H) because
// their values pass through setters. The two LZW pointers are K and N, so a reset leaves them
// installed and an assigned copy does not receive them. SaveToStream gives its scratch copy an
// uncompressed, one-bit, one-sample setup for the embedded TIFF, and StreamItems then writes the
// record's real values. On loading, the TIFF is read first and the items second, so the stored
// TIFF_Compression replaces whatever the TIFF reader left there.
#define LMR_IOP_TIFF(X)                                                     \
  X(TIOTIFFCompression, TIFF_Compression, ioTIFF_UNCOMPRESSED, PUB, D, C)   \
  X(int32_t, TIFF_ImageIndex, 0, PRV, H, H)                                 \
  X(int32_t, TIFF_SubIndex, -1, PUB, D, C)                                  \
  X(int32_t, TIFF_NewSubfileType, 0, PUB, D, C)                             \
  X(TIOTIFFPhotometInterpret, TIFF_PhotometInterpret, ioTIFF_RGB, PUB, D, C) \
  X(int32_t, TIFF_PlanarConf, 1, PUB, D, C)                                 \
  X(int32_t, TIFF_XPos, 0, PUB, D, C)                                       \
  X(int32_t, TIFF_YPos, 0, PUB, D, C)                                       \
  X(double, TIFF_XPosition, 0, PUB, D, C)                                   \
  X(double, TIFF_YPosition, 0, PUB, D, C)                                   \
  X(bool, TIFF_ExifThumbnail, false, PUB, D, C)                             \
  X(int32_t, TIFF_PageTagsWidth, 0, PUB, D, C)                              \
  X(int32_t, TIFF_PageTagsHeight, 0, PUB, D, C)                             \
  X(int32_t, TIFF_GetTile, -1, PUB, D, C)                                   \
  X(std::string, TIFF_DocumentName, "", PUB, D, C)                          \
  X(std::string, TIFF_ImageDescription, "", PUB, D, C)                      \
  X(std::string, TIFF_PageName, "", PUB, D, C)                              \
  X(int32_t, TIFF_PageNumber, -1, PUB, D, C)                                \
  X(int32_t, TIFF_PageCount, -1, PUB, D, C)                                 \
  X(int32_t, TIFF_Orientation, 1, PRV, D, C)                                \
  X(bool, TIFF_EnableAdjustOrientation, G.EnableAdjustOrientation, PUB, D, C) \
  X(int32_t, TIFF_JPEGQuality, G.JPEG_Quality, PUB, D, C)                   \
  X(TIOJPEGColorspace, TIFF_JPEGColorSpace, ioJPEG_YCbCr, PUB, D, C)        \
  X(int32_t, TIFF_ZIPCompression, 1, PUB, D, C)                             \
  X(int32_t, TIFF_StripCount, 0, PUB, D, C)                                 \
  X(int32_t, TIFF_ImageCount, 0, PRV, H, H)                                 \
  X(int32_t, TIFF_FillOrder, 1, PUB, D, C)                                  \
  X(TIOByteOrder, TIFF_ByteOrder, ioLittleEndian, PUB, D, C)                \
  X(TIEArrayOfByte, TIFF_PhotoshopImageResources, TIEArrayOfByte(), PUB, D, C) \
  X(TIEArrayOfByte, TIFF_PhotoshopImageSourceData, TIEArrayOfByte(), PUB, D, C) \
  X(bool, TIFF_BigTIFF, false, PUB, D, C)                                   \
  X(bool, TIFF_Normalize32fImages, true, PUB, D, C)                         \
  X(int32_t, DCX_ImageIndex, 0, PRV, H, H)                                  \
  X(TIELZWProc, TIFF_LZWDecompFunc, nullptr, PUB, K, N)                     \
  X(TIELZWProc, TIFF_LZWCompFunc, nullptr, PUB, K, N)

// The colour defaults are wrapped in parentheses because the preprocessor does not treat braces as
// grouping: a bare TRGB{0, 0, 0} would be split at its two commas and give X eight arguments
// instead of six. Any new default with a comma outside parentheses needs the same wrapping. The
// LZW pointers follow the rule of the TIFF ones: a reset keeps them and Assign skips them.
// GIF_Comments is an owned list, so it has no row, although StreamItems stores it between the
// image count and GIF_Action.
#define LMR_IOP_GIF(X)                                                      \
  X(std::string, GIF_Version, "GIF89a", PUB, D, C)                          \
  X(int32_t, GIF_ImageIndex, 0, PRV, H, H)                                  \
  X(int32_t, GIF_XPos, 0, PUB, D, C)                                        \
  X(int32_t, GIF_YPos, 0, PUB, D, C)                                        \
  X(int32_t, GIF_DelayTime, 0, PUB, D, C)                                   \
  X(bool, GIF_FlagTranspColor, false, PUB, D, C)                            \
  X(TRGB, GIF_TranspColor, (TRGB{0, 0, 0}), PUB, D, C)                      \
  X(bool, GIF_Interlaced, false, PUB, D, C)                                 \
  X(int32_t, GIF_WinWidth, 0, PUB, D, C)                                    \
  X(int32_t, GIF_WinHeight, 0, PUB, D, C)                                   \
  X(TRGB, GIF_Background, (TRGB{0, 0, 0}), PUB, D, C)                       \
  X(int32_t, GIF_Ratio, 0, PUB, D, C)                                       \
  X(TIEGIFAction, GIF_Action, ioGIF_DrawBackground, PUB, D, C)              \
  X(bool, GIF_RAWLoad, false, PUB, D, C)                                    \
  X(int32_t, GIF_ImageCount, 0, PRV, H, H)                                  \
  X(TIELZWProc, GIF_LZWDecompFunc, nullptr, PUB, K, N)                      \
  X(TIELZWProc, GIF_LZWCompFunc, nullptr, PUB, K, N)

// JPEG_WarningTot and JPEG_WarningCode are K and N: SetDefaultParams does not clear them, and
// Assign does not carry them into another record. JPEG_GetExifThumbnail gets its default as a
// plain store, but Assign copies it through its setter, so a change to that setter also changes
// what assigning does. JPEG_Quality starts from the same global value as TIFF_JPEGQuality and
// DICOM_JPEGQuality, yet the three are separate fields and changing one later leaves the others
// alone.
#define LMR_IOP_JPEG(X)                                                     \
  X(TIOJPEGColorspace, JPEG_ColorSpace, ioJPEG_YCbCr, PUB, D, C)            \
  X(int32_t, JPEG_Quality, G.JPEG_Quality, PUB, D, C)                       \
  X(TIOJPEGDctMethod, JPEG_DCTMethod, G.JPEG_DCTMethod, PUB, D, C)          \
  X(TIOJPEGCromaSubsampling, JPEG_CromaSubsampling, ioJPEG_HIGH, PUB, D, C) \
  X(bool, JPEG_OptimalHuffman, false, PUB, D, C)                            \
  X(int32_t, JPEG_Smooth, 0, PUB, D, C)                                     \
  X(bool, JPEG_Progressive, false, PUB, D, C)                               \
  X(TIOJPEGScale, JPEG_Scale, G.JPEG_Scale, PUB, D, C)                      \
  X(int32_t, JPEG_Scale_Used, 1, PUB, D, C)                                 \
  X(int32_t, JPEG_WarningTot, 0, PUB, K, N)                                 \
  X(int32_t, JPEG_WarningCode, 0, PUB, K, N)                                \
  X(bool, JPEG_EnableAdjustOrientation, G.EnableAdjustOrientation, PUB, D, C) \
  X(bool, JPEG_GetExifThumbnail, false, PRV, D, H)                        \
  X(int32_t, JPEG_JfifUnit, -1, PUB, D, C)                                  \
  X(int32_t, JPEG_JfifXDensity, 0, PUB, D, C)                               \
  X(int32_t, JPEG_JfifYDensity, 0, PUB, D, C)

// The stream gained these fields in two steps. Colour space, rate and the scaling choice exist
// from version 8, the rest from version 83. A version 50 stream therefore sets the first three and
// leaves subsampling at 1 by 1, J2000_Reduce at 0 and J2000_Quality at 100 in the record being
// filled. The doubles are stored as their eight raw bytes in little-endian order, so 0.95 comes
// back bit for bit.
#define LMR_IOP_J2000(X)                                                    \
  X(TIOJ2000ColorSpace, J2000_ColorSpace, ioJ2000_RGB, PUB, D, C)           \
  X(double, J2000_Rate, 0.95, PUB, D, C)                                    \
  X(TIOJ2000ScalableBy, J2000_ScalableBy, ioJ2000_Rate, PUB, D, C)          \
  X(int32_t, J2000_SubSamplingH, 1, PUB, D, C)                              \
  X(int32_t, J2000_SubSamplingV, 1, PUB, D, C)                              \
  X(int32_t, J2000_Reduce, 0, PUB, D, C)                                    \
  X(double, J2000_Quality, 100.0, PUB, D, C)

// Both fields are read from every stream version, the number as four bytes and the enumeration as
// one. Changing the type of either row changes how many bytes its item takes only if the call in
// StreamItems is changed too, and that would shift every item behind it.
#define LMR_IOP_PCX(X)                                                      \
  X(int32_t, PCX_Version, 5, PUB, D, C)                                     \
  X(TIOPCXCompression, PCX_Compression, ioPCX_RLE, PUB, D, C)

// Enumerations go into the parameter stream as a single byte holding the ordinal. Reordering the
// members of TIOBMPVersion or TIOBMPCompression would therefore give stored streams another
// meaning, and an ordinal above 255 would lose its upper bits when written. On reading, a byte
// that matches no member is consumed but the field keeps the value it had. BMP_HandleTransparency
// is present only from version 28 on, so older streams leave it false.
#define LMR_IOP_BMP(X)                                                      \
  X(TIOBMPVersion, BMP_Version, ioBMP_BM3, PUB, D, C)                       \
  X(TIOBMPCompression, BMP_Compression, ioBMP_UNCOMPRESSED, PUB, D, C)      \
  X(bool, BMP_HandleTransparency, false, PUB, D, C)

// ICO_Sizes and ICO_BitCount are streamed element by element with no count in front. Writer and
// reader must agree on the number of elements, so a different array length needs a new stream
// version, or all later items are read from the wrong place. Version 0 has eight unused bytes
// where later versions keep the four-byte image index; the reader skips them and sets the index to
// 0. The background is read from version 3, sizes and bit counts from 11, and the format from 87.
#define LMR_IOP_ICO(X)                                                      \
  X(int32_t, ICO_ImageIndex, 0, PRV, H, H)                                  \
  X(TRGB, ICO_Background, (TRGB{255, 255, 255}), PUB, D, C)                 \
  X(TIOICOFormat, ICO_Format, ieifICO, PUB, D, C)                           \
  X(TIOICOSizes, ICO_Sizes, TIOICOSizes(), PUB, D, C)                       \
  X(TIOICOBitCount, ICO_BitCount, (TIOICOBitCount{8}), PUB, D, C)

// A version 0 stream holds eight unused bytes in place of the image index and the two hot spot
// numbers, which take twelve bytes in later versions. The reader skips the eight and sets all
// three fields to 0 itself. The background follows from version 3; before that it stays at white,
// unlike the black default used for GIF, PNG and TGA.
#define LMR_IOP_CUR(X)                                                      \
  X(int32_t, CUR_ImageIndex, 0, PRV, H, H)                                  \
  X(int32_t, CUR_XHotSpot, 0, PUB, D, C)                                    \
  X(int32_t, CUR_YHotSpot, 0, PUB, D, C)                                    \
  X(TRGB, CUR_Background, (TRGB{255, 255, 255}), PUB, D, C)

// The text entries are not rows here: PNG_TextKeys and PNG_TextValues are owned lists, which
// TakeFrom assigns separately. StreamItems writes them directly after PNG_Compression as two
// lists, each with its own count, and reads them from version 23. The four plain fields are read
// from every version.
#define LMR_IOP_PNG(X)                                                      \
  X(bool, PNG_Interlaced, false, PUB, D, C)                                 \
  X(TRGB, PNG_Background, (TRGB{0, 0, 0}), PUB, D, C)                       \
  X(TIOPNGFilter, PNG_Filter, ioPNG_FILTER_NONE, PUB, D, C)                 \
  X(int32_t, PNG_Compression, 5, PUB, D, C)

// DICOM_Compression has a hand-written getter and is copied through its setter because the
// compression is also named in the DICOM tag list. The reader loads the tags first and calls
// SetDICOM_Compression afterwards, so the setter works on the loaded list; swapping the two would
// let the tags replace what it did. When the record has no tag list, the writer builds a temporary
// one from the stored compression and leaves the record without one. Slope 1 and intercept 0 make
// the DICOM rescale neutral: a stored 100 gives 100 * 1 + 0 = 100.
#define LMR_IOP_DICOM(X)                                                    \
  X(double, DICOM_WindowCenterOffset, 0.0, PUB, D, C)                       \
  X(TIEDicomRange, DICOM_Range, G.DICOM_Range, PUB, D, C)                   \
  X(int32_t, DICOM_JPEGQuality, G.JPEG_Quality, PUB, D, C)                  \
  X(double, DICOM_J2000Rate, 0.07, PUB, D, C)                               \
  X(double, DICOM_RescaleIntercept, 0.0, PUB, D, C)                         \
  X(double, DICOM_RescaleSlope, 1.0, PUB, D, C)                             \
  X(double, DICOM_WindowCenter, 0.0, PUB, D, C)                             \
  X(double, DICOM_WindowWidth, 0.0, PUB, D, C)                              \
  X(TIEDicomCompression, DICOM_Compression, iedcUncompressed, PRVX, D, H)   \
  X(bool, DICOM_ContainsImage, true, PUB, D, C)

// These fields entered the stream at different versions: loading layers at 27, replacing them at
// 34, premultiplied alpha at 36, the large format and the selected layer at 51, and the merged
// image at 76. PSD_SelectLayer uses the 8-bit text form. A name made of é is written as the single
// Windows-1252 byte E9, which is not valid UTF-8, so the reader converts it back. A name made of Ω
// has no byte in that code page and is written as the UTF-8 bytes CE A9, which the reader keeps.
#define LMR_IOP_PSD(X)                                                      \
  X(bool, PSD_LoadLayers, G.PSD_LoadLayers, PUB, D, C)                      \
  X(bool, PSD_ReplaceLayers, true, PUB, D, C)                               \
  X(bool, PSD_HasPremultipliedAlpha, false, PUB, D, C)                      \
  X(bool, PSD_HasMergedImage, true, PUB, D, C)                              \
  X(bool, PSD_LargeDocumentFormat, false, PUB, D, C)                        \
  X(std::string, PSD_SelectLayer, "", PUB, D, C)

// Both items are present from version 41 and take nine bytes together, eight for the quality and
// one for the flag. Earlier streams consume nothing here and leave 0.9 and false in place.
#define LMR_IOP_HDP(X)                                                      \
  X(double, HDP_ImageQuality, 0.9, PUB, D, C)                               \
  X(bool, HDP_Lossless, false, PUB, D, C)

// The whole group entered the stream at version 3, so an older stream leaves every field at its
// default. TGA_Date is not streamed as an object: StreamItems passes TGA_Date.Ref() to the double
// item, so the type has to keep giving a modifiable reference to a double, and the reader stores
// straight through it. Assign copies the date as a plain field like the others.
#define LMR_IOP_TGA(X)                                                      \
  X(int32_t, TGA_XPos, 0, PUB, D, C)                                        \
  X(int32_t, TGA_YPos, 0, PUB, D, C)                                        \
  X(bool, TGA_Compressed, true, PUB, D, C)                                  \
  X(std::string, TGA_Descriptor, "", PUB, D, C)                             \
  X(std::string, TGA_Author, "", PUB, D, C)                                 \
  X(TIEDateToday, TGA_Date, TIEDateToday(), PUB, D, C)                           \
  X(std::string, TGA_ImageName, "", PUB, D, C)                              \
  X(TRGB, TGA_Background, (TRGB{0, 0, 0}), PUB, D, C)                       \
  X(double, TGA_AspectRatio, 1.0, PUB, D, C)                                \
  X(double, TGA_Gamma, 2.2, PUB, D, C)                                      \
  X(bool, TGA_GrayLevel, false, PUB, D, C)

// The EXIF and GPS fields with their reset values (ResetEXIF). The present-tag
// list, the thumbnail and the maker note are owned objects.
#define LMR_IOP_EXIF(X)                                                     \
  X(bool, EXIF_HasEXIFData, false, PUB, D, C)                               \
  X(int32_t, EXIF_Orientation, 0, PRV, D, C)                                \
  X(std::string, EXIF_ImageDescription, "", PUB, D, C)                      \
  X(std::string, EXIF_Make, "", PUB, D, C)                                  \
  X(std::string, EXIF_Model, "", PUB, D, C)                                 \
  X(double, EXIF_XResolution, 0.0, PRV, D, H)                               \
  X(double, EXIF_YResolution, 0.0, PRV, D, H)                               \
  X(int32_t, EXIF_ResolutionUnit, 0, PUB, D, C)                             \
  X(std::string, EXIF_Software, "", PUB, D, C)                              \
  X(std::string, EXIF_Artist, "", PUB, D, C)                                \
  X(std::string, EXIF_DateTime, "", PUB, D, C)                              \
  X(IEDouble2, EXIF_WhitePoint, IEFilled<IEDouble2>(-1), PUB, D, C)         \
  X(IEDouble6, EXIF_PrimaryChromaticities, IEFilled<IEDouble6>(-1), PUB, D, C) \
  X(IEDouble3, EXIF_YCbCrCoefficients, IEFilled<IEDouble3>(-1), PUB, D, C)  \
  X(int32_t, EXIF_YCbCrPositioning, -1, PUB, D, C)                          \
  X(IEDouble6, EXIF_ReferenceBlackWhite, IEFilled<IEDouble6>(-1), PUB, D, C) \
  X(std::string, EXIF_Copyright, "", PUB, D, C)                             \
  X(double, EXIF_ExposureTime, -1.0, PUB, D, C)                             \
  X(double, EXIF_FNumber, -1.0, PUB, D, C)                                  \
  X(int32_t, EXIF_ExposureProgram, -1, PUB, D, C)                           \
  X(IEInt2, EXIF_ISOSpeedRatings, IEInt2(), PUB, D, C)                      \
  X(std::string, EXIF_ExifVersion, "", PUB, D, C)                           \
  X(std::string, EXIF_DateTimeOriginal, "", PUB, D, C)                      \
  X(std::string, EXIF_DateTimeDigitized, "", PUB, D, C)                     \
  X(double, EXIF_CompressedBitsPerPixel, 0.0, PUB, D, C)                    \
  X(double, EXIF_ShutterSpeedValue, -1000.0, PUB, D, C)                        \
  X(double, EXIF_ApertureValue, -1.0, PUB, D, C)                            \
  X(double, EXIF_BrightnessValue, -1000.0, PUB, D, C)                       \
  X(double, EXIF_ExposureBiasValue, -1000.0, PUB, D, C)                     \
  X(double, EXIF_MaxApertureValue, -1000.0, PUB, D, C)                      \
  X(double, EXIF_SubjectDistance, -1.0, PUB, D, C)                          \
  X(int32_t, EXIF_MeteringMode, -1, PUB, D, C)                              \
  X(int32_t, EXIF_LightSource, -1, PUB, D, C)                               \
  X(int32_t, EXIF_Flash, -1, PUB, D, C)                                     \
  X(double, EXIF_FocalLength, -1.0, PUB, D, C)                              \
  X(std::string, EXIF_SubsecTime, "", PUB, D, C)                            \
  X(std::string, EXIF_SubsecTimeOriginal, "", PUB, D, C)                    \
  X(std::string, EXIF_SubsecTimeDigitized, "", PUB, D, C)                   \
  X(std::string, EXIF_FlashPixVersion, "", PUB, D, C)                       \
  X(int32_t, EXIF_ColorSpace, -1, PUB, D, C)                                \
  X(int32_t, EXIF_ExifImageWidth, 0, PUB, D, C)                             \
  X(int32_t, EXIF_ExifImageHeight, 0, PUB, D, C)                            \
  X(std::string, EXIF_RelatedSoundFile, "", PUB, D, C)                      \
  X(double, EXIF_FocalPlaneXResolution, -1.0, PUB, D, C)                    \
  X(double, EXIF_FocalPlaneYResolution, -1.0, PUB, D, C)                    \
  X(int32_t, EXIF_FocalPlaneResolutionUnit, -1, PUB, D, C)                  \
  X(double, EXIF_ExposureIndex, -1.0, PUB, D, C)                            \
  X(int32_t, EXIF_SensingMethod, -1, PUB, D, C)                             \
  X(int32_t, EXIF_FileSource, -1, PUB, D, C)                                \
  X(int32_t, EXIF_SceneType, -1, PUB, D, C)                                 \
  X(std::string, EXIF_UserComment, "", PUB, D, C)                           \
  X(std::string, EXIF_UserCommentCode, "", PUB, D, C)                       \
  X(int32_t, EXIF_XPRating, -1, PUB, D, C)                                  \
  X(std::string, EXIF_XPTitle, "", PUB, D, C)                               \
  X(std::string, EXIF_XPComment, "", PUB, D, C)                             \
  X(std::string, EXIF_XPAuthor, "", PUB, D, C)                              \
  X(std::string, EXIF_XPKeywords, "", PUB, D, C)                            \
  X(std::string, EXIF_XPSubject, "", PUB, D, C)                             \
  X(int32_t, EXIF_ExposureMode, -1, PUB, D, C)                              \
  X(int32_t, EXIF_WhiteBalance, -1, PUB, D, C)                              \
  X(double, EXIF_DigitalZoomRatio, -1.0, PUB, D, C)                         \
  X(int32_t, EXIF_FocalLengthIn35mmFilm, -1, PUB, D, C)                     \
  X(int32_t, EXIF_SceneCaptureType, -1, PUB, D, C)                          \
  X(int32_t, EXIF_GainControl, -1, PUB, D, C)                               \
  X(int32_t, EXIF_Contrast, -1, PUB, D, C)                                  \
  X(int32_t, EXIF_Saturation, -1, PUB, D, C)                                \
  X(int32_t, EXIF_Sharpness, -1, PUB, D, C)                                 \
  X(int32_t, EXIF_SubjectDistanceRange, -1, PUB, D, C)                      \
  X(std::string, EXIF_ImageUniqueID, "", PUB, D, C)                         \
  X(std::string, EXIF_GPSVersionID, "", PUB, D, C)                          \
  X(std::string, EXIF_GPSLatitudeRef, "", PUB, D, C)                        \
  X(double, EXIF_GPSLatitudeDegrees, 0.0, PUB, D, C)                        \
  X(double, EXIF_GPSLatitudeMinutes, 0.0, PUB, D, C)                        \
  X(double, EXIF_GPSLatitudeSeconds, 0.0, PUB, D, C)                        \
  X(std::string, EXIF_GPSLongitudeRef, "", PUB, D, C)                       \
  X(double, EXIF_GPSLongitudeDegrees, 0.0, PUB, D, C)                       \
  X(double, EXIF_GPSLongitudeMinutes, 0.0, PUB, D, C)                       \
  X(double, EXIF_GPSLongitudeSeconds, 0.0, PUB, D, C)                       \
  X(std::string, EXIF_GPSAltitudeRef, "", PUB, D, C)                        \
  X(double, EXIF_GPSAltitude, 0.0, PUB, D, C)                               \
  X(double, EXIF_GPSTimeStampHour, 0.0, PUB, D, C)                          \
  X(double, EXIF_GPSTimeStampMinute, 0.0, PUB, D, C)                        \
  X(double, EXIF_GPSTimeStampSecond, 0.0, PUB, D, C)                        \
  X(std::string, EXIF_GPSSatellites, "", PUB, D, C)                         \
  X(std::string, EXIF_GPSStatus, "", PUB, D, C)                             \
  X(std::string, EXIF_GPSMeasureMode, "", PUB, D, C)                        \
  X(double, EXIF_GPSDOP, 0.0, PUB, D, C)                                    \
  X(std::string, EXIF_GPSSpeedRef, "", PUB, D, C)                           \
  X(double, EXIF_GPSSpeed, 0.0, PUB, D, C)                                  \
  X(std::string, EXIF_GPSTrackRef, "", PUB, D, C)                           \
  X(double, EXIF_GPSTrack, 0.0, PUB, D, C)                                  \
  X(std::string, EXIF_GPSImgDirectionRef, "", PUB, D, C)                    \
  X(double, EXIF_GPSImgDirection, 0.0, PUB, D, C)                           \
  X(std::string, EXIF_GPSMapDatum, "", PUB, D, C)                           \
  X(std::string, EXIF_GPSDestLatitudeRef, "", PUB, D, C)                    \
  X(double, EXIF_GPSDestLatitudeDegrees, 0.0, PUB, D, C)                    \
  X(double, EXIF_GPSDestLatitudeMinutes, 0.0, PUB, D, C)                    \
  X(double, EXIF_GPSDestLatitudeSeconds, 0.0, PUB, D, C)                    \
  X(std::string, EXIF_GPSDestLongitudeRef, "", PUB, D, C)                   \
  X(double, EXIF_GPSDestLongitudeDegrees, 0.0, PUB, D, C)                   \
  X(double, EXIF_GPSDestLongitudeMinutes, 0.0, PUB, D, C)                   \
  X(double, EXIF_GPSDestLongitudeSeconds, 0.0, PUB, D, C)                   \
  X(std::string, EXIF_GPSDestBearingRef, "", PUB, D, C)                     \
  X(double, EXIF_GPSDestBearing, 0.0, PUB, D, C)                            \
  X(std::string, EXIF_GPSDestDistanceRef, "", PUB, D, C)                    \
  X(double, EXIF_GPSDestDistance, 0.0, PUB, D, C)                           \
  X(std::string, EXIF_GPSDateStamp, "", PUB, D, C)                          \
  X(std::string, EXIF_InteropIndex, "", PUB, D, C)                          \
  X(std::string, EXIF_InteropVersion, "", PUB, D, C)                        \
  X(std::string, EXIF_CameraOwnerName, "", PUB, D, C)                       \
  X(std::string, EXIF_BodySerialNumber, "", PUB, D, C)                      \
  X(std::string, EXIF_LensMake, "", PUB, D, C)                              \
  X(std::string, EXIF_LensModel, "", PUB, D, C)                             \
  X(std::string, EXIF_LensSerialNumber, "", PUB, D, C)                      \
  X(double, EXIF_Gamma, -1.0, PUB, D, C)                                    \
  X(IEInt4, EXIF_SubjectArea, IEFilled<IEInt4>(-1), PUB, D, C)              \
  X(int32_t, EXIF_SubjectLocationX, -1, PUB, D, C)                          \
  X(int32_t, EXIF_SubjectLocationY, -1, PUB, D, C)                          \
  X(TIEExifRawTags, EXIF_RawTags, TIEExifRawTags(), PUB, D, C)

// The frame counts are handled by hand in SetDefaultParams and Assign, while TakeFrom moves them
// as stored so that no setter alters a value just read. MEDIAFILE_FrameDelayTime is K and N,
// unlike the AVI delay, so it survives a reset and is not assigned to a copy; the stream still
// carries it, because StreamItems works on the record itself. Both delays were whole numbers up to
// version 44: a version 30 stream holds 40 in four bytes and it becomes 40.0, whereas from version
// 45 on eight bytes of a double are read.
#define LMR_IOP_MEDIA(X)                                                    \
  X(int32_t, AVI_FrameCount, 0, PRV, H, H)                                  \
  X(double, AVI_FrameDelayTime, 0.0, PUB, D, C)                             \
  X(int32_t, MEDIAFILE_FrameCount, 0, PRV, H, H)                            \
  X(double, MEDIAFILE_FrameDelayTime, 0.0, PUB, K, N)

// All four items are read from version 14 on. PS_Title differs from PDF_Title in having a
// non-empty default, so code that tests for an empty title does not recognise an untouched
// PostScript title as unset. The title is stored as 8-bit text, not as UTF-16 like the newer PDF
// texts.
#define LMR_IOP_PS(X)                                                       \
  X(int32_t, PS_PaperWidth, 595, PUB, D, C)                                 \
  X(int32_t, PS_PaperHeight, 842, PUB, D, C)                                \
  X(TIOPSCompression, PS_Compression, ioPS_G4FAX, PUB, D, C)                \
  X(std::string, PS_Title, "No Title", PUB, D, C)

// The text items changed form at version 101. Versions 15 to 100 hold six 8-bit texts, from title
// to producer. Version 101 holds those six as UTF-16, followed by the creation and modification
// dates. A version 60 stream therefore leaves both dates empty, and one older than 15 supplies
// none of the texts. PDF_ImageOptions and PDF_FileVersion have rows for defaults and Assign but no
// item in StreamItems, so the parameter stream does not carry them. PDF_PageMargin is read only
// from version 76.
#define LMR_IOP_PDF(X)                                                      \
  X(int32_t, PDF_PaperWidth, 595, PUB, D, C)                                \
  X(int32_t, PDF_PaperHeight, 842, PUB, D, C)                               \
  X(int32_t, PDF_PageMargin, 0, PUB, D, C)                                  \
  X(TIOPDFImageOptions, PDF_ImageOptions, TIOPDFImageOptions(), PUB, D, C)  \
  X(TIOPDFCompression, PDF_Compression, ioPDF_G4FAX, PUB, D, C)             \
  X(std::string, PDF_Title, "", PUB, D, C)                                  \
  X(std::string, PDF_Author, "", PUB, D, C)                                 \
  X(std::string, PDF_Subject, "", PUB, D, C)                                \
  X(std::string, PDF_Keywords, "", PUB, D, C)                               \
  X(std::string, PDF_Creator, "", PUB, D, C)                                \
  X(std::string, PDF_Producer, "", PUB, D, C)                               \
  X(std::string, PDF_CreateDate, "", PUB, D, C)                             \
  X(std::string, PDF_ModifyDate, "", PUB, D, C)                             \
  X(std::string, PDF_FileVersion, "", PUB, D, C)

// Rows that use G take the global record's value when the defaults step runs, so changing the
// global later does not reach records already set up. The row order is not the stream order:
// StreamItems places RAW_GammaToeSlope (version 76) between RAW_Gamma and RAW_Bright (both version
// 18), and the version test lets an older stream pass over it without consuming bytes.
// RAW_UserWhiteBalance has a hand-written getter but is copied as a plain field. Its elements are
// streamed as doubles with no count, from version 80, so its length is part of the format.
#define LMR_IOP_RAW(X)                                                      \
  X(bool, RAW_HalfSize, G.RAW_HalfSize, PUB, D, C)                          \
  X(double, RAW_Gamma, 2.222, PUB, D, C)                                    \
  X(double, RAW_GammaToeSlope, 4.5, PUB, D, C)                              \
  X(double, RAW_Bright, 1.0, PUB, D, C)                                     \
  X(double, RAW_RedScale, 1.0, PUB, D, C)                                   \
  X(double, RAW_BlueScale, 1.0, PUB, D, C)                                  \
  X(bool, RAW_QuickInterpolate, G.RAW_QuickInterpolate, PUB, D, C)          \
  X(TIERAWInterpolation, RAW_Interpolation, G.RAW_Interpolation, PUB, D, C) \
  X(bool, RAW_UseAutoWB, G.RAW_UseAutoWB, PUB, D, C)                        \
  X(bool, RAW_UseCameraWB, G.RAW_UseCameraWB, PUB, D, C)                    \
  X(bool, RAW_FourColorRGB, false, PUB, D, C)                               \
  X(TIERAWOutputColorSpace, RAW_OutputColorSpace, iercsSRGB, PUB, D, C)     \
  X(bool, RAW_GetEmbeddedJpeg, G.RAW_GetEmbeddedJpeg, PUB, D, C)            \
  X(TIERAWEmbeddedJpegLoading, RAW_EmbeddedJpegLoading, G.RAW_EmbeddedJpegLoading, PUB, D, C) \
  X(int32_t, RAW_EmbeddedJpegMinWidth, G.RAW_EmbeddedJpegMinWidth, PUB, D, C) \
  X(int32_t, RAW_EmbeddedJpegMinHeight, G.RAW_EmbeddedJpegMinHeight, PUB, D, C) \
  X(std::string, RAW_Camera, "", PUB, D, C)                                 \
  X(bool, RAW_GetExifThumbnail, false, PUB, D, C)                           \
  X(bool, RAW_AutoAdjustColors, G.RAW_AutoAdjustColors, PUB, D, C)          \
  X(std::string, RAW_ExtraParams, "", PUB, D, C)                            \
  X(bool, RAW_AutoBright, true, PUB, D, C)                                  \
  X(TIERAWHighlight, RAW_Highlight, ieRAWHighlightClip, PUB, D, C)          \
  X(IEDouble4, RAW_UserWhiteBalance, IEDouble4(), PRVX, D, C)

// Four of these items are read from version 23; BMPRAW_DataFormat came with version 42, so a
// version 30 stream leaves it at dfBinary. The three enumerations take one byte each and the two
// numbers four bytes each.
#define LMR_IOP_BMPRAW(X)                                                   \
  X(TIOBMPRAWChannelOrder, BMPRAW_ChannelOrder, coRGB, PUB, D, C)           \
  X(TIOBMPRAWPlanes, BMPRAW_Planes, plInterleaved, PUB, D, C)               \
  X(int32_t, BMPRAW_RowAlign, 8, PUB, D, C)                                 \
  X(int32_t, BMPRAW_HeaderSize, 0, PUB, D, C)                               \
  X(TIOBMPRAWDataFormat, BMPRAW_DataFormat, dfBinary, PUB, D, C)

// PendingXMPMerge marks an XMP packet that still has to be merged into the dictionary. It is K, so
// SetDefaultParams leaves it as it is, and C, so a copy made by Assign still owes the same merge.
// LoadFromStream clears it before reading and again at the end, because the dictionary was saved
// with the packet already merged and reading the embedded TIFF brings the packet back. Without the
// second clearing the packet would be merged twice. XMP_Info has no item of its own in
// StreamItems; the embedded TIFF carries it.
#define LMR_IOP_XMP(X)                                                      \
  X(std::string, XMP_Info, "", PRV, D, C)                                   \
  X(bool, PendingXMPMerge, false, PRV, K, C)

// Apart from IEN_StoreBackground, which needs version 81, these fields are read from version 70.
// The stream puts the layer count and version before the thumbnail flag, so reordering rows here
// has no effect on stored data, while reordering the calls in StreamItems would break it.
// IEN_Description is UTF-16 preceded by its count of 16-bit units, not bytes: a text of three
// Latin letters stores 3 and then six bytes, and the reader doubles the count before sizing its
// buffer.
#define LMR_IOP_IEN(X)                                                      \
  X(int32_t, IEN_Compression, -1, PUB, D, C)                                \
  X(std::string, IEN_Description, "", PUB, D, C)                            \
  X(bool, IEN_GetThumbnail, false, PUB, D, C)                               \
  X(bool, IEN_StoreBackground, true, PUB, D, C)                             \
  X(int32_t, IEN_LayerCount, 0, PUB, D, C)                                  \
  X(int32_t, IEN_Version, 0, PUB, D, C)

// The value is streamed as a four-byte number from version 70, so earlier streams leave it at 8.
#define LMR_IOP_SVG(X) X(int32_t, SVG_ImageCompression, 8, PUB, D, C)

// The field is one structure for defaults and Assign but three items in the stream: its Name,
// Author and Version as UTF-16 texts from version 82. A member added to TIEWicCodecInfo would be
// copied along with the structure, but it would be stored only after getting its own item in
// StreamItems under a new stream version.
#define LMR_IOP_WIC(X) X(TIEWicCodecInfo, WIC_CodecInfo, TIEWicCodecInfo(), PUB, D, C)

// X is the name of a macro with six parameters, which each group applies to its rows in turn. A
// new group has to be added here, or its fields are absent from everything that expands the full
// list. Adding a row or group does not extend the parameter stream: StreamItems names its items
// one by one, so a stored field also needs a call there with a raised kVersion as its first
// version. Keep // comments out of the rows, because lines ending in a backslash are joined before
// comments are removed and the rows after it would vanish into the comment.
#define LMR_IOP_ALL(X)                                                      \
  LMR_IOP_COMMON(X) LMR_IOP_TIFF(X) LMR_IOP_GIF(X) LMR_IOP_JPEG(X)          \
  LMR_IOP_J2000(X) LMR_IOP_PCX(X) LMR_IOP_BMP(X) LMR_IOP_ICO(X)             \
  LMR_IOP_CUR(X) LMR_IOP_PNG(X) LMR_IOP_DICOM(X) LMR_IOP_PSD(X)             \
  LMR_IOP_HDP(X) LMR_IOP_TGA(X) LMR_IOP_EXIF(X) LMR_IOP_MEDIA(X)            \
  LMR_IOP_PS(X) LMR_IOP_PDF(X) LMR_IOP_RAW(X) LMR_IOP_BMPRAW(X)             \
  LMR_IOP_XMP(X) LMR_IOP_IEN(X) LMR_IOP_SVG(X) LMR_IOP_WIC(X)
