// Asynchronous loads: hand-off, completion from worker threads, messages to
// a view, abort, waiting, and what a worker may rely on after the caller
// returned.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "testsupport.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

using namespace iotest;

namespace {

class AsyncTest : public IOTest {};

void WaitUntil(const std::function<bool()>& Cond) {
  for (int i = 0; i < 10000 && !Cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Cond());
}

TEST_F(AsyncTest, BitmapTargetLoadsOnAWorkerAndReportsThere) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  std::string F = Write("a.bmp", MakeImage(3, 3, 0, 61));
  SetGateBeforeRead(true);
  EXPECT_TRUE(IO.LoadFromFile(F, true));  // handed off: returns at once
  WaitUntil([] { return Log().Waiting.load() == 1; });
  EXPECT_EQ(1, IO.ThreadsCount());
  EXPECT_EQ(0, Events.FinishedCount());
  OpenGate();
  IO.WaitThreads(false);
  EXPECT_EQ(0, IO.ThreadsCount());
  EXPECT_EQ(61, Target.GetScanLine(0)[0]);
  EXPECT_EQ(F, IO.Params().FileName);
  ASSERT_EQ(1, Events.FinishedCount());
  EXPECT_NE(std::this_thread::get_id(), Events.FinishThreads[0]);
  EXPECT_FALSE(IO.Aborting());
}

TEST_F(AsyncTest, OwnTargetNeverHandsOff) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  std::string F = Write("a.bmp", MakeImage(2, 2));
  EXPECT_TRUE(IO.LoadFromFileBMP(F));
  EXPECT_EQ(0, IO.ThreadsCount());
  ASSERT_EQ(1, Events.FinishedCount());
  EXPECT_EQ(std::this_thread::get_id(), Events.FinishThreads[0]);
}

TEST_F(AsyncTest, WorkerFailuresStillReportCompletionOnce) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  // The codec raises: the frame reports, the worker swallows and sets Aborting.
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("t.bmp", MakeImage(2, 2, kThrow))));
  IO.WaitThreads(false);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(1, Events.FinishedCount());
  // The file cannot be opened: nothing in the frame reports, the worker does.
  EXPECT_TRUE(IO.LoadFromFileBMP(Dir.file("missing.bmp")));
  IO.WaitThreads(false);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(2, Events.FinishedCount());
  // The Integer forms return -1 when handing off.
  EXPECT_EQ(-1, IO.LoadFromFileTIFF(Dir.file("missing.tif")));
  IO.WaitThreads(false);
  EXPECT_EQ(3, Events.FinishedCount());
}

TEST_F(AsyncTest, ViewWithParentGetsMessagesNotCalls) {
  TRecordingView View(true);
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&View);
  EXPECT_EQ(&View.Bitmap, IO.GetIEBitmap());
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("v.bmp", MakeImage(4, 4, 0, 90))));
  ASSERT_TRUE(View.WaitForMessage(IEM_FINISHWORK));
  IO.WaitThreads(false);
  auto M = View.Messages();
  auto Has = [&](uint32_t Msg, intptr_t W) {
    return std::find(M.begin(), M.end(), std::make_pair(Msg, W)) != M.end();
  };
  EXPECT_TRUE(Has(IEM_PROGRESS, 50));
  EXPECT_TRUE(Has(IEM_PROGRESS, 100));
  EXPECT_TRUE(Has(IEM_UPDATE, 0));
  EXPECT_TRUE(Has(IEM_IMAGELOADED, 0));
  // Finish is the last message, after the image-loaded one.
  EXPECT_EQ(IEM_FINISHWORK, M.back().first);
  EXPECT_EQ(0, Events.FinishedCount());  // posted, not called
  EXPECT_EQ(0, View.Updates);            // the worker never touches the view
  EXPECT_EQ(90, View.Bitmap.GetScanLine(0)[0]);

  // A worker that cannot open its file still posts the finish message.
  View.Bitmap.FreeImage();
  EXPECT_TRUE(IO.LoadFromFileBMP(Dir.file("gone.bmp")));
  IO.WaitThreads(false);
  M = View.Messages();
  EXPECT_EQ(2, std::count(M.begin(), M.end(), std::make_pair(IEM_FINISHWORK, intptr_t(0))));
}

// A PNG load writes the file's background into the component's; a worker
// hands it to the view as a message, the caller's thread sets it directly,
// and without ChangeBackground the view keeps its own.
TEST_F(AsyncTest, BackgroundFromAWorkerReachesTheViewAsAMessage) {
  const intptr_t FileBackground = TRGB2TColor(IECreateRGB(1, 2, 3));  // what the test PNG reader finds
  const std::string F = Write("b.png", MakeImage(2, 2));
  for (bool Change : {true, false}) {
    SCOPED_TRACE(Change);
    TRecordingView View(true);
    View.Background = 0x00FF00;
    TDerorIrIO IO;
    IO.SetAttachedDerorIr(&View);
    IO.ChangeBackground = Change;
    IO.SetAsyncMode(true);
    EXPECT_TRUE(IO.LoadFromFilePNG(F));
    IO.WaitThreads(false);
    auto M = View.Messages();
    EXPECT_EQ(Change, std::count(M.begin(), M.end(), std::make_pair(IEM_SETBACKGROUND, FileBackground)) == 1);
    EXPECT_EQ(0x00FF00, View.Background) << "the worker leaves the view alone";
    IO.SetAsyncMode(false);
    EXPECT_TRUE(IO.LoadFromFilePNG(F));
    EXPECT_EQ(Change ? FileBackground : 0x00FF00, View.Background);
  }
}

