// The JPEG 2000 module of the codec library: the decoder, encoder and image
// objects over openjpeg 2.5 (rules in ielibcamera.h), in a library of its
// own (librudiz64j2k.so) that librudiz64.so loads on first use
// (rudiz64modules.h).
//
// openjpeg reads and writes through callbacks over the program's stream
// provider, relative to the stream's position when the stream was attached.
// Its messages go to handlers that keep the first warning and the last
// error, which become the objects' error and warning texts.
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/codeclib/ielibcamera.h"
#include "platform/codeclib/rudiz64int.h"
#include "platform/codeclib/rudiz64modules.h"
#include "platform/rtl/bytereader.h"

namespace rudiz {
namespace {

// ---- stream and messages ----

// Bytes openjpeg sees in place of the stream's (a repaired view of a cut
// codestream): a few patched length fields, and an end marker after the
// bytes kept.
struct TJ2KPatch {
  int64_t Offset = 0;  // from the stream's base
  uint8_t Bytes[8] = {};
  int Count = 0;
};
struct TJ2KView {
  int64_t End = -1;  // stream bytes kept (-1: all)
  std::vector<TJ2KPatch> Patches;
  bool AppendEoc = false;
};

struct TJ2KStream {
  TIEComPtr<TIELibStreamProvider> Provider;
  int64_t Base = 0;
  int64_t Size = 0;  // bytes from Base to the end (reading)
  bool Input = true;
  // Reading goes through the view, at a position of its own.
  TJ2KView View;
  int64_t Pos = 0;
  int64_t Kept() const { return View.End < 0 ? Size : std::min(View.End, Size); }
  int64_t Total() const { return Kept() + (View.AppendEoc ? 2 : 0); }
};

// Count bytes of the stream (not of the view) from Offset; the bytes got.
int64_t ReadRaw(TJ2KStream& S, int64_t Offset, void* Buffer, int64_t Count) {
  if (Offset < 0 || Count <= 0 || !IESucceeded(S.Provider->seek(S.Base + Offset, 0))) return 0;
  int64_t Done = 0;
  while (Done < Count) {
    int64_t Got = 0;
    if (!IESucceeded(S.Provider->silent_read(static_cast<uint8_t*>(Buffer) + Done, Count - Done, &Got)) || Got <= 0)
      break;
    Done += Got;
  }
  return Done;
}

OPJ_SIZE_T StreamRead(void* Buffer, OPJ_SIZE_T Count, void* User) {
  TJ2KStream* S = static_cast<TJ2KStream*>(User);
  uint8_t* B = static_cast<uint8_t*>(Buffer);
  const int64_t Kept = S->Kept(), Want = int64_t(std::min<uint64_t>(Count, uint64_t(S->Total() - S->Pos)));
  if (S->Pos < 0 || Want <= 0) return OPJ_SIZE_T(-1);
  int64_t Got = 0;
  if (S->Pos < Kept) {
    Got = ReadRaw(*S, S->Pos, B, std::min(Want, Kept - S->Pos));
    for (const TJ2KPatch& P : S->View.Patches)
      for (int i = 0; i < P.Count; ++i)
        if (P.Offset + i >= S->Pos && P.Offset + i < S->Pos + Got) B[P.Offset + i - S->Pos] = P.Bytes[i];
  }
  // The end marker follows the kept bytes once they were all read.
  static const uint8_t Eoc[2] = {0xFF, 0xD9};
  if (S->Pos + Got >= Kept)
    for (; Got < Want; ++Got) B[Got] = Eoc[S->Pos + Got - Kept];
  if (Got <= 0) return OPJ_SIZE_T(-1);
  S->Pos += Got;
  return OPJ_SIZE_T(Got);
}
OPJ_SIZE_T StreamWrite(void* Buffer, OPJ_SIZE_T Count, void* User) {
  TJ2KStream* S = static_cast<TJ2KStream*>(User);
  int64_t Put = 0;
  if (!IESucceeded(S->Provider->silent_write(Buffer, int64_t(Count), &Put)) || Put != int64_t(Count))
    return OPJ_SIZE_T(-1);
  return OPJ_SIZE_T(Put);
}
OPJ_BOOL StreamSeek(OPJ_OFF_T Pos, void* User) {
  TJ2KStream* S = static_cast<TJ2KStream*>(User);
  if (S->Input) {
    if (Pos < 0 || Pos > S->Total()) return OPJ_FALSE;
    S->Pos = Pos;
    return OPJ_TRUE;
  }
  return IESucceeded(S->Provider->seek(S->Base + Pos, 0)) ? OPJ_TRUE : OPJ_FALSE;
}
OPJ_OFF_T StreamSkip(OPJ_OFF_T Count, void* User) {
  TJ2KStream* S = static_cast<TJ2KStream*>(User);
  if (S->Input) {
    // A skip is never past the end, nor before the start, of the view.
    const int64_t To = std::clamp<int64_t>(S->Pos + Count, 0, std::max(S->Total(), S->Pos));
    const int64_t Moved = To - S->Pos;
    S->Pos = To;
    return Moved;
  }
  int64_t Pos = 0, End = 0;
  if (!IESucceeded(S->Provider->tell(&Pos)) || !IESucceeded(S->Provider->size(&End))) return -1;
  if (Count > 0 && Pos + Count > End) {
    // The encoder skips over room it fills in later: the stream grows.
    if (!IESucceeded(S->Provider->seek(End, 0))) return -1;
    static const uint8_t Zeros[256] = {};
    for (int64_t Left = Pos + Count - End; Left > 0;) {
      const int64_t n = std::min<int64_t>(Left, sizeof(Zeros));
      int64_t Put = 0;
      if (!IESucceeded(S->Provider->silent_write(Zeros, n, &Put)) || Put != n) return -1;
      Left -= n;
    }
    return Count;
  }
  const int64_t To = std::clamp<int64_t>(Pos + Count, S->Base, std::max(End, Pos));
  if (!IESucceeded(S->Provider->seek(To, 0))) return -1;
  return To - Pos;
}

struct TMessages {
  std::string FirstWarning;
  std::string LastError;
};
void OnWarning(const char* Msg, void* User) {
  TMessages* M = static_cast<TMessages*>(User);
  if (M->FirstWarning.empty() && Msg != nullptr) {
    M->FirstWarning = Msg;
    while (!M->FirstWarning.empty() && M->FirstWarning.back() == '\n') M->FirstWarning.pop_back();
  }
}
void OnError(const char* Msg, void* User) {
  TMessages* M = static_cast<TMessages*>(User);
  if (Msg != nullptr) {
    M->LastError = Msg;
    while (!M->LastError.empty() && M->LastError.back() == '\n') M->LastError.pop_back();
  }
}
void OnInfo(const char*, void*) {}

struct TCodecDeleter {
  void operator()(opj_codec_t* C) const { opj_destroy_codec(C); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* S) const { opj_stream_destroy(S); }
};
struct TImageDeleter {
  void operator()(opj_image_t* I) const { opj_image_destroy(I); }
};
using TCodecPtr = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TOpjStreamPtr = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TOpjImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;

TOpjStreamPtr MakeOpjStream(TJ2KStream& S, bool Input) {
  TOpjStreamPtr O(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, Input ? OPJ_TRUE : OPJ_FALSE));
  if (!O) return O;
  opj_stream_set_user_data(O.get(), &S, nullptr);
  if (Input) {
    opj_stream_set_read_function(O.get(), StreamRead);
    opj_stream_set_user_data_length(O.get(), OPJ_UINT64(std::max<int64_t>(0, S.Total())));
  } else {
    opj_stream_set_write_function(O.get(), StreamWrite);
  }
  opj_stream_set_skip_function(O.get(), StreamSkip);
  opj_stream_set_seek_function(O.get(), StreamSeek);
  return O;
}

void AttachMessages(opj_codec_t* C, TMessages& M) {
  opj_set_warning_handler(C, OnWarning, &M);
  opj_set_error_handler(C, OnError, &M);
  opj_set_info_handler(C, OnInfo, &M);
}

bool BindStream(TIELibStream* Stream, TJ2KStream& S, bool Input) {
  if (Stream == nullptr) return false;
  S.Input = Input;
  if (!IESucceeded(Stream->GetProvider(S.Provider.Put())) || !S.Provider) return false;
  int64_t End = 0;
  if (!IESucceeded(S.Provider->tell(&S.Base))) return false;
  if (Input) {
    if (!IESucceeded(S.Provider->size(&End))) return false;
    S.Size = std::max<int64_t>(0, End - S.Base);
  }
  return true;
}

// ---- cut codestreams ----

// Where a codestream ends before its end marker, found by walking its
// markers: the main header, then each tile-part by its length (Psot). From
// a cut tile-part header openjpeg 2.5.0 reads on into nothing and fails, and
// its lenient decoding of a cut tile-part at a reduced size reads outside
// its buffers; so openjpeg gets a repaired view: whole marker segments, the
// cut tile-part's length set to the bytes it has (full size, lenient) or no
// cut tile-part at all (reduced, strict), and an end marker.
struct TJ2KCut {
  enum TWhere { None, MainHeader, TilePartHeader, TileData, EndMarker };
  TWhere Where = None;
  int64_t Present = 0;   // codestream bytes present
  int64_t Missing = -1;  // bytes the cut tile-part lacks (-1: not known)
  int64_t Tile = -1;     // tile of the cut tile-part
  int64_t Tiles = 0, TilesReached = 0;
  int64_t WholeRows = 0;  // rows from the top (full size) that only whole tiles cover
  int64_t Y0 = 0;         // the image's origin row on the reference grid
  bool HasData = false;       // a tile-part's data begin before the cut
  bool HasWholePart = false;  // a whole tile-part lies before the cut
  TJ2KView Lenient, Whole;

