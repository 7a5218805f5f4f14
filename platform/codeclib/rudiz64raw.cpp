// The camera RAW module of the codec library: the processor, its image
// objects and the legacy engine, over libraw (thread-safe build), in a
// library of its own (librudiz64raw.so) that librudiz64.so loads on first
// use (rudiz64modules.h).
//
// libraw keeps pointers into the buffer it opened and never copies it, and
// reads a stream it opened as it goes; the program keeps the file's bytes or
// its stream alive for as long as it uses the processor.
// No C++ exception leaves a method: libraw reports failures as codes, and
// allocation failures inside it are caught here.
#include <dlfcn.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codeclib/ielibcamera.h"
#include "platform/codeclib/rudiz64int.h"
#include "platform/codeclib/rudiz64modules.h"
#include "platform/rtl/hugepages.h"

namespace rudiz {
namespace {

// libraw's thread-safe build brings the OpenMP runtime, whose start-up
// allocations live in its own globals. It stays loaded should this library
// be unloaded (and loaded again), so those allocations stay reachable
// instead of turning into leaks. (librudiz64.so keeps this library loaded
// once it has loaded it, and the program's loader may unload and load
// librudiz64.so.)
[[maybe_unused]] const bool kOpenMpPinned = [] {
  return dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}();

template <size_t N>
void CopyText(char (&Dest)[N], const char* Source) {
  const size_t Length = strnlen(Source, N - 1);
  std::memcpy(Dest, Source, Length);
  std::memset(Dest + Length, 0, N - Length);
}

// A developed row of one or three colours (8 or 16 bits, libraw's red,
// green, blue order) as the program's row: IELIB_PF_24RGB for 8 bits,
// IELIB_PF_48RGB for 16.
void ExpandRow(const uint8_t* Source, size_t W, int C, int Bits, void* ScanLine) {
  if (Bits == 8) {
    const uint8_t* S = Source;
    uint8_t* D = static_cast<uint8_t*>(ScanLine);
    for (size_t x = 0; x < W; ++x, S += C, D += 3) {
      D[0] = S[C - 1];
      D[1] = S[C == 3 ? 1 : 0];
      D[2] = S[0];
    }
  } else {
    const uint16_t* S = reinterpret_cast<const uint16_t*>(Source);
    uint16_t* D = static_cast<uint16_t*>(ScanLine);
    for (size_t x = 0; x < W; ++x, S += C, D += 3) {
      D[0] = S[0];
      D[1] = S[C == 3 ? 1 : 0];
      D[2] = S[C - 1];
    }
  }
}

// Checks of a row request shared by the image objects.
template <class O>
HRESULT CheckRowRequest(O& Obj, int32_t Row, void* ScanLine, int Height, int Colors, int Bits) {
  if (ScanLine == nullptr) return IE_E_POINTER;
  if (Row < 0 || Row >= Height) return Obj.Fail(IE_E_INVALIDARG, "row outside the image");
  if (Colors != 1 && Colors != 3) return Obj.Fail(IE_E_UNEXPECTED, "the image has neither one nor three colours");
  if (Bits != 8 && Bits != 16) return Obj.Fail(IE_E_UNEXPECTED, "the image has neither 8 nor 16 bits per sample");
  return IE_S_OK;
}

template <class T>
HRESULT OutInt(T* P, int32_t V) {
  if (P == nullptr) return IE_E_POINTER;
  *P = V;
  return IE_S_OK;
}

// An image libraw made in memory: an unpacked thumbnail, or a developed
// image that could not be read out row by row.
class TRawImage final : public TLibObject<TIELibRawImage> {
public:
  explicit TRawImage(libraw_processed_image_t* Image) : fImage(Image) {}
  ~TRawImage() override { LibRaw::dcraw_clear_mem(fImage); }
  HRESULT GetKind(int32_t* Kind) override {
    return OutInt(Kind, fImage->type == LIBRAW_IMAGE_JPEG     ? IERAW_IMAGE_JPEG
                        : fImage->type == LIBRAW_IMAGE_BITMAP ? IERAW_IMAGE_BITMAP
                                                              : 0);
  }
  HRESULT GetWidth(int32_t* V) override { return OutInt(V, fImage->width); }
  HRESULT GetHeight(int32_t* V) override { return OutInt(V, fImage->height); }
  HRESULT GetColors(int32_t* V) override { return OutInt(V, fImage->colors); }
  HRESULT GetBits(int32_t* V) override { return OutInt(V, fImage->bits); }
  HRESULT GetDataSize(uint32_t* Size) override {
    if (Size == nullptr) return IE_E_POINTER;
    *Size = fImage->data_size;
    return IE_S_OK;
  }
  HRESULT GetData(const uint8_t** Data) override {
    if (Data == nullptr) return IE_E_POINTER;
    *Data = fImage->data;
    return IE_S_OK;
  }
  HRESULT CopyRow(int32_t Row, void* ScanLine) override {
    if (ScanLine == nullptr) return IE_E_POINTER;
    if (fImage->type != LIBRAW_IMAGE_BITMAP) return Fail(IE_E_UNEXPECTED, "the image is no bitmap");
    const HRESULT R = CheckRowRequest(*this, Row, ScanLine, fImage->height, fImage->colors, fImage->bits);
    if (R != IE_S_OK) return R;
    const size_t W = fImage->width;
    ExpandRow(fImage->data + size_t(Row) * W * fImage->colors * (fImage->bits / 8), W, fImage->colors, fImage->bits,
              ScanLine);
    return IE_S_OK;
  }

private:
  libraw_processed_image_t* fImage;
};

// libraw, whose developed image can be read out one row at a time: the
// values dcraw_make_mem_image would store (the same output curve, the same
// turn), without the whole image in between.
class TLibRaw final : public LibRaw {
public:
  TLibRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {}
  ~TLibRaw() override {
    // libraw lets go of the stream before the stream goes.
    recycle();
  }

  // open_buffer over a stream of our own, which tells at each read whether
  // the RAW data block unpack fills is a fresh one (see AdviseRawBlock).
  int OpenBytes(void* Data, size_t Size) { return Open(std::make_unique<TBytesStream>(Data, Size, *this)); }

  // The same over the program's stream, from the provider's position to its
  // end: libraw reads what it parses and unpacks, not the whole file.
  int OpenProvider(TIELibStreamProvider* Provider) {
    return Open(std::make_unique<TProviderStream>(Provider, *this));
  }

  // dcraw_process spreads the RAW data into a pixel block of four samples a
  // pixel, and clears and reuses the block it finds in place of allocating
  // one. A block given from here (by libraw's own allocator, of the
  // unshrunk size; libraw resizes it) asks the kernel for huge pages: fresh
  // 4 KB pages, faulted in one by one by the first write, cost more than
  // spreading the data. Without memory for it libraw allocates as it always
  // does. Only colour filter array data, the form the tests check against
  // the reference tool.
  void PrepareImage() {
    if (imgdata.image != nullptr || imgdata.idata.filters == 0) return;
    const size_t Bytes = size_t(imgdata.sizes.width) * imgdata.sizes.height * sizeof(*imgdata.image);
    if (Bytes < kIEHugePageBlock) return;
    void* Block = nullptr;
    try {
      Block = malloc(Bytes);
    } catch (...) {
      return;
    }
    if (Block == nullptr) return;
    IEAdviseHugePages(Block, Bytes);
    imgdata.image = static_cast<ushort(*)[4]>(Block);
  }