TEST_F(AsyncTest, ViewWithoutParentRunsEventsOnWorker) {
  TRecordingView View(false);
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&View);
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("v.bmp", MakeImage(2, 2))));
  IO.WaitThreads(false);
  EXPECT_TRUE(View.Messages().empty());
  ASSERT_EQ(1, Events.FinishedCount());
  EXPECT_NE(std::this_thread::get_id(), Events.FinishThreads[0]);
  EXPECT_EQ(0, View.ImageLoadedCalls);
}

TEST_F(AsyncTest, SynchronousLoadIntoAViewCallsIt) {
  TRecordingView View(true);
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&View);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("v.bmp", MakeImage(2, 2))));
  EXPECT_EQ(1, View.Updates);
  EXPECT_EQ(1, View.ImageChanges);
  EXPECT_EQ(1, View.ImageLoadedCalls);
  EXPECT_TRUE(View.Messages().empty());
}

TEST_F(AsyncTest, AsynchronousViewMakesLoadFromFileAsynchronous) {
  TRecordingView View(true);
  View.AsyncLoad = true;
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&View);
  TEventLog Events;
  Events.Attach(IO);
  std::string F = Write("v.bmp", MakeImage(2, 2, 0, 33));
  SetGateBeforeRead(true);
  EXPECT_TRUE(IO.LoadFromFile(F, true));
  EXPECT_FALSE(IO.AsyncMode());  // switched on for that load only
  WaitUntil([] { return Log().Waiting.load() == 1; });
  EXPECT_EQ(1, IO.ThreadsCount());
  EXPECT_GE(View.ImageReadyWaits, 1);  // the caller waited for the view's own load
  OpenGate();
  ASSERT_TRUE(View.WaitForMessage(IEM_FINISHWORK));
  IO.WaitThreads(false);
  EXPECT_EQ(33, View.Bitmap.GetScanLine(0)[0]);
}

TEST_F(AsyncTest, WaitThreadsWithAbortStopsTheReader) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("s.bmp", MakeImage(2, 2, kSpin))));
  WaitUntil([] { return Log().SpinStarted.load(); });
  OpenGate();
  IO.WaitThreads(true);  // returns only once the reader saw the abort
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(0, IO.ThreadsCount());
  EXPECT_EQ(1, Events.FinishedCount());
}

TEST_F(AsyncTest, SuspendedWorkerResumes) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("s.bmp", MakeImage(2, 2, kSpin))));
  WaitUntil([] { return Log().SpinStarted.load(); });
  OpenGate();
  IO.SuspendThreads();  // returns once the worker is parked
  EXPECT_EQ(1, IO.ThreadsCount());
  IO.ResumeThreads();
  IO.WaitThreads(true);
  EXPECT_EQ(0, IO.ThreadsCount());
}

TEST_F(AsyncTest, DestroyWaitsForRunningWorkers) {
  TIEBitmap Target;
  auto IO = std::make_unique<TDerorIrIO>(&Target);
  IO->SetAsyncMode(true);
  std::string F = Write("d.bmp", MakeImage(2, 2));
  SetGateBeforeRead(true);
  IO->LoadFromFileBMP(F);
  WaitUntil([] { return Log().Waiting.load() == 1; });
  IO->LoadFromFileBMP(F);
  WaitUntil([] { return Log().Waiting.load() == 2; });
  std::thread Opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    OpenGate();
  });
  IO.reset();  // waits for both
  EXPECT_EQ(2, Log().Completed.load());
  Opener.join();
}

std::atomic<bool> gFirstReading{false};
std::atomic<bool> gFirstRan{false};
std::atomic<bool> gOverlap{false};

