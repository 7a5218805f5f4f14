// GIF files written frame after frame (TGifAppender).
#include <cstdint>
#include <vector>

#include "codecs/raster/giffilter.h"
#include "record/iebufstreams.h"
#include "record/ielimits.h"

// Answers the number of frames written so far, or 0 on failure; Frames and TrailerPos change only
// after the writes have passed.
int32_t GifAppendFrame(TStream& Stream, TGifAppender& Appender, TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress) {
  if (Appender.Frames == 0) {
    Stream.SetPosition(Appender.Start);
    WriteGifStream(Stream, Bitmap, IOParams, Progress);
    if (Progress.IsAborting()) return 0;
    // WriteGifStream ends with the trailer.
    Appender.TrailerPos = Stream.Position() - 1;
    Appender.Frames = 1;
    return 1;
  }
  std::vector<uint8_t> frame;
  // Encoded in memory first, so a failure here leaves the stream untouched.
  if (!GifEncodeInsertedFrame(Bitmap, IOParams, Progress, frame)) return 0;
  frame.push_back(kGifTrailer);
  // The new frame starts on the old trailer byte and overwrites it.
  Stream.SetPosition(Appender.TrailerPos);
  IEStreamWriteChecked(Stream, frame.data(), int64_t(frame.size()), Progress.Aborting);
  // Graphic control extensions need version "89a", as an inserted frame
  // makes it.
  const uint8_t v89[3] = {'8', '9', 'a'};
  Stream.SetPosition(Appender.Start + 3);
  IEStreamWriteChecked(Stream, v89, 3, Progress.Aborting);
  if (Progress.IsAborting()) {
    if (Progress.Reason.empty()) IEFail(Progress, "GIF: the output took fewer bytes than were written");
    return 0;
  }
  // With the trailer at 100 and 51 bytes written, the new trailer is at 150.
  Appender.TrailerPos += int64_t(frame.size()) - 1;
  // The version patch left the position inside the header.
  Stream.SetPosition(Appender.TrailerPos + 1);
  return ++Appender.Frames;
}
