// The EXIF entries a rewrite changes in a file's own EXIF structure.
//
// The parameters hold values, not the file's bytes: a rational read as a
// double is written back as another fraction, a tag the writer always adds
// (orientation, resolution unit) appears where the file had none. A rewrite
// therefore builds two blocks with the same writer, one from the parameters
// as the caller left them (After) and one from the same parameters with the
// EXIF fields as the file holds them (Before, the baseline), and writes into
// the file only the entries on which the two differ. Everything else keeps
// the file's bytes.
#pragma once

#include <cstdint>
#include <string>

class TIETIFFHandler;
class TIOParams;

// Builds the EXIF block of Params into H (page 0: the baseline directory
// with its EXIF, GPS and Interoperability directories; page 1 the
// thumbnail). False with the reason in Why.
bool BuildExifHandler(TIOParams& Params, TIETIFFHandler& H, std::string& Why);

// Builds Before from Unchanged (the parameters with the EXIF fields as the
// file holds them) and After from Params. A maker note both hold alike is
// left out of both blocks (Params' note is put back afterwards): the file
// keeps its own note's bytes, which no rebuilt copy could improve on, and a
// note the writer could not move costs nothing. False with the reason.
bool BuildExifPair(TIOParams& Params, TIOParams& Unchanged, TIETIFFHandler& Before, TIETIFFHandler& After,
                   std::string& Why);

// Applies to page DstPage of Target the changes that turn page 0 of Before
// into page 0 of After (sub-directories entry by entry). Where the GPS
// directory changes, each position After holds is written whole, value and
// reference letter, whatever the file's entries were: a new value must not
// take the sign of a stale or unreadable reference, nor stay beside a
// damaged value read as the same. After's GPS directory is used up (cut down
// to the positions).
void ApplyExifChanges(TIETIFFHandler& Target, int32_t DstPage, const TIETIFFHandler& Before, TIETIFFHandler& After);
