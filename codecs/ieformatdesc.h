// One descriptor per file format: what the registry, detection, the loader
// and the saver know of it, in one row of its codec folder's table
// (<folder>formats.cpp).
//
// The front builds its registry from the descriptors (front/ieregistry.cpp),
// detects by their content tests and signatures (one signature table: the
// descriptors' rows in DetectOrder), and its load and save rows look the
// descriptor up for the format's name, its stream header and, where the
// descriptor has them, its reader and writer calls (front/deroririo_load.cpp,
// front/deroririo_save.cpp).
//
// A descriptor calls its own folder's readers, writers and content tests
// directly; only a routine that may be missing at run time (a system
// library) is reached through the codec table (record/iecodecs.h) or its
// availability check, so that HasReader / HasWriter can answer false.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/rtl/rtlstreams.h"
#include "record/iecodecs.h"
#include "record/ieformatinfo.h"
#include "record/iefiletypes.h"

class TIEMask;

// What detection hands a format's content test: the stream, where the data
// begin, how many bytes follow them, and a buffer for the first bytes.
// Every test leaves the stream at Pos.
class TIEDetectHead {
public:
  TIEDetectHead(TStream& AStream, int64_t APos) : Stream(AStream), Pos(APos), Size(AStream.Size() - APos) {}

  TStream& Stream;
  const int64_t Pos;
  // Bytes after Pos (sizes are 64-bit: a stream inside a larger one is judged
  // by its own data).
  const int64_t Size;
  uint8_t Bytes[128] = {};

  // Whether more than Need bytes follow and the first Count (at most 128)
  // could be read into Bytes (the rest of Bytes zero).
  bool Header(int64_t Need, int64_t Count) {
    if (Size <= Need) return false;
    std::memset(Bytes, 0, sizeof Bytes);
    Stream.SetPosition(Pos);
    int64_t Got = 0;
    while (Got < Count) {
      const int64_t n = Stream.Read(Bytes + Got, Count - Got);
      if (n <= 0) break;
      Got += n;
    }
    return Got == Count;
  }
  // Bytes 0..MaxLen-1 of the header as text that ends at the first zero byte.
  std::string Text(size_t MaxLen) const {
    std::string s;
    for (size_t i = 0; i < MaxLen && i < sizeof Bytes && Bytes[i] != 0; ++i) s += char(Bytes[i]);
    return s;
  }
  // A content test of the codec table (false when the slot is null), with
  // the position set before and after.
  bool Test(TIsStream Fn) {
    if (Fn == nullptr) return false;
    Stream.SetPosition(Pos);
    const bool r = Fn(Stream);
    Stream.SetPosition(Pos);
    return r;
  }
  // Whether the head carries the camera signatures of a TIFF-style header;
  // asked once, by the first test that wants it (the front's
  // IsTiffRawSignature, front/ieregistry.h).
  bool RawSignature() {
    if (fRaw < 0) {
      Stream.SetPosition(Pos);
      fRaw = RawSignatureTest != nullptr && RawSignatureTest(Stream) ? 1 : 0;
    }
    return fRaw == 1;
  }
  bool (*RawSignatureTest)(TStream& Stream) = nullptr;

private:
  int fRaw = -1;
};

// A format's content test: the file type found (usually the descriptor's
// own; a TIFF may turn out a camera file), or 0.
using TIEDetect = int32_t (*)(TIEDetectHead& Head);

// Bytes a file of the format begins with (at offset At).
struct TIESignature {
  int32_t At = 0;
  const char* Bytes = nullptr;
  uint32_t Len = 0;
};

// Another name under which the format's reader meets its files: a read-only
// registry entry after those of all formats (MPO for JPEG, APNG for PNG).
struct TIEFormatAlias {
  const char* FullName = nullptr;
  const char* Extensions = nullptr;
};

// What the front hands a descriptor's reader.
struct TIEFormatRead {
  TStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  bool Preview;          // parameters-only read
  int64_t BlockSize;     // bytes of the format's data (0: the rest of the stream)
  TIEMaskPtr& Mask;      // transparency handed back
};

// What the front hands a descriptor's writer.
struct TIEFormatWrite {
  TStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  bool FileForm;         // a file save (the stream form may differ)
  TIEMask* AlphaMask;    // the bitmap's transparency, where it has any
};

struct TIEFormatDescriptor {
  int32_t FileType = ftNone;
  const char* Name = nullptr;        // the format in failure reasons ("PCX")
  const char* FullName = nullptr;    // the registry's and the dialogs' name ("PaintBrush")
  // The registry's extensions: upper case, ";"-separated, without dots; null
  // for the camera and system imaging lists (ExtensionMasks, the settings).
  const char* Extensions = nullptr;
  const char* ExtensionMasks = nullptr;  // the same as "*.X" masks, where the list is long
  // The masks Save takes the type from ("*.PCX"); null: none.
  const char* SaveMasks = nullptr;
  TPreviewParamsSet DialogPage = 0;
  bool Readable = false;
  bool Writable = false;
  bool SystemImaging = false;        // listed only while the system imaging component is there
  // Place in the registry (its order is the dialogs' and the extension
  // lookup's): lower first.
  int32_t ListOrder = 0;
  TIEFormatAlias Alias{};