  // unpack allocates the block of the RAW data and reads the file into it
  // at once; the first read after the allocation asks for huge pages for
  // the block (the one-sample-a-pixel form, whose size is known), for the
  // reason given at PrepareImage.
  void AdviseRawBlock() {
    void* Block = imgdata.rawdata.raw_alloc;
    if (Block == nullptr || Block != imgdata.rawdata.raw_image || fAdvised.exchange(Block) == Block) return;
    const size_t Bytes = size_t(imgdata.sizes.raw_width) * imgdata.sizes.raw_height * sizeof(ushort);
    if (Bytes >= kIEHugePageBlock) IEAdviseHugePages(Block, Bytes);
  }

  // Where the rows come from: the developed pixels, the output curve, and
  // the steps through the pixels that the flip code gives.
  struct TRows {
    int Width = 0, Height = 0, Colors = 0, Bits = 0;
    int64_t Start = 0, ColStep = 0, RowStep = 0;
    std::vector<uint16_t> Curve;
    const uint16_t (*Image)[4] = nullptr;
  };

  // Prepares the read-out after dcraw_process: the curve made from the
  // histogram as copy_mem_image makes it, and the pixel steps. A libraw
  // code; the rows stay valid until the processor unpacks, develops or
  // opens again.
  int PlanRows(TRows& R) {
    if ((imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK) < LIBRAW_PROGRESS_PRE_INTERPOLATE ||
        imgdata.image == nullptr)
      return LIBRAW_OUT_OF_ORDER_CALL;
    libraw_image_sizes_t& S = imgdata.sizes;
    const libraw_output_params_t& O = imgdata.params;
    int MemW = 0, MemH = 0;
    get_mem_image_format(&MemW, &MemH, &R.Colors, &R.Bits);
    if (const auto* Histogram = libraw_internal_data.output_data.histogram) {
      // Integer and float steps as libraw takes them: the results must be
      // the very same values.
      int Perc = int(float(S.width * S.height) * O.auto_bright_thr);
      if (libraw_internal_data.internal_output_params.fuji_width) Perc /= 2;
      int White = 0x2000;
      if (!((O.highlight & ~2) || O.no_auto_bright)) {
        White = 0;
        for (int c = 0; c < imgdata.idata.colors; c++) {
          int Val = 0x2000, Total = 0;
          while (--Val > 32)
            if ((Total += Histogram[c][Val]) > Perc) break;
          if (White < Val) White = Val;
        }
      }
      gamma_curve(O.gamm[0], O.gamm[1], 2, int(float(White << 3) / O.bright));
    }
    const int IH = S.iheight, IW = S.iwidth, W = S.width, H = S.height;
    S.iheight = S.height;
    S.iwidth = S.width;
    if (S.flip & 4) std::swap(S.height, S.width);
    R.Width = S.width;
    R.Height = S.height;
    R.Start = flip_index(0, 0);
    R.ColStep = flip_index(0, 1) - R.Start;
    R.RowStep = flip_index(1, 0) - flip_index(0, S.width);
    S.iheight = ushort(IH);
    S.iwidth = ushort(IW);
    S.width = ushort(W);
    S.height = ushort(H);
    if (R.Width != MemW || R.Height != MemH) return LIBRAW_UNSPECIFIED_ERROR;
    R.Curve.assign(imgdata.color.curve, imgdata.color.curve + 0x10000);
    R.Image = imgdata.image;
    return LIBRAW_SUCCESS;
  }

private:
  int Open(std::unique_ptr<LibRaw_abstract_datastream> Stream) {
    if (!Stream->valid()) return LIBRAW_IO_ERROR;
    const int R = open_datastream(Stream.get());
    // libraw keeps the stream it was given (also after a failed open) until
    // the next open or recycle; the old one can go now.
    fStream = std::move(Stream);
    return R;
  }

  class TBytesStream final : public LibRaw_buffer_datastream {
  public:
    TBytesStream(void* Data, size_t Size, TLibRaw& Owner) : LibRaw_buffer_datastream(Data, Size), fOwner(Owner) {}
    int read(void* Ptr, size_t Item, size_t Count) override {
      fOwner.AdviseRawBlock();
      return LibRaw_buffer_datastream::read(Ptr, Item, Count);
    }

  private:
    TLibRaw& fOwner;
  };

  // libraw's reads through the program's stream. libraw reads its headers
  // a few bytes at a time, seeking back and forth between them: a window of
  // the file is kept, and a read that leaves it fills it again from the
  // position asked; a read of a window or more goes straight into libraw's
  // memory. Positions count from the provider's position at the open. The
  // provider is placed before every read, so the program may use its stream
  // between libraw's calls. Positions, reads past the end and the line and
  // number reads behave as libraw's own buffer stream's, so a file gives
  // the same result from memory and from here.
  class TProviderStream final : public LibRaw_abstract_datastream {
  public:
    TProviderStream(TIELibStreamProvider* Provider, TLibRaw& Owner) : fProvider(Provider), fOwner(Owner) {
      int64_t Pos = 0, Size = 0;
      fValid = fProvider && IESucceeded(fProvider->tell(&Pos)) && IESucceeded(fProvider->size(&Size)) && Pos >= 0 &&
               Size >= Pos;
      if (!fValid) return;
      fStart = Pos;
      fSize = Size - Pos;
      fWindow.reset(new (std::nothrow) uint8_t[kWindow]);
      fValid = fWindow != nullptr;
    }
    int valid() override { return fValid ? 1 : 0; }
    int read(void* Ptr, size_t Item, size_t Count) override {
      fOwner.AdviseRawBlock();
      if (Item == 0 || Count == 0 || fPos >= fSize) return 0;
      const uint64_t Left = uint64_t(fSize - fPos);
      const uint64_t Want = Count > Left / Item ? Left : uint64_t(Item) * Count;
      uint8_t* To = static_cast<uint8_t*>(Ptr);
      uint64_t Got = 0;
      while (Got < Want) {
        if (fPos >= fWinPos && fPos < fWinPos + fWinLen) {
          const uint64_t N = std::min<uint64_t>(Want - Got, uint64_t(fWinPos + fWinLen - fPos));
          std::memcpy(To + Got, fWindow.get() + (fPos - fWinPos), size_t(N));
          Got += N;
          fPos += int64_t(N);
        } else if (Want - Got >= kWindow) {
          const int64_t N = Fetch(fPos, To + Got, int64_t(Want - Got));
          Got += uint64_t(N);
          fPos += N;
          if (Got < Want) break;
        } else if (!Fill()) {
          break;
        }
      }
      return int(std::min<uint64_t>((Got + Item - 1) / Item, INT_MAX));
    }
    int seek(INT64 Offset, int Whence) override {
      int64_t To = fPos;
      if (Whence == SEEK_SET) To = Offset;
      else if (Whence == SEEK_CUR) To = Offset < -fPos ? 0 : fPos + std::min<int64_t>(Offset, fSize);
      else if (Whence == SEEK_END) To = Offset < -fSize ? 0 : fSize + std::min<int64_t>(Offset, 0);
      fPos = std::clamp<int64_t>(To, 0, fSize);
      return 0;
    }
    INT64 tell() override { return fPos; }
    INT64 size() override { return fSize; }
    int get_char() override {
      if (fPos >= fSize) return -1;
      if ((fPos < fWinPos || fPos >= fWinPos + fWinLen) && !Fill()) return -1;
      return fWindow[size_t(fPos++ - fWinPos)];
    }
    // fgets: up to Size - 1 bytes, through the first line end.
    char* gets(char* Text, int Size) override {
      if (Text == nullptr || Size < 1 || fPos >= fSize) return nullptr;
      int N = 0;
      while (N < Size - 1) {
        const int C = get_char();
        if (C < 0) break;
        Text[N++] = char(C);
        if (C == '\n') break;
      }
      Text[N] = 0;
      return Text;
    }
    // One value by Format from the next few bytes; the position then moves
    // to the blank or zero after them (at most 24 bytes on).
    int scanf_one(const char* Format, void* Value) override {
      if (fPos >= fSize) return 0;
      char Text[32];
      const int64_t Pos = fPos;
      size_t N = 0;
      for (int C; N + 1 < sizeof(Text) && (C = get_char()) >= 0;) Text[N++] = char(C);
      Text[N] = 0;
      fPos = Pos;
      const int R = std::sscanf(Text, Format, Value);
      if (R > 0) {
        for (size_t Moved = 1; fPos < fSize; ++Moved) {
          ++fPos;
          const char C = Moved < N ? Text[Moved] : 0;
          if (C == 0 || C == ' ' || C == '\t' || C == '\n' || Moved > 24) break;
        }
      }
      return R;
    }
    int eof() override { return fPos >= fSize ? 1 : 0; }
    void* make_jas_stream() override { return nullptr; }
    // Without OpenMP libraw's parallel decoders take this lock around their
    // reads (with it, a critical section).
    int lock() override {
      fLock.lock();
      return 1;
    }
    void unlock() override { fLock.unlock(); }

