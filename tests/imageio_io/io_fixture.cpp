/*
 * Replaces the real codecs with tiny readers, so load tests control exactly what a reader does.
 * TCodecScope saves the codec and hook tables, installs the readers and resets the gate and
 * counters; its destructor puts the saved tables back. MakeImage writes a 16-byte picture whose
 * flag byte tells TestReadBmp how to behave, and the reader notes what it saw in Log(). A
 * mutex-guarded gate lets a test hold a reader until OpenGate. TRecordingView and TEventLog
 * collect messages and events under locks for later checks.
 */
#include "io_fixture.h"

#include <chrono>
#include <cstring>

#include "iebitmap.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace iotest {

namespace {
std::mutex gGateLock;
std::condition_variable gGateCV;
bool gGateOpen = false;

// Gives up after ten seconds and carries on, so a gate nobody opens cannot hang the test run.
void WaitGate() {
  std::unique_lock<std::mutex> L(gGateLock);
  gGateCV.wait_for(L, std::chrono::seconds(10), [] { return gGateOpen; });
}

std::atomic<bool> gGateBeforeRead{false};

bool ReadExact(TStream& S, uint8_t* Buf, int N) { return S.Read(Buf, N) == N; }

void Fill(TIEBitmap& B, int W, int H, uint8_t Grey) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; y++) std::memset(B.GetScanLine(y), Grey, static_cast<size_t>(W) * 3);
}

