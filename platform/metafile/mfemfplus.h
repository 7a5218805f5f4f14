// The EMF+ record player: the records that an EMF of EMF+ records only
// carries in its comments, drawn on the device context's painter in the
// device context's device units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/metafile/mfdc.h"

namespace iemf {

class TEmfPlusPlayer {
public:
  // DC gives the painter (null: nothing is drawn), the mapping of device
  // units to the target and the list of records not drawn. Images decodes
  // the compressed bitmaps (PNG, JPEG, GIF and BMP files). Target: where the
  // frame lands on the painter (the Clear record fills it).
  TEmfPlusPlayer(TDeviceContext& DC, const TIEDibDecoder& Images, const QRectF& Target);
  ~TEmfPlusPlayer();

  // Plays the Size bytes of EMF+ records at Data (one comment's, after its
  // identifier; Offset: where they start in the file, for the reasons).
  // The object table, transforms, clip and saved states carry over from
  // one comment to the next. False with Reason at the first bad record.
  bool Play(const uint8_t* Data, size_t Size, size_t Offset, std::string& Reason);
  // True from a GetDC record to the next EMF+ record: the EMF records in
  // between are drawn.
  bool EmfRecordsOn() const;

  struct TImpl;

private:
  std::unique_ptr<TImpl> f;
};

}  // namespace iemf