  private:
    static constexpr int64_t kWindow = 65536;
    // Count bytes at Pos into To; the bytes read (fewer at the stream's end
    // or on a failure).
    int64_t Fetch(int64_t Pos, uint8_t* To, int64_t Count) {
      if (!IESucceeded(fProvider->seek(fStart + Pos, 0))) return 0;
      int64_t Got = 0;
      while (Got < Count) {
        int64_t N = 0;
        // The provider takes at most 4 GB a call.
        const int64_t Ask = std::min<int64_t>(Count - Got, int64_t(1) << 30);
        if (!IESucceeded(fProvider->silent_read(To + Got, Ask, &N)) || N <= 0) break;
        Got += std::min(N, Ask);
      }
      return Got;
    }
    // The window from the position on; false when nothing could be read.
    bool Fill() {
      fWinPos = fPos;
      fWinLen = Fetch(fPos, fWindow.get(), std::min(kWindow, fSize - fPos));
      return fWinLen > 0;
    }

    TIEComPtr<TIELibStreamProvider> fProvider;
    TLibRaw& fOwner;
    std::unique_ptr<uint8_t[]> fWindow;
    std::mutex fLock;
    bool fValid = false;
    int64_t fStart = 0, fSize = 0, fPos = 0;
    int64_t fWinPos = 0, fWinLen = 0;
  };

  std::unique_ptr<LibRaw_abstract_datastream> fStream;
  std::atomic<void*> fAdvised{nullptr};

public:
  // Row Row of three colours (or of R.Colors into Out when Raw), in the
  // order of the program's rows: blue first at 8 bits, red first at 16.
  static void ConvertRow(const TRows& R, int Row, void* Out, bool Raw) {
    int64_t Pos = R.Start + int64_t(Row) * (int64_t(R.Width) * R.ColStep + R.RowStep);
    const uint16_t* Curve = R.Curve.data();
    const size_t W = size_t(R.Width);
    if (R.Bits == 8) {
      uint8_t* D = static_cast<uint8_t*>(Out);
      if (!Raw && R.Colors == 3) {
        for (size_t x = 0; x < W; ++x, Pos += R.ColStep, D += 3) {
          const uint16_t* P = R.Image[Pos];
          D[0] = uint8_t(Curve[P[2]] >> 8);
          D[1] = uint8_t(Curve[P[1]] >> 8);
          D[2] = uint8_t(Curve[P[0]] >> 8);
        }
      } else {
        for (size_t x = 0; x < W; ++x, Pos += R.ColStep)
          for (int c = 0; c < R.Colors; ++c) *D++ = uint8_t(Curve[R.Image[Pos][c]] >> 8);
      }
    } else {
      uint16_t* D = static_cast<uint16_t*>(Out);
      for (size_t x = 0; x < W; ++x, Pos += R.ColStep)
        for (int c = 0; c < R.Colors; ++c) *D++ = Curve[R.Image[Pos][c]];
    }
  }
};

}  // namespace

class TRawProcessor;

namespace {

// A developed image read out of the processor row by row, straight into the
// caller's rows. Before the processor's pixels change it takes a copy of
// its own (Detach), so it always shows the development it was made from.
class TDevelopedImage final : public TLibObject<TIELibRawImage> {
public:
  TDevelopedImage(TRawProcessor* Owner, TLibRaw::TRows&& Rows);
  ~TDevelopedImage() override;
  HRESULT GetKind(int32_t* Kind) override { return OutInt(Kind, IERAW_IMAGE_BITMAP); }
  HRESULT GetWidth(int32_t* V) override { return OutInt(V, fRows.Width); }
  HRESULT GetHeight(int32_t* V) override { return OutInt(V, fRows.Height); }
  HRESULT GetColors(int32_t* V) override { return OutInt(V, fRows.Colors); }
  HRESULT GetBits(int32_t* V) override { return OutInt(V, fRows.Bits); }
  HRESULT GetDataSize(uint32_t* Size) override {
    if (Size == nullptr) return IE_E_POINTER;
    *Size = uint32_t(RowBytes() * size_t(fRows.Height));
    return IE_S_OK;
  }
  HRESULT GetData(const uint8_t** Data) override {
    if (Data == nullptr) return IE_E_POINTER;
    *Data = nullptr;
    if (!Materialize()) return Fail(IE_E_OUTOFMEMORY, "no memory for the developed image");
    *Data = fData.get();
    return IE_S_OK;
  }
  HRESULT CopyRow(int32_t Row, void* ScanLine) override {
    const HRESULT R = CheckRowRequest(*this, Row, ScanLine, fRows.Height, fRows.Colors, fRows.Bits);
    if (R != IE_S_OK) return R;
    if (fData) {
      ExpandRow(fData.get() + RowBytes() * size_t(Row), size_t(fRows.Width), fRows.Colors, fRows.Bits, ScanLine);
    } else if (fOwner == nullptr) {
      return Fail(IE_E_OUTOFMEMORY, "no memory for the developed image");
    } else if (fRows.Colors == 3) {
      TLibRaw::ConvertRow(fRows, Row, ScanLine, false);
    } else {
      if (fScratch.empty()) {
        try {
          fScratch.resize(RowBytes());
        } catch (...) {
          return IE_E_OUTOFMEMORY;
        }
      }
      TLibRaw::ConvertRow(fRows, Row, fScratch.data(), true);
      ExpandRow(fScratch.data(), size_t(fRows.Width), fRows.Colors, fRows.Bits, ScanLine);
    }
    return IE_S_OK;
  }
  // The processor's pixels are about to change or go: keep a copy (when
  // memory allows; rows fail otherwise) and let go of the processor.
  void Detach();

private:
  size_t RowBytes() const { return size_t(fRows.Width) * size_t(fRows.Colors) * size_t(fRows.Bits / 8); }
  bool Materialize() {
    if (fData) return true;
    if (fOwner == nullptr) return false;
    fData.reset(new (std::nothrow) uint8_t[RowBytes() * size_t(fRows.Height)]);
    if (!fData) return false;
    for (int y = 0; y < fRows.Height; ++y) TLibRaw::ConvertRow(fRows, y, fData.get() + RowBytes() * size_t(y), true);
    return true;
  }

