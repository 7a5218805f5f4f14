// Inside the codec library: PNG decoder, encoder and text list over libpng.
#include "platform/codeclib/rudiz64png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rudiz {

namespace {

// What libpng's I/O and error pointers of a coder point at: the program's
// pointers and callbacks, and the message of the failure that ended a call.
struct TPngCoderState {
  void* ProgramIO = nullptr;
  void* ProgramError = nullptr;
  TIEPNGMessageProc ErrorFn = nullptr;
  TIEPNGMessageProc WarningFn = nullptr;
  TIEPNGReadProc ReadFn = nullptr;
  TIEPNGWriteProc WriteFn = nullptr;
  TIEPNGFlushProc FlushFn = nullptr;
  bool Failed = false;
  // Memory bounds of the coder (0: none): one block, all live blocks.
  uint64_t MaxBlock = 0, MaxTotal = 0, Live = 0;
  char Message[512] = {};
  // The last warning of the call in progress: libpng often warns the detail
  // and then fails with a general message ("Invalid IHDR data").
  char Warning[256] = {};
};

TPngCoderState* StateOf(png_const_structrp Png, bool Io) {
  return static_cast<TPngCoderState*>(Io ? png_get_io_ptr(Png) : png_get_error_ptr(Png));
}

void KeepMessage(TPngCoderState* S, const char* Text) {
  std::snprintf(S->Message, sizeof(S->Message), "%s", Text != nullptr ? Text : "");
}

[[noreturn]] void OnError(png_structp Png, png_const_charp Text) {
  TPngCoderState* S = StateOf(Png, false);
  if (S->Warning[0] != 0)
    std::snprintf(S->Message, sizeof(S->Message), "%s (%s)", Text != nullptr ? Text : "", S->Warning);
  else
    KeepMessage(S, Text);
  if (S->ErrorFn != nullptr) S->ErrorFn(Png, Text);
  png_longjmp(Png, 1);
}

void OnWarning(png_structp Png, png_const_charp Text) {
  TPngCoderState* S = StateOf(Png, false);
  std::snprintf(S->Warning, sizeof(S->Warning), "%s", Text != nullptr ? Text : "");
  if (S->WarningFn != nullptr) S->WarningFn(Png, Text);
}

// A short read ends the call without the error callback: whether data
// missing at this point is an error is the caller's to decide.
void OnRead(png_structp Png, png_bytep Data, size_t Length) {
  TPngCoderState* S = StateOf(Png, true);
  const size_t Got = S->ReadFn != nullptr ? S->ReadFn(Png, Data, Length) : 0;
  if (Got >= Length) return;
  KeepMessage(S, "the file ends early");
  png_longjmp(Png, 1);
}

// libpng's memory, counted: a block beyond the coder's bounds is refused.
// libpng takes an oversized chunk length only as a benign error (a warning
// for readers) and then allocates it; refusing the block makes it skip the
// chunk instead. Each block carries its size in front.
constexpr size_t kBlockHeader = 16;

png_voidp OnMalloc(png_structp Png, png_alloc_size_t Size) {
  auto* S = static_cast<TPngCoderState*>(png_get_mem_ptr(Png));
  if (S != nullptr && ((S->MaxBlock > 0 && Size > S->MaxBlock) || (S->MaxTotal > 0 && Size > S->MaxTotal - std::min(S->Live, S->MaxTotal))))
    return nullptr;
  if (Size > PNG_SIZE_MAX - kBlockHeader) return nullptr;
  auto* P = static_cast<uint8_t*>(std::malloc(Size + kBlockHeader));
  if (P == nullptr) return nullptr;
  std::memcpy(P, &Size, sizeof(Size));
  if (S != nullptr) S->Live += Size;
  return P + kBlockHeader;
}

void OnFree(png_structp Png, png_voidp Block) {
  if (Block == nullptr) return;
  uint8_t* P = static_cast<uint8_t*>(Block) - kBlockHeader;
  png_alloc_size_t Size = 0;
  std::memcpy(&Size, P, sizeof(Size));
  auto* S = static_cast<TPngCoderState*>(png_get_mem_ptr(Png));
  if (S != nullptr) S->Live -= std::min<uint64_t>(S->Live, Size);
  std::free(P);
}

void OnWrite(png_structp Png, png_bytep Data, size_t Length) {
  TPngCoderState* S = StateOf(Png, true);
  if (S->WriteFn != nullptr) S->WriteFn(Png, Data, Length);
}

void OnFlush(png_structp Png) {
  TPngCoderState* S = StateOf(Png, true);
  if (S->FlushFn != nullptr) S->FlushFn(Png);
}

// The common part of decoder and encoder: libpng's structures, the state
// its callbacks find, and the call frame.
template <class I>
class TPngCoder : public TLibObject<I> {
public:
  HRESULT IsValid(int32_t* Valid) override {
    if (Valid == nullptr) return IE_E_POINTER;
    *Valid = fPng != nullptr && fInfo != nullptr ? -1 : 0;
    return IE_S_OK;
  }

protected:
  TPngCoder(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn) {
    fState.ProgramError = ErrorPtr;
    fState.ErrorFn = ErrorFn;
    fState.WarningFn = WarningFn;
  }

