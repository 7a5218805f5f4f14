// WMF and EMF metafiles: the metafile object the import draws from, the
// content tests of the format detection, the import into a component and
// the merge of a metafile over its image. The records are played by our
// own player (platform/metafile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bitmap/iedrawmodule.h"

class TStream;
class TDerorIrIO;

// The metafile's header as the import reads it. Type_: 1 WMF, 2 WMF with
// placeable header, 3 EMF, 4 EMF+ only, 5 EMF+ dual; X, Y, Width, Height:
// the frame in pixels at 96 DPI. All zero when the data is no metafile.
struct TIEMetafileHeader {
  uint32_t Type_ = 0;
  uint32_t Size = 0;
  uint32_t Version = 0;
  uint32_t EmfPlusFlags = 0;
  float DpiX = 0, DpiY = 0;
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

class TIEMetafile {
public:
  // Reads the whole file (or the rest of the stream) and its header. Data
  // that is no metafile we can read leaves the header zero and the reason
  // in Reason(); nothing is raised.
  explicit TIEMetafile(const std::string& FileName);
  explicit TIEMetafile(TStream& Stream);

  int32_t Width() const { return fHeader.Width; }
  int32_t Height() const { return fHeader.Height; }
  bool IsWmf() const { return fHeader.Type_ == 1 || fHeader.Type_ == 2; }
  bool IsEmf() const { return fHeader.Type_ == 3; }
  bool IsEmfPlus() const { return fHeader.Type_ > 3; }
  bool IsEmfPlusDual() const { return fHeader.Type_ == 5; }
  const TIEMetafileHeader& Header() const { return fHeader; }
  const std::string& Reason() const { return fReason; }

  // Plays the records so that the frame fills the box (X, Y, W, H) of
  // Surface; Smooth: images drawn scaled are filtered. False with Reason at
  // the first bad record (what was drawn before it stays), or when the
  // drawing module is missing.
  // Skipped (when not null): the records not drawn (see IEMetafilePlay).
  bool Draw(TIEDrawSurface& Surface, double X, double Y, double W, double H, std::string& Reason,
            std::string* Skipped = nullptr, bool Smooth = false) const;

private:
  void ReadHeader();

  std::vector<uint8_t> fData;
  TIEMetafileHeader fHeader;
  std::string fReason;
};

// Content tests of the registry's shape; the stream position is restored.
bool IsWmfStream(TStream& Stream);
bool IsEmfStream(TStream& Stream);
// The metafile's size (TIEMetafile of the stream): false when it is no
// metafile we read.
bool MetafileSize(TStream& Stream, int32_t& Width, int32_t& Height);

// The largest size of W × H's aspect ratio inside BoxW × BoxH: factor the
// smaller of BoxW / W and BoxH / H, each side the smaller of the box side and
// the rounded scaled side, at least 1.
void IEFitSize(int32_t W, int32_t H, int32_t BoxW, int32_t BoxH, int32_t& OutW, int32_t& OutH);

// The size a metafile of W0 × H0 is imported at for the requested Width ×
// Height (below 0: that side follows the other by the aspect ratio; both
// positive with MaintainAR: fitted), brought within MaxPixels pixels and
// MaxSide per side. Sides are at least 1; arithmetic in 64 bits.
void IEMetafileTargetSize(int32_t W0, int32_t H0, int32_t Width, int32_t Height, bool MaintainAR,
                          int64_t MaxPixels, int32_t MaxSide, int32_t& OutW, int32_t& OutH);

// Limits of imported metafiles: the largest pixel count and the largest
// side (both positive).
inline int64_t MaxImageEMFMatrixSize = 64000000;
inline int32_t fMaxImageEMFSize = 16000;