  TRawProcessor* fOwner;
  TLibRaw::TRows fRows;
  std::unique_ptr<uint8_t[]> fData;
  std::vector<uint8_t> fScratch;
};

}  // namespace

// The processor: one libraw instance and the records copied out of it.
class TRawProcessor final : public TLibObject<TIELibRawProcessor> {
public:
  TRawProcessor() : fRaw(new (std::nothrow) TLibRaw()) {}

  bool Made() const { return fRaw != nullptr; }
  libraw_output_params_t& Params() { return fRaw->imgdata.params; }

  HRESULT GetLibraryVersion(const char** V) override { return Text(V, LibRaw::version()); }
  HRESULT OpenBuffer(const void* Data, int64_t Size, int32_t* Error) override {
    if (Error == nullptr || (Data == nullptr && Size != 0)) return IE_E_POINTER;
    if (Size <= 0) return Code(Error, LIBRAW_IO_ERROR);
    return Open(Error, [&] { return fRaw->OpenBytes(const_cast<void*>(Data), size_t(Size)); });
  }
  HRESULT OpenStream(TIELibStream* Stream, int32_t* Error) override {
    if (Error == nullptr || Stream == nullptr) return IE_E_POINTER;
    TIEComPtr<TIELibStreamProvider> Provider;
    if (!IESucceeded(Stream->GetProvider(Provider.Put())) || !Provider)
      return Fail(IE_E_INVALIDARG, "the stream has no provider");
    return Open(Error, [&] { return fRaw->OpenProvider(Provider.Get()); });
  }
  HRESULT Unpack(int32_t Thumb, int32_t* Error) override {
    if (Error == nullptr) return IE_E_POINTER;
    if (!fOpened) return Fail(IE_E_UNEXPECTED, "no file is open");
    if (Thumb == 0 && !fLimitText.empty()) return Code(Error, LIBRAW_TOO_BIG);
    DetachImages();
    return Code(Error, Guard([&] { return Thumb != 0 ? fRaw->unpack_thumb() : fRaw->unpack(); }));
  }
  HRESULT Process(int32_t* Error) override {
    if (Error == nullptr) return IE_E_POINTER;
    if (!fOpened) return Fail(IE_E_UNEXPECTED, "no file is open");
    if (!fLimitText.empty()) return Code(Error, LIBRAW_TOO_BIG);
    DetachImages();
    fRaw->PrepareImage();
    return Code(Error, Guard([&] { return fRaw->dcraw_process(); }));
  }
  // The developed image is read out row by row when it has one or three
  // colours; anything else goes through libraw's image in memory.
  HRESULT MakeImage(TIELibRawImage** Image) override {
    if (Image == nullptr) return IE_E_POINTER;
    *Image = nullptr;
    if (!fOpened) return Fail(IE_E_UNEXPECTED, "no file is open");
    TLibRaw::TRows Rows;
    if (Guard([&] { return fRaw->PlanRows(Rows); }) != LIBRAW_SUCCESS || (Rows.Colors != 1 && Rows.Colors != 3) ||
        (Rows.Bits != 8 && Rows.Bits != 16))
      return Make(Image, false);
    TDevelopedImage* Obj = nullptr;
    try {
      fDeveloped.reserve(fDeveloped.size() + 1);
      Obj = new TDevelopedImage(this, std::move(Rows));
    } catch (...) {
      return IE_E_OUTOFMEMORY;
    }
    return HandOut<TIELibRawImage>(Obj, Image);
  }
  HRESULT MakeThumb(TIELibRawImage** Image) override { return Make(Image, true); }
  HRESULT SetProgressHandler(TIERawProgressProc Proc, void* Context) override {
    fProgress = Proc;
    fProgressContext = Context;
    fRaw->set_progress_handler(Proc != nullptr ? &TRawProcessor::OnProgress : nullptr, this);
    return IE_S_OK;
  }
  HRESULT GetOutputWidth(int32_t* V) override { return OutputSize(V, true); }
  HRESULT GetOutputHeight(int32_t* V) override { return OutputSize(V, false); }
  HRESULT GetFlip(int32_t* V) override { return Int(V, fRaw->imgdata.sizes.flip); }
  HRESULT GetRawWidth(int32_t* V) override { return Int(V, fRaw->imgdata.sizes.raw_width); }
  HRESULT GetRawHeight(int32_t* V) override { return Int(V, fRaw->imgdata.sizes.raw_height); }
  HRESULT GetThumbWidth(int32_t* V) override { return Int(V, fRaw->imgdata.thumbnail.twidth); }
  HRESULT GetThumbHeight(int32_t* V) override { return Int(V, fRaw->imgdata.thumbnail.theight); }
  HRESULT GetMake(const char** T) override { return Text(T, fRaw->imgdata.idata.make); }
  HRESULT GetModel(const char** T) override { return Text(T, fRaw->imgdata.idata.model); }
  HRESULT GetImageCount(int32_t* V) override { return Int(V, fRaw->imgdata.idata.raw_count); }
  HRESULT GetThirdText(const char** T) override { return Text(T, fRaw->imgdata.idata.normalized_make); }
  HRESULT GetImageParams(const TIERawImageParams** R) override { return Record(R, &fParams); }
  HRESULT GetLensInfo(const TIERawLensInfo** R) override { return Record(R, &fLens); }
  HRESULT GetShootingInfo(const TIERawShootingInfo** R) override { return Record(R, &fShooting); }
  HRESULT GetOtherInfo(const TIERawOtherInfo** R) override { return Record(R, &fOther); }
  HRESULT SetBright(double V) override {
    if (!std::isfinite(V) || V <= 0) return Fail(IE_E_INVALIDARG, "brightness must be above 0");
    Params().bright = float(V);
    return IE_S_OK;
  }
  HRESULT SetHalfSize(int32_t F) override { return Flag(Params().half_size, F); }
  HRESULT SetFourColorRGB(int32_t F) override { return Flag(Params().four_color_rgb, F); }
  HRESULT SetAutoWB(int32_t F) override { return Flag(Params().use_auto_wb, F); }
  HRESULT SetCameraWB(int32_t F) override { return Flag(Params().use_camera_wb, F); }
  HRESULT SetOutputBps(int32_t Bits) override {
    if (Bits != 8 && Bits != 16) return Fail(IE_E_INVALIDARG, "output bits must be 8 or 16");
    Params().output_bps = Bits;
    return IE_S_OK;
  }
  HRESULT SetQuality(int32_t Q) override {
    if (Q < 0 || Q > 4) return Fail(IE_E_INVALIDARG, "interpolation quality must be 0 to 4");
    Params().user_qual = Q;
    return IE_S_OK;
  }
  HRESULT SetGamma(double Power, double Toe) override {
    if (!std::isfinite(Power) || !std::isfinite(Toe) || Power <= 0 || Toe < 0)
      return Fail(IE_E_INVALIDARG, "gamma must be above 0 and the toe slope at least 0");
    Params().gamm[0] = 1.0 / Power;
    Params().gamm[1] = Toe;
    return IE_S_OK;
  }
  HRESULT SetRedScale(double V) override { return Aber(0, V); }
  HRESULT SetBlueScale(double V) override { return Aber(2, V); }
  HRESULT SetUserFlip(int32_t F) override {
    if (F < -1 || F > 7) return Fail(IE_E_INVALIDARG, "flip must be -1 to 7");
    Params().user_flip = F;
    return IE_S_OK;
  }
  HRESULT SetShotSelect(int32_t I) override {
    if (I < 0) return Fail(IE_E_INVALIDARG, "image index below 0");
    Params().shot_select = unsigned(I);
    return IE_S_OK;
  }
  HRESULT SetHighlight(int32_t M) override {
    if (M < 0 || M > 9) return Fail(IE_E_INVALIDARG, "highlight mode must be 0 to 9");
    Params().highlight = M;
    return IE_S_OK;
  }
  HRESULT SetOutputColor(int32_t S) override {
    if (S < 0 || S > 5) return Fail(IE_E_INVALIDARG, "output colour space must be 0 to 5");
    Params().output_color = S;
    return IE_S_OK;
  }
  HRESULT SetNoAutoBright(int32_t F) override { return Flag(Params().no_auto_bright, F); }
  HRESULT SetUserMul(double R, double G, double B, double G2) override {
    const double M[4] = {R, G, B, G2};
    for (int i = 0; i < 4; ++i) {
      if (!std::isfinite(M[i]) || M[i] < 0 || M[i] > 1e6) return Fail(IE_E_INVALIDARG, "white balance out of range");
      Params().user_mul[i] = float(M[i]);
    }
    return IE_S_OK;
  }
  HRESULT SetLimits(int64_t MaxSide, int64_t MaxBytes) override {
    if (MaxSide < 0 || MaxBytes < 0) return Fail(IE_E_INVALIDARG, "negative limit");
    fMaxSide = MaxSide;
    fMaxBytes = MaxBytes;
    // libraw's own bound of the RAW data it unpacks, from the same record.
    if (MaxBytes > 0) Params().max_raw_memory_mb = unsigned(std::clamp<int64_t>(MaxBytes >> 20, 1, UINT_MAX));
    return IE_S_OK;
  }

#define RUDIZ_UNUSED(n) \
  HRESULT Unused##n() override { return IE_E_NOTIMPL; }
  RUDIZ_UNUSED(9) RUDIZ_UNUSED(10) RUDIZ_UNUSED(11) RUDIZ_UNUSED(15) RUDIZ_UNUSED(17) RUDIZ_UNUSED(18)
  RUDIZ_UNUSED(28) RUDIZ_UNUSED(31) RUDIZ_UNUSED(32) RUDIZ_UNUSED(35) RUDIZ_UNUSED(37) RUDIZ_UNUSED(51)
  RUDIZ_UNUSED(53) RUDIZ_UNUSED(55) RUDIZ_UNUSED(56) RUDIZ_UNUSED(57) RUDIZ_UNUSED(59) RUDIZ_UNUSED(60)
  RUDIZ_UNUSED(61) RUDIZ_UNUSED(62) RUDIZ_UNUSED(63) RUDIZ_UNUSED(64) RUDIZ_UNUSED(65) RUDIZ_UNUSED(66)
#undef RUDIZ_UNUSED