  // Runs Call, a lambda around libpng calls, with errors coming back here.
  // Call must keep no object with a destructor alive across libpng calls.
  template <class F>
  HRESULT Run(F&& Call) {
    if (fPng == nullptr || fInfo == nullptr) return this->Fail(IE_E_UNEXPECTED, "the PNG coder could not be made");
    if (fState.Failed) return this->Fail(IE_E_FAIL, fState.Message);
    fState.Warning[0] = 0;
    if (setjmp(png_jmpbuf(fPng)) != 0) {
      fState.Failed = true;
      return this->Fail(IE_E_FAIL, fState.Message);
    }
    Call();
    return IE_S_OK;
  }
  template <class T, class F>
  HRESULT Get(T* Out, F&& Value) {
    if (Out == nullptr) return IE_E_POINTER;
    return Run([&] { *Out = T(Value()); });
  }

  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  TPngCoderState fState;
};

// ---------------------------------------------------------------------------
// Decoder

class TPngDecompressor;

class TPngText final : public TLibObject<TIELibPNGText> {
public:
  TPngText(TPngDecompressor* Owner, int Index);
  HRESULT GetKey(const char** Key) override;
  HRESULT GetText(const char** Text) override;
  HRESULT GetNext(TIELibPNGText** Next) override;
  HRESULT GetCompression(int32_t* Compression) override;

private:
  const png_text* Entry();
  TIEComPtr<TIELibPNGDecompressor> fOwnerRef;
  TPngDecompressor* fOwner;
  int fIndex;
};

class TPngDecompressor final : public TPngCoder<TIELibPNGDecompressor> {
public:
  TPngDecompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn)
      : TPngCoder(ErrorPtr, ErrorFn, WarningFn) {
    fPng = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &fState, OnError, OnWarning, &fState, OnMalloc, OnFree);
    if (fPng != nullptr) fInfo = png_create_info_struct(fPng);
  }
  ~TPngDecompressor() override {
    if (fPng != nullptr) png_destroy_read_struct(&fPng, fInfo != nullptr ? &fInfo : nullptr, nullptr);
  }

  HRESULT SetReadFunction(void* IOPtr, TIEPNGReadProc ReadFn) override {
    fState.ProgramIO = IOPtr;
    fState.ReadFn = ReadFn;
    return Run([&] { png_set_read_fn(fPng, &fState, OnRead); });
  }
  HRESULT SetLimits(uint32_t MaxWidth, uint32_t MaxHeight, uint32_t MaxChunks, uint64_t MaxChunkBytes,
                    uint64_t MaxTotalBytes) override {
    fState.MaxBlock = MaxChunkBytes;
    fState.MaxTotal = MaxTotalBytes;
    const uint32_t W = MaxWidth == 0 || MaxWidth > PNG_UINT_31_MAX ? PNG_UINT_31_MAX : MaxWidth;
    const uint32_t H = MaxHeight == 0 || MaxHeight > PNG_UINT_31_MAX ? PNG_UINT_31_MAX : MaxHeight;
    const png_alloc_size_t Bytes = png_alloc_size_t(std::min<uint64_t>(MaxChunkBytes, PNG_SIZE_MAX));
    return Run([&] {
      png_set_user_limits(fPng, W, H);
      png_set_chunk_cache_max(fPng, MaxChunks);
      png_set_chunk_malloc_max(fPng, Bytes);
    });
  }
  HRESULT ReadInfo() override {
    return Run([&] {
      png_read_info(fPng, fInfo);
      fColorType = png_get_color_type(fPng, fInfo);
      fBitDepth = png_get_bit_depth(fPng, fInfo);
    });
  }
  HRESULT GetIHDR(uint32_t* Width, uint32_t* Height, int32_t* BitDepth, int32_t* ColorType, int32_t* InterlaceType,
                  int32_t* CompressionType, int32_t* FilterType) override {
    if (!Width || !Height || !BitDepth || !ColorType || !InterlaceType || !CompressionType || !FilterType)
      return IE_E_POINTER;
    return Run([&] {
      png_uint_32 W = 0, H = 0;
      int D = 0, C = 0, I = 0, Z = 0, F = 0;
      png_get_IHDR(fPng, fInfo, &W, &H, &D, &C, &I, &Z, &F);
      *Width = W, *Height = H, *BitDepth = D, *ColorType = C, *InterlaceType = I, *CompressionType = Z,
      *FilterType = F;
    });
  }
  HRESULT GetText(uint32_t* Count, TIELibPNGText** First) override {
    if (Count == nullptr || First == nullptr) return IE_E_POINTER;
    *First = nullptr;
    HRESULT hr = Get(Count, [&] { return TextCount(); });
    if (hr < 0 || *Count == 0) return hr;
    return MakeObject<TPngText>(First, this, 0);
  }
  HRESULT GetBackground(int32_t* Present, uint8_t* Red, uint8_t* Green, uint8_t* Blue) override {
    if (!Present || !Red || !Green || !Blue) return IE_E_POINTER;
    *Present = 0;
    return Run([&] { *Present = Background(*Red, *Green, *Blue) ? -1 : 0; });
  }
  HRESULT SetExpand() override { return Run([&] { png_set_expand(fPng); }); }
  HRESULT SetStrip16() override { return Run([&] { png_set_strip_16(fPng); }); }
  HRESULT SetPacking() override { return Run([&] { png_set_packing(fPng); }); }
  HRESULT SetGrayToRGB() override { return Run([&] { png_set_gray_to_rgb(fPng); }); }
  HRESULT SetBGR() override { return Run([&] { png_set_bgr(fPng); }); }
  HRESULT SetSwap() override { return Run([&] { png_set_swap(fPng); }); }
  HRESULT SetTRNSToAlpha() override { return Run([&] { png_set_tRNS_to_alpha(fPng); }); }
  HRESULT SetInterlaceHandling(int32_t* Passes) override {
    return Get(Passes, [&] { return png_set_interlace_handling(fPng); });
  }
  HRESULT ReadUpdateInfo() override { return Run([&] { png_read_update_info(fPng, fInfo); }); }
  HRESULT GetXPixelsPerMeter(uint32_t* Value) override {
    return Get(Value, [&] { return png_get_x_pixels_per_meter(fPng, fInfo); });
  }
  HRESULT GetYPixelsPerMeter(uint32_t* Value) override {
    return Get(Value, [&] { return png_get_y_pixels_per_meter(fPng, fInfo); });
  }
  HRESULT GetPalette(const uint8_t** Palette, int32_t* Count) override {
    if (Palette == nullptr || Count == nullptr) return IE_E_POINTER;
    *Palette = nullptr;
    *Count = 0;
    return Run([&] {
      png_colorp P = nullptr;
      int N = 0;
      if (png_get_PLTE(fPng, fInfo, &P, &N) != 0 && P != nullptr && N > 0) {
        *Palette = &P->red;
        *Count = N;
      }
    });
  }
  HRESULT GetInterlaceType(uint8_t* Interlace) override {
    return Get(Interlace, [&] { return png_get_interlace_type(fPng, fInfo); });
  }
  HRESULT GetChannels(uint8_t* Channels) override {
    return Get(Channels, [&] { return png_get_channels(fPng, fInfo); });
  }
  HRESULT GetRowBytes(uint64_t* RowBytes) override {
    return Get(RowBytes, [&] { return png_get_rowbytes(fPng, fInfo); });
  }
  HRESULT ReadRows(uint8_t** Rows, uint8_t** DisplayRows, uint32_t NumRows) override {
    return Run([&] { png_read_rows(fPng, Rows, DisplayRows, NumRows); });
  }
  HRESULT ReadEnd() override { return Run([&] { png_read_end(fPng, nullptr); }); }
  HRESULT GetTRNS(const uint8_t** Trans, int32_t* Count) override {
    if (Trans == nullptr || Count == nullptr) return IE_E_POINTER;
    *Trans = nullptr;
    *Count = 0;
    return Run([&] {
      png_bytep T = nullptr;
      int N = 0;
      if (png_get_tRNS(fPng, fInfo, &T, &N, nullptr) == 0) return;
      if (fColorType != PNG_COLOR_TYPE_PALETTE) {
        *Count = 1;
      } else if (T != nullptr && N > 0) {
        *Trans = T;
        *Count = N;
      }
    });
  }

  // The text chunk Index of the file (null outside).
  const png_text* TextAt(int Index) {
    png_textp T = nullptr;
    int N = 0;
    if (fPng == nullptr || fInfo == nullptr || Index < 0) return nullptr;
    png_get_text(fPng, fInfo, &T, &N);
    return T != nullptr && Index < N ? &T[Index] : nullptr;
  }

