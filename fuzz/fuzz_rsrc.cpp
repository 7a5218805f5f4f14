// The module reader and the resource extractor over the input: the headers
// and the tree, every resource's bytes (each read in full, so a span past
// the section shows), every group's entries and frame bytes, the group of
// each single icon or cursor, and the lookups by text.
#include <cstddef>
#include <cstdint>

#include "front/ieresource.h"
#include "record/ielimits.h"
#include "rtlstreams.h"

// Where the sums of the bytes read go, so that the reads stay.
unsigned FuzzRsrcSink = 0;

namespace {

// Reads every byte, so that the sanitizer sees a buffer that lies.
unsigned Touch(const uint8_t* Data, int32_t Length) {
  unsigned Sum = 0;
  for (int32_t i = 0; Data != nullptr && i < Length; ++i) Sum += Data[i];
  return Sum;
}

unsigned WalkGroup(const TIEResourceExtractor& X, int Type, int Name) {
  unsigned Sum = 0;
  const int Frames = X.GetGroupCountFrames(Type, Name);
  for (int f = -1; f <= Frames; ++f) {
    Sum += unsigned(X.GetGroupFrameWidth(Type, Name, f) + X.GetGroupFrameHeight(Type, Name, f) +
                    X.GetGroupFrameDepth(Type, Name, f)) +
           unsigned(X.GetGroupFrameName(Type, Name, f).size());
    int32_t Length = 0;
    const uint8_t* Data = X.GetFrameBuffer(Type, Name, f, Length);
    Sum += Touch(Data, Length);
  }
  return Sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  TIEResourceExtractor X(TPEResourceSection::FromStream(Stream, IELimits()));
  unsigned Sum = 0;
  for (int t = 0; t < X.TypesCount(); ++t) {
    Sum += unsigned(X.GetFriendlyTypes(t).size());
    for (int n = 0; n < X.GetNamesCount(t); ++n) {
      int32_t Length = 0, ByText = 0;
      const uint8_t* Bytes = X.GetBuffer(t, n, Length);
      Sum += Touch(Bytes, Length);
      Bytes = X.GetBuffer(X.GetTypes(t), X.GetNames(t, n), ByText);
      Sum += Touch(Bytes, ByText);
      if (X.GetIsGroup(t)) Sum += WalkGroup(X, t, n);
      // Each search walks every group: a few per type keep an input's run
      // short.
      if (X.GetIsGrouped(t) && n < 8) {
        int GroupType = -1, Group = -1, Frame = -1;
        X.GetGroupAndFrame(t, n, GroupType, Group, Frame);
        Sum += unsigned(GroupType + Group + Frame);
      }
    }
  }
  FuzzRsrcSink = Sum;
  return 0;
}