  // The text of a libraw code, for the legacy engine.
  static const char* CodeText(int R) { return LibRaw::strerror(R); }
  // Opened and bounded, as OpenStream.
  int OpenChecked(TIELibStream* Stream) {
    int32_t E = 0;
    if (!IESucceeded(OpenStream(Stream, &E))) return LIBRAW_UNSPECIFIED_ERROR;
    return E;
  }
  libraw_processed_image_t* MakeMem(bool Thumb, int& Error) {
    Error = LIBRAW_SUCCESS;
    libraw_processed_image_t* I = nullptr;
    Error = Guard([&] {
      int E = 0;
      I = Thumb ? fRaw->dcraw_make_mem_thumb(&E) : fRaw->dcraw_make_mem_image(&E);
      return E;
    });
    if (I == nullptr && Error == LIBRAW_SUCCESS) Error = LIBRAW_UNSPECIFIED_ERROR;
    return I;
  }
  // Bookkeeping of the developed images that read from this processor.
  void Attach(TDevelopedImage* Image) { fDeveloped.push_back(Image); }
  void Forget(TDevelopedImage* Image) { std::erase(fDeveloped, Image); }
  int DevelopedWidth() { return OutputDimension(true); }
  int DevelopedHeight() { return OutputDimension(false); }
  const libraw_data_t& Data() const { return fRaw->imgdata; }

private:
  // An open by Call, once the images in use took copies of their pixels:
  // the records, and the bounds checked.
  template <class F>
  HRESULT Open(int32_t* Error, F&& Call) {
    DetachImages();
    fLimitText.clear();
    const int R = Guard(Call);
    fOpened = R == LIBRAW_SUCCESS;
    if (!fOpened) return Code(Error, R);
    CopyRecords();
    return Code(Error, CheckLimits());
  }
  // libraw raises std::bad_alloc (and its own exceptions in a few builds)
  // past its own checks; none may leave the library.
  template <class F>
  int Guard(F&& Call) {
    try {
      return Call();
    } catch (const std::bad_alloc&) {
      return LIBRAW_UNSUFFICIENT_MEMORY;
    } catch (...) {
      return LIBRAW_UNSPECIFIED_ERROR;
    }
  }
  // The outcome R of a call; the text of a refusal by the bounds is the
  // bound's.
  HRESULT Code(int32_t* Error, int R) {
    *Error = R;
    if (R != LIBRAW_SUCCESS)
      Fail(IE_S_OK, R == LIBRAW_TOO_BIG && !fLimitText.empty() ? fLimitText.c_str() : LibRaw::strerror(R), R);
    return IE_S_OK;
  }
  static HRESULT Int(int32_t* P, int64_t V) {
    if (P == nullptr) return IE_E_POINTER;
    *P = int32_t(V);
    return IE_S_OK;
  }
  static HRESULT Text(const char** P, const char* V) {
    if (P == nullptr) return IE_E_POINTER;
    *P = V;
    return IE_S_OK;
  }
  template <class R>
  HRESULT Record(const R** P, const R* V) {
    if (P == nullptr) return IE_E_POINTER;
    *P = V;
    return IE_S_OK;
  }
  HRESULT Flag(int& Field, int32_t F) {
    Field = F != 0 ? 1 : 0;
    return IE_S_OK;
  }
  // dcraw's -C: the red and blue layers are scaled by the reciprocal.
  HRESULT Aber(int Index, double V) {
    if (!std::isfinite(V) || V < 0.5 || V > 2.0) return Fail(IE_E_INVALIDARG, "colour scale must be 0.5 to 2");
    Params().aber[Index] = 1.0 / V;
    return IE_S_OK;
  }
  int OutputDimension(bool Width) {
    const libraw_image_sizes_t& S = fRaw->imgdata.sizes;
    const libraw_output_params_t& P = fRaw->imgdata.params;
    // libraw hands out halved sizes for a colour filter array at half size
    // (it shrinks for the aberration scaling too, but restores the size).
    const bool Shrink = fRaw->imgdata.idata.filters != 0 && P.half_size;
    int W = S.width, H = S.height;
    if (Shrink) {
      W = (W + 1) >> 1;
      H = (H + 1) >> 1;
    }
    if (S.pixel_aspect > 0 && S.pixel_aspect < 1 && std::isfinite(S.pixel_aspect))
      H = int(H / S.pixel_aspect + 0.5);
    else if (S.pixel_aspect > 1 && std::isfinite(S.pixel_aspect))
      W = int(W * S.pixel_aspect + 0.5);
    const int Flip = P.user_flip >= 0 ? P.user_flip : S.flip;
    if (Flip & 4) std::swap(W, H);
    return Width ? W : H;
  }
  HRESULT OutputSize(int32_t* V, bool Width) {
    if (V == nullptr) return IE_E_POINTER;
    *V = fOpened ? OutputDimension(Width) : 0;
    return IE_S_OK;
  }
  // Sides and buffers of the RAW data (16-bit samples, four per pixel while
  // developing) and of the developed image within the program's bounds;
  // LIBRAW_TOO_BIG, with the bound in fLimitText, when beyond them.
  int CheckLimits() {
    const libraw_image_sizes_t& S = fRaw->imgdata.sizes;
    const int64_t Side = std::max<int64_t>({int64_t(S.raw_width), int64_t(S.raw_height), int64_t(S.width), int64_t(S.height)});
    const int64_t Bytes = int64_t(S.raw_width) * S.raw_height * 2 + int64_t(S.width) * S.height * 8;
    char T[200];
    if (fMaxSide > 0 && Side > fMaxSide) {
      std::snprintf(T, sizeof(T), "the RAW data measure %u x %u pixels, above the largest side of %lld", S.raw_width,
                    S.raw_height, static_cast<long long>(fMaxSide));
    } else if (fMaxBytes > 0 && Bytes > fMaxBytes) {
      std::snprintf(T, sizeof(T), "developing the RAW data of %u x %u pixels needs %.1f GB, more than the limit of %.1f GB",
                    S.raw_width, S.raw_height, double(Bytes) / 1073741824.0, double(fMaxBytes) / 1073741824.0);
    } else {
      return LIBRAW_SUCCESS;
    }
    fLimitText = T;
    return LIBRAW_TOO_BIG;
  }
  void CopyRecords() {
    const libraw_data_t& D = fRaw->imgdata;
    fParams = {};
    CopyText(fParams.Make, D.idata.make);
    CopyText(fParams.Model, D.idata.model);
    CopyText(fParams.Software, D.idata.software);
    CopyText(fParams.NormalizedMake, D.idata.normalized_make);
    CopyText(fParams.NormalizedModel, D.idata.normalized_model);
    fLens = {};
    fLens.MinFocal = D.lens.MinFocal;
    fLens.MaxFocal = D.lens.MaxFocal;
    fLens.MaxAp4MinFocal = D.lens.MaxAp4MinFocal;
    fLens.MaxAp4MaxFocal = D.lens.MaxAp4MaxFocal;
    fLens.MaxAperture = D.lens.EXIF_MaxAp;
    CopyText(fLens.LensMake, D.lens.LensMake);
    CopyText(fLens.Lens, D.lens.Lens);
    CopyText(fLens.LensSerial, D.lens.LensSerial);
    CopyText(fLens.InternalSerial, D.lens.InternalLensSerial);
    fLens.FocalLengthIn35mm = D.lens.FocalLengthIn35mmFormat;
    fShooting = {};
    fShooting.DriveMode = D.shootinginfo.DriveMode;
    fShooting.FocusMode = D.shootinginfo.FocusMode;
    fShooting.MeteringMode = D.shootinginfo.MeteringMode;
    fShooting.AFPoint = D.shootinginfo.AFPoint;
    fShooting.ExposureMode = D.shootinginfo.ExposureMode;
    fShooting.ExposureProgram = D.shootinginfo.ExposureProgram;
    fShooting.ImageStabilization = D.shootinginfo.ImageStabilization;
    CopyText(fShooting.BodySerial, D.shootinginfo.BodySerial);
    fOther = {};
    fOther.IsoSpeed = D.other.iso_speed;
    fOther.Shutter = D.other.shutter;
    fOther.Aperture = D.other.aperture;
    fOther.FocalLength = D.other.focal_len;
    fOther.Timestamp = int64_t(D.other.timestamp);
    fOther.ShotOrder = D.other.shot_order;
    std::memcpy(fOther.GpsData, D.other.gpsdata, sizeof(fOther.GpsData));
    const libraw_gps_info_t& G = D.other.parsed_gps;
    for (int i = 0; i < 3; ++i) {
      fOther.Latitude[i] = G.latitude[i];
      fOther.Longitude[i] = G.longitude[i];
      fOther.GpsTime[i] = G.gpstimestamp[i];
    }
    fOther.Altitude = G.altitude;
    fOther.AltitudeRef = G.altref;
    fOther.LatitudeRef = G.latref;
    fOther.LongitudeRef = G.longref;
    fOther.GpsStatus = G.gpsstatus;
    fOther.GpsParsed = G.gpsparsed;
    CopyText(fOther.Description, D.other.desc);
    CopyText(fOther.Artist, D.other.artist);
  }
  HRESULT Make(TIELibRawImage** Out, bool Thumb) {
    if (Out == nullptr) return IE_E_POINTER;
    *Out = nullptr;
    if (!fOpened) return Fail(IE_E_UNEXPECTED, "no file is open");
    int E = 0;
    libraw_processed_image_t* I = MakeMem(Thumb, E);
    if (I == nullptr) return Fail(IE_E_FAIL, LibRaw::strerror(E), E);
    TRawImage* Obj = new (std::nothrow) TRawImage(I);
    if (Obj == nullptr) {
      LibRaw::dcraw_clear_mem(I);
      return IE_E_OUTOFMEMORY;
    }
    return HandOut<TIELibRawImage>(Obj, Out);
  }
  static int OnProgress(void* Data, enum LibRaw_progress Stage, int Iteration, int Expected) {
    TRawProcessor* Self = static_cast<TRawProcessor*>(Data);
    return Self->fProgress != nullptr &&
                   Self->fProgress(Self->fProgressContext, int32_t(Stage), Iteration, Expected) != 0
               ? 1
               : 0;
  }

