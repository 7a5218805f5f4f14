// One limits record for every reader, and the failures that say why.
//
// Every reader calls the checks below right after its header is parsed and
// before it allocates, so that a lying header costs nothing: a side or a
// pixel buffer beyond the record's bounds, or a declared image far larger
// than the file's data could describe, fails the load with a message that
// names the format, the value found, the bound and a likely cause. Readers
// invent no limits of their own; they pass the coding of their data so the
// record can tell how much a byte of file can decode to.
//
// The switch: IELimits().Enabled = false lifts every bound of the record
// (a caller that trusts its files, or a batch converter of huge scans). The
// environment variable LMR_NO_LIMITS=1 does the same for a whole process at
// its first use of the record. Fuzz targets keep the defaults, as the program
// does.
//
// Failure reasons travel beside the reader contract: IEFail sets the aborting
// flag of the progress record (the contract) and keeps the first reason in
// the record; IEWarn keeps a warning for lenient paths (short data that
// still loads). The front takes both from the record after each load or save.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/ielimitsrec.h"

struct TProgressRec;
enum class TIEWarnKind : uint8_t;

// The process-wide record. Set it at start-up, before worker threads run.
TIELimits& IELimits();

// ---- Failure reasons (IEFormat and IEFormatBytes: platform/rtl/ielimitsrec.h) ----

// Sets the aborting flag and keeps Reason when the record has none yet.
// Always answers false, so a check reads `return IEFail(...)`.
bool IEFail(TProgressRec& Progress, const std::string& Reason);
bool IEFailF(TProgressRec& Progress, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
// Keeps a warning (the load goes on) of the kind Other; IEWarnEnd and
// IEWarnEndF keep one of the kind DataEnded (record/ieprogress.h): the data
// end before the picture does.
void IEWarn(TProgressRec& Progress, const std::string& Warning);
void IEWarnF(TProgressRec& Progress, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
void IEWarnEnd(TProgressRec& Progress, const std::string& Warning);
void IEWarnEndF(TProgressRec& Progress, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
// Keeps every warning of From in To with its kind, each after Prefix.
void IEWarnFrom(TProgressRec& To, const TProgressRec& From, const std::string& Prefix = "");
// The first of Warnings whose kind (at the same index of Kinds) is
// DataEnded; "" when there is none.
std::string IEFirstDataEndWarning(const std::vector<std::string>& Warnings, const std::vector<TIEWarnKind>& Kinds);

// ---- Checks against IELimits() (the IELimit* checks of ielimitsrec.h):
// each answers true to go on, or fails the record with the reason and
// answers false ----

// A decoded image of Width x Height pixels at BitsPerPixel (all channels,
// alpha included), whose pixel data are DataBytes bytes of the file coded as
// Coding (DataBytes < 0: unknown, only the absolute bounds apply). Format
// names the reader in the message ("BMP", "TIFF").
bool IECheckImage(TProgressRec& Progress, const char* Format, int64_t Width, int64_t Height, int64_t BitsPerPixel,
                  int64_t DataBytes, TIEDataCoding Coding);
// A metadata block of Size bytes named What ("EXIF", "ICC profile");
// Total accumulates the blocks of one file.
bool IECheckMetadata(TProgressRec& Progress, const char* Format, const char* What, int64_t Size, int64_t& Total);
// One more level of nesting (Depth counts from 1).
bool IECheckNesting(TProgressRec& Progress, const char* Format, const char* What, int32_t Depth);
// A declared count of pages, frames, directories or layers.
bool IECheckCount(TProgressRec& Progress, const char* Format, const char* What, int64_t Count);
