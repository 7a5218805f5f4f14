// Icon handles into bitmaps: the icon the desktop shows for a file, and any
// icon written as a one-image icon stream and read back with the icon reader,
// so that it arrives as a TIEBitmap with its transparency in the alpha
// channel. The multi-image views use it for files they cannot read.
//
// An icon handle of this platform is a QIcon. The icon theme is QtGui's
// (QIcon::themeName, set by the desktop's platform theme or by the caller);
// use these routines on the thread that owns the application object, as
// every QIcon theme lookup.
#pragma once

#include <QIcon>

#include <cstdint>
#include <string>

class TStream;
class TIEBitmap;

// Appends Icon at the stream's position as an icon file of one 32-bit image
// (alpha kept, AND bit set where alpha is 0), taken at the icon's largest
// size, scaled down to 256 x 256 pixels at most. A null icon writes nothing
// and answers true; false when writing raised an exception (what was written
// is then undefined).
bool IconHandleToStream(TStream& Stream, const QIcon& Icon);

// Fills Bitmap (and its alpha channel) from Icon through IconHandleToStream
// and the image library's icon reader (platform/bitmap/ieiconreader.h) with
// PaddedIconMode (ieicoPaddedKeep, ieicoPaddedRefuse, ieicoPaddedCrop).
// True unless the icon reader failed (a null icon, or a refused padded
// picture) or none is installed.
bool IconHandleToBitmap(const QIcon& Icon, TIEBitmap& Bitmap, uint8_t PaddedIconMode);

// The icon the desktop shows for the file: the icon theme's icon of its MIME
// type (by name and content), else of the type's generic icon, else the
// theme's generic document icon; a null icon when none is found.
QIcon GetFileShellIcon(const std::string& FileName);

// GetFileShellIcon, then IconHandleToBitmap with padded pictures kept.
bool LoadFileShellIcon(const std::string& FileName, TIEBitmap& Bitmap);