// The reader the extension names takes a while, reporting progress, and then
// fails.
void SlowFailingFirstRead(TProgressRec& Pr) {
  gFirstRan = true;
  gFirstReading = true;
  for (int i = 0; i < 200 && Pr.DoProgress(10); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gFirstReading = false;
  Pr.SetAborting();
}

// A bitmap file named for another format, loaded by extension on a worker
// with the check of unknown content: the load by content follows the failed
// first one, never beside it, and its picture is the outcome.
class MisnamedAsyncLoad : public AsyncTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MisnamedAsyncLoad, LoadByContentFollowsTheHandedOffLoadByExtension) {
  gFirstReading = false;
  gFirstRan = false;
  gOverlap = false;
  // TIFF is a page format (its handed-off load answers by the abort flag),
  // PNG answers "started": either way the worker retries, and WaitThreads
  // returns after the retry, however the threads are scheduled.
  IECodecs.ReadTiffStream = [](TIEBitmap*, TStream&, int32_t& PageCount, TIOParams&, TProgressRec& Pr, bool,
                               TIEMaskPtr&, bool, bool, bool, bool, bool) {
    PageCount = 0;
    SlowFailingFirstRead(Pr);
  };
  IECodecs.ReadPngStream = [](TStream&, TIEBitmap&, TIOParams&, TProgressRec& Pr, bool) {
    SlowFailingFirstRead(Pr);
  };
  IECodecs.ReadBmpStream = [](TStream&, TIEBitmap& B, int64_t, TIOParams&, TProgressRec&, bool, bool, TIEMaskPtr&,
                              bool) {
    if (gFirstReading) gOverlap = true;
    B.Allocate(1, 1, ie24RGB);
  };
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TEventLog Events;
  Events.Attach(IO);
  IO.SetAsyncMode(true);
  IO.SetAborting(true);  // the outcome of an earlier failed load
  IO.LoadFromFile(Write(std::string("really_bmp.") + GetParam(), MakeImage(2, 2)), true);
  IO.WaitThreads(false);
  EXPECT_TRUE(gFirstRan.load());  // the first load did run, on its worker
  EXPECT_FALSE(gOverlap.load());
  EXPECT_EQ(ftBMP, IO.Params().FileType);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(1, Target.Width());
  EXPECT_EQ(2, Events.FinishedCount());  // each attempt reports its own completion
}

INSTANTIATE_TEST_SUITE_P(Formats, MisnamedAsyncLoad, ::testing::Values("tif", "png"));

TEST_F(AsyncTest, ViewGoingAwayWaitsForTheWorkerThatLoadsIntoIt) {
  auto View = std::make_unique<TRecordingView>(true);
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(View.get());
  IO.SetAsyncMode(true);
  SetGateBeforeRead(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("v.bmp", MakeImage(8, 8, 0, 50))));
  WaitUntil([] { return Log().Waiting.load() == 1; });
  std::thread Opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    OpenGate();
  });
  // The worker is about to write into the view's image: the view's end waits
  // for it instead of leaving it to write into freed memory.
  View.reset();
  EXPECT_EQ(0, IO.ThreadsCount());
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(nullptr, IO.GetAttachedDerorIr());
  Opener.join();
}

TEST_F(AsyncTest, BufferLoadDoesNotReadTheCallersBufferLater) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  IO.SetAsyncMode(true);
  SetGateBeforeRead(true);
  {
    auto Buffer = std::make_unique<std::vector<uint8_t>>(MakeImage(3, 1, 0, 42));
    IO.LoadFromBuffer(Buffer->data(), static_cast<int32_t>(Buffer->size()), 5);
    WaitUntil([] { return Log().Waiting.load() == 1; });
    std::fill(Buffer->begin(), Buffer->end(), 0);  // the caller reuses, then frees its buffer
  }
  OpenGate();
  IO.WaitThreads(false);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(42, Target.GetScanLine(0)[0]);
}

TEST(AttachmentTest, ViewAttachmentAndItsEnd) {
  auto View = std::make_unique<TRecordingView>(true);
  TDerorIrIO IO;
  EXPECT_TRUE(IO.IEBitmapCreated());
  IO.SetAttachedDerorIr(View.get());
  EXPECT_TRUE(View->HasCallback());
  // Detaching the bitmap while a view is attached changes nothing.
  IO.SetAttachedIEBitmap(nullptr);
  EXPECT_EQ(View.get(), IO.GetAttachedDerorIr());
  // Background goes to the view only with ChangeBackground.
  IO.SetBackground(0x123456);
  EXPECT_EQ(0, View->Background);
  IO.ChangeBackground = true;
  IO.SetBackground(0x123456);
  EXPECT_EQ(0x123456, View->Background);
  // The view going away drops the view and its image.
  View.reset();
  EXPECT_EQ(nullptr, IO.GetAttachedDerorIr());
  EXPECT_THROW(IO.CheckBitmap(), EIEException);
  // Detaching the view gives the component its own image again.
  IO.SetAttachedDerorIr(nullptr);
  EXPECT_TRUE(IO.IEBitmapCreated());
  EXPECT_NO_THROW(IO.CheckBitmap());
}

TEST(AttachmentTest, NewComponentDefaults) {
  TDerorIrIO IO;
  EXPECT_EQ(0, IO.GetBackground());
  EXPECT_FALSE(IO.StreamHeaders);
  EXPECT_FALSE(IO.AutoAdjustDPI);
  EXPECT_FALSE(IO.WicFastLoading);
  EXPECT_TRUE(IO.SimplifiedParamsDialogs);
  EXPECT_EQ(ieThreshold, IO.GetDefaultDitherMethod());
  EXPECT_EQ(ietUnknown, IO.ProgressTask());
  IO.SetDerorIrVersion("x");
  EXPECT_EQ("10.1.0", IO.DerorIrVersion());
}

}  // namespace
