// Changing existing files without decoding their images, and reading the GPS
// position of a file.
//
// ---- The rewrite frame (for every injector) ----
//
// IERewriteFile is the one routine through which an injector or lossless
// transform changes a file: it opens the input file for reading, hands it to
// the caller's Rewrite callback together with the output stream, and replaces
// the output file through AtomicWriteFile (platform/rtl/atomicfile.h) only
// when the callback succeeded and the new content is on disk. Input and
// output may name the same file: the callback reads the original while the
// new content goes to a temporary file beside it, so the original is never
// truncated while it is read. On any failure (input missing, callback
// false or throwing, disk full, rename refused) the output file keeps its
// bytes and mode, no temporary file remains, and the result is false with
// the reason.
//
// Before the rename, the new content is read back against the original by
// the check the caller declares in Options.Check (codecs/rewrite/
// rewritecheck.h): what the rewrite would lose or change beyond what was
// asked fails it with a reason naming that, the original left as it was.
//
// A DICOM tag injector, for example, calls
//   IERewriteFile(In, Out, [&](TStream& I, TStream& O, std::string& Why) {
//     if (DicomReplaceTags(I, Tags, O)) return true;
//     Why = "DICOM: ..."; return false; });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "codecs/rewrite/rewritecheck.h"

class TStream;

// Rewrite(Input at position 0, Output at position 0, Reason): true when the
// whole new content was written to Output; false with Reason set otherwise.
// An exception it raises counts as a failure with its message.
using TIERewriter = std::function<bool(TStream& Input, TStream& Output, std::string& Reason)>;

struct TIERewriteOptions {
  // Whether an existing output file without write permission (no write bit
  // in its mode, or not writable by this process) may be replaced; its mode
  // is kept either way.
  bool AllowReadOnly = false;
  // What the rewrite may change; the new content is checked against the
  // original before it replaces it (Kind None: no check).
  TIERewriteCheck Check;
  // When given, receives what the check found corrected in the new content
  // (a byte count that ran past the end of a cut file), for the caller to say.
  std::vector<std::string>* Warnings = nullptr;
};

// See the top of this file. Reason (when given) receives why it failed.
bool IERewriteFile(const std::string& InputFileName, const std::string& OutputFileName, const TIERewriter& Rewrite,
                   const TIERewriteOptions& Options = {}, std::string* Reason = nullptr);

// Whether FileName can be changed by this process (it exists, has a write bit
// and passes access(W_OK)).
bool IEFileIsWritable(const std::string& FileName);

// ---- GPS reading ----

// True when the extension of FileName is one of the formats that carry EXIF
// (TIFF, fax, JPEG, PSD, camera files, HD Photo).
bool HasExifCapableExtension(const std::string& FileName);

// The EXIF GPS position of the file (read as parameters only, no pixels) as
// signed decimal degrees and as display texts; true when the file has EXIF
// data with a position other than 0, 0. Never raises: any failure gives
// false with zeros and empty texts.
bool ReadGpsFromFile(const std::string& FileName, double& Latitude, double& Longitude, std::string& LatitudeText,
                     std::string& LongitudeText);
bool ReadGpsTextFromFile(const std::string& FileName, std::string& LatitudeText, std::string& LongitudeText);
