// Values of the TIFF format that several formats read: the names of tags,
// the parameter record's codes for the compression and photometric tags, and
// the GPS version bytes as text. TIFF and EXIF blocks (codecs/tiff), the
// system imaging component's metadata (codecs/wic) and the rewrite check's
// reasons share them.
#pragma once

#include <cstdint>
#include <string>

// The record's enumerations (record/ioparamtypes.h).
enum TIOTIFFCompression : uint8_t;
enum TIOTIFFPhotometInterpret : uint8_t;

// The name of a page tag ("Software", "ImageWidth"); "Unknown" for a code
// outside the table.
std::string TiffTagName(int32_t TagCode);

// The name a row of a page, EXIF block or EXIF directory goes by in
// messages, as EXIF tools show it ("PrintIM", "ExposureTime", "Padding",
// "DNGPrivateData"); empty for a code no table names. The GPS directory's
// codes name other rows and are not looked up here.
std::string ExifRowName(int32_t TagCode);

// The record's code of a Compression (259) and a PhotometricInterpretation
// (262) tag value: ioTIFF_UNKNOWN and ioTIFF_WHITEISZERO for values it has no
// code for.
TIOTIFFCompression TiffCompressionFromTag(int Value);
TIOTIFFPhotometInterpret TiffPhotometricFromTag(int Value);

// The GPS version bytes as text: each byte's decimal value, dot-separated
// ("2.2.0.0"); no bytes give "2.2.0.0".
std::string GpsVersionToStr(const std::string& Bytes);
// A dotted version text as four bytes (non-numeric parts 0, padded with 0).
std::string GpsVersionFromStr(const std::string& Text);
