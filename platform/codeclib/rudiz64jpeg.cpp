// Inside the codec library: JPEG error manager, saved markers, decompressor
// and compressor over libjpeg(-turbo).
#include "platform/codeclib/rudiz64jpeg.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace rudiz {

// ---------------------------------------------------------------------------
// Error manager

namespace {

// The cast works because Info->err is the address of Pub, which must stay the first member of
// TJpegErrorState.
TJpegErrorState* StateOf(j_common_ptr Info) { return reinterpret_cast<TJpegErrorState*>(Info->err); }

void ErrorExit(j_common_ptr Info) {
  // The text is formatted before the jump because libjpeg builds it from the message code and
  // parameters held in the error struct. libjpeg requires that error_exit does not return, and
  // longjmp meets that rule. Jump must have been set by setjmp in a stack frame that is still
  // active.
  TJpegErrorState* S = StateOf(Info);
  (*Info->err->format_message)(Info, S->Message);
  longjmp(S->Jump, 1);
}

// Warnings are counted and kept (the last one's text); trace messages are
// dropped. Nothing is ever printed.
void EmitMessage(j_common_ptr Info, int Level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages.
  if (Level >= 0) return;
  TJpegErrorState* S = StateOf(Info);
  (*Info->err->format_message)(Info, S->Message);
  // The count before the increment decides: only the warning that finds 0 is copied. libjpeg
  // zeroes the count when it starts a new image, so that image's first warning then replaces the
  // older text. FirstWarning must be at least as large as Message, since the whole array is
  // copied.
  if (S->Pub.num_warnings++ == 0) std::memcpy(S->FirstWarning, S->Message, sizeof(S->Message));
}

void OutputMessage(j_common_ptr) {}

}  // namespace

// Raises an error that libjpeg itself has no message for, by the same route as ErrorExit. Text is
// copied into the state before the jump, so the caller may pass a local buffer. An overlong text
// is cut to the size of Message.
void JpegFailWith(j_common_ptr Info, const char* Text) {
  TJpegErrorState* S = StateOf(Info);
  std::snprintf(S->Message, sizeof(S->Message), "%s", Text);
  // Clears the code of any earlier libjpeg message, so GetMsgCode does not pair an unrelated
  // number with this text.
  S->Pub.msg_code = 0;
  longjmp(S->Jump, 1);
}

TJpegErrorManager::TJpegErrorManager() {
  // jpeg_std_error fills in every handler of the struct, so the overrides below have to come after
  // it. format_message stays the standard one and is what ErrorExit and EmitMessage call.
  jpeg_std_error(&fState.Pub);
  fState.Pub.error_exit = ErrorExit;
  fState.Pub.emit_message = EmitMessage;
  fState.Pub.output_message = OutputMessage;
  fState.Message[0] = 0;
  fState.FirstWarning[0] = 0;
}

HRESULT TJpegErrorManager::GetNumWarnings(int32_t* Count) {
  if (Count == nullptr) return IE_E_POINTER;
  *Count = int32_t(std::min<long>(fState.Pub.num_warnings, INT32_MAX));
  return IE_S_OK;
}

HRESULT TJpegErrorManager::GetMsgCode(int32_t* Code) {
  if (Code == nullptr) return IE_E_POINTER;
  *Code = fState.Pub.msg_code;
  return IE_S_OK;
}

// Hands out a pointer into the live state, not a copy: the next warning or error changes the text
// behind it.
HRESULT TJpegErrorManager::GetLastMessage(const char** Text) {
  if (Text == nullptr) return IE_E_POINTER;
  *Text = fState.Message;
  return IE_S_OK;
}

HRESULT TJpegErrorManager::GetFirstWarning(const char** Text) {
  // The count is tested, not the text, because libjpeg's reset for a new image zeroes the count
  // but leaves FirstWarning as it was.
  if (Text == nullptr) return IE_E_POINTER;
  *Text = fState.Pub.num_warnings > 0 ? fState.FirstWarning : "";
  return IE_S_OK;
}

// ---------------------------------------------------------------------------
// Colour spaces