private:
  uint32_t TextCount() {
    png_textp T = nullptr;
    return uint32_t(std::max(0, png_get_text(fPng, fInfo, &T, nullptr)));
  }
  // bKGD as 8-bit colour, by the colour type and depth of the file.
  bool Background(uint8_t& R, uint8_t& G, uint8_t& B) {
    png_color_16p C = nullptr;
    if (png_get_bKGD(fPng, fInfo, &C) == 0 || C == nullptr) return false;
    if (fColorType == PNG_COLOR_TYPE_PALETTE) {
      png_colorp P = nullptr;
      int N = 0;
      if (png_get_PLTE(fPng, fInfo, &P, &N) == 0 || C->index >= N) return false;
      R = P[C->index].red, G = P[C->index].green, B = P[C->index].blue;
      return true;
    }
    if ((fColorType & PNG_COLOR_MASK_COLOR) == 0) {
      R = G = B = Scale8(C->gray);
      return true;
    }
    R = Scale8(C->red), G = Scale8(C->green), B = Scale8(C->blue);
    return true;
  }
  // A sample of the file's depth as 8 bits (16-bit samples by their high byte).
  uint8_t Scale8(uint16_t V) const {
    if (fBitDepth == 16) return uint8_t(V >> 8);
    if (fBitDepth >= 8) return uint8_t(V);
    const uint32_t Max = (1u << fBitDepth) - 1;
    return uint8_t(std::min<uint32_t>(V, Max) * 255 / Max);
  }

  int fColorType = 0;
  int fBitDepth = 0;
};

