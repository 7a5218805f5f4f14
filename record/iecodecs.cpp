// The codec entry table and the progress record.
#include "record/iecodecs.h"

constinit TIECodecTable IECodecs{};

bool TProgressRec::DoProgress(int per) {
  if (OnProgress) {
    try {
      OnProgress(Sender, per);
    } catch (...) {
      // A user's progress handler never stops the codec.
    }
  }
  return !IsAborting();
}
