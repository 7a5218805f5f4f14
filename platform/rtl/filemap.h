// A read-only view of a file's bytes mapped into memory, for a reader that
// decodes large blocks where they lie instead of copying them out with
// read() (a copy of a whole 72 MB file costs a reader some 7 ms).
//
// A mapped file can be cut short by another program while it is read (a copy
// written over it opens it truncated) or lose its device (a card pulled out);
// touching a mapped page past the file's new end would then stop the process
// with SIGBUS. A view therefore stands behind a handler of that signal,
// installed on the first view and chained to the handler it found: a fault
// inside a view turns the rest of that view into zero pages, notes the view
// as cut and lets the reader go on (it reads zeros); the owner asks Cut()
// after the reading and fails its load. Every other SIGBUS goes on to the
// earlier handler, or ends the process as it would have without this one.
#pragma once

#include <cstdint>

class TIEFileView {
public:
  // Files smaller than this are read as they always were: a mapping costs
  // more than the copy it saves.
  static constexpr int64_t kMinBytes = int64_t(1) << 20;

  TIEFileView() = default;
  ~TIEFileView();
  TIEFileView(const TIEFileView&) = delete;
  TIEFileView& operator=(const TIEFileView&) = delete;

  // Maps the file open on Handle whole: only a regular file of kMinBytes or
  // more on a local file system (not a network or user-space one, whose
  // mappings fail in more ways than their reads), while a slot of the
  // handler is free. False, with nothing mapped, otherwise.
  bool Map(int Handle);
  const uint8_t* Data() const { return fData; }
  int64_t Size() const { return fSize; }
  // Whether the file no longer holds the bytes the view was made of: a read
  // found it cut short or could not read it (the rest of the view reads as
  // zeros since), or it is shorter now than the view.
  bool Cut() const;

private:
  const uint8_t* fData = nullptr;
  int64_t fSize = 0;
  int fHandle = -1;
  int fSlot = -1;
};
