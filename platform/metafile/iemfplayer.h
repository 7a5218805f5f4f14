// Windows metafiles (WMF, placeable WMF, EMF, EMF+ dual and EMF+ only)
// played on a QPainter by our own device-context machine.
//
// The bytes are read only through the bounded byte reader: every record's
// size is checked against what is left, every point count against its
// record, every object index against the file's object table and the
// SaveDC stack against a fixed depth. Playing stops at the first bad record
// and says why; what was drawn before it stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <QImage>
#include <QRectF>

#include "platform/metafile/mfinfo.h"

class QPainter;

// Turns an image file in memory into an image; false when it cannot. The
// player hands it BMP files (each checked DIB of a record wrapped in a file
// header) and the compressed bitmaps of EMF+ images (PNG, JPEG, BMP).
using TIEDibDecoder = std::function<bool(const uint8_t* Dib, size_t Size, QImage& Out)>;

// Reads the header of Data (a WMF without placeable box or window extent is
// measured by a pass over its records). False (Info zero, Reason set) when
// Data is no metafile: not a WMF or EMF, a WMF of the disk type, a
// truncated header, or a zero or negative frame. A file of EMF+ records
// only reads as iemtEmfPlusOnly.
bool IEMetafileReadInfo(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason);

// Plays Data so that its frame fills Target on Painter: an EMF+ dual file
// by its EMF records, a file of EMF+ records only by those. Dibs decodes the
// bitmaps of blit records and EMF+ images (null: those are skipped). False with
// Reason at the first bad record; what was drawn before it stays.
// Skipped (when not null) names the records not drawn, by type and count,
// EMF+ records and objects by name ("" when every record was drawn or is
// state without a picture).
bool IEMetafilePlay(const uint8_t* Data, size_t Size, QPainter& Painter, const QRectF& Target,
                    const TIEDibDecoder& Dibs, std::string& Reason, std::string* Skipped = nullptr);
