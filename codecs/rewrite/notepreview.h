// A camera's preview that a maker note points at outside itself (after a
// JPEG's end, elsewhere in a TIFF) is not part of a picture saved: a Save
// writes the picture and its metadata. In the file a Save has just written,
// the note's pointer to it would address whatever bytes stand there now.
#pragma once

#include <string>
#include <vector>

class TStream;

// Clears (start and length 0) every maker-note pointer pair of the file in
// Written (a JPEG or a TIFF from its first byte) whose data lie outside the
// note, in place; the stream's position is kept. Returns one text per pair
// cleared, saying what was left behind, for the Save's warnings. A file
// without a maker note, or one whose note holds no such pair, is left as it
// is.
std::vector<std::string> IEClearNotePreviewPointers(TStream& Written);
