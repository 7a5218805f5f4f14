// Failures that say why: the reason a load leaves in LastError, one row per
// guard of the front and of the test codec; the warnings of lenient reads;
// the result kept before completion is reported and replaced by the next
// load, on the caller's thread and on a worker.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "io_fixture.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "testsupport.h"

using namespace iotest;

namespace {

class ReasonTest : public IOTest {};

std::vector<uint8_t> StreamHeader(const char* Magic, uint32_t Length) {
  std::vector<uint8_t> H(12, 0);
  std::memcpy(H.data(), Magic, std::strlen(Magic));
  IEPutLE32(H.data() + 8, Length);
  return H;
}

void Fill(TMemoryStream& S, std::vector<uint8_t> A, const std::vector<uint8_t>& B = {}) {
  A.insert(A.end(), B.begin(), B.end());
  S.Clear();
  S.WriteBuffer(A.data(), (int64_t)A.size());
  S.SetPosition(0);
}

TEST_F(ReasonTest, EveryGuardNamesItsReason) {
  const std::string Missing = Dir.file("missing.bmp");
  const std::string Junk = Write("junk.qqq", std::vector<uint8_t>(40, 0x55));
  const std::vector<uint8_t> Tiff = {'I', 'I', '*', 0, 2, 2, 1, 0};
  TMemoryStream S;
  struct TRow {
    const char* Why;
    std::function<void(TDerorIrIO&)> Load;
    std::string Reason;  // a part of LastError
  } Rows[] = {
      {"the reader's own reason", [&](TDerorIrIO& IO) { IO.LoadFromFile(Write("r.bmp", MakeImage(2, 2, kRefuse)), true); },
       "BMP: refused"},
      {"a reader that fails without one",
       [&](TDerorIrIO& IO) { IO.LoadFromFileBMP(Write("a.bmp", MakeImage(2, 2, kAbort))); },
       "BMP: the data could not be read (damaged or unsupported)"},
      {"an exception of the reader",
       [&](TDerorIrIO& IO) { EXPECT_THROW(IO.LoadFromFileBMP(Write("t.bmp", MakeImage(2, 2, kThrow))), EIEException); },
       "BMP: codec raised"},
      {"a file that is not there", [&](TDerorIrIO& IO) { EXPECT_THROW(IO.LoadFromFileBMP(Missing), EFOpenError); },
       "file not found: " + Missing},
      {"a missing file by name", [&](TDerorIrIO& IO) { EXPECT_THROW(IO.LoadFromFile(Missing, true), EFOpenError); },
       "file not found: " + Missing},
      {"a missing file of no known type", [&](TDerorIrIO& IO) { IO.LoadFromFile(Dir.file("gone.qqq"), true); },
       "file not found: " + Dir.file("gone.qqq")},
      {"content of no known format", [&](TDerorIrIO& IO) { IO.LoadFromFile(Junk, true); }, "format not recognised"},
      {"an empty name", [&](TDerorIrIO& IO) { IO.LoadFromFile(std::string(), 0); }, "no file name given"},
      {"a type the registry does not know", [&](TDerorIrIO& IO) { IO.LoadFromFile(Junk, 777); },
       "file type 777 is not known"},
      {"a type that can only be written",
       [&](TDerorIrIO& IO) { IO.LoadFromFile(Write("d.ps", {'%', '!', 'P', 'S', 0, 0, 0, 0}), false); },
       "PostScript: no reader is available"},
      {"a format whose component is not installed",
       [&](TDerorIrIO& IO) {
         // The PSD reader taken out of the codec table for the row.
         auto Keep = IEFrameCodecs().ReadPsdStream;
         IEFrameCodecs().ReadPsdStream = nullptr;
         IO.LoadFromFilePSD(Junk);
         IEFrameCodecs().ReadPsdStream = Keep;
       },
       "PSD: no reader is available"},
      {"a URL without the URL component", [&](TDerorIrIO& IO) { IO.LoadFromFile(std::string("http://h/x.png"), 0); },
       "URL loading is not available"},
      {"an unrecognised stream",
       [&](TDerorIrIO& IO) {
         Fill(S, std::vector<uint8_t>(40, 0x21));
         IO.LoadFromStream(S, 0);
       },
       "format not recognised"},
      {"a stream header longer than the stream",
       [&](TDerorIrIO& IO) {
         IO.StreamHeaders = true;
         Fill(S, StreamHeader("TIFF", 100000), Tiff);
         IO.LoadFromStreamTIFF(S);
       },
       "TIFF: the stream header claims 100000 bytes of data, but 8 follow"},
      {"a stream without its header",
       [&](TDerorIrIO& IO) {
         IO.StreamHeaders = true;
         Fill(S, Tiff, std::vector<uint8_t>(8, 0));
         IO.LoadFromStreamTIFF(S);
       },
       "TIFF: StreamHeaders is on, but the stream does not begin with a \"TIFF\" header"},
      {"a JPEG stream header longer than the stream",
       [&](TDerorIrIO& IO) {
         Fill(S, StreamHeader("JFIF", 50), {0xFF, 0xD8, 0xFF, 1, 1, 0, 0, 0});
         IO.LoadFromStreamJpeg(S);
       },
       "JPEG: the stream header claims 50 bytes of data, but 8 follow"},
      {"no data in a buffer", [&](TDerorIrIO& IO) { IO.LoadFromBuffer(nullptr, 0, 0); }, "no data to load"},
      {"parameters of unknown content", [&](TDerorIrIO& IO) { IO.ParamsFromFile(Junk, 0); }, "format not recognised"},
      {"parameters of a missing file", [&](TDerorIrIO& IO) { IO.ParamsFromFile(Missing, 0); },
       "file not found: " + Missing},
      {"parameters the reader refuses",
       [&](TDerorIrIO& IO) { IO.ParamsFromFile(Write("p.bmp", MakeImage(2, 2, kRefuse)), 5); }, "BMP: refused"},
  };
  for (const TRow& Row : Rows) {
    TDerorIrIO IO;
    Row.Load(IO);
    EXPECT_NE(IO.LastError().find(Row.Reason), std::string::npos) << Row.Why << ": " << IO.LastError();
  }
}

TEST_F(ReasonTest, MissingCodecSaysSo) {
  IECodecs.ReadBmpStream = nullptr;
  TDerorIrIO IO;
  EXPECT_FALSE(IO.LoadFromFileBMP(Write("a.bmp", MakeImage(2, 2))));
  EXPECT_EQ(IO.LastError(), "BMP: no reader is available");
  EXPECT_FALSE(IEReaderInstalled(ftBMP));
  EXPECT_TRUE(IEReaderInstalled(ftTIFF));
}

// The embedded JPEG of a camera file: a reader that finds none fails the
// load (it used to pass as a success with whatever the target held).
TEST_F(ReasonTest, CameraFileWithoutEmbeddedJpegFails) {
  IEFrameCodecs().LoadJpegFromCrw = [](TIEBitmap&, TStream&) { return false; };
  TDerorIrIO IO;
  const std::string F = Write("a.crw", MakeImage(1, 1));
  EXPECT_FALSE(IO.LoadJpegFromFileCRW(F));
  EXPECT_EQ(IO.LastError(), "camera RAW: the file holds no embedded JPEG that could be read");
  IEFrameCodecs().LoadJpegFromCrw = [](TIEBitmap& B, TStream&) {
    B.Allocate(2, 2, ie24RGB);
    return true;
  };
  EXPECT_TRUE(IO.LoadJpegFromFileCRW(F));
  EXPECT_EQ(IO.Params().FileType, ftRAW);
}

// The result is there when the finish event runs, and the next load
// replaces it: a success clears the reason, a lenient read leaves its
// warning.
TEST_F(ReasonTest, ResultIsKeptBeforeCompletionAndReplacedByTheNextLoad) {
  TDerorIrIO IO;
  std::vector<std::string> AtFinish;
  IO.OnFinishWork = [&](void*) { AtFinish.push_back(IO.LastError()); };
  EXPECT_FALSE(IO.LoadFromFileBMP(Write("r.bmp", MakeImage(2, 2, kRefuse))));
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("w.bmp", MakeImage(2, 2, kWarn))));
  EXPECT_EQ(AtFinish, (std::vector<std::string>{"BMP: refused", ""}));
  EXPECT_EQ(IO.LastWarnings(), std::vector<std::string>{"BMP: short data"});
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("g.bmp", MakeImage(2, 2))));
  EXPECT_TRUE(IO.LastWarnings().empty());
}

// On a worker the reason waits for the caller: the reader's own, and the
// open error that ends the work before any frame ran.
TEST_F(ReasonTest, WorkerLoadsKeepTheirReason) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromFileBMP(Write("r.bmp", MakeImage(2, 2, kRefuse))));
  IO.WaitThreads(false);
  EXPECT_EQ(IO.LastError(), "BMP: refused");
  const std::string Missing = Dir.file("gone.bmp");
  EXPECT_TRUE(IO.LoadFromFileBMP(Missing));
  IO.WaitThreads(false);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(IO.LastError(), "file not found: " + Missing);
}

}  // namespace