  // Before the pixels change, the developed images take copies of their own.
  void DetachImages() {
    const std::vector<TDevelopedImage*> Images = std::move(fDeveloped);
    fDeveloped.clear();
    for (TDevelopedImage* I : Images) I->Detach();
  }

  std::unique_ptr<TLibRaw> fRaw;
  std::vector<TDevelopedImage*> fDeveloped;
  bool fOpened = false;
  TIERawProgressProc fProgress = nullptr;
  void* fProgressContext = nullptr;
  int64_t fMaxSide = 0, fMaxBytes = 0;
  std::string fLimitText;
  TIERawImageParams fParams{};
  TIERawLensInfo fLens{};
  TIERawShootingInfo fShooting{};
  TIERawOtherInfo fOther{};
};

namespace {

TDevelopedImage::TDevelopedImage(TRawProcessor* Owner, TLibRaw::TRows&& Rows) : fOwner(Owner), fRows(std::move(Rows)) {
  fOwner->AddRef();
  fOwner->Attach(this);
}

TDevelopedImage::~TDevelopedImage() {
  if (fOwner == nullptr) return;
  fOwner->Forget(this);
  fOwner->Release();
}

void TDevelopedImage::Detach() {
  if (fOwner == nullptr) return;
  Materialize();
  TRawProcessor* Owner = fOwner;
  fOwner = nullptr;
  // The caller of the processor's method holds a reference of its own.
  Owner->Release();
}

}  // namespace

HRESULT MakeRawProcessor(TIELibRawProcessor** Out) {
  if (Out == nullptr) return IE_E_POINTER;
  *Out = nullptr;
  TRawProcessor* P = new (std::nothrow) TRawProcessor();
  if (P == nullptr || !P->Made()) {
    delete P;
    return IE_E_OUTOFMEMORY;
  }
  return HandOut<TIELibRawProcessor>(P, Out);
}

// ---- legacy engine ----

namespace {

class TRawText final : public TLibObject<TIELibRawText> {
public:
  explicit TRawText(std::string T) : fText(std::move(T)) {}
#define RUDIZ_UNUSED(n) \
  HRESULT Unused##n() override { return IE_E_NOTIMPL; }
  RUDIZ_UNUSED(6) RUDIZ_UNUSED(7) RUDIZ_UNUSED(8) RUDIZ_UNUSED(9) RUDIZ_UNUSED(10) RUDIZ_UNUSED(11)
#undef RUDIZ_UNUSED
  HRESULT GetChars(const char** Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    *Text = fText.c_str();
    return IE_S_OK;
  }

private:
  std::string fText;
};

class TRawArgs final : public TLibObject<TIELibRawArgs> {
public:
#define RUDIZ_UNUSED(n) \
  HRESULT Unused##n() override { return IE_E_NOTIMPL; }
  RUDIZ_UNUSED(6) RUDIZ_UNUSED(7) RUDIZ_UNUSED(8) RUDIZ_UNUSED(9) RUDIZ_UNUSED(10) RUDIZ_UNUSED(11)
  RUDIZ_UNUSED(12) RUDIZ_UNUSED(13) RUDIZ_UNUSED(14) RUDIZ_UNUSED(15) RUDIZ_UNUSED(16) RUDIZ_UNUSED(17)
  RUDIZ_UNUSED(18) RUDIZ_UNUSED(19) RUDIZ_UNUSED(20) RUDIZ_UNUSED(21) RUDIZ_UNUSED(22)
#undef RUDIZ_UNUSED
  HRESULT Add(const char* Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    if (fArgs.size() >= 256) return Fail(IE_E_INVALIDARG, "too many arguments");
    try {
      fArgs.emplace_back(Text);
    } catch (...) {
      return IE_E_OUTOFMEMORY;
    }
    return IE_S_OK;
  }
  std::vector<std::string> fArgs;
};

class TRawResult final : public TLibObject<TIELibRawResult> {
public:
  HRESULT GetText(int32_t Index, TIELibRawText** Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    *Text = nullptr;
    if (Index < 2 || Index > 4) return Fail(IE_E_INVALIDARG, "text index must be 2 to 4");
    return MakeObject<TRawText>(Text, fTexts[Index - 2]);
  }
  HRESULT GetValue(int32_t Index, int32_t* Value) override {
    if (Value == nullptr) return IE_E_POINTER;
    if (Index < 0 || Index > 4) return Fail(IE_E_INVALIDARG, "value index must be 0 to 4");
    *Value = fValues[Index];
    return IE_S_OK;
  }
  HRESULT CopyRow(int32_t Row, void* ScanLine) override {
    if (!fImage) return Fail(IE_E_UNEXPECTED, "no pixels were developed");
    HRESULT R = fImage->CopyRow(Row, ScanLine);
    if (!IESucceeded(R)) {
      const char* T = "";
      fImage->GetErrorText(&T);
      return Fail(R, T);
    }
    return R;
  }
  HRESULT GetPixelsReady(int32_t* Ready) override {
    if (Ready == nullptr) return IE_E_POINTER;
    *Ready = fImage ? -1 : 0;
    return IE_S_OK;
  }
  HRESULT GetFailure(const char** Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    *Text = fFailure.c_str();
    return IE_S_OK;
  }
  HRESULT GetPreviewJpeg(const uint8_t** Data, uint32_t* Size) override {
    if (Data == nullptr || Size == nullptr) return IE_E_POINTER;
    *Data = nullptr;
    *Size = 0;
    if (!fJpeg) return IE_S_OK;
    fJpeg->GetData(Data);
    return fJpeg->GetDataSize(Size);
  }

