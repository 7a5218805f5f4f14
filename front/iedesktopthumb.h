// The desktop's thumbnails of files on Linux: the thumbnail cache the
// desktops share (~/.cache/thumbnails, one PNG per file named by the MD5 of
// its address), which the file managers fill.
// TDerorIrIO::LoadThumbnailFromExplorer reads it; this program never writes it.
#pragma once

#include <string>

class TIEBitmap;

// The address the cache names a file by: "file://" and the file's absolute
// path, every byte other than letters, digits and -_.!~*'()/:@&=+$, written
// as %XX (upper-case hexadecimal).
std::string IEDesktopThumbnailUri(const std::string& FileName);

// Loads the cached thumbnail of FileName into Bitmap, read with the program's
// own PNG reader from $XDG_CACHE_HOME/thumbnails (~/.cache/thumbnails when
// the variable is not set or not absolute), file <MD5 of the address>.png.
// Of the folders normal (128 pixels), large (256), x-large (512) and
// xx-large (1024) the smallest that is at least the larger of Width and
// Height comes first, then the larger ones, then the smaller ones from the
// largest down. A thumbnail counts only when its Thumb::MTime text is the
// file's modification time (seconds) and its Thumb::URI text is the file's
// address; the picture is taken as stored, not scaled. False with the
// reason when no thumbnail counts (none, out of date, another file's,
// unreadable); Bitmap is then untouched.
bool IELoadDesktopThumbnail(TIEBitmap& Bitmap, const std::string& FileName, int Width, int Height,
                            std::string& Reason);
