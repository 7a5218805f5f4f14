// Writing a GPS position into an image file without re-encoding it: the
// work of the GPS dialog's save, apart from its message boxes.
#pragma once

#include <string>

enum class TGPSWriteResult {
  Written,
  Unreadable,   // the file could not be read (missing, unreadable, damaged)
  Unsupported,  // neither JPEG nor TIFF (by content): nothing is written
  Failed,       // the rewrite failed; the file is as it was
};

// Reads FileName's parameters and metadata (its type from the content),
// sets the position (signed decimal degrees, north and east positive) and GPS
// version 2.2.0.0, and writes the EXIF data back: a JPEG's EXIF block, or the
// GPS tags of a TIFF file's first page. Every other tag keeps its value, and
// on any failure the file stays byte-identical. Reason says why it was not
// written.
TGPSWriteResult GPSWriteToFile(const std::string& FileName, double Latitude, double Longitude, std::string& Reason);

// A coordinate as pasted: decimal degrees with a point, an optional sign and
// exponent, blanks and control characters around it; within ±Limit. Letters,
// decimal commas, hexadecimal numbers, infinities and NaN are refused.
bool ParseGPSCoordinate(const std::string& Text, double Limit, double& Value);