  std::string fTexts[3];
  int32_t fValues[5] = {};
  TIEComPtr<TIELibRawImage> fImage;
  TIEComPtr<TIELibRawImage> fJpeg;
  std::string fFailure;
};

double Number(const std::vector<std::string>& A, size_t& i, bool& Ok) {
  if (i + 1 >= A.size()) {
    Ok = false;
    return 0;
  }
  char* End = nullptr;
  const double V = std::strtod(A[++i].c_str(), &End);
  if (End == A[i].c_str() || *End != 0 || !std::isfinite(V)) Ok = false;
  return V;
}

// Applies dcraw-style options to a processor; false (with Why) on an
// argument it does not know or a bad value.
bool ApplyArgs(TRawProcessor& P, const std::vector<std::string>& A, bool& Identify, bool& Preview, std::string& Why) {
  Identify = Preview = false;
  bool Ok = true;
  auto Check = [&](HRESULT R) {
    if (!IESucceeded(R)) {
      const char* T = "";
      P.GetErrorText(&T);
      Why = T;
      Ok = false;
    }
  };
  for (size_t i = 0; i < A.size() && Ok; ++i) {
    const std::string& a = A[i];
    if (a == "par.000" || a == "par.111" || a.empty()) continue;
    if (a == "-i") Identify = true;
    else if (a == "-e") Preview = true;
    else if (a == "-6") Check(P.SetOutputBps(16));
    else if (a == "-h") Check(P.SetHalfSize(-1));
    else if (a == "-f") Check(P.SetFourColorRGB(-1));
    else if (a == "-a") Check(P.SetAutoWB(-1));
    else if (a == "-w") Check(P.SetCameraWB(-1));
    else if (a == "-W") Check(P.SetNoAutoBright(-1));
    else if (a == "-q") Check(P.SetQuality(int32_t(Number(A, i, Ok))));
    else if (a == "-b") Check(P.SetBright(Number(A, i, Ok)));
    else if (a == "-o") Check(P.SetOutputColor(int32_t(Number(A, i, Ok))));
    else if (a == "-t") Check(P.SetUserFlip(int32_t(Number(A, i, Ok))));
    else if (a == "-H") Check(P.SetHighlight(int32_t(Number(A, i, Ok))));
    else if (a == "-s") Check(P.SetShotSelect(int32_t(Number(A, i, Ok))));
    else if (a == "-g") {
      const double G = Number(A, i, Ok);
      const double T = Number(A, i, Ok);
      if (Ok) Check(P.SetGamma(G, T));
    } else if (a == "-C") {
      const double R = Number(A, i, Ok);
      const double B = Number(A, i, Ok);
      if (Ok) Check(P.SetRedScale(R));
      if (Ok) Check(P.SetBlueScale(B));
    } else if (a == "-r") {
      double M[4];
      for (double& m : M) m = Number(A, i, Ok);
      if (Ok) Check(P.SetUserMul(M[0], M[1], M[2], M[3]));
    } else if (a == "-M") {
      const double Side = Number(A, i, Ok);
      const double Bytes = Number(A, i, Ok);
      if (Ok) Check(P.SetLimits(int64_t(std::fmin(Side, 9e18)), int64_t(std::fmin(Bytes, 9e18))));
    } else {
      Why = "unknown argument \"" + a + "\"";
      return false;
    }
    if (!Ok && Why.empty()) Why = "argument \"" + a + "\" lacks a valid value";
  }
  return Ok;
}

struct TLegacyProgress {
  TIERawLegacyProgressProc Proc;
  void* Context;
};

int32_t LegacyStage(void* Context, int32_t Stage, int32_t, int32_t) {
  const TLegacyProgress* L = static_cast<const TLegacyProgress*>(Context);
  // Stages are bits in the order libraw runs them.
  int Step = 0;
  for (uint32_t s = uint32_t(Stage); s > 1; s >>= 1) ++Step;
  const int32_t Percent = std::min(100, Step * 100 / 20);
  return L->Proc(L->Context, Percent) == 0 ? 1 : 0;
}

}  // namespace

HRESULT MakeRawArgs(TIELibRawArgs** Out) { return MakeObject<TRawArgs>(Out); }

HRESULT RunLegacyRaw(TIELibStream* Stream, TIELibRawArgs* Args, TIERawLegacyProgressProc Progress, void* Context,
                     TIELibRawResult** Out, std::string& Why) {
  if (Out == nullptr || Stream == nullptr || Args == nullptr) return IE_E_POINTER;
  *Out = nullptr;
  TRawArgs* A = ImplOf<TRawArgs>(Args);
  if (A == nullptr) {
    Why = "the arguments are not of this library";
    return IE_E_INVALIDARG;
  }
  TIEComPtr<TRawResult> Result(new (std::nothrow) TRawResult());
  TIEComPtr<TRawProcessor> P(new (std::nothrow) TRawProcessor());
  if (!Result || !P || !P->Made()) return IE_E_OUTOFMEMORY;
  bool Identify = false, Preview = false;
  TLegacyProgress LP{Progress, Context};
  if (!ApplyArgs(*P.Get(), A->fArgs, Identify, Preview, Why)) return IE_E_INVALIDARG;
  if (Progress != nullptr) P->SetProgressHandler(&LegacyStage, &LP);
  auto Finish = [&](const char* Failure) {
    Result->fFailure = Failure;
    *Out = Result.Get();
    Result->AddRef();
    return IE_S_OK;
  };
  // A file beyond the bounds is still identified and gives its preview.
  // The file from the stream's position on, read as the processor goes.
  int E = P->OpenChecked(Stream);
  if (E != LIBRAW_SUCCESS && E != LIBRAW_TOO_BIG) {
    const char* T = "";
    P->GetErrorText(&T);
    return Finish(T);
  }
  const libraw_data_t& D = P->Data();
  Result->fTexts[0] = D.idata.make;
  Result->fTexts[1] = D.idata.model;
  Result->fTexts[2] = D.idata.normalized_make;
  Result->fValues[0] = P->DevelopedWidth();
  Result->fValues[1] = P->DevelopedHeight();
  Result->fValues[2] = D.sizes.raw_width;
  Result->fValues[3] = D.sizes.raw_height;
  Result->fValues[4] = D.params.output_bps == 16 ? 1 : 0;
  if (Identify) return Finish("");
  int32_t Err = 0;
  TIEComPtr<TIELibRawImage> Image;
  if (Preview) {
    P->Unpack(-1, &Err);
    if (Err == 0) P->MakeThumb(Image.Put());
    int32_t Kind = 0;
    if (!Image || !IESucceeded(Image->GetKind(&Kind))) return Finish("the file has no embedded preview");
    // A JPEG preview is handed out as its bytes, for the caller to decode.
    if (Kind == IERAW_IMAGE_JPEG) {
      Result->fJpeg = Image;
      return Finish("");
    }
    if (Kind != IERAW_IMAGE_BITMAP) return Finish("the embedded preview is of an unknown kind");
  } else {
    P->Unpack(0, &Err);
    if (Err == 0) P->Process(&Err);
    if (Err != 0) {
      const char* T = "";
      P->GetErrorText(&T);
      return Finish(T);
    }
    P->MakeImage(Image.Put());
    if (!Image) return Finish("the developed image cannot be made");
  }
  int32_t W = 0, H = 0, Bits = 8;
  Image->GetWidth(&W);
  Image->GetHeight(&H);
  Image->GetBits(&Bits);
  Result->fValues[0] = W;
  Result->fValues[1] = H;
  Result->fValues[4] = Bits == 16 ? 1 : 0;
  Result->fImage = Image;
  return Finish("");
}

}  // namespace rudiz

RUDIZ64_MODULE_EXPORT const rudiz::TRawEntries* rudiz64_raw_entries() {
  static constexpr rudiz::TRawEntries kEntries = {&rudiz::MakeRawProcessor, &rudiz::MakeRawArgs, &rudiz::RunLegacyRaw};
  return &kEntries;
}
