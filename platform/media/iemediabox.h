// The sample tables of an MP4/QuickTime file, checked before the media
// libraries open it.
//
// Their demuxer sizes each table by the entry count the table states and
// allocates it before it reads a single entry, so a count of a few hundred
// million in a file of a kilobyte costs gigabytes of address space, and
// under a memory checker seconds, only to fail at the end of the file. The
// check walks the boxes that hold others as the demuxer walks them (moov,
// trak, mdia, minf, stbl, moof, traf, dinf and the like), whatever box
// comes first, and refuses a table whose entries reach past the end of the
// file, which that demuxer refuses too once it has read to the end, and a
// count of samples without table entries (one size for all, a track run
// without per-sample fields) above the file's bytes: the demuxer indexes
// each such sample, so a kilobyte could cost gigabytes and minutes. A
// compressed movie header (cmov) is unpacked within a bound and weighed the
// same way; one beyond the bound is refused.
#pragma once

#include <string>

// Why the file's sample tables cannot be read, naming the table, its count
// and the bytes left for it; empty when they can or when the file is not an
// MP4/QuickTime file (or cannot be read: the open then says why).
std::string IEMediaSampleTableRefusal(const std::string& FileName);
