// The number of members of each enumeration of the parameter record, so a
// value that comes from text or a stream can be checked before it becomes an
// enumerated field (tables indexed by the ordinal would be overrun).
#pragma once

#include <type_traits>

#include "record/ioparamtypes.h"

template <class E>
inline constexpr int IEEnumCount = 256;  // no enumeration of the record is this wide
template <> inline constexpr int IEEnumCount<TIOTIFFCompression> = ioTIFF_UNKNOWN + 1;
template <> inline constexpr int IEEnumCount<TIOTIFFPhotometInterpret> = ioTIFF_CIELAB + 1;
template <> inline constexpr int IEEnumCount<TIOJPEGColorspace> = ioJPEG_YCbCrK + 1;
template <> inline constexpr int IEEnumCount<TIOByteOrder> = ioLittleEndian + 1;
template <> inline constexpr int IEEnumCount<TIEGIFAction> = ioGIF_RestorePrev + 1;
template <> inline constexpr int IEEnumCount<TIOJPEGDctMethod> = ioJPEG_FLOAT + 1;
template <> inline constexpr int IEEnumCount<TIOJPEGCromaSubsampling> = ioJPEG_NONE + 1;
template <> inline constexpr int IEEnumCount<TIOJPEGScale> = ioJPEG_EIGHTH + 1;
template <> inline constexpr int IEEnumCount<TIOJ2000ColorSpace> = ioJ2000_YCbCr + 1;
template <> inline constexpr int IEEnumCount<TIOJ2000ScalableBy> = ioJ2000_Resolution + 1;
template <> inline constexpr int IEEnumCount<TIOPCXCompression> = ioPCX_RLE + 1;
template <> inline constexpr int IEEnumCount<TIOBMPVersion> = ioBMP_V5 + 1;
template <> inline constexpr int IEEnumCount<TIOBMPCompression> = ioBMP_RLE + 1;
template <> inline constexpr int IEEnumCount<TIOICOFormat> = ieifPNG + 1;
template <> inline constexpr int IEEnumCount<TIOPNGFilter> = ioPNG_FILTER_ALL + 1;
template <> inline constexpr int IEEnumCount<TIEDicomRange> = iedrSetBlackWhite + 1;
template <> inline constexpr int IEEnumCount<TIEDicomCompression> = iedcMPEG + 1;
template <> inline constexpr int IEEnumCount<TIOPSCompression> = ioPS_JPEG + 1;
template <> inline constexpr int IEEnumCount<TIOPDFCompression> = ioPDF_LZW + 1;
template <> inline constexpr int IEEnumCount<TIOPDFPaperSize> = iepUnknown + 1;
template <> inline constexpr int IEEnumCount<TIERAWInterpolation> = ieRAWInterpolationDCB + 1;
template <> inline constexpr int IEEnumCount<TIERAWOutputColorSpace> = iercsXYZ + 1;
template <> inline constexpr int IEEnumCount<TIERAWEmbeddedJpegLoading> = ierlWIC + 1;
template <> inline constexpr int IEEnumCount<TIERAWHighlight> = ieRAWHighlightRebuild7 + 1;
template <> inline constexpr int IEEnumCount<TIOBMPRAWChannelOrder> = coBGR + 1;
template <> inline constexpr int IEEnumCount<TIOBMPRAWPlanes> = plPlanar + 1;
template <> inline constexpr int IEEnumCount<TIOBMPRAWDataFormat> = dfTextHex + 1;

// Whether Value is an ordinal of E.
template <class E>
constexpr bool IEInEnumRange(long long Value) {
  static_assert(std::is_enum_v<E>);
  return Value >= 0 && Value < IEEnumCount<E>;
}
