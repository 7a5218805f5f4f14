// The progress record.
#include "record/ieprogress.h"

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