// Header bytes: 'B', 'M', width, height, flags, grey, then horizontal and vertical dpi as
// little-endian words. A vertical dpi of 0 repeats the horizontal one, so 200 and 0 gives 200 x
// 200, while 200 and 100 stays uneven.
void TestReadBmp(TStream& S, TIEBitmap& B, int64_t, TIOParams& P, TProgressRec& Pr, bool Preview, bool,
                 TIEMaskPtr& Mask, bool IgnoreAlpha) {
  Log().Calls++;
  Log().LastPreview = Preview;
  Log().LastIgnoreAlpha = IgnoreAlpha;
  Log().MarkersEmptyAtRead = P.JPEG_MarkerList.Count() == 0;
  // Waiting rises before the reader blocks, and no stream byte has been read yet.
  if (gGateBeforeRead) {
    Log().Waiting++;
    WaitGate();
  }
  uint8_t H[16];
  if (!ReadExact(S, H, 16) || H[0] != 'B' || H[1] != 'M') {
    Pr.SetAborting();
    return;
  }
  uint8_t Flags = H[4];
  if (Flags & kThrow) throw EIEException("codec raised");
  // After the gate opens this loops until DoProgress returns false, so only a stopped load gets
  // out, and Completed stays unchanged.
  if (Flags & kSpin) {
    Log().SpinStarted = true;
    WaitGate();
    while (Pr.DoProgress(50)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  if (Flags & kAbort) {
    Pr.SetAborting();
    return;
  }
  if (Flags & kRefuse) {
    IEFail(Pr, "BMP: refused");
    return;
  }
  if (Flags & kWarn) IEWarn(Pr, "BMP: short data");
  int Dpi = IEGetLE16(H + 6);
  int DpiY = IEGetLE16(H + 8);
  P.SetDpiX(Dpi);
  P.SetDpiY(DpiY != 0 ? DpiY : Dpi);
  P.SetWidth(H[2]);
  P.SetHeight(H[3]);
  // A preview has set resolution and size by now, but leaves the bitmap alone and does not count
  // as completed.
  if (Preview) return;
  Fill(B, H[2], H[3], H[5]);
  Pr.DoProgress(50);
  if ((Flags & kMask) && !IgnoreAlpha) {
    Mask = std::make_unique<TIEMask>();
    Mask->AllocateBits(H[2], H[3], 8, 128);
    Mask->Full = false;
  }
  Log().Completed++;
}

// Test TIFF: "II*" 0, width, height, grey, pad.
void TestReadTiff(TIEBitmap* B, TStream& S, int32_t& PageCount, TIOParams& P, TProgressRec& Pr, bool Preview,
                  TIEMaskPtr&, bool, bool, bool, bool, bool) {
  uint8_t H[8];
  PageCount = 0;
  if (!ReadExact(S, H, 8) || std::memcmp(H, "II*\0", 4) != 0) {
    Pr.SetAborting();
    return;
  }
  PageCount = 3;
  P.SetImageCount(3);
  if (!Preview && B != nullptr) Fill(*B, H[4], H[5], H[6]);
}

// Test JPEG: FF D8 FF, width, height, grey, pad, pad.
int32_t TestReadJpeg(TStream& S, TIEBitmap& B, TIOParams&, TProgressRec& Pr, const TJpegReadOptions& O) {
  uint8_t H[8];
  if (!ReadExact(S, H, 8) || H[0] != 0xFF || H[1] != 0xD8 || H[2] != 0xFF) {
    Pr.SetAborting();
    return 0;
  }
  if (!O.Preview) Fill(B, H[3], H[4], H[5]);
  return H[4];
}

void TestReadGifFails(TStream&, TIEBitmap&, int32_t& FrameCount, TIOParams&, TProgressRec& Pr, bool, TIEMaskPtr&,
                      bool) {
  FrameCount = 0;
  Pr.SetAborting();
}

void TestReadJ2000Raises(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {
  throw EIEException("j2k codec raised");
}

void TestReadPng(TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec&, bool) {
  // The background is logged before it is overwritten below, so a second load shows whether the
  // first one's 1,2,3 was still there.
  Log().PngBackgroundAtRead = std::to_string(P.PNG_Background.r) + "," + std::to_string(P.PNG_Background.g) + "," +
                              std::to_string(P.PNG_Background.b);
  Fill(B, 1, 1, 0);
  P.PNG_Background = IECreateRGB(1, 2, 3);
}
}  // namespace

void SetGateBeforeRead(bool Value) { gGateBeforeRead = Value; }

// Sizes keep only their low byte: a width of 300 would become 44. Bytes 8 and 9 stay zero, so
// vertical dpi follows Dpi unless a test sets them.
std::vector<uint8_t> MakeImage(int W, int H, uint8_t Flags, uint8_t Grey, uint16_t Dpi) {
  std::vector<uint8_t> D(16, 0);
  D[0] = 'B';
  D[1] = 'M';
  D[2] = static_cast<uint8_t>(W);
  D[3] = static_cast<uint8_t>(H);
  D[4] = Flags;
  D[5] = Grey;
  IEPutLE16(D.data() + 6, Dpi);
  return D;
}

TReaderLog& Log() {
  static TReaderLog L;
  return L;
}

// The gate stays open for later waiters too, until the next TCodecScope closes it.
void OpenGate() {
  std::lock_guard<std::mutex> L(gGateLock);
  gGateOpen = true;
  gGateCV.notify_all();
}

TCodecScope::TCodecScope() : fSaved(IECodecs), fSavedHooks(IELoadHooks()) {
  {
    std::lock_guard<std::mutex> L(gGateLock);
    gGateOpen = false;
  }
  Log().Calls = 0;
  Log().SpinStarted = false;
  Log().Waiting = 0;
  Log().Completed = 0;
  gGateBeforeRead = false;
  IECodecs.ReadBmpStream = TestReadBmp;
  IECodecs.ReadTiffStream = TestReadTiff;
  IECodecs.ReadJpegStream = TestReadJpeg;
  IEFrameCodecs().ReadGifStream = TestReadGifFails;
  IECodecs.ReadJ2000Stream = TestReadJ2000Raises;
  IECodecs.ReadPngStream = TestReadPng;
}

TCodecScope::~TCodecScope() {
  // Opened first, so a reader still waiting is released.
  OpenGate();
  IECodecs = fSaved;
  IELoadHooks() = fSavedHooks;
}

std::string IOTest::Write(const std::string& Name, const std::vector<uint8_t>& Data) {
  std::string Path = Dir.file(Name);
  lmrtest::WriteFileBytes(Path, Data);
  return Path;
}

TRecordingView::~TRecordingView() {
  if (fCallback) fCallback(ieBitmapChangeDestroying);
}

void TRecordingView::PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t) {
  std::lock_guard<std::mutex> L(fLock);
  fMessages.emplace_back(Msg, WParam);
  fCV.notify_all();
}

// There is one callback slot, so a second registration replaces the first. The view itself serves
// as the handle.
void* TRecordingView::RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) {
  fCallback = std::move(Callback);
  return this;
}

void TRecordingView::RemoveBitmapChangeEvent(void* Handle) {
  if (Handle == this) fCallback = nullptr;
}

std::vector<std::pair<uint32_t, intptr_t>> TRecordingView::Messages() {
  std::lock_guard<std::mutex> L(fLock);
  return fMessages;
}

// Searches all messages so far, so one posted before the call counts too; returns false after ten
// seconds without a match.
bool TRecordingView::WaitForMessage(uint32_t Msg) {
  std::unique_lock<std::mutex> L(fLock);
  return fCV.wait_for(L, std::chrono::seconds(10), [&] {
    for (auto& m : fMessages)
      if (m.first == Msg) return true;
    return false;
  });
}

// The handlers capture this log, so it must outlive any event IO still raises.
void TEventLog::Attach(TDerorIrIO& IO) {
  IO.OnProgress = [this](void*, int per) {
    std::lock_guard<std::mutex> L(Lock);
    Progress.push_back(per);
  };
  IO.OnFinishWork = [this](void*) {
    std::lock_guard<std::mutex> L(Lock);
    Finished++;
    FinishThreads.push_back(std::this_thread::get_id());
  };
}

}  // namespace iotest