J_COLOR_SPACE ToJcs(int32_t ColorSpace) {
  switch (ColorSpace) {
    case IEJCS_GRAYSCALE: return JCS_GRAYSCALE;
    case IEJCS_RGB: return JCS_RGB;
    case IEJCS_YCbCr: return JCS_YCbCr;
    case IEJCS_CMYK: return JCS_CMYK;
    case IEJCS_YCCK: return JCS_YCCK;
    default: return JCS_UNKNOWN;
  }
}

int32_t FromJcs(J_COLOR_SPACE ColorSpace) {
  // The byte order is dropped on the way back: an output set to JCS_EXT_BGR by StartDecompress is
  // reported as plain IEJCS_RGB. The other extended layouts come out as unknown.
  switch (ColorSpace) {
    case JCS_GRAYSCALE: return IEJCS_GRAYSCALE;
    case JCS_RGB:
    case JCS_EXT_RGB:
    case JCS_EXT_BGR: return IEJCS_RGB;
    case JCS_YCbCr: return IEJCS_YCbCr;
    case JCS_CMYK: return IEJCS_CMYK;
    case JCS_YCCK: return IEJCS_YCCK;
    default: return IEJCS_UNKNOWN;
  }
}

namespace {

J_DCT_METHOD ToDct(int32_t Method) {
  // An unrecognised method is not an error; it selects the accurate integer transform.
  switch (Method) {
    case IEJDCT_IFAST: return JDCT_IFAST;
    case IEJDCT_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

// ---------------------------------------------------------------------------
// Source manager: reads the library stream in blocks. At the end of the data
// it hands libjpeg an EOI marker with a warning, so a truncated file decodes
// as far as its data go; a source without a single byte is an error.

TJpegSource* SourceOf(j_decompress_ptr Info) { return reinterpret_cast<TJpegSource*>(Info->src); }

// Called by libjpeg when it begins to read a header. The buffer is left alone, so bytes still
// unread after a tables-only header are used for the next image.
void InitSource(j_decompress_ptr Info) { SourceOf(Info)->StartOfFile = true; }

// Called when libjpeg has used up the buffer. It returns TRUE in each case that returns at all, so
// libjpeg never suspends for lack of input.
boolean FillInputBuffer(j_decompress_ptr Info) {
  TJpegSource* S = SourceOf(Info);
  int64_t Got = 0;
  // A failed read counts as the end of the data and takes the same path as an empty one.
  if (S->Provider->silent_read(S->Buffer.data(), int64_t(S->Buffer.size()), &Got) < 0) Got = 0;
  Got = std::clamp<int64_t>(Got, 0, int64_t(S->Buffer.size()));
  if (Got == 0) {
    // ERREXIT does not return: it ends in ErrorExit and its longjmp. WARNMS below does return,
    // after EmitMessage has counted the warning.
    if (S->StartOfFile) ERREXIT(Info, JERR_INPUT_EMPTY);
    WARNMS(Info, JWRN_JPEG_EOF);
    // The two marker bytes fit because SizeBuffer makes the buffer at least 4096 bytes long.
    S->Buffer[0] = 0xFF;
    S->Buffer[1] = JPEG_EOI;
    Got = 2;
  }
  S->Pub.next_input_byte = S->Buffer.data();
  S->Pub.bytes_in_buffer = size_t(Got);
  S->StartOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr Info, long Count) {
  TJpegSource* S = SourceOf(Info);
  if (Count <= 0) return;
  // A skip that stays within the buffer only moves the read position. A longer one uses up the
  // buffer and seeks over the remainder: with Count 1000 and 300 bytes buffered, the stream moves
  // 700 bytes on.
  if (size_t(Count) <= S->Pub.bytes_in_buffer) {
    S->Pub.next_input_byte += Count;
    S->Pub.bytes_in_buffer -= size_t(Count);
    return;
  }
  int64_t Rest = int64_t(Count) - int64_t(S->Pub.bytes_in_buffer);
  // Zero bytes left makes libjpeg call FillInputBuffer before its next read, which then starts at
  // the new stream position.
  S->Pub.bytes_in_buffer = 0;
  S->Provider->seek(Rest, 1);
}

// Leaves the stream right after the bytes libjpeg consumed.
void TermSource(j_decompress_ptr Info) {
  TJpegSource* S = SourceOf(Info);
  // The stream is ahead of libjpeg by the unread part of the last block. If 4096 bytes were read
  // and 96 are left over, it goes back by 96.
  if (S->Pub.bytes_in_buffer > 0) S->Provider->seek(-int64_t(S->Pub.bytes_in_buffer), 1);
  S->Pub.bytes_in_buffer = 0;
}

// Destination manager: whole buffers go to the library stream; a short
// write is libjpeg's write error.

TJpegDest* DestOf(j_compress_ptr Info) { return reinterpret_cast<TJpegDest*>(Info->dest); }

void InitDestination(j_compress_ptr Info) {
  TJpegDest* D = DestOf(Info);
  D->Pub.next_output_byte = D->Buffer.data();
  D->Pub.free_in_buffer = D->Buffer.size();
}

void WriteOut(j_compress_ptr Info, size_t Count) {
  TJpegDest* D = DestOf(Info);
  int64_t Written = 0;
  if (Count == 0) return;
  // Written must match exactly; success with fewer bytes is treated like a failure. ERREXIT leaves
  // through longjmp, so callers need no result to check.
  if (D->Provider->silent_write(D->Buffer.data(), int64_t(Count), &Written) < 0 || Written != int64_t(Count))
    ERREXIT(Info, JERR_FILE_WRITE);
}

boolean EmptyOutputBuffer(j_compress_ptr Info) {
  TJpegDest* D = DestOf(Info);
  // The whole buffer is written without looking at free_in_buffer: libjpeg's contract for this
  // callback is that the buffer counts as full, whatever the two fields say.
  WriteOut(Info, D->Buffer.size());
  D->Pub.next_output_byte = D->Buffer.data();
  D->Pub.free_in_buffer = D->Buffer.size();
  return TRUE;
}

void TermDestination(j_compress_ptr Info) {
  TJpegDest* D = DestOf(Info);
  // Only the used part is written. With a 4096-byte buffer and 1000 bytes free, that is 3096
  // bytes; an untouched buffer gives 0, which WriteOut ignores.
  WriteOut(Info, D->Buffer.size() - D->Pub.free_in_buffer);
  D->Pub.free_in_buffer = D->Buffer.size();
  D->Pub.next_output_byte = D->Buffer.data();
}

// The scan limit: a progressive file of many scans costs a pass over the
// whole image per scan.
void ProgressMonitor(j_common_ptr Info) {
  // The same callback type serves compressors, which have no input_scan_number, so the cast below
  // must come after this test.
  if (!Info->is_decompressor) return;
  auto* D = reinterpret_cast<j_decompress_ptr>(Info);
  auto* L = reinterpret_cast<TJpegScanLimit*>(Info->progress);
  // A limit of 0 turns the check off. With a limit of 100, scan 100 still passes and scan 101 ends
  // the decoding through JpegFailWith.
  if (L->MaxScans > 0 && D->input_scan_number > L->MaxScans) {
    char Text[128];
    std::snprintf(Text, sizeof(Text), "more than %d scans (the limit); probably a corrupt or malicious file",
                  int(L->MaxScans));
    JpegFailWith(Info, Text);
  }
}

// Sizes a buffer outside any libjpeg call (allocation may throw).
bool SizeBuffer(std::vector<JOCTET>& Buffer, uint32_t Size) {
  try {
    // Small requests are raised to 4096 bytes, so a BufferSize of 0 or 100 still gives a usable
    // buffer.
    Buffer.assign(std::max<uint32_t>(Size, 4096), 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Saved markers

class TJpegMarker final : public TLibObject<TIELibJPEGMarker> {
public:
  TJpegMarker(TJpegDecompressor* Owner, jpeg_saved_marker_ptr Marker, uint32_t Generation)
      : fOwner(Owner), fMarker(Marker), fGeneration(Generation) {}
  HRESULT GetMarker(uint8_t* Code) override {
    if (Code == nullptr) return IE_E_POINTER;
    if (!Valid()) return Stale();
    *Code = fMarker->marker;
    return IE_S_OK;
  }
  // The pointer leads into libjpeg's own memory and is not a copy. It must not be used once the
  // decompression state is read anew or destroyed.
  HRESULT GetData(const uint8_t** Data) override {
    if (Data == nullptr) return IE_E_POINTER;
    if (!Valid()) return Stale();
    *Data = fMarker->data;
    return IE_S_OK;
  }
  // This is the number of bytes saved, which the limit given to SaveMarkers may have made smaller
  // than the marker in the file.
  HRESULT GetLength(uint32_t* Length) override {
    if (Length == nullptr) return IE_E_POINTER;
    if (!Valid()) return Stale();
    *Length = fMarker->data_length;
    return IE_S_OK;
  }
  HRESULT GetNext(TIELibJPEGMarker** Next) override {
    if (Next == nullptr) return IE_E_POINTER;
    *Next = nullptr;
    if (!Valid()) return Stale();
    // The end of the list is a success with a null Next, so a caller tells it from an error by the
    // HRESULT.
    if (fMarker->next == nullptr) return IE_S_OK;
    return MakeObject<TJpegMarker>(Next, fOwner.Get(), fMarker->next, fGeneration);
  }

private:
  bool Valid() const;
  HRESULT Stale() { return Fail(IE_E_UNEXPECTED, "the decompression state of this marker is gone"); }
  TIEComPtr<TJpegDecompressor> fOwner;
  // Points into the list that libjpeg owns; it is only followed after Valid has agreed.
  jpeg_saved_marker_ptr fMarker;
  uint32_t fGeneration;
};

// ---------------------------------------------------------------------------
// Decompressor

namespace {
// Bumped whenever a decompression state is made, read anew or destroyed: a
// marker object of an older state no longer points at live memory.
std::atomic<uint32_t> gStateGeneration{1};
}  // namespace

TJpegDecompressor::TJpegDecompressor() {
  fSource.Pub.init_source = InitSource;
  fSource.Pub.fill_input_buffer = FillInputBuffer;
  fSource.Pub.skip_input_data = SkipInputData;
  fSource.Pub.resync_to_restart = jpeg_resync_to_restart;
  fSource.Pub.term_source = TermSource;
}

TJpegDecompressor::~TJpegDecompressor() {
  if (fCreated) jpeg_destroy_decompress(&fInfo);
}

HRESULT TJpegDecompressor::NeedCreated() {
  return fCreated ? IE_S_OK : Fail(IE_E_UNEXPECTED, "the decompression state is not created");
}

// The manager can also be changed after the state is created, because err is redirected at once.
HRESULT TJpegDecompressor::SetErrorManager(TIELibJPEGErrorManager* Manager) {
  HRESULT hr = Attach(Manager);
  if (hr < 0) return hr;
  fInfo.err = &fErr->State().Pub;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::CreateDecompress() {
  if (fCreated) return IE_S_OK;
  if (!fErr) return Fail(IE_E_UNEXPECTED, "no error manager attached");
  // err has to be set before the create call, which reports its own failures through it. libjpeg
  // then clears the rest of the struct but keeps err, so the source, limits and options must be
  // set after creation.
  fInfo.err = &fErr->State().Pub;
  HRESULT hr = Run([&] { jpeg_create_decompress(&fInfo); });
  if (hr < 0) return hr;
  fCreated = true;
  // The counter is shared by all decompressors and not kept per object. Markers carry the value
  // that was current when they were made.
  fGeneration = ++gStateGeneration;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::DestroyDecompress() {
  if (!fCreated) return IE_S_OK;
  jpeg_destroy_decompress(&fInfo);
  fCreated = false;
  fGeneration = ++gStateGeneration;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::SetSource(TIELibStream* Stream, uint32_t BufferSize) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  TStreamImpl* S = ImplOf<TStreamImpl>(Stream);
  if (S == nullptr) return Fail(IE_E_INVALIDARG, "not a stream of this library");
  if (!SizeBuffer(fSource.Buffer, BufferSize)) return Fail(IE_E_OUTOFMEMORY, "no memory for the read buffer");
  fStream = TIEComPtr<TStreamImpl>(S);
  fSource.Provider = S->Provider();
  // An empty buffer forces the first read through FillInputBuffer, and drops bytes left from an
  // earlier stream.
  fSource.Pub.next_input_byte = nullptr;
  fSource.Pub.bytes_in_buffer = 0;
  fInfo.src = &fSource.Pub;
  return IE_S_OK;
}

// Only stores the limits; ReadHeader passes them on, so a change takes effect with the next
// header. Negative values become 0.
HRESULT TJpegDecompressor::SetLimits(int64_t MaxMemory, int32_t MaxScans) {
  fMaxMemory = std::max<int64_t>(MaxMemory, 0);
  fMaxScans = std::max<int32_t>(MaxScans, 0);
  return IE_S_OK;
}

HRESULT TJpegDecompressor::ReadHeader(int32_t RequireImage, int32_t* Result) {
  if (Result == nullptr) return IE_E_POINTER;
  *Result = 0;
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  if (fInfo.src == nullptr) return Fail(IE_E_UNEXPECTED, "no source stream bound");
  // Raised before the read and not after it, so older marker objects are stale even when the
  // header fails.
  fGeneration = ++gStateGeneration;
  // long has 32 bits on some platforms: there a limit of 8 GiB becomes 2147483647 instead of being
  // cut to its low bits.
  fInfo.mem->max_memory_to_use = long(std::min<int64_t>(fMaxMemory, LONG_MAX));
  fScanLimit.Pub.progress_monitor = ProgressMonitor;
  fScanLimit.MaxScans = fMaxScans;
  fInfo.progress = &fScanLimit.Pub;
  int r = 0;
  // With RequireImage set, a stream that holds only tables is a libjpeg error. Otherwise it is
  // reported as IEJ_HEADER_TABLES_ONLY. The suspended result cannot occur, because FillInputBuffer
  // does not return FALSE.
  hr = Run([&] { r = jpeg_read_header(&fInfo, RequireImage != 0); });
  if (hr < 0) return hr;
  *Result = r == JPEG_HEADER_TABLES_ONLY ? IEJ_HEADER_TABLES_ONLY : IEJ_HEADER_OK;
  return IE_S_OK;
}

// Must be called before ReadHeader, since markers are saved as the header is parsed. A limit of 0
// switches saving off for that code.
HRESULT TJpegDecompressor::SaveMarkers(int32_t Code, uint32_t LengthLimit) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // The APPn codes run from 0xE0 to 0xEF, and COM is 0xFE. A marker's length field has 16 bits,
  // hence the cap of 65535 below.
  if (Code != JPEG_COM && (Code < JPEG_APP0 || Code > JPEG_APP0 + 15))
    return Fail(IE_E_INVALIDARG, "only COM and APPn markers can be saved");
  return Run([&] { jpeg_save_markers(&fInfo, Code, std::min<uint32_t>(LengthLimit, 65535)); });
}

HRESULT TJpegDecompressor::StartDecompress() {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // The wish is applied here and not in SetOutColorSpace because jpeg_read_header sets
  // out_color_space to its own default. IEJCS_UNKNOWN keeps that default.
  switch (fOutColorSpace) {
    case IEJCS_UNKNOWN: break;
    // RGB data is handed out as stored (R, G, B); every other colour source
    // in the program's bitmap order (B, G, R).
    case IEJCS_RGB: fInfo.out_color_space = fInfo.jpeg_color_space == JCS_RGB ? JCS_RGB : JCS_EXT_BGR; break;
    default: fInfo.out_color_space = ToJcs(fOutColorSpace); break;
  }
  return Run([&] { jpeg_start_decompress(&fInfo); });
}

// libjpeg works out the output size in jpeg_start_decompress, with the scale applied, so ask after
// StartDecompress.
HRESULT TJpegDecompressor::GetOutputWidth(int32_t* Width) {
  if (Width == nullptr) return IE_E_POINTER;
  *Width = fCreated ? int32_t(std::min<JDIMENSION>(fInfo.output_width, INT32_MAX)) : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetOutputHeight(int32_t* Height) {
  if (Height == nullptr) return IE_E_POINTER;
  *Height = fCreated ? int32_t(std::min<JDIMENSION>(fInfo.output_height, INT32_MAX)) : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetOutputComponents(int32_t* Components) {
  if (Components == nullptr) return IE_E_POINTER;
  *Components = fCreated ? fInfo.output_components : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetOutputScanline(int32_t* Row) {
  if (Row == nullptr) return IE_E_POINTER;
  *Row = fCreated ? int32_t(std::min<JDIMENSION>(fInfo.output_scanline, INT32_MAX)) : 0;
  return IE_S_OK;
}

// May deliver fewer rows than MaxLines, so callers loop on Lines until the output height is
// reached. Each row must hold output width times output components bytes: 100 pixels of 3
// components need 300.
HRESULT TJpegDecompressor::ReadScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) {
  if (Lines == nullptr || Rows == nullptr) return IE_E_POINTER;
  *Lines = 0;
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  JDIMENSION n = 0;
  hr = Run([&] { n = jpeg_read_scanlines(&fInfo, Rows, MaxLines); });
  if (hr < 0) return hr;
  *Lines = n;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::FinishDecompress() {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // A caller that wanted only some of the rows (a strip of an old-style TIFF
  // JPEG) ends the decompression without reading the rest.
  if (fInfo.output_height > 0 && fInfo.output_scanline < fInfo.output_height) {
    jpeg_abort_decompress(&fInfo);
    return IE_S_OK;
  }
  return Run([&] { jpeg_finish_decompress(&fInfo); });
}

HRESULT TJpegDecompressor::SetOutColorSpace(int32_t ColorSpace) {
  // The range test relies on IEJCS_UNKNOWN being the lowest value and IEJCS_YCCK the highest. No
  // created state is needed, as the value is only kept for StartDecompress.
  if (ColorSpace < IEJCS_UNKNOWN || ColorSpace > IEJCS_YCCK) return Fail(IE_E_INVALIDARG, "unknown colour space");
  fOutColorSpace = ColorSpace;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetOutColorSpace(int32_t* ColorSpace) {
  if (ColorSpace == nullptr) return IE_E_POINTER;
  *ColorSpace = fOutColorSpace != IEJCS_UNKNOWN ? fOutColorSpace : (fCreated ? FromJcs(fInfo.out_color_space) : 0);
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetJpegColorSpace(int32_t* ColorSpace) {
  if (ColorSpace == nullptr) return IE_E_POINTER;
  *ColorSpace = fCreated ? FromJcs(fInfo.jpeg_color_space) : IEJCS_UNKNOWN;
  return IE_S_OK;
}

// Call between ReadHeader and StartDecompress: reading the header sets the method back to
// libjpeg's default.
HRESULT TJpegDecompressor::SetDCTMethod(int32_t Method) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  fInfo.dct_method = ToDct(Method);
  return IE_S_OK;
}

// Density counts only if a JFIF marker was seen. Without one, the three getters give unit 0 and 1
// by 1, which means square pixels of unknown size.
HRESULT TJpegDecompressor::GetDensityUnit(uint8_t* Unit) {
  if (Unit == nullptr) return IE_E_POINTER;
  *Unit = fCreated && fInfo.saw_JFIF_marker ? fInfo.density_unit : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetXDensity(uint16_t* Density) {
  if (Density == nullptr) return IE_E_POINTER;
  *Density = fCreated && fInfo.saw_JFIF_marker ? fInfo.X_density : 1;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetYDensity(uint16_t* Density) {
  if (Density == nullptr) return IE_E_POINTER;
  *Density = fCreated && fInfo.saw_JFIF_marker ? fInfo.Y_density : 1;
  return IE_S_OK;
}

// True is reported as -1, so test for nonzero and not for 1.
HRESULT TJpegDecompressor::GetProgressiveMode(int32_t* Progressive) {
  if (Progressive == nullptr) return IE_E_POINTER;
  *Progressive = fCreated && fInfo.progressive_mode ? -1 : 0;
  return IE_S_OK;
}

// The size stored in the file, known after ReadHeader and not affected by SetScale.
HRESULT TJpegDecompressor::GetImageWidth(uint32_t* Width) {
  if (Width == nullptr) return IE_E_POINTER;
  *Width = fCreated ? fInfo.image_width : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetImageHeight(uint32_t* Height) {
  if (Height == nullptr) return IE_E_POINTER;
  *Height = fCreated ? fInfo.image_height : 0;
  return IE_S_OK;
}

// As with the DCT method, the header read resets the scale to 1/1, so set it afterwards. Sizes
// round up: 1/2 of a width of 1001 gives an output width of 501.
HRESULT TJpegDecompressor::SetScale(uint32_t Num, uint32_t Denom) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  if (Num == 0 || Denom == 0) return Fail(IE_E_INVALIDARG, "scale with a zero term");
  fInfo.scale_num = Num;
  fInfo.scale_denom = Denom;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetMarkerList(TIELibJPEGMarker** First) {
  if (First == nullptr) return IE_E_POINTER;
  *First = nullptr;
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // No saved markers is a success with a null First, as at the end of GetNext.
  if (fInfo.marker_list == nullptr) return IE_S_OK;
  return MakeObject<TJpegMarker>(First, this, fInfo.marker_list, fGeneration);
}

HRESULT TJpegDecompressor::GetNumComponents(int32_t* Components) {
  if (Components == nullptr) return IE_E_POINTER;
  *Components = fCreated ? fInfo.num_components : 0;
  return IE_S_OK;
}

HRESULT TJpegDecompressor::GetDataPrecision(int32_t* Bits) {
  if (Bits == nullptr) return IE_E_POINTER;
  *Bits = fCreated ? fInfo.data_precision : 0;
  return IE_S_OK;
}

// A marker made at generation 5 is refused once ReadHeader or DestroyDecompress has moved its
// owner on to 6.
bool TJpegMarker::Valid() const { return fOwner->Generation() == fGeneration; }

// ---------------------------------------------------------------------------
// Compressor

TJpegCompressor::TJpegCompressor() {
  fDest.Pub.init_destination = InitDestination;
  fDest.Pub.empty_output_buffer = EmptyOutputBuffer;
  fDest.Pub.term_destination = TermDestination;
}

TJpegCompressor::~TJpegCompressor() {
  if (fCreated) jpeg_destroy_compress(&fInfo);
}

HRESULT TJpegCompressor::NeedCreated() {
  return fCreated ? IE_S_OK : Fail(IE_E_UNEXPECTED, "the compression state is not created");
}

HRESULT TJpegCompressor::SetErrorManager(TIELibJPEGErrorManager* Manager) {
  HRESULT hr = Attach(Manager);
  if (hr < 0) return hr;
  fInfo.err = &fErr->State().Pub;
  return IE_S_OK;
}

HRESULT TJpegCompressor::CreateCompress() {
  if (fCreated) return IE_S_OK;
  if (!fErr) return Fail(IE_E_UNEXPECTED, "no error manager attached");
  fInfo.err = &fErr->State().Pub;
  HRESULT hr = Run([&] { jpeg_create_compress(&fInfo); });
  if (hr < 0) return hr;
  fCreated = true;
  return IE_S_OK;
}

HRESULT TJpegCompressor::DestroyCompress() {
  if (!fCreated) return IE_S_OK;
  jpeg_destroy_compress(&fInfo);
  fCreated = false;
  return IE_S_OK;
}

// Call after CreateCompress, which clears dest. The buffer position is not set here, because
// InitDestination does that when compression starts.
HRESULT TJpegCompressor::SetDestination(TIELibStream* Stream, uint32_t BufferSize) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  TStreamImpl* S = ImplOf<TStreamImpl>(Stream);
  if (S == nullptr) return Fail(IE_E_INVALIDARG, "not a stream of this library");
  if (!SizeBuffer(fDest.Buffer, BufferSize)) return Fail(IE_E_OUTOFMEMORY, "no memory for the write buffer");
  fStream = TIEComPtr<TStreamImpl>(S);
  fDest.Provider = S->Provider();
  fInfo.dest = &fDest.Pub;
  return IE_S_OK;
}

// These setters only store a field, so they need no Run. libjpeg checks the values in
// jpeg_start_compress.
#define RUDIZ_SETTER(NAME, TYPE, BODY) \
  HRESULT TJpegCompressor::NAME(TYPE Value) { \
    HRESULT hr = NeedCreated();                \
    if (hr < 0) return hr;                     \
    BODY;                                      \
    return IE_S_OK;                            \
  }

// Order matters: SetInputComponents and SetInColorSpace go before SetDefaults, which reads the
// input colour space. Density, DCT method, optimizing and smoothing go after it, because it resets
// them. The JFIF switch also has to follow SetColorSpace. A negative size becomes 0, which libjpeg
// rejects as an empty image.
RUDIZ_SETTER(SetImageWidth, int32_t, fInfo.image_width = JDIMENSION(std::max<int32_t>(Value, 0)))
RUDIZ_SETTER(SetImageHeight, int32_t, fInfo.image_height = JDIMENSION(std::max<int32_t>(Value, 0)))
RUDIZ_SETTER(SetInputComponents, int32_t, fInfo.input_components = Value)
RUDIZ_SETTER(SetInColorSpace, int32_t, fInfo.in_color_space = ToJcs(Value))
RUDIZ_SETTER(SetDensityUnit, uint8_t, fInfo.density_unit = Value)
RUDIZ_SETTER(SetXDensity, uint16_t, fInfo.X_density = Value)
RUDIZ_SETTER(SetYDensity, uint16_t, fInfo.Y_density = Value)
RUDIZ_SETTER(SetDCTMethod, int32_t, fInfo.dct_method = ToDct(Value))
RUDIZ_SETTER(SetOptimizeCoding, int32_t, fInfo.optimize_coding = Value != 0)
RUDIZ_SETTER(SetSmoothingFactor, int32_t, fInfo.smoothing_factor = std::clamp<int32_t>(Value, 0, 100))
RUDIZ_SETTER(SetWriteJFIFHeader, int32_t, fInfo.write_JFIF_header = Value != 0)

#undef RUDIZ_SETTER

HRESULT TJpegCompressor::SetColorSpace(int32_t ColorSpace) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // Sets up the components anew, with their sampling factors, so SetSampleFactor has to follow.
  return Run([&] { jpeg_set_colorspace(&fInfo, ToJcs(ColorSpace)); });
}

HRESULT TJpegCompressor::SetDefaults() {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  return Run([&] { jpeg_set_defaults(&fInfo); });
}

HRESULT TJpegCompressor::SetQuality(int32_t Quality, int32_t Baseline) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // A nonzero Baseline caps the quantization table entries at 255, as baseline JPEG requires.
  return Run([&] { jpeg_set_quality(&fInfo, Quality, Baseline != 0); });
}

HRESULT TJpegCompressor::SetSampleFactor(int32_t Component, int32_t H, int32_t V) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // comp_info stays null until SetDefaults has allocated it, so an early call fails here.
  if (fInfo.comp_info == nullptr || Component < 0 || Component >= fInfo.num_components)
    return Fail(IE_E_INVALIDARG, "no such component");
  if (H < 1 || H > MAX_SAMP_FACTOR || V < 1 || V > MAX_SAMP_FACTOR)
    return Fail(IE_E_INVALIDARG, "sampling factor outside 1..4");
  // Factors are relative to the other components: 2 by 2 for component 0 and 1 by 1 for the rest
  // halves the colour resolution both ways.
  fInfo.comp_info[Component].h_samp_factor = H;
  fInfo.comp_info[Component].v_samp_factor = V;
  return IE_S_OK;
}

HRESULT TJpegCompressor::SimpleProgression() {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // The scan script depends on the component count and colour space, so those must be final.
  return Run([&] { jpeg_simple_progression(&fInfo); });
}

HRESULT TJpegCompressor::StartCompress(int32_t WriteAllTables) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  if (fInfo.dest == nullptr) return Fail(IE_E_UNEXPECTED, "no destination stream bound");
  return Run([&] { jpeg_start_compress(&fInfo, WriteAllTables != 0); });
}

// Belongs after StartCompress and before the first WriteScanlines; libjpeg raises an error at
// other times. Null data is accepted only with a length of 0.
HRESULT TJpegCompressor::WriteMarker(int32_t Code, const void* Data, uint32_t Length) {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  if (Data == nullptr && Length > 0) return IE_E_POINTER;
  return Run([&] { jpeg_write_marker(&fInfo, Code, static_cast<const JOCTET*>(Data), Length); });
}

HRESULT TJpegCompressor::GetNextScanline(uint32_t* Row) {
  if (Row == nullptr) return IE_E_POINTER;
  *Row = fCreated ? fInfo.next_scanline : 0;
  return IE_S_OK;
}

HRESULT TJpegCompressor::WriteScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) {
  if (Lines == nullptr || Rows == nullptr) return IE_E_POINTER;
  *Lines = 0;
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  JDIMENSION n = 0;
  hr = Run([&] { n = jpeg_write_scanlines(&fInfo, Rows, MaxLines); });
  if (hr < 0) return hr;
  *Lines = n;
  return IE_S_OK;
}

HRESULT TJpegCompressor::FinishCompress() {
  HRESULT hr = NeedCreated();
  if (hr < 0) return hr;
  // Fails if fewer rows were written than the image height. Otherwise it runs any passes still due
  // and flushes the last partial buffer through TermDestination, so the output is incomplete
  // without this call.
  return Run([&] { jpeg_finish_compress(&fInfo); });
}

}  // namespace rudiz