TPngText::TPngText(TPngDecompressor* Owner, int Index)
    : fOwnerRef(static_cast<TIELibPNGDecompressor*>(Owner)), fOwner(Owner), fIndex(Index) {}

const png_text* TPngText::Entry() { return fOwner->TextAt(fIndex); }

HRESULT TPngText::GetKey(const char** Key) {
  if (Key == nullptr) return IE_E_POINTER;
  const png_text* T = Entry();
  *Key = T != nullptr && T->key != nullptr ? T->key : "";
  return IE_S_OK;
}

HRESULT TPngText::GetText(const char** Text) {
  if (Text == nullptr) return IE_E_POINTER;
  const png_text* T = Entry();
  *Text = T != nullptr && T->text != nullptr ? T->text : "";
  return IE_S_OK;
}

HRESULT TPngText::GetNext(TIELibPNGText** Next) {
  if (Next == nullptr) return IE_E_POINTER;
  *Next = nullptr;
  if (fOwner->TextAt(fIndex + 1) == nullptr) return IE_S_OK;
  return MakeObject<TPngText>(Next, fOwner, fIndex + 1);
}

HRESULT TPngText::GetCompression(int32_t* Compression) {
  if (Compression == nullptr) return IE_E_POINTER;
  const png_text* T = Entry();
  *Compression = T != nullptr ? T->compression : IEPNG_TEXT_NONE;
  return IE_S_OK;
}

// ---------------------------------------------------------------------------
// Text list

struct TPngTextEntry {
  int32_t Compression = IEPNG_TEXT_NONE;
  std::string Key, Text;
};

class TPngTextList final : public TLibObject<TIELibPNGTextList> {
public:
  explicit TPngTextList(size_t Count) : fEntries(Count) {}
  HRESULT Set(int32_t Index, int32_t Compression, const char* Key, const char* Text) override {
    if (Index < 0 || size_t(Index) >= fEntries.size()) return Fail(IE_E_INVALIDARG, "text index out of range");
    if (Compression < IEPNG_TEXT_NONE || Compression > IEPNG_ITXT_ZTXT)
      return Fail(IE_E_INVALIDARG, "unknown text compression");
    try {
      fEntries[size_t(Index)] = {Compression, Key != nullptr ? Key : "", Text != nullptr ? Text : ""};
    } catch (const std::bad_alloc&) {
      return Fail(IE_E_OUTOFMEMORY, "out of memory");
    }
    return IE_S_OK;
  }
  const std::vector<TPngTextEntry>& Entries() const { return fEntries; }

private:
  std::vector<TPngTextEntry> fEntries;
};

