// EXIF and IPTC written into an existing JPEG without losing what the
// parameters cannot hold.
//
// The parameters hold only the EXIF tags they know; a rewrite from them alone
// would drop the rest of the file's EXIF (maker notes, unknown tags) and every
// Photoshop resource beside the IPTC one. These rewrites merge instead: the
// file's EXIF block is read, the block built from the parameters is merged
// into it tag by tag (baseline, EXIF, GPS and Interoperability directories;
// the parameters' tags win), and in the Photoshop segment only the IPTC
// resource is replaced (its digest, which would no longer match, is dropped).
#pragma once

#include <cstdint>
#include <vector>

class TIOParams;
class TIEIPTCInfoList;
class TStream;
struct TProgressRec;

// The EXIF payload ("Exif\0\0" and the TIFF structure) that carries into Old
// (a file's payload as its APP1 segment holds it; null for none) the EXIF
// changes of IOParams against the fields Old holds, and keeps every other
// entry, maker notes and unknown tags among them, as Old had it. A damaged
// Old is replaced by the parameters' rows (a warning says so). False with
// the reason in Progress when a block cannot be built or written.
bool MergeExifPayload(const std::vector<uint8_t>* Old, TIOParams& IOParams, std::vector<uint8_t>& Block,
                      TProgressRec& Progress);

// Whether the colour profile that goes with P's picture (not yet applied)
// gives colours other than sRGB's: a new EXIF colour space is then
// "uncalibrated" (0xFFFF) instead of sRGB (1).
bool ProfileOtherThanSrgb(const TIOParams& P);

// Whether P holds IFD0 rows a JPEG keeps in its EXIF block (description,
// maker, model, date, software, artist, copyright), as a TIFF page without
// EXIF data brings them.
bool HasExifPageRows(const TIOParams& P);
// The EXIF payload of such a picture: those rows (and the others P changed
// from an empty record), the resolution, and the rows every EXIF block and
// EXIF directory holds (YCbCrPositioning; ExifVersion, FlashpixVersion,
// ComponentsConfiguration, ColorSpace, the pixel size). False with the
// reason in Progress.
// Width and Height: the picture's, for the EXIF pixel size.
bool ExifPayloadFromPageRows(TIOParams& IOParams, int32_t Width, int32_t Height, std::vector<uint8_t>& Block,
                             TProgressRec& Progress);

// Copies the JPEG at SourceStream's position to DestStream with the merged
// EXIF block. Parameters without EXIF data remove the EXIF block. The
// thumbnail: the parameters' one, except that a file whose orientation is
// not 1 keeps its stored thumbnail (the parameters hold it turned upright).
// Failure through Progress (a bad marker, a block beyond one segment).
// The maker note's pointers to data behind the picture (a camera's preview)
// follow the new length of the segments before it, or the copy fails;
// OwnFile false leaves them as they are, for a caller that copies one
// picture out of its file and points them itself.
bool JpegMergeExif(TStream& SourceStream, TStream& DestStream, TIOParams& IOParams, TProgressRec& Progress,
                   bool OwnFile = true);

// The Photoshop resources of a JPEG's APP13 segments (M: the markers read
// with it), their headers cut and joined.
std::vector<uint8_t> JpegPhotoshopResources(const class TIEMarkerList& M);

// The APP13 payload ("Photoshop 3.0" and its resources) that holds the
// resources of Resources with Iptc as their IPTC records: the others kept as
// they are, the old records and their digest gone. Empty when nothing is left.
std::vector<uint8_t> PhotoshopBlockWithIptc(const std::vector<uint8_t>& Resources, const class TIEIPTCInfoList& Iptc);

// The same resources as a TIFF page carries them in its Photoshop tag: every resource
// but the IPTC records (the page's IPTC tag holds them, written anew) and
// their digest. Empty without any.
std::vector<uint8_t> JpegPhotoshopResourcesForTiff(const class TIEMarkerList& M);

// The same for the IPTC resource of the Photoshop segment; an empty list
// removes only the IPTC resource (the segment goes when nothing is left).
bool JpegMergeIptc(TStream& SourceStream, TStream& DestStream, const TIEIPTCInfoList& Iptc, TProgressRec& Progress);
