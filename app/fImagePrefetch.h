// The image window's read-ahead: the neighbours of the shown item are read on
// worker threads with the view's loading parameters, so that a step to either
// of them shows a picture that is ready. A picture read ahead is shown only
// for the same file, unchanged on disk (size and modification time as they
// were before the read), read with the same loading parameters; anything else
// is dropped and the step loads as it would without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iebitmap.h"

class TDerorIrIO;
class TDerorIrView;

// The loading parameters that decide what a load gives; a reload with the
// same values gives the same image.
struct TLoadKey {
  int JpegScale, LoadW, LoadH;
  bool RawHalf, Wic, Orient;
  friend bool operator==(const TLoadKey&, const TLoadKey&) = default;
};

TLoadKey LoadKeyOf(TDerorIrView& V);

// A file's size and modification time; Valid false when it cannot be read.
struct TFileStamp {
  bool Valid = false;
  int64_t Size = 0, MTimeNs = 0;
  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};

TFileStamp FileStampOf(const std::string& FileName);

class TImagePrefetch {
public:
  TImagePrefetch();
  // Stops the reads that run and waits for them.
  ~TImagePrefetch();
  TImagePrefetch(const TImagePrefetch&) = delete;
  TImagePrefetch& operator=(const TImagePrefetch&) = delete;

  // Reads each of Files (at most two; empty names are skipped) with View's
  // loading parameters, unless a read of it with them is there already;
  // reads of other files or parameters are stopped and dropped. A file
  // whose picture would need more memory than the limits record allows, or
  // than a quarter of the free memory, is not read ahead.
  void Want(const std::vector<std::string>& Files, TDerorIrView& View);
  // Shows the picture read ahead for FileName in View (bitmap, loading
  // results and the load's warnings) when there is one for View's current loading parameters and
  // the file is unchanged since; answers whether it did. The read is waited
  // for when it still runs. Every other answer leaves View untouched.
  bool Take(const std::string& FileName, TDerorIrView& View);
  // Stops and drops every read.
  void Clear();
  // View now shows FileName as loaded (Stamp: the file before the load).
  void Shown(const std::string& FileName, const TFileStamp& Stamp, TDerorIrView& View);
  // Before a step to Target: when a read of Target is there and View still
  // shows the picture it loaded (unedited, the same pixel block), the
  // picture moves into a read of its own, so that stepping back to it needs
  // no new read. View is left empty then; answers whether it moved.
  bool Keep(const std::string& Target, TDerorIrView& View);

private:
  struct TJob;
  void Drop(std::unique_ptr<TJob> Job);
  std::vector<std::unique_ptr<TJob>> fJobs;
  // What the view shows since Shown: the file, its stamp, the parameters
  // and the pixel block it was loaded into.
  struct {
    std::string FileName;
    TFileStamp Stamp;
    TLoadKey Key{};
    const uint8_t* Bits = nullptr;
    int Width = 0, Height = 0;
  } fShown;
  // Pixel blocks kept for the next reads: a picture of the same size and
  // format is read into one without new memory.
  std::vector<std::unique_ptr<TIEBitmap>> fSpare;
};
