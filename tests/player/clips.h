// Video clips made by ffmpeg at run time, and the frames ffmpeg decodes from
// them, to hold the player's pictures against.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "ffplayer.h"
#include "testsupport.h"

namespace playertest {

// Source (an ffmpeg lavfi video source) with a 1 kHz tone, Seconds long, as
// File with the given output options.
inline std::string MakeClip(const std::string& File, const std::string& Source, const std::vector<std::string>& Options,
                            const std::string& Seconds = "2") {
  std::vector<std::string> A = {"-v", "error", "-y", "-f", "lavfi", "-i", Source, "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=44100", "-t", Seconds};
  A.insert(A.end(), Options.begin(), Options.end());
  A.push_back(File);
  lmrtest::RunToolOk("ffmpeg", A);
  return File;
}

// Frame N of File as ffmpeg decodes it: B, G, R, A.
inline std::string ReferenceFrame(const std::string& File, int N) {
  return lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", File, "-vf", "select=eq(n\\," + std::to_string(N) + ")",
                                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"})
      .out;
}

// The largest difference of a sample between Frame and Ref (256 when
// their sizes differ or there is no frame).
inline int FrameDifference(const TFFFrame* Frame, const std::string& Ref) {
  if (!Frame || Frame->Pixels.size() != Ref.size()) return 256;
  int Max = 0;
  for (size_t i = 0; i < Ref.size(); ++i) Max = std::max(Max, std::abs(int(Frame->Pixels[i]) - int((uint8_t)Ref[i])));
  return Max;
}

}  // namespace playertest