  // What the cut costs, for a decoding at 1/2^Reduce of the size, of the
  // whole tile-parts only or with the cut one.
  std::string Text(int Reduce, bool WholeOnly) const {
    std::string T = "the codestream is cut after " + std::to_string(Present) + " bytes";
    switch (Where) {
      case MainHeader: return T + " inside its main header (truncated file?)";
      case TilePartHeader:
        T += " inside a tile-part header";
        if (Tile >= 0) T += " of tile " + std::to_string(Tile);
        break;
      case TileData:
        T += " inside the data of tile " + std::to_string(Tile);
        if (Missing > 0) T += " (" + std::to_string(Missing) + " bytes missing)";
        break;
      default:
        if (HasData) T += ", before its end marker";
    }
    if (!HasData) return T + ", before any tile data";
    if (WholeOnly && !HasWholePart) return T + (Reduce > 0 ? ": no tile-part is whole, a reduced image needs one" : ": no tile-part is whole");
    const int64_t NotReached = Tiles - TilesReached;
    if (NotReached > 0) T += "; " + std::to_string(NotReached) + " of " + std::to_string(Tiles) + " tiles not reached";
    const int64_t Rows = Reduce > 0 ? Reduced(Y0 + WholeRows, Reduce) - Reduced(Y0, Reduce) : WholeRows;
    T += Rows > 0 ? "; rows 0 to " + std::to_string(Rows - 1) + " are whole" : "; no row is whole";
    if (WholeOnly && Where == TileData) T += Reduce > 0 ? ", the cut tile-part is left out at the reduced size" : ", the cut tile-part is left out";
    return T;
  }
  static int64_t Reduced(int64_t V, int R) { return (V + (int64_t(1) << R) - 1) >> R; }
};

// A 4- or 8-byte big-endian length field.
TJ2KPatch BigEndianPatch(int64_t Offset, uint64_t V, int Count) {
  TJ2KPatch P;
  P.Offset = Offset;
  P.Count = Count;
  if (Count == 8)
    IEPutBE64(P.Bytes, V);
  else
    IEPutBE32(P.Bytes, uint32_t(V));
  return P;
}

// Walks the codestream from Cs (after the JP2 boxes) to Limit, the end of
// the bytes present (stream offsets). Damage other than a cut is left to
// openjpeg (Where stays None).
TJ2KCut FindCodestreamCut(TJ2KStream& S, int64_t Cs, int64_t Limit) {
  TJ2KCut C;
  uint8_t B[40];
  // N bytes at At into B when all of them lie before the limit.
  auto Read = [&](int64_t At, int64_t N) { return At + N <= Limit && ReadRaw(S, At, B, N) == N; };
  if (!Read(Cs, 2) || IEGetBE16(B) != 0xFF4F) return C;
  auto CutAt = [&](TJ2KCut::TWhere W, int64_t At) {
    C.Where = W;
    C.Present = At - Cs;
    return C;
  };
  // Main header: marker segments up to the first tile-part.
  uint32_t Xsiz = 0, Ysiz = 0, YOsiz = 0, XTsiz = 0, YTsiz = 0, XTOsiz = 0, YTOsiz = 0;
  int64_t p = Cs + 2;
  while (p < Limit) {
    if (!Read(p, 2)) return CutAt(TJ2KCut::MainHeader, Limit);
    if (IEGetBE16(B) == 0xFF90) break;
    if (!Read(p, 4)) return CutAt(TJ2KCut::MainHeader, Limit);
    const uint16_t M = IEGetBE16(B), L = IEGetBE16(B + 2);
    if ((M >> 8) != 0xFF || L < 2) return C;
    if (M == 0xFF51) {
      if (!Read(p + 4, 36)) return CutAt(TJ2KCut::MainHeader, Limit);
      Xsiz = IEGetBE32(B + 2), Ysiz = IEGetBE32(B + 6), YOsiz = IEGetBE32(B + 14);
      XTsiz = IEGetBE32(B + 18), YTsiz = IEGetBE32(B + 22), XTOsiz = IEGetBE32(B + 26), YTOsiz = IEGetBE32(B + 30);
    }
    p += 2 + int64_t(L);
    if (p > Limit) return CutAt(TJ2KCut::MainHeader, Limit);
  }
  if (XTsiz == 0 || YTsiz == 0 || Xsiz <= XTOsiz || Ysiz <= YTOsiz || Ysiz <= YOsiz) return C;
  const int64_t TilesX = (int64_t(Xsiz) - XTOsiz + XTsiz - 1) / XTsiz;
  const int64_t TilesY = (int64_t(Ysiz) - YTOsiz + YTsiz - 1) / YTsiz;
  C.Tiles = TilesX * TilesY;
  C.Y0 = YOsiz;
  // Tile-parts: each from its SOT marker over Psot bytes.
  struct TTile {
    int Parts = 0, Declared = 0;
    bool Cut = false;
  };
  std::map<int64_t, TTile> Seen;
  int64_t CutPart = -1;  // offset of the cut tile-part's SOT
  for (;;) {
    if (p >= Limit) {
      C.Where = TJ2KCut::EndMarker;
      break;
    }
    if (!Read(p, 12)) {
      if (Read(p, 2) && IEGetBE16(B) == 0xFFD9) return C;  // whole
      if (Read(p, 2) && IEGetBE16(B) != 0xFF90) return C;
      C.Where = TJ2KCut::TilePartHeader;
      C.Tile = Read(p, 6) ? IEGetBE16(B + 4) : -1;
      CutPart = p;
      break;
    }
    if (IEGetBE16(B) == 0xFFD9) return C;  // whole
    const int64_t Isot = IEGetBE16(B + 4), Psot = IEGetBE32(B + 6), TNsot = B[11];
    if (IEGetBE16(B) != 0xFF90 || IEGetBE16(B + 2) != 10 || Isot >= C.Tiles || (Psot != 0 && Psot < 14)) return C;
    // The tile-part header's marker segments up to the start of its data.
    int64_t q = p + 12;
    bool HeaderCut = false;
    for (;;) {
      if (!Read(q, 2)) {
        HeaderCut = true;
        break;
      }
      if (IEGetBE16(B) == 0xFF93) break;
      if (!Read(q, 4)) {
        HeaderCut = true;
        break;
      }
      if (B[0] != 0xFF || IEGetBE16(B + 2) < 2) return C;
      q += 2 + IEGetBE16(B + 2);
      if (Psot != 0 && q + 2 > p + Psot) return C;  // the header overruns its tile-part
    }
    C.Tile = Isot;
    // A tile-part cut before its first data byte counts as cut in its
    // header (openjpeg fails on a tile-part without data).
    if (HeaderCut || q + 2 >= Limit) {
      C.Where = TJ2KCut::TilePartHeader;
      CutPart = p;
      if (const auto It = Seen.find(Isot); It != Seen.end()) It->second.Cut = true;
      break;
    }
    TTile& T = Seen[Isot];
    T.Declared = int(TNsot);
    ++T.Parts;
    C.HasData = true;
    if (Psot == 0 || p + Psot > Limit) {
      // Psot 0: the tile-part runs to the end marker, which ends the
      // codestream (but for a few bytes of padding, as DICOM adds).
      if (Psot == 0)
        for (int64_t e = Limit; e >= std::max(q + 4, Limit - 8); --e)
          if (Read(e - 2, 2) && IEGetBE16(B) == 0xFFD9) return C;
      C.Where = TJ2KCut::TileData;
      C.Missing = Psot == 0 ? -1 : p + Psot - Limit;
      T.Cut = true;
      CutPart = p;
      break;
    }
    C.HasWholePart = true;
    p += Psot;
  }
  C.Present = Limit - Cs;
  C.TilesReached = int64_t(Seen.size());
  // Rows that whole tiles cover, tile row by tile row from the top.
  for (int64_t ty = 0; ty < TilesY; ++ty) {
    bool Whole = true;
    for (int64_t tx = 0; tx < TilesX && Whole; ++tx) {
      const auto It = Seen.find(ty * TilesX + tx);
      Whole = It != Seen.end() && !It->second.Cut && (It->second.Declared == 0 || It->second.Parts == It->second.Declared);
    }
    if (!Whole) break;
    C.WholeRows = std::max<int64_t>(0, std::min<int64_t>(Ysiz, int64_t(YTOsiz) + (ty + 1) * YTsiz) - YOsiz);
  }
  // The views: full size keeps the cut tile-part's data with its length set
  // to them; reduced keeps whole tile-parts only.
  C.Lenient.AppendEoc = C.Whole.AppendEoc = true;
  C.Lenient.End = C.Whole.End = CutPart >= 0 ? CutPart : Limit;
  if (C.Where == TJ2KCut::TileData) {
    C.Lenient.End = Limit;
    if (C.Missing > 0) C.Lenient.Patches.push_back(BigEndianPatch(CutPart + 6, uint64_t(Limit - CutPart), 4));
  }
  return C;
}

// The cut of the data at the stream's base: a codestream, or a JP2 file's
// codestream box (whose length the views then set to what they hold).
TJ2KCut FindCut(TJ2KStream& S, bool Jp2) {
  if (!Jp2) return FindCodestreamCut(S, 0, S.Size);
  uint8_t B[16];
  int64_t Pos = 0;
  for (int n = 0; n < 4096 && Pos < S.Size; ++n) {
    if (ReadRaw(S, Pos, B, 8) != 8) break;
    uint64_t Len = IEGetBE32(B);
    int Header = 8;
    if (Len == 1) {
      if (ReadRaw(S, Pos, B, 16) != 16) break;
      Len = IEGetBE64(B + 8);
      Header = 16;
    } else if (Len == 0) {
      Len = uint64_t(S.Size - Pos);
    }
    if (Len < uint64_t(Header)) break;
    if (IEGetBE32(B + 4) == 0x6A703263) {  // "jp2c"
      const bool BoxCut = Len > uint64_t(S.Size - Pos);
      TJ2KCut C = FindCodestreamCut(S, Pos + Header, BoxCut ? S.Size : Pos + int64_t(Len));
      if (C.Where == TJ2KCut::None || C.Where == TJ2KCut::MainHeader) return C;
      for (TJ2KView* V : {&C.Lenient, &C.Whole}) {
        const uint64_t NewLen = uint64_t(V->End + 2 - Pos);
        if (IEGetBE32(B) == 0) continue;  // runs to the end of the file, as the view does
        V->Patches.push_back(Header == 16 ? BigEndianPatch(Pos + 8, NewLen, 8)
                                          : BigEndianPatch(Pos, NewLen <= UINT32_MAX ? NewLen : 0, 4));
      }
      return C;
    }
    if (Len > uint64_t(S.Size - Pos)) break;
    Pos += int64_t(Len);
  }
  return TJ2KCut();
}

// v (0 .. 2^From - 1) on the scale 0 .. 2^To - 1, rounded.
inline uint32_t Stretch(uint32_t V, int From, int To) {
  if (From == To) return V;
  const uint64_t MaxFrom = (uint64_t(1) << From) - 1, MaxTo = (uint64_t(1) << To) - 1;
  return uint32_t((uint64_t(V) * MaxTo * 2 + MaxFrom) / (MaxFrom * 2));
}

// ---- decoded region ----

class TDecodedImage final : public TLibObject<TIELibJP2KImage> {
public:
  TDecodedImage(TOpjImagePtr Image, int32_t Y0, int32_t W, int32_t H, bool Sycc, int AlphaIndex, int Depth)
      : fImage(std::move(Image)), fY0(Y0), fW(W), fH(H), fSycc(Sycc), fAlpha(AlphaIndex), fDepth(Depth) {
    const int N = int(fImage->numcomps);
    fColors = std::min(AlphaIndex >= 0 ? N - 1 : N, 3);
    if (fColors == 2) fColors = 1;
  }
  HRESULT IsValid(int32_t* V) override { return Out(V, -1); }
  HRESULT HasAlpha(int32_t* V) override { return Out(V, fAlpha >= 0 ? -1 : 0); }
  HRESULT GetRow(int32_t Row, void* ScanLine, void* AlphaLine, int32_t PixelFormat) override {
    if (ScanLine == nullptr) return IE_E_POINTER;
    const int r = Row - fY0;
    if (r < 0 || r >= fH) return Fail(IE_E_INVALIDARG, "row outside the decoded region");
    int TargetDepth = 0;
    switch (PixelFormat) {
      case IELIB_PF_1G: TargetDepth = 1; break;
      case IELIB_PF_8G:
      case IELIB_PF_24RGB: TargetDepth = 8; break;
      case IELIB_PF_16G:
      case IELIB_PF_48RGB: TargetDepth = 16; break;
      default: return Fail(IE_E_INVALIDARG, "pixel format not served");
    }
    uint8_t* D8 = static_cast<uint8_t*>(ScanLine);
    uint16_t* D16 = static_cast<uint16_t*>(ScanLine);
    if (PixelFormat == IELIB_PF_1G) std::memset(D8, 0, (size_t(fW) + 7) / 8);
    for (int x = 0; x < fW; ++x) {
      uint32_t C[3];
      int Prec = 0;
      Pixel(x, r, C, Prec);
      const int P = Prec > 16 ? 16 : Prec;
      for (uint32_t& c : C) {
        if (Prec > 16) c >>= Prec - 16;
        c = Stretch(c, P, TargetDepth);
      }
      switch (PixelFormat) {
        case IELIB_PF_1G:
          if (C[0] != 0) D8[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case IELIB_PF_8G: D8[x] = uint8_t(C[0]); break;
        case IELIB_PF_16G: D16[x] = uint16_t(C[0]); break;
        case IELIB_PF_24RGB:
          D8[3 * x] = uint8_t(C[2]);
          D8[3 * x + 1] = uint8_t(C[1]);
          D8[3 * x + 2] = uint8_t(C[0]);
          break;
        default:
          D16[3 * x] = uint16_t(C[0]);
          D16[3 * x + 1] = uint16_t(C[1]);
          D16[3 * x + 2] = uint16_t(C[2]);
      }
    }
    if (AlphaLine != nullptr && fAlpha >= 0) {
      uint8_t* A = static_cast<uint8_t*>(AlphaLine);
      const opj_image_comp_t& Comp = fImage->comps[fAlpha];
      const int Prec = std::clamp<int>(int(Comp.prec), 1, 31);
      for (int x = 0; x < fW; ++x) {
        uint32_t V = Sample(Comp, x, r);
        if (Prec > 16) V >>= Prec - 16;
        A[x] = uint8_t(Stretch(V, std::min(Prec, 16), 8));
      }
    }
    return IE_S_OK;
  }
  HRESULT PutTileRow(int32_t, const void*, const void*, int32_t, int32_t, int32_t, int32_t) override {
    return Fail(IE_E_UNEXPECTED, "a decoded image takes no rows");
  }

private:
  static HRESULT Out(int32_t* P, int32_t V) {
    if (P == nullptr) return IE_E_POINTER;
    *P = V;
    return IE_S_OK;
  }
  // Sample of a component at region pixel (x, r), unsigned, clamped to its
  // precision. Subsampled components are mapped in proportion (each sample
  // repeated over the pixels it covers).
  uint32_t Sample(const opj_image_comp_t& Comp, int x, int r) const {
    if (Comp.data == nullptr || Comp.w == 0 || Comp.h == 0) return 0;
    const size_t sx = std::min<size_t>(Comp.w - 1, size_t(x) * Comp.w / size_t(fW));
    const size_t sy = std::min<size_t>(Comp.h - 1, size_t(r) * Comp.h / size_t(fH));
    int64_t V = Comp.data[sy * Comp.w + sx];
    const int Prec = std::clamp<int>(int(Comp.prec), 1, 31);
    if (Comp.sgnd) V += int64_t(1) << (Prec - 1);
    return uint32_t(std::clamp<int64_t>(V, 0, (int64_t(1) << Prec) - 1));
  }
  void Pixel(int x, int r, uint32_t (&C)[3], int& Prec) const {
    Prec = std::clamp<int>(int(fImage->comps[0].prec), 1, 31);
    if (fColors < 3) {
      C[0] = C[1] = C[2] = Sample(fImage->comps[0], x, r);
      return;
    }
    for (int c = 0; c < 3; ++c) C[c] = Sample(fImage->comps[c], x, r);
    // Components of other precisions are brought to the first one's.
    for (int c = 1; c < 3; ++c) {
      const int Pc = std::clamp<int>(int(fImage->comps[c].prec), 1, 31);
      if (Pc != Prec) C[c] = uint32_t(std::min<uint64_t>((uint64_t(1) << Prec) - 1, Stretch(C[c], std::min(Pc, 31), std::min(Prec, 31))));
    }
    if (fSycc) {
      // The JFIF equations as the reference tools apply them.
      const int Offset = 1 << (Prec - 1), Upb = int((int64_t(1) << Prec) - 1);
      const int Y = int(C[0]), Cb = int(C[1]) - Offset, Cr = int(C[2]) - Offset;
      const int R = Y + int(1.402 * float(Cr));
      const int G = Y - int(0.344 * float(Cb) + 0.714 * float(Cr));
      const int B = Y + int(1.772 * float(Cb));
      C[0] = uint32_t(std::clamp(R, 0, Upb));
      C[1] = uint32_t(std::clamp(G, 0, Upb));
      C[2] = uint32_t(std::clamp(B, 0, Upb));
    }
  }

  TOpjImagePtr fImage;
  int32_t fY0, fW, fH;
  bool fSycc;
  int fAlpha;
  int fDepth;
  int fColors = 1;
};

// ---- decoder ----

class TJ2KDecoder final : public TLibObject<TIELibJP2KDecoder> {
public:
  HRESULT SetOption(int32_t Value) override {
    fLenient = Value == 2;
    return IE_S_OK;
  }
  HRESULT SetStream(TIELibStream* Stream) override {
    fStream = TJ2KStream();
    fCutFound = fWholeOnly = false;
    if (!BindStream(Stream, fStream, true)) return Fail(IE_E_INVALIDARG, "the stream cannot be used");
    return IE_S_OK;
  }
  HRESULT SetLimits(int32_t MaxTiles, int32_t MaxComponents) override {
    fMaxTiles = std::max(0, MaxTiles);
    fMaxComponents = std::max(0, MaxComponents);
    return IE_S_OK;
  }
  HRESULT ReadHeader(int32_t Format, TIEJ2KHeader* H) override {
    if (H == nullptr) return IE_E_POINTER;
    *H = TIEJ2KHeader();
    if (!fStream.Provider) return Fail(IE_E_UNEXPECTED, "no stream attached");
    if (Format != IEJ2K_FORMAT_J2K && Format != IEJ2K_FORMAT_JP2) return Fail(IE_E_INVALIDARG, "unknown stream format");
    fFormat = Format;
    fHeader = TIEJ2KHeader();
    if (!Open()) {
      Fail(IE_S_OK, fCut.Where != TJ2KCut::None && !fCut.HasData ? Cut(fCut.Text(0, false))
                    : fMessages.LastError.empty()     ? "the header cannot be read"
                                                      : fMessages.LastError.c_str());
      return IE_S_OK;
    }
    const opj_image_t* I = fImage.get();
    TIEJ2KHeader R;
    R.Width = int32_t(I->x1 - I->x0);
    R.Height = int32_t(I->y1 - I->y0);
    R.Channels = int32_t(I->numcomps);
    const int Prec = int(I->comps[0].prec);
    R.BitsPerSample = Prec;
    R.OutputDepth = Prec == 1 && I->numcomps <= 2 ? 1 : Prec <= 8 ? 8 : 16;
    fAlphaIndex = -1;
    for (uint32_t c = 0; c < I->numcomps; ++c)
      if (I->comps[c].alpha != 0) fAlphaIndex = int(c);
    if (fAlphaIndex < 0 && (I->numcomps == 2 || I->numcomps == 4)) fAlphaIndex = int(I->numcomps) - 1;
    R.HasAlpha = fAlphaIndex >= 0 ? -1 : 0;
    fSycc = I->color_space == OPJ_CLRSPC_SYCC || I->color_space == OPJ_CLRSPC_EYCC;
    // A bare codestream says nothing of its colours: subsampled chroma
    // means YCbCr, as the reference tools take it.
    if (I->color_space == OPJ_CLRSPC_UNKNOWN || I->color_space == OPJ_CLRSPC_UNSPECIFIED)
      fSycc = I->numcomps >= 3 && I->comps[0].dx == 1 && I->comps[0].dy == 1 && I->comps[1].dx != 1;
    R.ColorSpace = I->numcomps <= 2 ? IEJ2K_CS_GRAY : fSycc ? IEJ2K_CS_YCBCR : IEJ2K_CS_RGB;
    if (I->color_space == OPJ_CLRSPC_GRAY) R.ColorSpace = IEJ2K_CS_GRAY;
    R.Levels = fLevels;
    R.TileCount = fTiles;
    if (R.Width <= 0 || R.Height <= 0 || I->numcomps == 0) {
      Fail(IE_S_OK, "the image has no pixels");
      fImage.reset();
      return IE_S_OK;
    }
    R.Ok = -1;
    fHeader = R;
    *H = R;
    return IE_S_OK;
  }
  HRESULT SetReduce(int32_t Reduce) override {
    fReduce = std::clamp(Reduce, 0, std::max(0, fLevels));
    // openjpeg 2.5.0 reads out of bounds when it decodes a reduced image
    // leniently from a codestream that declares more layers than it holds,
    // or from a cut one: reduced decoding is strict, of whole tile-parts
    // (the header is read again for it).
    if (fReduce > 0 && fLenient) fImage.reset();
    return IE_S_OK;
  }
  HRESULT DecodeRegion(int32_t X0, int32_t Y0, int32_t X1, int32_t Y1, TIELibJP2KImage** Out) override {
    if (Out == nullptr) return IE_E_POINTER;
    *Out = nullptr;
    if (fHeader.Ok == 0) return Fail(IE_S_OK, "no header was read");
    // A cut codestream without tile data to show fails at once.
    if (fLenient && fCut.Where != TJ2KCut::None && (!fCut.HasData || (fReduce > 0 && !fCut.HasWholePart)))
      return Fail(IE_S_OK, Cut(fCut.Text(fReduce, true)));
    TOpjImagePtr Decoded;
    bool Ok = false;
    if (!Decode(X0, Y0, X1, Y1, Decoded, Ok)) return Fail(IE_S_OK, fWhy.c_str());
    // openjpeg 2.5.0 gives up on some cut tile-parts (when a packet header
    // must end in a marker that is not there): the whole tile-parts before
    // it still give their tiles.
    if (!Ok && fLenient && !fWholeOnly && fCut.Where == TJ2KCut::TileData && fCut.HasWholePart) {
      fWholeOnly = true;
      if (!Decode(X0, Y0, X1, Y1, Decoded, Ok)) return Fail(IE_S_OK, fWhy.c_str());
    }
    const std::string CutText =
        fCut.Where == TJ2KCut::None ? std::string() : fCut.Text(fReduce, fReduce > 0 || fWholeOnly);
    if (!Ok) {
      if (!fLenient || !Usable(Decoded.get(), X1 - X0, Y1 - Y0)) {
        const char* Reason = Why("the image cannot be decoded");
        return Fail(IE_S_OK, CutText.empty() ? Reason : Cut(CutText + " (" + Reason + ")"));
      }
      if (fMessages.FirstWarning.empty()) fMessages.FirstWarning = Why("the codestream ends early");
    }
    if (!CutText.empty()) fCutWarning = CutText;
    if (!Usable(Decoded.get(), X1 - X0, Y1 - Y0)) return Fail(IE_S_OK, "the decoder gave components of unexpected sizes");
    TDecodedImage* D = new (std::nothrow)
        TDecodedImage(std::move(Decoded), Y0, X1 - X0, Y1 - Y0, fSycc, fAlphaIndex, fHeader.OutputDepth);
    if (D == nullptr) return IE_E_OUTOFMEMORY;
    return HandOut<TIELibJP2KImage>(D, Out);
  }
  HRESULT GetWarning(const char** Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    *Text = fCutWarning.empty() ? fMessages.FirstWarning.c_str() : fCutWarning.c_str();
    return IE_S_OK;
  }

private:
  const char* Why(const char* Default) {
    fWhy = fMessages.LastError.empty() ? Default : fMessages.LastError;
    return fWhy.c_str();
  }
  // Text as the reason (of a cut, or of our own checks).
  const char* Cut(std::string Text) {
    fWhy = std::move(Text);
    return fWhy.c_str();
  }
  // One decoding of the region into Decoded (Ok: openjpeg's verdict);
  // false, with the reason in fWhy, when it could not be asked for.
  bool Decode(int32_t X0, int32_t Y0, int32_t X1, int32_t Y1, TOpjImagePtr& Decoded, bool& Ok) {
    Ok = false;
    // After a decode, openjpeg cannot decode another area of a tiled
    // codestream with the same codec: read the header again.
    if (!fImage && !Open()) {
      Why("the header cannot be read again");
      return false;
    }
    const opj_image_t* I = fImage.get();
    const int Shift = fReduce;
    // A reduced image keeps the grid positions that are multiples of 2^Shift:
    // with an origin that is none, it is a sample shorter than half.
    const auto Reduced = [Shift](int64_t V) { return (V + (int64_t(1) << Shift) - 1) >> Shift; };
    const int64_t RW = Reduced(I->x1) - Reduced(I->x0), RH = Reduced(I->y1) - Reduced(I->y0);
    if (X0 < 0 || Y0 < 0 || X1 <= X0 || Y1 <= Y0 || X1 > RW || Y1 > RH) {
      Cut("region outside the image");
      return false;
    }
    auto Full = [Shift](int64_t Origin, int64_t End, int32_t V) {
      return OPJ_INT32(std::min<int64_t>(End, Origin + (int64_t(V) << Shift)));
    };
    if (!opj_set_decoded_resolution_factor(fCodec.get(), OPJ_UINT32(fReduce)) ||
        !opj_set_decode_area(fCodec.get(), fImage.get(), Full(I->x0, I->x1, X0), Full(I->y0, I->y1, Y0),
                             X1 == RW ? OPJ_INT32(I->x1) : Full(I->x0, I->x1, X1),
                             Y1 == RH ? OPJ_INT32(I->y1) : Full(I->y0, I->y1, Y1))) {
      fImage.reset();
      Why("the region cannot be set");
      return false;
    }
    try {
      Ok = opj_decode(fCodec.get(), fOpjStream.get(), fImage.get()) && opj_end_decompress(fCodec.get(), fOpjStream.get());
    } catch (...) {
      Ok = false;
    }
    Decoded = std::move(fImage);
    return true;
  }
  // Every component has samples for the region asked (the proportional
  // mapping needs at least one per component).
  static bool Usable(const opj_image_t* I, int32_t W, int32_t H) {
    if (I == nullptr || I->numcomps == 0 || W <= 0 || H <= 0) return false;
    for (uint32_t c = 0; c < I->numcomps; ++c)
      if (I->comps[c].data == nullptr || I->comps[c].w == 0 || I->comps[c].h == 0) return false;
    return true;
  }
  // A new codec over the stream from its start, with the main header read.
  bool Open() {
    fImage.reset();
    fOpjStream.reset();
    fCodec.reset();
    // The view openjpeg reads: the stream as it is, or a cut codestream
    // repaired for a lenient decoding (strict, of whole tile-parts, when
    // reduced).
    if (!fCutFound) {
      fCut = FindCut(fStream, fFormat == IEJ2K_FORMAT_JP2);
      fCutFound = true;
    }
    fStream.View = TJ2KView();
    if (fLenient && fCut.Where != TJ2KCut::None && fCut.Where != TJ2KCut::MainHeader)
      fStream.View = fReduce > 0 || fWholeOnly ? fCut.Whole : fCut.Lenient;
    fStream.Pos = 0;
    fCodec.reset(opj_create_decompress(fFormat == IEJ2K_FORMAT_JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    fOpjStream = MakeOpjStream(fStream, true);
    if (!fCodec || !fOpjStream) return false;
    AttachMessages(fCodec.get(), fMessages);
    opj_dparameters_t P;
    opj_set_default_decoder_parameters(&P);
    if (!opj_setup_decoder(fCodec.get(), &P)) return false;
    opj_decoder_set_strict_mode(fCodec.get(), fLenient && fReduce == 0 && !fWholeOnly ? OPJ_FALSE : OPJ_TRUE);
    opj_image_t* I = nullptr;
    bool Ok = false;
    try {
      Ok = opj_read_header(fOpjStream.get(), fCodec.get(), &I);
    } catch (...) {
      Ok = false;
    }
    fImage.reset(I);
    if (!Ok || !fImage) {
      fImage.reset();
      return false;
    }
    fLevels = 0;
    fTiles = 0;
    if (opj_codestream_info_v2_t* Info = opj_get_cstr_info(fCodec.get())) {
      fTiles = int64_t(Info->tw) * Info->th > INT32_MAX ? INT32_MAX : int32_t(Info->tw * Info->th);
      int Levels = 33;
      if (Info->m_default_tile_info.tccp_info != nullptr)
        for (uint32_t c = 0; c < Info->nbcomps; ++c)
          Levels = std::min<int>(Levels, int(Info->m_default_tile_info.tccp_info[c].numresolutions) - 1);
      fLevels = Levels == 33 ? 0 : std::max(0, Levels);
      opj_destroy_cstr_info(&Info);
    }
    if ((fMaxTiles > 0 && fTiles > fMaxTiles) || (fMaxComponents > 0 && int64_t(fImage->numcomps) > fMaxComponents)) {
      fMessages.LastError = "the header declares " + std::to_string(fTiles) + " tiles and " +
                            std::to_string(fImage->numcomps) + " components, above the bounds";
      fImage.reset();
      return false;
    }
    return true;
  }

  TJ2KStream fStream;
  TMessages fMessages;
  TCodecPtr fCodec;
  TOpjStreamPtr fOpjStream;
  TOpjImagePtr fImage;
  TIEJ2KHeader fHeader;
  TJ2KCut fCut;
  bool fCutFound = false;
  bool fWholeOnly = false;  // the cut tile-part is left out
  std::string fWhy, fCutWarning;
  int32_t fFormat = IEJ2K_FORMAT_J2K;
  bool fLenient = false;
  bool fSycc = false;
  int fAlphaIndex = -1;
  int fLevels = 0;
  int32_t fTiles = 0;
  int32_t fReduce = 0;
  int32_t fMaxTiles = 0, fMaxComponents = 0;
};

// ---- image to encode ----

class TEncodeImage final : public TLibObject<TIELibJP2KImage> {
public:
  int32_t W = 0, H = 0, Code = 0, Bits = 8, TW = 0, TH = 0;
  bool Alpha = false, SubH = false, SubV = false;
  TOpjImagePtr Image;
  // The tile being filled: one plane of samples per component, sums for the
  // subsampled chroma with their counts.
  int32_t CurX = -1, CurY = -1, CurW = 0, CurH = 0;
  std::vector<std::vector<int32_t>> Planes;
  std::vector<std::vector<uint8_t>> Counts;

  int Colors() const { return Code == IEJ2K_CS_GRAY ? 1 : 3; }
  int Components() const { return Colors() + (Alpha ? 1 : 0); }
  static int64_t CeilDiv(int64_t A, int64_t B) { return (A + B - 1) / B; }
  int Dx(int c) const { return Code == IEJ2K_CS_YCBCR && SubH && (c == 1 || c == 2) ? 2 : 1; }
  int Dy(int c) const { return Code == IEJ2K_CS_YCBCR && SubV && (c == 1 || c == 2) ? 2 : 1; }
  int64_t CompW(int c) const { return CeilDiv(CurX + CurW, Dx(c)) - CeilDiv(CurX, Dx(c)); }
  int64_t CompH(int c) const { return CeilDiv(CurY + CurH, Dy(c)) - CeilDiv(CurY, Dy(c)); }

  HRESULT IsValid(int32_t* V) override {
    if (V == nullptr) return IE_E_POINTER;
    *V = Image ? -1 : 0;
    return IE_S_OK;
  }
  HRESULT HasAlpha(int32_t* V) override {
    if (V == nullptr) return IE_E_POINTER;
    *V = Alpha ? -1 : 0;
    return IE_S_OK;
  }
  HRESULT GetRow(int32_t, void*, void*, int32_t) override {
    return Fail(IE_E_UNEXPECTED, "an image to encode gives no rows");
  }
  // One tile of the whole picture, no component subsampled: the rows go
  // straight into the image's own planes, which openjpeg then codes in place
  // (a tile handed over separately would be copied twice more).
  bool Whole() const { return TW >= W && TH >= H && Dx(1) == 1 && Dy(1) == 1; }

  // The planes of the whole picture, made on the first row. False without
  // memory, or once the encoder took them over.
  bool WholePlanes() {
    if (Taken) return false;
    if (RowsPut.empty()) {
      try {
        RowsPut.assign(size_t(H), 0);
      } catch (...) {
        return false;
      }
    }
    const size_t Bytes = size_t(W) * size_t(H) * sizeof(OPJ_INT32);
    for (int c = 0; c < Components(); ++c) {
      opj_image_comp_t& C = Image->comps[c];
      if (C.data == nullptr) C.data = static_cast<OPJ_INT32*>(opj_image_data_alloc(Bytes));
      if (C.data == nullptr) return false;
    }
    return true;
  }

  // The planes handed to the encoder, rows never put cleared first. Null
  // without memory or when already handed over.
  opj_image_t* TakeWhole() {
    if (!WholePlanes()) return nullptr;
    for (int64_t y = 0; y < H; ++y)
      if (RowsPut[size_t(y)] == 0)
        for (int c = 0; c < Components(); ++c)
          std::memset(Image->comps[c].data + y * W, 0, size_t(W) * sizeof(OPJ_INT32));
    Taken = true;
    return Image.get();
  }

  HRESULT PutTileRow(int32_t I, const void* ScanLine, const void* AlphaLine, int32_t X, int32_t Y, int32_t TileW,
                     int32_t TileH) override {
    if (ScanLine == nullptr) return IE_E_POINTER;
    if (X < 0 || Y < 0 || TileW <= 0 || TileH <= 0 || X + int64_t(TileW) > W || Y + int64_t(TileH) > H || I < 0 ||
        I >= TileH)
      return Fail(IE_E_INVALIDARG, "tile row outside the image");
    if (Whole()) {
      if (!WholePlanes()) return Taken ? Fail(IE_E_UNEXPECTED, "the image was already encoded") : IE_E_OUTOFMEMORY;
      PutWholeRow(Y + I, ScanLine, AlphaLine);
      return IE_S_OK;
    }
    if (X != CurX || Y != CurY || TileW != CurW || TileH != CurH) {
      CurX = X, CurY = Y, CurW = TileW, CurH = TileH;
      try {
        Planes.assign(size_t(Components()), {});
        Counts.assign(size_t(Components()), {});
        for (int c = 0; c < Components(); ++c) {
          Planes[c].assign(size_t(CompW(c) * CompH(c)), 0);
          if (Dx(c) != 1 || Dy(c) != 1) Counts[c].assign(Planes[c].size(), 0);
        }
      } catch (...) {
        CurX = -1;
        return IE_E_OUTOFMEMORY;
      }
    }
    const uint8_t* S8 = static_cast<const uint8_t*>(ScanLine);
    const uint16_t* S16 = static_cast<const uint16_t*>(ScanLine);
    const uint8_t* A = static_cast<const uint8_t*>(AlphaLine);
    const int64_t Row = Y + I;
    const int MaxV = Bits == 16 ? 65535 : Bits == 1 ? 1 : 255;
    for (int64_t x = X; x < X + TileW; ++x) {
      int V[3];
      Sample(S8, S16, x, MaxV, V);
      for (int c = 0; c < Colors(); ++c) Put(c, x, Row, V[c]);
      if (Alpha) Put(Colors(), x, Row, AlphaSample(A, x));
    }
    return IE_S_OK;
  }

  // The tile's samples in openjpeg's layout: planes one after another, one
  // byte per sample up to 8 bits, two above.
  bool TileData(std::vector<uint8_t>& Data) const {
    if (CurX < 0) return false;
    const size_t Bytes = Bits == 16 ? 2 : 1;
    size_t Total = 0;
    for (const auto& P : Planes) Total += P.size() * Bytes;
    Data.resize(Total);
    uint8_t* D = Data.data();
    for (size_t c = 0; c < Planes.size(); ++c) {
      for (size_t i = 0; i < Planes[c].size(); ++i) {
        int32_t V = Planes[c][i];
        if (!Counts[c].empty() && Counts[c][i] > 1) V = (V + Counts[c][i] / 2) / Counts[c][i];
        if (Bytes == 2) {
          const uint16_t v = uint16_t(V);
          std::memcpy(D, &v, 2);
        } else {
          *D = uint8_t(V);
        }
        D += Bytes;
      }
    }
    return true;
  }

private:
  std::vector<uint8_t> RowsPut;  // the whole picture's rows put so far
  bool Taken = false;            // the whole picture's planes went to the encoder

  void PutWholeRow(int64_t Row, const void* ScanLine, const void* AlphaLine) {
    const uint8_t* S8 = static_cast<const uint8_t*>(ScanLine);
    const uint16_t* S16 = static_cast<const uint16_t*>(ScanLine);
    const uint8_t* A = static_cast<const uint8_t*>(AlphaLine);
    const size_t At = size_t(Row) * size_t(W);
    OPJ_INT32* P[4] = {};
    for (int c = 0; c < Components(); ++c) P[c] = Image->comps[c].data + At;
    if (Code == IEJ2K_CS_RGB && Bits == 8) {
      for (int64_t x = 0; x < W; ++x) {
        P[0][x] = S8[3 * x + 2];
        P[1][x] = S8[3 * x + 1];
        P[2][x] = S8[3 * x];
      }
    } else {
      const int MaxV = Bits == 16 ? 65535 : Bits == 1 ? 1 : 255;
      for (int64_t x = 0; x < W; ++x) {
        int V[3];
        Sample(S8, S16, x, MaxV, V);
        for (int c = 0; c < Colors(); ++c) P[c][x] = V[c];
      }
    }
    if (Alpha)
      for (int64_t x = 0; x < W; ++x) P[Colors()][x] = AlphaSample(A, x);
    RowsPut[size_t(Row)] = 1;
  }

  // The colour samples of pixel x of a row, in the coded colour space.
  void Sample(const uint8_t* S8, const uint16_t* S16, int64_t x, int MaxV, int V[3]) const {
    if (Code == IEJ2K_CS_GRAY) {
      V[0] = Bits == 1 ? (S8[x >> 3] >> (7 - (x & 7))) & 1 : Bits == 16 ? S16[x] : S8[x];
    } else if (Bits == 16) {
      V[0] = S16[3 * x], V[1] = S16[3 * x + 1], V[2] = S16[3 * x + 2];
    } else {
      V[0] = S8[3 * x + 2], V[1] = S8[3 * x + 1], V[2] = S8[3 * x];
    }
    if (Code == IEJ2K_CS_YCBCR) {
      const double R = V[0], G = V[1], B = V[2], Half = (MaxV + 1) / 2;
      V[0] = std::clamp(int(std::lround(0.299 * R + 0.587 * G + 0.114 * B)), 0, MaxV);
      V[1] = std::clamp(int(std::lround(-0.168736 * R - 0.331264 * G + 0.5 * B + Half)), 0, MaxV);
      V[2] = std::clamp(int(std::lround(0.5 * R - 0.418688 * G - 0.081312 * B + Half)), 0, MaxV);
    }
  }
  int AlphaSample(const uint8_t* A, int64_t x) const {
    const int a = A != nullptr ? A[x] : 255;
    return Bits == 16 ? a * 257 : Bits == 1 ? (a >= 128 ? 1 : 0) : a;
  }

  void Put(int c, int64_t x, int64_t y, int V) {
    const int64_t cx = x / Dx(c) - CeilDiv(CurX, Dx(c)), cy = y / Dy(c) - CeilDiv(CurY, Dy(c));
    const int64_t cw = CompW(c);
    if (cx < 0 || cy < 0 || cx >= cw || cy >= CompH(c)) return;
    const size_t i = size_t(cy * cw + cx);
    if (Counts[c].empty()) {
      Planes[c][i] = V;
    } else {
      Planes[c][i] += V;
      ++Counts[c][i];
    }
  }
};

// ---- encoder ----

class TJ2KEncoder final : public TLibObject<TIELibJP2KEncoder> {
public:
  HRESULT SetQuality(int32_t, double Q) override {
    if (!std::isfinite(Q)) return Fail(IE_E_INVALIDARG, "quality is no number");
    fQuality = Q;
    return IE_S_OK;
  }
  HRESULT SetRate(int32_t, double Rate) override {
    if (!std::isfinite(Rate)) return Fail(IE_E_INVALIDARG, "rate is no number");
    fRate = std::clamp(Rate, 0.0, 99.0);
    return IE_S_OK;
  }
  HRESULT SetLossy(int32_t Lossy) override {
    fLossy = Lossy != 0;
    return IE_S_OK;
  }
  HRESULT SetProgression(int32_t Order) override {
    if (Order != 0 && Order != 1) return Fail(IE_E_INVALIDARG, "progression must be 0 or 1");
    fOrder = Order;
    return IE_S_OK;
  }
  HRESULT SetImage(TIELibJP2KImage* Image) override {
    TEncodeImage* I = ImplOf<TEncodeImage>(Image);
    if (I == nullptr || !I->Image) return Fail(IE_E_INVALIDARG, "not an image to encode of this library");
    fImage = TIEComPtr<TIELibJP2KImage>(Image);
    fImpl = I;
    return IE_S_OK;
  }
  HRESULT SetStream(TIELibStream* Stream) override {
    fStream = TJ2KStream();
    if (!BindStream(Stream, fStream, false)) return Fail(IE_E_INVALIDARG, "the stream cannot be used");
    return IE_S_OK;
  }
  HRESULT Start(int32_t Format) override {
    if (fImpl == nullptr || !fStream.Provider) return Fail(IE_E_UNEXPECTED, "image or stream missing");
    if (Format != IEJ2K_FORMAT_J2K && Format != IEJ2K_FORMAT_JP2) return Fail(IE_E_INVALIDARG, "unknown stream format");
    opj_cparameters_t P;
    opj_set_default_encoder_parameters(&P);
    P.tcp_numlayers = 1;
    if (fLossy && fQuality < 100) {
      P.tcp_distoratio[0] = float(std::max(1.0, fQuality));
      P.cp_fixed_quality = 1;
    } else {
      P.tcp_rates[0] = fLossy && fRate > 0 ? float(100.0 / (100.0 - fRate)) : 0.0f;
      P.cp_disto_alloc = 1;
    }
    P.irreversible = fLossy ? 1 : 0;
    P.tcp_mct = fImpl->Code == IEJ2K_CS_RGB ? 1 : 0;
    P.prog_order = fOrder == 1 ? OPJ_RLCP : OPJ_LRCP;
    P.tile_size_on = OPJ_TRUE;
    P.cp_tdx = fImpl->TW;
    P.cp_tdy = fImpl->TH;
    // Every resolution level needs at least one sample of the smallest tile
    // side (of the subsampled components too).
    const int MinSide = std::min(fImpl->TW / (fImpl->SubH ? 2 : 1), fImpl->TH / (fImpl->SubV ? 2 : 1));
    while (P.numresolution > 1 && (1 << (P.numresolution - 1)) > std::max(1, MinSide)) --P.numresolution;
    fCodec.reset(opj_create_compress(Format == IEJ2K_FORMAT_JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    fOpjStream = MakeOpjStream(fStream, false);
    if (!fCodec || !fOpjStream) return Fail(IE_E_OUTOFMEMORY, "the encoder cannot be made");
    AttachMessages(fCodec.get(), fMessages);
    // The whole picture's planes pass to openjpeg when its coding starts,
    // so that start waits for the rows.
    fWhole = fImpl->Whole();
    bool Ok = false;
    try {
      Ok = opj_setup_encoder(fCodec.get(), &P, fImpl->Image.get()) &&
           (fWhole || opj_start_compress(fCodec.get(), fImpl->Image.get(), fOpjStream.get()));
    } catch (...) {
      Ok = false;
    }
    if (!Ok) return Fail(IE_E_FAIL, Why("the encoding cannot start"));
    fStarted = true;
    fCoding = !fWhole;
    fTilesX = int32_t((int64_t(fImpl->W) + fImpl->TW - 1) / fImpl->TW);
    fTilesY = int32_t((int64_t(fImpl->H) + fImpl->TH - 1) / fImpl->TH);
    return IE_S_OK;
  }
  HRESULT GetTileCount(int32_t* Count) override {
    if (Count == nullptr) return IE_E_POINTER;
    *Count = fStarted ? fTilesX * fTilesY : 0;
    return IE_S_OK;
  }
  HRESULT GetTile(int32_t Tile, int32_t* X, int32_t* Y, int32_t* W, int32_t* H) override {
    if (X == nullptr || Y == nullptr || W == nullptr || H == nullptr) return IE_E_POINTER;
    if (!fStarted || Tile < 0 || Tile >= fTilesX * fTilesY) return Fail(IE_E_INVALIDARG, "no such tile");
    *X = (Tile % fTilesX) * fImpl->TW;
    *Y = (Tile / fTilesX) * fImpl->TH;
    *W = std::min(fImpl->TW, fImpl->W - *X);
    *H = std::min(fImpl->TH, fImpl->H - *Y);
    return IE_S_OK;
  }
  HRESULT EncodeTile(int32_t Tile, int32_t* Ok) override {
    if (Ok == nullptr) return IE_E_POINTER;
    *Ok = 0;
    if (!fStarted || Tile < 0 || Tile >= fTilesX * fTilesY) return Fail(IE_E_INVALIDARG, "no such tile");
    if (fWhole) return EncodeWhole(Ok);
    std::vector<uint8_t> Data;
    try {
      if (!fImpl->TileData(Data)) return Fail(IE_S_OK, "the tile holds no rows");
      if (opj_write_tile(fCodec.get(), OPJ_UINT32(Tile), Data.data(), OPJ_UINT32(Data.size()), fOpjStream.get()))
        *Ok = -1;
      else
        Fail(IE_S_OK, Why("the tile cannot be encoded"));
    } catch (...) {
      return IE_E_OUTOFMEMORY;
    }
    return IE_S_OK;
  }
  HRESULT Finish(int32_t* Ok) override {
    if (Ok == nullptr) return IE_E_POINTER;
    *Ok = 0;
    if (!fStarted) return Fail(IE_S_OK, "the encoding was not started");
    fStarted = false;
    if (!fCoding) return Fail(IE_S_OK, "the picture was not encoded");
    fCoding = false;
    if (opj_end_compress(fCodec.get(), fOpjStream.get())) *Ok = -1;
    else Fail(IE_S_OK, Why("the encoding cannot be finished"));
    fOpjStream.reset();  // flushes the stream's buffer
    return IE_S_OK;
  }

private:
  // The one tile of the whole picture: its planes are the image's, coded
  // where they lie.
  HRESULT EncodeWhole(int32_t* Ok) {
    if (fCoding) return Fail(IE_E_UNEXPECTED, "the picture is already encoded");
    opj_image_t* Image = fImpl->TakeWhole();
    if (Image == nullptr) return IE_E_OUTOFMEMORY;
    try {
      fCoding = opj_start_compress(fCodec.get(), Image, fOpjStream.get());
      if (fCoding && opj_encode(fCodec.get(), fOpjStream.get()))
        *Ok = -1;
      else
        Fail(IE_S_OK, Why("the tile cannot be encoded"));
    } catch (...) {
      return IE_E_OUTOFMEMORY;
    }
    return IE_S_OK;
  }

  const char* Why(const char* Default) {
    fWhy = fMessages.LastError.empty() ? Default : fMessages.LastError;
    return fWhy.c_str();
  }
  double fQuality = 100, fRate = 0;
  bool fLossy = false, fStarted = false;
  bool fWhole = false;   // one tile of the whole picture, coded from the image's planes
  bool fCoding = false;  // openjpeg's coding started (ended by Finish)
  int32_t fOrder = 0, fTilesX = 0, fTilesY = 0;
  TIEComPtr<TIELibJP2KImage> fImage;
  TEncodeImage* fImpl = nullptr;
  TJ2KStream fStream;
  TMessages fMessages;
  TCodecPtr fCodec;
  TOpjStreamPtr fOpjStream;
  std::string fWhy;
};

}  // namespace

HRESULT MakeJ2KDecoder(TIELibJP2KDecoder** Out) { return MakeObject<TJ2KDecoder>(Out); }
HRESULT MakeJ2KEncoder(TIELibJP2KEncoder** Out) { return MakeObject<TJ2KEncoder>(Out); }

HRESULT MakeJ2KImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits, int32_t Alpha,
                     int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                     TIELibJP2KImage** Out, std::string& Why) {
  if (Out == nullptr) return IE_E_POINTER;
  *Out = nullptr;
  if (Width <= 0 || Height <= 0 || TileWidth <= 0 || TileHeight <= 0) {
    Why = "image and tile sides must be at least 1";
    return IE_E_INVALIDARG;
  }
  if (ColorCode < IEJ2K_CS_RGB || ColorCode > IEJ2K_CS_YCBCR) {
    Why = "unknown colour code";
    return IE_E_INVALIDARG;
  }
  if (!(Bits == 8 || Bits == 16 || (Bits == 1 && ColorCode == IEJ2K_CS_GRAY))) {
    Why = "bits per component must be 8 or 16 (1 for grey)";
    return IE_E_INVALIDARG;
  }
  TIEComPtr<TEncodeImage> I(new (std::nothrow) TEncodeImage());
  if (!I) return IE_E_OUTOFMEMORY;
  I->W = Width, I->H = Height, I->Code = ColorCode, I->Bits = Bits;
  I->TW = std::min(TileWidth, Width), I->TH = std::min(TileHeight, Height);
  I->Alpha = Alpha != 0, I->SubH = SubSampleH != 0, I->SubV = SubSampleV != 0;
  const int N = I->Components();
  opj_image_cmptparm_t P[4];
  std::memset(P, 0, sizeof(P));
  for (int c = 0; c < N; ++c) {
    P[c].dx = OPJ_UINT32(I->Dx(c));
    P[c].dy = OPJ_UINT32(I->Dy(c));
    P[c].w = OPJ_UINT32(TEncodeImage::CeilDiv(Width, P[c].dx));
    P[c].h = OPJ_UINT32(TEncodeImage::CeilDiv(Height, P[c].dy));
    P[c].prec = OPJ_UINT32(Bits);
    P[c].sgnd = 0;
  }
  const OPJ_COLOR_SPACE CS = ColorCode == IEJ2K_CS_GRAY    ? OPJ_CLRSPC_GRAY
                             : ColorCode == IEJ2K_CS_YCBCR ? OPJ_CLRSPC_SYCC
                                                           : OPJ_CLRSPC_SRGB;
  I->Image.reset(opj_image_tile_create(OPJ_UINT32(N), P, CS));
  if (I->Image) {
    I->Image->x0 = 0;
    I->Image->y0 = 0;
    I->Image->x1 = OPJ_UINT32(Width);
    I->Image->y1 = OPJ_UINT32(Height);
    if (I->Alpha) I->Image->comps[N - 1].alpha = 1;
  }
  *Out = I.Get();
  I->AddRef();
  return IE_S_OK;
}

}  // namespace rudiz

RUDIZ64_MODULE_EXPORT const rudiz::TJ2KEntries* rudiz64_j2k_entries() {
  static constexpr rudiz::TJ2KEntries kEntries = {&rudiz::MakeJ2KDecoder, &rudiz::MakeJ2KEncoder, &rudiz::MakeJ2KImage};
  return &kEntries;
}