// ---------------------------------------------------------------------------
// Encoder

class TPngCompressor final : public TPngCoder<TIELibPNGCompressor> {
public:
  TPngCompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn)
      : TPngCoder(ErrorPtr, ErrorFn, WarningFn) {
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fState, OnError, OnWarning);
    if (fPng != nullptr) fInfo = png_create_info_struct(fPng);
  }
  ~TPngCompressor() override {
    if (fPng != nullptr) png_destroy_write_struct(&fPng, fInfo != nullptr ? &fInfo : nullptr);
  }

  HRESULT SetWriteFunction(void* IOPtr, TIEPNGWriteProc WriteFn, TIEPNGFlushProc FlushFn) override {
    fState.ProgramIO = IOPtr;
    fState.WriteFn = WriteFn;
    fState.FlushFn = FlushFn;
    return Run([&] { png_set_write_fn(fPng, &fState, OnWrite, OnFlush); });
  }
  HRESULT SetPalette(const uint8_t* Palette, int32_t Count) override {
    if (Count < 0 || Count > PNG_MAX_PALETTE_LENGTH || (Count > 0 && Palette == nullptr))
      return Fail(IE_E_INVALIDARG, "palette of a bad size");
    fPalette.assign(size_t(Count), png_color{});
    for (int32_t i = 0; i < Count; i++) fPalette[size_t(i)] = {Palette[3 * i], Palette[3 * i + 1], Palette[3 * i + 2]};
    return IE_S_OK;
  }
  HRESULT SetTRNS(const uint8_t* Trans, int32_t Count) override {
    if (Count < 0 || Count > PNG_MAX_PALETTE_LENGTH || (Count > 0 && Trans == nullptr))
      return Fail(IE_E_INVALIDARG, "transparency of a bad size");
    fTrans.assign(Trans, Trans + Count);
    return IE_S_OK;
  }
  HRESULT SetIHDR(uint32_t Width, uint32_t Height, int32_t BitDepth, int32_t ColorType, int32_t InterlaceType,
                  int32_t CompressionType, int32_t FilterType) override {
    fIHDR = {Width, Height, BitDepth, ColorType, InterlaceType, CompressionType, FilterType};
    fHaveIHDR = true;
    return IE_S_OK;
  }
  HRESULT SetPHYS(uint32_t ResX, uint32_t ResY, int32_t UnitType) override {
    fPhys = {ResX, ResY, UnitType};
    fHavePhys = true;
    return IE_S_OK;
  }
  HRESULT SetFilter(int32_t Method, int32_t Filters) override {
    return Run([&] { png_set_filter(fPng, Method, Filters); });
  }
  HRESULT SetBackground(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t Index) override {
    fBackground = {Red, Green, Blue, Index};
    fHaveBackground = true;
    return IE_S_OK;
  }
  HRESULT SetCompressionLevel(int32_t Level) override {
    return Run([&] { png_set_compression_level(fPng, std::clamp(Level, 0, 9)); });
  }
  HRESULT SetBGR() override { return Run([&] { png_set_bgr(fPng); }); }
  HRESULT SetText(TIELibPNGTextList* List) override {
    TPngTextList* L = ImplOf<TPngTextList>(List);
    if (List != nullptr && L == nullptr) return Fail(IE_E_INVALIDARG, "not a text list of this library");
    try {
      fTexts.clear();
      if (L != nullptr)
        for (const TPngTextEntry& E : L->Entries())
          if (!E.Key.empty()) fTexts.push_back(E);
    } catch (const std::bad_alloc&) {
      return Fail(IE_E_OUTOFMEMORY, "out of memory");
    }
    return IE_S_OK;
  }
  HRESULT WriteInfo() override {
    if (!fHaveIHDR) return Fail(IE_E_UNEXPECTED, "no header was given");
    std::vector<png_text> Texts;
    try {
      Texts.resize(fTexts.size());
    } catch (const std::bad_alloc&) {
      return Fail(IE_E_OUTOFMEMORY, "out of memory");
    }
    for (size_t i = 0; i < fTexts.size(); i++) {
      Texts[i].compression = fTexts[i].Compression;
      Texts[i].key = const_cast<char*>(fTexts[i].Key.c_str());
      Texts[i].text = const_cast<char*>(fTexts[i].Text.c_str());
    }
    png_text* TextData = Texts.data();
    const int TextCount = int(Texts.size());
    return Run([&] {
      png_set_IHDR(fPng, fInfo, fIHDR.W, fIHDR.H, fIHDR.Depth, fIHDR.Color, fIHDR.Interlace, fIHDR.Compression,
                   fIHDR.Filter);
      if (!fPalette.empty()) png_set_PLTE(fPng, fInfo, fPalette.data(), int(fPalette.size()));
      if (!fTrans.empty()) png_set_tRNS(fPng, fInfo, fTrans.data(), int(fTrans.size()), nullptr);
      if (fHavePhys) png_set_pHYs(fPng, fInfo, fPhys.X, fPhys.Y, fPhys.Unit);
      if (fHaveBackground) SetBKGD();
      if (TextCount > 0) png_set_text(fPng, fInfo, TextData, TextCount);
      png_write_info(fPng, fInfo);
    });
  }
  HRESULT SetInterlaceHandling(int32_t* Passes) override {
    return Get(Passes, [&] { return png_set_interlace_handling(fPng); });
  }
  HRESULT WriteRows(uint8_t** Rows, uint32_t NumRows) override {
    return Run([&] { png_write_rows(fPng, Rows, NumRows); });
  }
  HRESULT WriteEnd() override { return Run([&] { png_write_end(fPng, fInfo); }); }

