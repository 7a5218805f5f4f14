// iebench's JPEG 2000 reference: libopenjp2 on memory buffers (only
// iebench links it; see iebenchref.h).
#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "iebenchref.h"


namespace iebenchref {
namespace {

// A memory buffer as an openjpeg stream: read from Data, or appended to Out.
struct TJ2kMemory {
  const uint8_t* Data = nullptr;
  size_t Size = 0, At = 0;
  // Non-null marks a write stream: J2kSkip and J2kSeek then drop the limit that Size sets for
  // reading.
  std::vector<uint8_t>* Out = nullptr;
};

// openjpeg takes -1, not 0, as the end of the data. Before the end a request is cut to what is
// left: with 10 bytes remaining, a request for 64 copies 10 and returns 10.
OPJ_SIZE_T J2kRead(void* Buffer, OPJ_SIZE_T Bytes, void* User) {
  auto* M = static_cast<TJ2kMemory*>(User);
  if (M->At >= M->Size) return OPJ_SIZE_T(-1);
  const size_t N = std::min<size_t>(Bytes, M->Size - M->At);
  std::memcpy(Buffer, M->Data + M->At, N);
  M->At += N;
  return N;
}

// Writes at the current position, not at the end: after J2kSeek has gone back, the bytes there are
// overwritten and Out keeps its length. It grows just when the write passes its end.
OPJ_SIZE_T J2kWrite(void* Buffer, OPJ_SIZE_T Bytes, void* User) {
  auto* M = static_cast<TJ2kMemory*>(User);
  if (M->At + Bytes > M->Out->size()) M->Out->resize(M->At + Bytes);
  std::memcpy(M->Out->data() + M->At, Buffer, Bytes);
  M->At += Bytes;
  return Bytes;
}

// Moves the position in either direction. Reading may stop exactly at Size but not beyond; writing
// has no upper limit, since J2kWrite enlarges Out to reach the position.
OPJ_OFF_T J2kSkip(OPJ_OFF_T Bytes, void* User) {
  auto* M = static_cast<TJ2kMemory*>(User);
  const size_t Limit = M->Out != nullptr ? SIZE_MAX : M->Size;
  // A step back may not pass the start: from position 10, -10 is taken and -12 is refused with the
  // position unchanged.
  if (Bytes < 0 && size_t(-Bytes) > M->At) return -1;
  if (Bytes > 0 && M->At + size_t(Bytes) > Limit) return -1;
  M->At = size_t(OPJ_OFF_T(M->At) + Bytes);
  return Bytes;
}

OPJ_BOOL J2kSeek(OPJ_OFF_T At, void* User) {
  auto* M = static_cast<TJ2kMemory*>(User);
  if (At < 0 || (M->Out == nullptr && size_t(At) > M->Size)) return OPJ_FALSE;
  M->At = size_t(At);
  return OPJ_TRUE;
}

// Ties the callbacks above to M. The stream holds M's address with no free function, so M stays
// the caller's and must outlive the stream.
opj_stream_t* J2kStream(TJ2kMemory& M, bool Input) {
  opj_stream_t* S = opj_stream_create(1 << 16, Input ? OPJ_TRUE : OPJ_FALSE);
  if (S == nullptr) return nullptr;
  opj_stream_set_user_data(S, &M, nullptr);
  if (Input) {
    // openjpeg works out the bytes left in the input from this length, so M.Size must be set
    // before the call.
    opj_stream_set_user_data_length(S, M.Size);
    opj_stream_set_read_function(S, J2kRead);
  } else {
    opj_stream_set_write_function(S, J2kWrite);
  }
  opj_stream_set_skip_function(S, J2kSkip);
  opj_stream_set_seek_function(S, J2kSeek);
  return S;
}

// Keeps just the first message, as later ones tend to follow from it. Error must therefore be
// empty when a run starts. The line ends that openjpeg puts after its messages are cut off.
void J2kMessage(const char* Text, void* User) {
  auto* Error = static_cast<std::string*>(User);
  if (Error->empty()) {
    *Error = Text;
    while (!Error->empty() && Error->back() == '\n') Error->pop_back();
  }
}

struct TJ2kCodecFree {
  void operator()(opj_codec_t* C) const { opj_destroy_codec(C); }
};
struct TJ2kStreamFree {
  void operator()(opj_stream_t* S) const { opj_stream_destroy(S); }
};
struct TJ2kImageFree {
  void operator()(opj_image_t* I) const { opj_image_destroy(I); }
};
using TJ2kCodec = std::unique_ptr<opj_codec_t, TJ2kCodecFree>;
using TJ2kStreamPtr = std::unique_ptr<opj_stream_t, TJ2kStreamFree>;
using TJ2kImage = std::unique_ptr<opj_image_t, TJ2kImageFree>;

// The codec of a file: a JP2 box header or a bare codestream.
OPJ_CODEC_FORMAT J2kFormat(const uint8_t* Data, size_t Size) {
  // A bare codestream starts with the marker FF 4F. Anything else, input under four bytes
  // included, goes to the JP2 decoder, which then fails while reading the header.
  return Size >= 4 && Data[0] == 0xFF && Data[1] == 0x4F ? OPJ_CODEC_J2K : OPJ_CODEC_JP2;
}

// A decoder of the codestream in Data with its header read, at
// 1/2^Reduce of the size; M must outlive it. Error (when given) takes
// openjpeg's first error.
struct TJ2kOpened {
  // Members are destroyed in reverse order, so the image and the stream go before the codec.
  TJ2kCodec Codec;
  TJ2kStreamPtr Stream;
  TJ2kImage Image;
};

// On failure O may be partly filled; its owners release what was made. A null Error installs no
// handler, so openjpeg's messages are dropped.
bool OpenJ2k(const uint8_t* Data, size_t Size, int Reduce, TJ2kMemory& M, TJ2kOpened& O, std::string* Error) {
  O.Codec.reset(opj_create_decompress(J2kFormat(Data, Size)));
  if (!O.Codec) {
    if (Error != nullptr) *Error = "openjpeg cannot make the decoder";
    return false;
  }
  if (Error != nullptr) opj_set_error_handler(O.Codec.get(), J2kMessage, Error);
  opj_dparameters_t P;
  opj_set_default_decoder_parameters(&P);
  P.cp_reduce = OPJ_UINT32(Reduce);
  M.Data = Data;
  M.Size = Size;
  O.Stream.reset(J2kStream(M, true));
  opj_image_t* Raw = nullptr;
  const bool Ok = O.Stream && opj_setup_decoder(O.Codec.get(), &P) && opj_read_header(O.Stream.get(), O.Codec.get(), &Raw);
  // Taken over before the result is returned, so an image made by a failing header read is freed
  // too.
  O.Image.reset(Raw);
  return Ok;
}

}  // namespace

// Rate is the wanted share of the raw size: below 1 the coding is lossy, from 1 on it is lossless.
// Out is emptied first and may hold part of a codestream after a failure.
bool EncodeJ2k(const uint8_t* RGB, int Width, int Height, double Rate, int Resolutions, std::vector<uint8_t>& Out,
               std::string& Error) {
  Error.clear();
  opj_image_cmptparm_t Comp[3];
  std::memset(Comp, 0, sizeof Comp);
  for (opj_image_cmptparm_t& C : Comp) {
    C.dx = C.dy = 1;
    C.w = OPJ_UINT32(Width);
    C.h = OPJ_UINT32(Height);
    C.prec = 8;
    C.sgnd = 0;
  }
  TJ2kImage Image(opj_image_create(3, Comp, OPJ_CLRSPC_SRGB));
  if (!Image) return Error = "openjpeg cannot make the image", false;
  // opj_image_create leaves the image's extent at zero; without these two the encoder would see an
  // empty area.
  Image->x1 = OPJ_UINT32(Width);
  Image->y1 = OPJ_UINT32(Height);
  const size_t N = size_t(Width) * size_t(Height);
  for (int c = 0; c < 3; c++) {
    OPJ_INT32* D = Image->comps[c].data;
    // Splits interleaved RGB into one plane for each component: for pixel 2, green (c = 1) comes
    // from byte 7.
    for (size_t i = 0; i < N; i++) D[i] = RGB[i * 3 + size_t(c)];
  }
  opj_cparameters_t P;
  opj_set_default_encoder_parameters(&P);
  P.tcp_numlayers = 1;
  // openjpeg wants a compression ratio: Rate 0.1 becomes 10, for 10:1. A ratio of 0 means no
  // limit, and together with the reversible transform chosen below it makes the coding lossless.
  P.tcp_rates[0] = Rate < 1 ? float(1.0 / Rate) : 0.0f;
  P.cp_disto_alloc = 1;
  P.irreversible = Rate < 1 ? 1 : 0;
  P.tcp_mct = 1;
  P.prog_order = OPJ_LRCP;
  P.numresolution = Resolutions;
  TJ2kCodec Codec(opj_create_compress(OPJ_CODEC_J2K));
  if (!Codec) return Error = "openjpeg cannot make the encoder", false;
  opj_set_error_handler(Codec.get(), J2kMessage, &Error);
  Out.clear();
  TJ2kMemory M;
  M.Out = &Out;
  TJ2kStreamPtr Stream(J2kStream(M, false));
  if (!Stream || !opj_setup_encoder(Codec.get(), &P, Image.get()) ||
      !opj_start_compress(Codec.get(), Image.get(), Stream.get()) || !opj_encode(Codec.get(), Stream.get()) ||
      !opj_end_compress(Codec.get(), Stream.get())) {
    if (Error.empty()) Error = "openjpeg cannot code the image";
    return false;
  }
  // The stream goes while M and Out are still in place; then Out is cut to the stream's final
  // position.
  Stream.reset();
  Out.resize(M.At);
  return !Out.empty();
}

bool DecodeJ2k(const uint8_t* Data, size_t Size, int Reduce, TOutBuffer& Out, int& Width, int& Height,
               std::string& Error) {
  Error.clear();
  TJ2kMemory M;
  TJ2kOpened O;
  if (!OpenJ2k(Data, Size, Reduce, M, O, &Error)) {
    if (Error.empty()) Error = "openjpeg cannot read the header";
    return false;
  }
  TJ2kCodec& Codec = O.Codec;
  TJ2kStreamPtr& Stream = O.Stream;
  TJ2kImage& Image = O.Image;
  if (!opj_decode(Codec.get(), Stream.get(), Image.get()) || !opj_end_decompress(Codec.get(), Stream.get())) {
    if (Error.empty()) Error = "openjpeg cannot decode the file";
    return false;
  }
  // Components past the third, such as alpha, are ignored by the copy below.
  if (Image->numcomps < 3 || Image->comps[0].prec != 8) return Error = "not three 8-bit components", false;
  // Taken after decoding, so with Reduce set these are the reduced sizes. The other two planes
  // must match them, because the copy below uses one index for all three.
  Width = int(Image->comps[0].w);
  Height = int(Image->comps[0].h);
  for (int c = 1; c < 3; c++)
    if (int(Image->comps[c].w) != Width || int(Image->comps[c].h) != Height)
      return Error = "subsampled components", false;
  uint8_t* D = Out.Reserve(size_t(Width) * size_t(Height) * 3);
  if (D == nullptr) return Error = "out of memory", false;
  const size_t N = size_t(Width) * size_t(Height);
  const OPJ_INT32 *R = Image->comps[0].data, *G = Image->comps[1].data, *B = Image->comps[2].data;
  for (size_t i = 0; i < N; i++) {
    // Samples are 32-bit integers; without the clamp an overshoot such as 260 would wrap to 4.
    D[i * 3] = uint8_t(std::clamp(R[i], 0, 255));
    D[i * 3 + 1] = uint8_t(std::clamp(G[i], 0, 255));
    D[i * 3 + 2] = uint8_t(std::clamp(B[i], 0, 255));
  }
  return true;
}

// Reads the header alone and decodes no pixels. The result counts resolutions, one more than the
// wavelet decompositions, and is -1 when the header cannot be read or has no component data.
int J2kResolutions(const uint8_t* Data, size_t Size) {
  TJ2kMemory M;
  TJ2kOpened O;
  if (!OpenJ2k(Data, Size, 0, M, O, nullptr)) return -1;
  TJ2kCodec& Codec = O.Codec;
  opj_codestream_info_v2_t* Info = opj_get_cstr_info(Codec.get());
  if (Info == nullptr) return -1;
  const int Levels = Info->m_default_tile_info.tccp_info != nullptr
                         ? int(Info->m_default_tile_info.tccp_info[0].numresolutions)
                         : -1;
  // Levels was copied out above, as this frees the tables it came from.
  opj_destroy_cstr_info(&Info);
  return Levels;
}

}  // namespace iebenchref
