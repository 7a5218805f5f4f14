// A small test codec and a recording view for the TDerorIrIO tests.
//
// Test image format ("BM" so that detection takes it for a bitmap file):
//   0..1  "BM"
//   2     width, 3 height
//   4     flags: 1 hand back an alpha mask (value 128), 2 fail through the
//         abort flag, 4 raise EIEException("codec raised"), 8 wait for the
//         test's gate and report progress until aborted, 16 load with the
//         warning "BMP: short data", 32 fail with the reason "BMP: refused"
//   5     grey value of every pixel
//   6..7  resolution (little endian; 0 = none in the file)
//   8..9  vertical resolution when not 0 (else the same as 6..7)
//   10..15 padding (detection wants more than 14 bytes)
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front/deroririo.h"
#include "front/ieframecodecs.h"
#include "record/iecodecs.h"
#include "testsupport.h"

namespace iotest {

enum : uint8_t { kMask = 1, kAbort = 2, kThrow = 4, kSpin = 8, kWarn = 16, kRefuse = 32 };

// While set, the BMP test reader waits for the gate before it reads anything.
void SetGateBeforeRead(bool Value);

std::vector<uint8_t> MakeImage(int W, int H, uint8_t Flags = 0, uint8_t Grey = 100, uint16_t Dpi = 0);

// What the test readers saw.
struct TReaderLog {
  std::atomic<int> Calls{0};
  std::atomic<bool> LastPreview{false};
  std::atomic<bool> LastIgnoreAlpha{false};
  std::atomic<bool> MarkersEmptyAtRead{false};
  std::atomic<bool> SpinStarted{false};
  std::atomic<int> Waiting{0};     // readers waiting at the gate
  std::atomic<int> Completed{0};   // reads that ran to the end
  std::string PngBackgroundAtRead;  // "r,g,b"
};
TReaderLog& Log();

// Installs the test readers (BMP, GIF-as-failing, TIFF, JPEG, PCX, JPEG 2000
// raising), takes the GIF codec's frame composition out of the load path so
// the test GIF reader is the one called, and restores both at destruction.
class TCodecScope {
public:
  TCodecScope();
  ~TCodecScope();

private:
  TIECodecTable fSaved;
  TIELoadHooks fSavedHooks;
  TIEFrameCodecsScope fSavedFrameCodecs;
};

// The test codecs installed and a temporary folder to write files into.
class IOTest : public ::testing::Test {
protected:
  TCodecScope Codecs;
  lmrtest::TempDir Dir;
  // Writes Data to Dir/Name; answers the path.
  std::string Write(const std::string& Name, const std::vector<uint8_t>& Data);
};

// A view that records what the component does to it.
class TRecordingView : public TIEView {
public:
  explicit TRecordingView(bool ParentWindow) : fParent(ParentWindow) {}
  ~TRecordingView() override;

  TIEBitmap* GetIEBitmap() override { return &Bitmap; }
  bool HasParentWindow() override { return fParent; }
  void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t) override;
  void SetUpdateReason(TIEUpdateReason) override {}
  void Update() override { Updates++; }
  void ImageChange() override { ImageChanges++; }
  int32_t GetBackground() override { return Background; }
  void SetBackground(int32_t Value) override { Background = Value; }
  void* RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) override;
  void RemoveBitmapChangeEvent(void* Handle) override;
  void DoImageLoaded(TDerorIrIO*) override { ImageLoadedCalls++; }
  bool IsDerorIrView() override { return true; }
  bool AsyncLoading() override { return AsyncLoad; }
  void WaitForImageReady() override { ImageReadyWaits++; }

  // Messages posted so far (thread-safe copy).
  std::vector<std::pair<uint32_t, intptr_t>> Messages();
  // Waits until message Msg was posted (false after a few seconds).
  bool WaitForMessage(uint32_t Msg);
  bool HasCallback() const { return fCallback != nullptr; }

  TIEBitmap Bitmap;
  int32_t Background = 0;
  int Updates = 0, ImageChanges = 0, ImageLoadedCalls = 0, ImageReadyWaits = 0;
  bool AsyncLoad = false;

private:
  bool fParent;
  std::mutex fLock;
  std::condition_variable fCV;
  std::vector<std::pair<uint32_t, intptr_t>> fMessages;
  TIEBitmapChangeCallback fCallback;
};

// Records completion and progress of a component.
struct TEventLog {
  std::mutex Lock;
  std::vector<int> Progress;
  int Finished = 0;
  std::vector<std::thread::id> FinishThreads;
  void Attach(TDerorIrIO& IO);
  int FinishedCount() {
    std::lock_guard<std::mutex> L(Lock);
    return Finished;
  }
};

// Gate a spinning reader waits behind.
void OpenGate();

}  // namespace iotest
