/*
 * Deep-copies a page's annotation blocks and converts the opaque one to and from two stored forms.
 * The buffer form opens with a marker naming the kind, so the kind survives a save and a load; the
 * stream form has only a length, so layer data comes back marked as vector objects. Both loaders
 * empty the block before they look at the input, so rejected input leaves no old data behind.
 */
#include "codecs/tiffjpeg/iexBitmaps.h"

#include <cstring>

#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

// The thirteenth byte of each array is the terminating zero, which is neither compared nor
// written.
const char IEDerorIrAnnotVectMarker[13] = "DERORIRANNOT";
const char IEDerorIrAnnotLayersMarker[13] = "IENVIEWANNOT";

// ---- TIEImagingObject --------------------------------------------------------

int32_t TIEImagingObject::uType() const { return (int32_t)IEGetLE32(attrib.data()); }

void TIEImagingObject::Assign(const TIEImagingObject& Source) {
  // Without this test a self-assignment would destroy the picture at the reset below before it
  // could be copied.
  if (&Source == this) return;
  attrib = Source.attrib;
  points = Source.points;
  text = Source.text;
  image.reset();
  if (Source.image) {
    image = std::make_unique<TIEBitmap>();
    image->Assign(*Source.image);
  }
}

// ---- TIEImagingAnnot ---------------------------------------------------------

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
  if (&Source == this) return;
  Clear();
  fObjects.reserve(Source.fObjects.size());
  for (const auto& o : Source.fObjects) {
    auto copy = std::make_unique<TIEImagingObject>();
    copy->Assign(*o);
    fObjects.push_back(std::move(copy));
  }
  // The parent and the user-changed flag are not copied; they stay those of this object.
  fRawData = Source.fRawData;
}

// ---- TIEDerorIrAnnot ---------------------------------------------------------

void TIEDerorIrAnnot::Assign(const TIEDerorIrAnnot& Source) {
  if (&Source == this) return;
  Clear();
  fData.Bytes() = Source.fData.Bytes();
  fData.SetPosition(0);
  fIEVectObjects = Source.fIEVectObjects;
}

bool TIEDerorIrAnnot::BufferContainsDerorIrAnnot(const void* Buffer, int32_t BufLen,
                                                 bool& IsIEVectObjects) {
  if (Buffer == nullptr || BufLen < IEDerorIrAnnotMarkerLen) return false;
  if (std::memcmp(Buffer, IEDerorIrAnnotVectMarker, IEDerorIrAnnotMarkerLen) == 0) {
    IsIEVectObjects = true;
    return true;
  }
  if (std::memcmp(Buffer, IEDerorIrAnnotLayersMarker, IEDerorIrAnnotMarkerLen) == 0) {
    IsIEVectObjects = false;
    return true;
  }
  return false;
}

void TIEDerorIrAnnot::LoadFromBuffer(const void* Buffer, int32_t BufLen) {
  Clear();
  bool vect = fIEVectObjects;
  // On a null, short or unmarked buffer the data is already gone but the kind stays as it was.
  if (!BufferContainsDerorIrAnnot(Buffer, BufLen, vect)) return;
  fIEVectObjects = vect;
  const uint8_t* p = static_cast<const uint8_t*>(Buffer) + IEDerorIrAnnotMarkerLen;
  // A 20-byte buffer gives 8 data bytes; a bare 12-byte marker sets the kind and leaves the block
  // empty.
  fData.Bytes().assign(p, p + (BufLen - IEDerorIrAnnotMarkerLen));
  fData.SetPosition(0);
}

std::vector<uint8_t> TIEDerorIrAnnot::SaveToBuffer() const {
  std::vector<uint8_t> out;
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.empty()) return out;
  const char* marker = fIEVectObjects ? IEDerorIrAnnotVectMarker : IEDerorIrAnnotLayersMarker;
  out.reserve(d.size() + IEDerorIrAnnotMarkerLen);
  out.insert(out.end(), marker, marker + IEDerorIrAnnotMarkerLen);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

void TIEDerorIrAnnot::SaveToStream(TStream& Stream) const {
  const std::vector<uint8_t>& d = fData.Bytes();
  // The loader reads the length as signed, so a larger one would come back negative. Throwing here
  // leaves the stream unwritten.
  if (d.size() > (size_t)INT32_MAX) throw EIEException("Annotation block too large");
  uint32_t n = (uint32_t)d.size();
  uint8_t len[4];
  IEPutLE32(len, n);
  Stream.WriteBuffer(len, 4);
  if (n > 0) Stream.WriteBuffer(d.data(), n);
}

void TIEDerorIrAnnot::LoadFromStream(TStream& Stream) {
  Clear();
  fIEVectObjects = true;
  uint8_t len[4];
  Stream.ReadBuffer(len, 4);
  int32_t n = (int32_t)IEGetLE32(len);
  if (n == 0) return;
  int64_t remaining = Stream.Size() - Stream.Position();
  // Checked before allocating, so a damaged length cannot request a huge buffer: FF FF FF FF reads
  // as -1 and raises, as does 100 with 40 bytes left.
  if (n < 0 || n > remaining)
    throw EIEException("Invalid annotation block length in parameter stream");
  // Filled locally and swapped in last, so a read that throws leaves the block empty, not half
  // filled.
  std::vector<uint8_t> d((size_t)n);
  Stream.ReadBuffer(d.data(), n);
  fData.Bytes().swap(d);
  fData.SetPosition(0);
}