  // ---- detection ----
  // Place in detection, lower first (0: not detected by content). The bands:
  //  100  short magic at the start (GIF, PCX, BMP)
  //  200  the TIFF family (HD Photo, then TIFF or a camera TIFF)
  //  300  the codecs' content tests (PNG .. vector advanced, AVI among them)
  //  500  the JPEG start search
  //  600  the tests of formats registered at run time (front)
  //  700  camera RAW, PDF
  //  800  the system imaging component's formats
  // Before all of them detection looks for the 12-byte header the stream
  // savers write (StreamHeader).
  int32_t DetectOrder = 0;
  TIEDetect Detect = nullptr;
  // What a file of the format begins with. With SignatureLoads a file that
  // begins so but fails detection (cut or damaged) goes to the format's
  // reader, which says what is wrong.
  TIESignature Signatures[4]{};
  bool SignatureLoads = false;
  // The magic text of the 12-byte header the stream savers write in front of
  // the data (magic, padding, 32-bit length): "TIFF", "JFIF", "PCX2".
  const char* StreamHeader = nullptr;

  // ---- loading and saving ----
  // Where the front has no row of its own for the format, these make it.
  // Each calls the format's codec, directly or through its slot of the
  // codec table; HasReader and HasWriter say whether that codec is there.
  bool (*HasReader)() = nullptr;
  // Reads the picture (or only its parameters, Preview); the page count.
  int32_t (*Read)(TIEFormatRead& R) = nullptr;
  bool (*HasWriter)() = nullptr;
  void (*Write)(TIEFormatWrite& W) = nullptr;
  // A file of the format holds several pages or frames: its reader reads
  // page ImageIndex and tells ImageCount, the page count (GetFileFrameCount)
  // and the multi-image container's frame reader know the type where the
  // program reads it, and only such a type has a frame writer (the
  // container's save of several pages). The descriptor test binds them.
  bool MultiPage = false;
  bool NoDefaultDPI = false;  // the reader sets the resolution: no default one after the read
  bool NoAdjustDPI = false;   // no AdjustDPI after the read, whatever AutoAdjustDPI says
  bool To24 = false;          // Save writes pixel formats other than 1-bit and 24-bit as 24-bit
  bool Keep48File = false;    // with To24: a file save keeps 48-bit
  bool Depth8 = false;        // at most 8 bits per sample and 3 samples (the parameters are cut to that)
  bool Mask = false;          // the writer takes the transparency (TIEFormatWrite::AlphaMask)
  int32_t FileBuffer = 0;     // bytes of read-ahead the file form puts in front of the reader (0: none)
  // The coding a file-type text names after the extension ("LZW",
  // "Interlaced"); empty for none.
  std::string (*Detail)(const TIOParams& Params) = nullptr;
};

// Each codec folder's table (codecs/<folder>/<folder>formats.cpp).
std::span<const TIEFormatDescriptor> IETiffFormats();
std::span<const TIEFormatDescriptor> IEJpegFormats();
std::span<const TIEFormatDescriptor> IERasterFormats();
std::span<const TIEFormatDescriptor> IEDicomFormats();
std::span<const TIEFormatDescriptor> IEMetafileFormats();
std::span<const TIEFormatDescriptor> IEDocumentFormats();
std::span<const TIEFormatDescriptor> IEPsdFormats();
std::span<const TIEFormatDescriptor> IEJpeg2000Formats();
std::span<const TIEFormatDescriptor> IECameraFormats();
std::span<const TIEFormatDescriptor> IEWicFormats();
std::span<const TIEFormatDescriptor> IEPdfFormats();

// A content test called directly: Type when it answers true.
template <bool (*Fn)(TStream&), int32_t Type>
int32_t IEDetectWith(TIEDetectHead& Head) {
  return Head.Test(Fn) ? Type : 0;
}

// HasReader / HasWriter of a routine linked into every program.
inline bool IEAlways() { return true; }

// The plain reader form (Stream, Bitmap, IOParams, Progress, Preview),
// called directly.
template <void (*Fn)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool)>
int32_t IEReadWith(TIEFormatRead& R) {
  Fn(R.Stream, R.Bitmap, R.Params, R.Progress, R.Preview);
  return 0;
}

// The name of an enumeration value from a table indexed by its ordinal; empty
// past the table's end or for a null row.
template <size_t N>
std::string IEPickName(const char* const (&Table)[N], unsigned Ordinal) {
  return Ordinal < N && Table[Ordinal] != nullptr ? Table[Ordinal] : "";
}

// The codec table's slot is set.
template <auto Entry>
bool IEHasSlot() {
  return IECodecs.*Entry != nullptr;
}