private:
  // bKGD by the colour type: palette index, grey level scaled from 8 bits to
  // the depth, or the colour.
  void SetBKGD() {
    png_color_16 C{};
    const int Depth = fIHDR.Depth;
    const auto Widen = [Depth](uint8_t V) -> png_uint_16 {
      if (Depth == 16) return png_uint_16(V * 257);
      if (Depth >= 8) return V;
      const uint32_t Max = (1u << Depth) - 1;
      return png_uint_16((V * Max + 127) / 255);
    };
    if (fIHDR.Color == PNG_COLOR_TYPE_PALETTE) {
      C.index = fBackground.Index;
    } else if ((fIHDR.Color & PNG_COLOR_MASK_COLOR) == 0) {
      C.gray = Widen(fBackground.Index);
    } else {
      C.red = Widen(fBackground.R), C.green = Widen(fBackground.G), C.blue = Widen(fBackground.B);
    }
    png_set_bKGD(fPng, fInfo, &C);
  }

  struct {
    uint32_t W = 0, H = 0;
    int32_t Depth = 0, Color = 0, Interlace = 0, Compression = 0, Filter = 0;
  } fIHDR;
  bool fHaveIHDR = false;
  struct {
    uint32_t X = 0, Y = 0;
    int32_t Unit = 0;
  } fPhys;
  bool fHavePhys = false;
  struct {
    uint8_t R = 0, G = 0, B = 0, Index = 0;
  } fBackground;
  bool fHaveBackground = false;
  std::vector<png_color> fPalette;
  std::vector<png_byte> fTrans;
  std::vector<TPngTextEntry> fTexts;
};

}  // namespace

HRESULT MakePngDecompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                            TIELibPNGDecompressor** Out) {
  return MakeObject<TPngDecompressor>(Out, ErrorPtr, ErrorFn, WarningFn);
}

HRESULT MakePngCompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                          TIELibPNGCompressor** Out) {
  return MakeObject<TPngCompressor>(Out, ErrorPtr, ErrorFn, WarningFn);
}

HRESULT MakePngTextList(int32_t Count, TIELibPNGTextList** Out) {
  if (Count < 0) {
    if (Out != nullptr) *Out = nullptr;
    return IE_E_INVALIDARG;
  }
  try {
    return MakeObject<TPngTextList>(Out, size_t(Count));
  } catch (const std::bad_alloc&) {
    return IE_E_OUTOFMEMORY;
  }
}

void* PngIOPtrOf(void* Handle) {
  return Handle != nullptr ? StateOf(static_cast<png_structp>(Handle), true)->ProgramIO : nullptr;
}

void* PngErrorPtrOf(void* Handle) {
  return Handle != nullptr ? StateOf(static_cast<png_structp>(Handle), false)->ProgramError : nullptr;
}

int32_t PngSigCmp(const void* Bytes, int32_t Start, int32_t Count) {
  if (Bytes == nullptr || Start < 0 || Count < 0 || Start + Count > 8) return -1;
  return png_sig_cmp(static_cast<png_const_bytep>(Bytes), size_t(Start), size_t(Count));
}

}  // namespace rudiz
