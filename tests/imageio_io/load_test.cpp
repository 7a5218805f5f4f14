// TDerorIrIO loading: the load frame, the entry points, stream headers,
// text, parameters-only reads and page navigation, with the test codec.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/raster/pcxfilter.h"
#include "iebitmap.h"
#include "io_fixture.h"
#include "front/iethumbload.h"
#include "record/ioparams.h"
#include "testsupport.h"

using namespace iotest;

namespace {

// Gives the tests their own suite name. The fixture is built anew for each test, so a test may
// overwrite entries of IECodecs: the TCodecScope member puts the saved table back at the end.
class LoadTest : public IOTest {};

// One byte is enough to identify an image, because the test format gives every pixel the same grey
// value.
uint8_t PixelGrey(TIEBitmap& B) { return B.GetScanLine(0)[0]; }

TEST_F(LoadTest, FrameResetsMetadataSetsDefaultsAndReportsCompletion) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  TIOParams& P = IO.Params();
  uint8_t Com[3] = {'a', 'b', 'c'};
  // The marker and the alpha channel below are planted leftovers; the load has to clear them
  // although the new file brings neither.
  P.JPEG_MarkerList.AddMarker(0xFE, Com, 3);  // metadata of an earlier image
  IO.GetIEBitmap()->Allocate(2, 2, ie24RGB);
  IO.GetIEBitmap()->AlphaChannel();  // alpha of an earlier image

  std::string F = Write("a.bmp", MakeImage(4, 3, 0, 77));
  ASSERT_TRUE(IO.LoadFromFile(F, true));
  // The reader noted this when it was called, so the reset comes before the read. A reset after
  // the read would also empty the list but would throw away markers the reader had just stored.
  EXPECT_TRUE(Log().MarkersEmptyAtRead);
  EXPECT_EQ(0, P.JPEG_MarkerList.Count());
  EXPECT_FALSE(IO.GetIEBitmap()->HasAlphaChannel());
  EXPECT_EQ(4, IO.GetIEBitmap()->Width());
  EXPECT_EQ(77, PixelGrey(*IO.GetIEBitmap()));
  EXPECT_EQ(300, P.DpiX());  // the file had none: the global default
  EXPECT_EQ(300, P.DpiY());
  EXPECT_EQ(F, P.FileName);
  EXPECT_EQ(5, P.FileType);
  EXPECT_FALSE(IO.Aborting());
  // The task has to return to ietUnknown once the load is over, here as well as after an
  // exception.
  EXPECT_EQ(ietUnknown, IO.ProgressTask());
  EXPECT_EQ(1, Events.FinishedCount());
  ASSERT_FALSE(Events.Progress.empty());
  EXPECT_EQ(100, Events.Progress.back());  // 100 percent before the finish event
}

TEST_F(LoadTest, ResolutionAndAlphaFromTheReader) {
  TDerorIrIO IO;
  IO.Params().BMP_HandleTransparency = true;
  // The mask flag makes the reader hand back alpha of value 128, and 96 goes into the resolution
  // bytes, so the default of 300 must not replace it.
  std::string F = Write("m.bmp", MakeImage(3, 2, kMask, 10, 96));
  ASSERT_TRUE(IO.LoadFromFileBMP(F));
  EXPECT_EQ(96, IO.Params().DpiX());
  ASSERT_TRUE(IO.GetIEBitmap()->HasAlphaChannel());
  EXPECT_EQ(128, IO.GetIEBitmap()->GetAlphaChannel()->GetScanLine(0)[0]);
  // Without BMP_HandleTransparency the reader is told to ignore alpha.
  IO.Params().BMP_HandleTransparency = false;
  // The same file again, still carrying its mask flag: the difference in the result comes from the
  // parameter alone, and the alpha of the first load must be gone.
  ASSERT_TRUE(IO.LoadFromFileBMP(F));
  EXPECT_TRUE(Log().LastIgnoreAlpha);
  EXPECT_FALSE(IO.GetIEBitmap()->HasAlphaChannel());
}

TEST_F(LoadTest, FailedReadStillSetsNameAndTypeAndReportsOnce) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  // This reader fails by raising the abort flag and returning, so the steps after the read still
  // run and set name and type. An exception skips them, as the next test shows.
  std::string F = Write("bad.bmp", MakeImage(3, 3, kAbort));
  EXPECT_FALSE(IO.LoadFromFileBMP(F));
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(F, IO.Params().FileName);
  EXPECT_EQ(5, IO.Params().FileType);
  EXPECT_EQ(1, Events.FinishedCount());
}

TEST_F(LoadTest, CodecExceptionPropagatesAfterCompletion) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  // A marker value: if it survives, the assignment of the file name after the read was not
  // reached.
  IO.Params().FileName = "before";
  std::string F = Write("throw.bmp", MakeImage(3, 3, kThrow));
  EXPECT_THROW(IO.LoadFromFileBMP(F), EIEException);
  // Completion is reported on the way out, before the caller sees the exception, so a listener
  // waiting for the end of the load is not left hanging.
  EXPECT_EQ(1, Events.FinishedCount());
  EXPECT_EQ("before", IO.Params().FileName);  // steps after the read are skipped
  EXPECT_EQ(ietUnknown, IO.ProgressTask());
}

TEST_F(LoadTest, MissingCodecFailsCleanly) {
  // Empties the table entry for this test; the load has to report an ordinary failure with its
  // completion instead of calling through null.
  IECodecs.ReadBmpStream = nullptr;
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  std::string F = Write("a.bmp", MakeImage(2, 2));
  EXPECT_FALSE(IO.LoadFromFile(F, 0));
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(1, Events.FinishedCount());
}

TEST_F(LoadTest, WrongExtensionFallsBackToContent) {
  // Bitmap content under a GIF name, so that the type by extension and the type by content
  // disagree.
  std::string AsGif = Write("really_bmp.gif", MakeImage(5, 1, 0, 9));
  {
    // The extension's type (GIF) fails, then the content's type loads; each
    // attempt reports its own completion.
    TDerorIrIO IO;
    TEventLog Events;
    Events.Attach(IO);
    EXPECT_TRUE(IO.LoadFromFile(AsGif, true));
    EXPECT_EQ(5, IO.Params().FileType);
    EXPECT_EQ(5, IO.GetIEBitmap()->Width());
    EXPECT_EQ(2, Events.FinishedCount());
  }
  {
    TDerorIrIO IO;
    // Without the fallback, the failure of the extension's reader is the final result.
    EXPECT_FALSE(IO.LoadFromFile(AsGif, false));
  }
  {
    // Content first.
    TDerorIrIO IO;
    TEventLog Events;
    Events.Attach(IO);
    EXPECT_TRUE(IO.LoadFromFileAuto(AsGif));
    EXPECT_EQ(5, IO.Params().FileType);
    // One completion here against two above: content detection picks the right reader at once, so
    // there is no failed first attempt to report.
    EXPECT_EQ(1, Events.FinishedCount());
  }
  std::string Unknown = Write("noext.qqq", MakeImage(2, 2));
  {
    TDerorIrIO IO;
    TEventLog Events;
    Events.Attach(IO);
    // The extension names no known type and content may not be consulted, yet this failure still
    // reports completion, unlike the unrecognised stream in the next test.
    EXPECT_FALSE(IO.LoadFromFile(Unknown, false));
    EXPECT_EQ(1, Events.FinishedCount());
    EXPECT_TRUE(IO.LoadFromFile(Unknown, true));
    EXPECT_TRUE(IO.LoadFromFileAuto(Unknown));
  }
}

TEST_F(LoadTest, EarlyFailuresOfTheEntryPoints) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  EXPECT_FALSE(IO.LoadFromFile(std::string(), 0));
  // The count runs on through the whole test, so each check below states whether the call before
  // it added a completion.
  EXPECT_EQ(1, Events.FinishedCount());
  EXPECT_FALSE(IO.LoadFromFileFormat("x.bmp", 0));
  EXPECT_EQ(1, Events.FinishedCount());  // format 0: no completion
  EXPECT_TRUE(IO.Aborting());

  // An unrecognised stream: no reset, no completion.
  IO.Params().FileName = "kept";
  // Forty bytes are more than the detection's minimum of 14, so the refusal comes from the content
  // and not from the length.
  std::vector<uint8_t> Junk(40, 0x55);
  TMemoryStream S;
  S.WriteBuffer(Junk.data(), Junk.size());
  S.SetPosition(0);
  EXPECT_FALSE(IO.LoadFromStream(S, 0));
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ("kept", IO.Params().FileName);
  EXPECT_EQ(1, Events.FinishedCount());

  // A missing file: the open error, Aborting stays set, no completion for
  // the plain frame; the JPEG 2000 forms report completion all the same.
  std::string Missing = Dir.file("missing.bmp");
  EXPECT_THROW(IO.LoadFromFileBMP(Missing), EFOpenError);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_EQ(1, Events.FinishedCount());
  EXPECT_THROW(IO.LoadFromFileJP2(Missing), EFOpenError);
  EXPECT_EQ(2, Events.FinishedCount());
  // The JPEG 2000 codec raising: completion first, then the exception.
  std::string J = Write("x.jp2", MakeImage(1, 1));
  EXPECT_THROW(IO.LoadFromFileJP2(J), EIEException);
  EXPECT_EQ(3, Events.FinishedCount());
}

TEST_F(LoadTest, NoTargetRaises) {
  TDerorIrIO IO;
  // Detaches the component's bitmap, which leaves the load without a target.
  IO.SetAttachedIEBitmap(nullptr);
  TMemoryStream S;
  auto D = MakeImage(1, 1);
  S.WriteBuffer(D.data(), D.size());
  S.SetPosition(0);
  // Written as try and catch because the message is checked as well as the type.
  try {
    IO.LoadFromStreamBMP(S);
    FAIL() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ("Active layer does not contain bitmap", E.Message);
  }
}

TEST_F(LoadTest, TargetWithOwnParametersReceivesThem) {
  TIEBitmap Target;
  Target.ParamsEnabled = true;
  // The bitmap brings its own parameter record. The component has to work on that very object,
  // which the address comparison at the end proves; a copy with equal values would not pass.
  Target.Params = std::make_shared<TIOParams>(&Target);
  TDerorIrIO IO(&Target);
  TMemoryStream S;
  auto D = MakeImage(2, 2, 0, 1, 72);
  S.WriteBuffer(D.data(), D.size());
  S.SetPosition(0);
  ASSERT_TRUE(IO.LoadFromStream(S, 0));
  EXPECT_EQ(72, Target.Params->DpiX());
  EXPECT_EQ(5, Target.Params->FileType);
  EXPECT_EQ(&IO.Params(), Target.Params.get());
}

// ---- stream headers

std::vector<uint8_t> Header(const char* Magic, int32_t Len) {
  // Builds a 12-byte stream header: the magic from byte 0, zeros up to byte 7, then the length in
  // little endian at 8..11. A length of 8 gives 08 00 00 00, and -5 gives FB FF FF FF. The callers
  // pass magics of four characters.
  std::vector<uint8_t> H(12, 0);
  std::memcpy(H.data(), Magic, std::strlen(Magic));
  uint32_t L = static_cast<uint32_t>(Len);
  for (int i = 0; i < 4; i++) H[8 + i] = static_cast<uint8_t>(L >> (8 * i));
  return H;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> R;
  for (auto& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

// Replaces the stream's content and rewinds it, since writing leaves the position at the end and
// the loaders read from the current position.
void Load(TMemoryStream& S, const std::vector<uint8_t>& D) {
  S.Clear();
  S.WriteBuffer(D.data(), D.size());
  S.SetPosition(0);
}

TEST_F(LoadTest, TiffStreamHeader) {
  std::vector<uint8_t> Tiff = {'I', 'I', '*', 0, 6, 4, 33, 0};
  std::vector<uint8_t> Trailer = {1, 2, 3, 4, 5};
  TDerorIrIO IO;
  IO.StreamHeaders = true;
  TMemoryStream S;
  Load(S, Concat({Header("TIFF", 8), Tiff, Trailer}));
  // The TIFF loader answers a number rather than a bool: 3 on success here, -1 on failure.
  EXPECT_EQ(3, IO.LoadFromStreamTIFF(S));
  // 12 header bytes and 8 data bytes make 20; the 5 trailer bytes stay unread for whoever reads
  // the stream next.
  EXPECT_EQ(20, S.Position());  // right after the TIFF data
  EXPECT_EQ(6, IO.GetIEBitmap()->Width());

  // A length that overruns the stream is refused.
  Load(S, Concat({Header("TIFF", 100000), Tiff}));
  EXPECT_EQ(-1, IO.LoadFromStreamTIFF(S));
  EXPECT_TRUE(IO.Aborting());
  // A negative length must be refused like one that is too large, not taken as the end of the
  // data.
  Load(S, Concat({Header("TIFF", -5), Tiff}));
  EXPECT_EQ(-1, IO.LoadFromStreamTIFF(S));
  // Wrong magic.
  Load(S, Concat({Header("TIFX", 8), Tiff}));
  EXPECT_EQ(-1, IO.LoadFromStreamTIFF(S));
  // The same stream without StreamHeaders fails as TIFF.
  IO.StreamHeaders = false;
  Load(S, Concat({Header("TIFF", 8), Tiff}));
  EXPECT_EQ(-1, IO.LoadFromStreamTIFF(S));
}

TEST_F(LoadTest, JpegStreamHeaderIsProbed) {
  std::vector<uint8_t> Jpeg = {0xFF, 0xD8, 0xFF, 3, 2, 44, 0, 0};
  TDerorIrIO IO;
  TMemoryStream S;
  Load(S, Concat({Header("JFIF", 8), Jpeg, {9, 9, 9}}));
  // StreamHeaders is not set in this test: the JPEG loader looks for the header by itself, and the
  // plain data further down load through the same call.
  EXPECT_TRUE(IO.LoadFromStreamJpeg(S));
  // Header 12 plus data 8, with the three trailing bytes left alone.
  EXPECT_EQ(20, S.Position());
  EXPECT_EQ(44, PixelGrey(*IO.GetIEBitmap()));
  Load(S, Jpeg);
  EXPECT_TRUE(IO.LoadFromStreamJpeg(S));
  EXPECT_EQ(3, IO.GetIEBitmap()->Width());
  // The header promises 50 bytes but 8 follow, so the load fails instead of reading what is there.
  Load(S, Concat({Header("JFIF", 50), Jpeg}));
  EXPECT_FALSE(IO.LoadFromStreamJpeg(S));
}

// A 2 x 2 PCX of 8 bits a pixel in one colour: its palette lies at the end
// of the data, so the reader finds it only when it is handed the block the
// stream header gives.
std::vector<uint8_t> PcxFile() {
  TIEBitmap B;
  B.Allocate(2, 2, ie24RGB);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++) reinterpret_cast<TRGB*>(B.GetScanLine(y))[x] = IECreateRGB(200, 100, 50);
  TIOParams P;
  // 8 bits in a single sample make the writer store palette indices, which is what puts a palette
  // at the end of the file.
  P.BitsPerSample = 8;
  P.SamplesPerPixel = 1;
  std::atomic<bool> Aborting{false};
  TProgressRec Pr = TProgressRec::Silent(&Aborting);
  TMemoryStream S;
  WritePcxStream(S, B, P, Pr);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(Aborting.load()) << Pr.Reason;
  return S.Bytes();
}

TEST_F(LoadTest, PcxStreamHeaders) {
  const std::vector<uint8_t> Pcx = PcxFile();
  const int32_t N = (int32_t)Pcx.size();
  const TRGB Colour = IECreateRGB(200, 100, 50);
  TDerorIrIO IO;
  IO.StreamHeaders = true;
  TMemoryStream S;
  // The two extra bytes matter: a reader that looked for the palette from the end of the stream
  // instead of the end of the block would be two bytes off and get wrong colours.
  Load(S, Concat({Header("PCX2", N), Pcx, {1, 1}}));
  ASSERT_TRUE(IO.LoadFromStreamPCX(S)) << IO.LastError();
  EXPECT_EQ(IO.GetIEBitmap()->GetPixelRGB(1, 1), Colour) << "the palette at the block's end";
  EXPECT_EQ(12 + N, S.Position());
  // The older 4-byte header: the data follows at byte 4 and run to the
  // stream's end.
  Load(S, Concat({{'P', 'C', 'X', 0}, Pcx}));
  // No trailer this time, as this header carries no length and the end of the stream marks the end
  // of the data.
  ASSERT_TRUE(IO.LoadFromStreamPCX(S)) << IO.LastError();
  EXPECT_EQ(IO.GetIEBitmap()->GetPixelRGB(1, 1), Colour);
  Load(S, Concat({Header("PCX2", 1000), Pcx}));
  EXPECT_FALSE(IO.LoadFromStreamPCX(S));
  Load(S, Concat({Header("ABCD", 8), Pcx}));
  EXPECT_FALSE(IO.LoadFromStreamPCX(S));
}

// ---- text

TEST_F(LoadTest, Base64TextWithLineBreaksLoads) {
  auto D = MakeImage(3, 2, 0, 123);
  static const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string B64;
  // Encodes three bytes at a time as four 6-bit digits; bytes past the end count as 0 and their
  // digits become '='. The first group is 'B', 'M' and the width 3, or 0x424D03, whose digits 16,
  // 36, 52 and 3 give "Qk0D".
  for (size_t i = 0; i < D.size(); i += 3) {
    uint32_t v = D[i] << 16 | (i + 1 < D.size() ? D[i + 1] << 8 : 0) | (i + 2 < D.size() ? D[i + 2] : 0);
    B64 += Alphabet[(v >> 18) & 63];
    B64 += Alphabet[(v >> 12) & 63];
    B64 += i + 1 < D.size() ? Alphabet[(v >> 6) & 63] : '=';
    B64 += i + 2 < D.size() ? Alphabet[v & 63] : '=';
    // i takes the values 0, 3, 6 and so on, so this holds at 6, 15, 24: a break after every third
    // group, or 12 characters. The decoder has to skip them.
    if (i % 9 == 6) B64 += "\r\n";
  }
  std::string F = Dir.file("img.txt");
  lmrtest::WriteFileBytes(F, B64 + "\r\n");
  TDerorIrIO IO;
  IO.LoadFromText(F, ietfBase64);
  EXPECT_FALSE(IO.Aborting());
  EXPECT_EQ(123, PixelGrey(*IO.GetIEBitmap()));
  EXPECT_EQ(5, IO.Params().FileType);
  try {
    // The same file and component as before, so the exception can come from the requested format
    // alone.
    IO.LoadFromText(F, ietfHex);
    FAIL() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ("Unsupported text format", E.Message);
  }
}

// ---- parameters only

TEST_F(LoadTest, ParamsOnlyReads) {
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  std::string F = Write("p.bmp", MakeImage(9, 8, 0, 1, 150));
  // A 1 x 1 bitmap that the 9 x 8 file would replace if pixels were decoded; its unchanged width
  // is checked below.
  IO.GetIEBitmap()->Allocate(1, 1, ie8g);
  EXPECT_TRUE(IO.ParamsFromFile(F, 0));
  EXPECT_TRUE(Log().LastPreview);
  EXPECT_EQ(9, IO.Params().Width());
  EXPECT_EQ(150, IO.Params().DpiX());
  EXPECT_EQ(5, IO.Params().FileType);
  EXPECT_EQ(F, IO.Params().FileName);
  EXPECT_EQ(1, IO.GetIEBitmap()->Width());  // no pixels decoded
  EXPECT_EQ(1, Events.FinishedCount());

  // A missing file or unknown content: false and type 0; with a format
  // given, the open error passes.
  EXPECT_FALSE(IO.ParamsFromFile(Dir.file("none.bmp"), 0));
  EXPECT_EQ(0, IO.Params().FileType);
  EXPECT_FALSE(IO.ParamsFromFile(Write("junk.dat", std::vector<uint8_t>(40, 0x33)), 0));
  EXPECT_EQ(0, IO.Params().FileType);
  EXPECT_THROW(IO.ParamsFromFile(Dir.file("none.bmp"), 5), EFOpenError);
  // A reader failing: type 0.
  EXPECT_FALSE(IO.ParamsFromFile(Write("bad.bmp", MakeImage(1, 1, kAbort)), 5));
  // Type 0 also clears the 5 that was asked for, so callers can take FileType as the sign that the
  // parameters are usable.
  EXPECT_EQ(0, IO.Params().FileType);
  // Buffers.
  auto D = MakeImage(4, 4);
  EXPECT_TRUE(IO.ParamsFromBuffer(D.data(), static_cast<int32_t>(D.size()), 0));
  EXPECT_EQ(4, IO.Params().Width());
  // A null buffer is refused even though the length claims 10 bytes.
  EXPECT_FALSE(IO.ParamsFromBuffer(nullptr, 10, 0));
}

TEST_F(LoadTest, CodecLibraryMissingIsSwallowedByParamsOnly) {
  // Both replacement readers throw the same exception type and differ only in the text, so the
  // text decides: the missing library becomes a plain false, while other failures pass through.
  // Rewording the message in the codec would change what callers see.
  IECodecs.ReadJ2000Stream = [](TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {
    throw EIEException("The codec library is missing or not version 6.0.0.0");
  };
  TDerorIrIO IO;
  std::string F = Write("a.jp2", MakeImage(1, 1));
  EXPECT_FALSE(IO.ParamsFromFile(F, 13));
  EXPECT_EQ(0, IO.Params().FileType);
  IECodecs.ReadJ2000Stream = [](TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool) {
    throw EIEException("other failure");
  };
  EXPECT_THROW(IO.ParamsFromFile(F, 13), EIEException);
}

TEST_F(LoadTest, ParamsReadThroughTheRecord) {
  TIOParams P;
  std::string F = Write("r.bmp", MakeImage(7, 5, 0, 1, 200));
  // The record reads the file by itself here; the test creates no component and no bitmap.
  EXPECT_TRUE(P.Read(F, 0));
  EXPECT_EQ(7, P.Width());
  EXPECT_EQ(200, P.DpiX());
  EXPECT_EQ(5, P.FileType);
  TMemoryStream S;
  Load(S, MakeImage(3, 3));
  // A second read into the same record replaces the earlier values: the width goes from 7 to 3.
  EXPECT_TRUE(P.Read(S, 0));
  EXPECT_EQ(3, P.Width());
  EXPECT_FALSE(P.Read(Dir.file("none.bmp"), 0));
}

// ---- pages

TEST_F(LoadTest, SeekSteps) {
  std::string F = Write("t.tif", {'I', 'I', '*', 0, 2, 2, 1, 0});
  TDerorIrIO IO;
  TEventLog Events;
  Events.Attach(IO);
  // This load also stores the file name in the parameters, which the Seek calls without a name use
  // to load again.
  ASSERT_TRUE(IO.LoadFromFile(F, true));
  EXPECT_EQ(3, IO.Params().ImageCount());
  // Three pages have the indices 0 to 2, so the last one is 2.
  EXPECT_EQ(2, IO.Seek(ieioSeekLast));
  EXPECT_EQ(2, IO.Params().ImageIndex());
  // Completions serve as a count of loads: equal before and after means that Seek answered without
  // reading the file.
  int Before = Events.FinishedCount();
  EXPECT_EQ(2, IO.Seek(ieioSeekNext));  // on the last page: no reload
  EXPECT_EQ(Before, Events.FinishedCount());
  EXPECT_EQ(1, IO.Seek(ieioSeekPrior));
  EXPECT_EQ(Before + 1, Events.FinishedCount());
  EXPECT_EQ(0, IO.Seek(ieioSeekFirst));

  // A file that reports no pages never selects page -1.
  TDerorIrIO Empty;
  // The last page of zero pages would be 0 - 1 = -1; the index has to be held at 0.
  Empty.Params().SetImageCount(0);
  Empty.Params().FileName = F;
  EXPECT_EQ(0, Empty.Seek(ieioSeekLast));
  EXPECT_EQ(0, Empty.Params().ImageIndex());

  // A failed load gives -1.
  EXPECT_EQ(-1, IO.Seek(ieioSeekFirst, Write("bad.tif", {'X', 'X', 0, 0, 0, 0, 0, 0})));
}

// ---- the Photoshop resolution block of the JPEG markers

std::vector<uint8_t> App13(uint32_t ResourceSize, size_t DataBytes) {
  // Builds a marker with one resource: 14 bytes of signature with its zero, "8BIM", a 2-byte id, 2
  // bytes of empty name and the size in big endian, 26 bytes in all, then the data. ResourceSize
  // and DataBytes are separate so that a test can declare more data than it supplies.
  std::vector<uint8_t> D = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                            '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0};
  for (int i = 3; i >= 0; i--) D.push_back(static_cast<uint8_t>(ResourceSize >> (8 * i)));
  D.insert(D.end(), DataBytes, 0xAA);
  return D;
}

TEST_F(LoadTest, PhotoshopResolutionIsKeptConsistent) {
  TDerorIrIO IO;
  TIOParams& P = IO.Params();
  // Two different values, so that swapped axes would show up in the comparison.
  P.SetDpiX(300);
  P.SetDpiY(72);
  auto D = App13(16, 16);
  P.JPEG_MarkerList.AddMarker(0xED, D.data(), static_cast<int32_t>(D.size()));
  IO.UpdatePhotoshopResolution();
  // Skips the 26 bytes in front of the resource data.
  const uint8_t* R = P.JPEG_MarkerList.GetMarkerData(0) + 26;
  std::vector<uint8_t> Got(R, R + 16);
  // Each resolution is a big-endian 16.16 fixed-point number followed by two 16-bit units of 1:
  // 300 is 0x012C and gives 01 2C 00 00, and 72 is 0x0048 and gives 00 48 00 00. None of the 0xAA
  // filler may remain.
  std::vector<uint8_t> Want = {0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0x00, 0x48, 0, 0, 0, 1, 0, 1};
  EXPECT_EQ(Want, Got);

  // A resource shorter than 16 bytes, or one cut off by the marker's end,
  // stays as it is.
  for (auto Short : {App13(8, 16), App13(16, 10)}) {
    // Empties the list so that index 0 is the marker added next.
    P.JPEG_MarkerList.Clear();
    P.JPEG_MarkerList.AddMarker(0xED, Short.data(), static_cast<int32_t>(Short.size()));
    IO.UpdatePhotoshopResolution();
    const uint8_t* M = P.JPEG_MarkerList.GetMarkerData(0);
    EXPECT_EQ(Short, std::vector<uint8_t>(M, M + Short.size()));
  }
}

TEST_F(LoadTest, PngBackgroundGoesBothWays) {
  TDerorIrIO IO;
  // The colour value holds red in its lowest byte, so 0x0000FF is pure red and reaches the reader
  // as 255,0,0.
  IO.SetBackground(0x0000FF);  // red
  TMemoryStream S;
  Load(S, MakeImage(1, 1));
  // The PNG entry point hands the data to its reader without checking the type, so the bitmap test
  // image will do.
  ASSERT_TRUE(IO.LoadFromStreamPNG(S));
  EXPECT_EQ("255,0,0", Log().PngBackgroundAtRead);
  // The background was red before the call, so 1,2,3 can come only from the read: the value goes
  // in ahead of it and the reader's own comes back out.
  EXPECT_EQ(TRGB2TColor(IECreateRGB(1, 2, 3)), IO.GetBackground());
}

// ---- thumbnails from streams

TEST_F(LoadTest, ScaledLoadFromStream) {
  TIEBitmap B;
  B.Allocate(2, 2, ie8g);
  TMemoryStream Junk;
  Load(Junk, std::vector<uint8_t>(40, 0x21));
  EXPECT_FALSE(LoadScaledImageFromStream(B, Junk, 0, 100, 100, true, nullptr));
  // A failed load must leave the caller's bitmap as it was, in size and in pixel format.
  EXPECT_EQ(2, B.Width());
  EXPECT_EQ(ie8g, B.PixelFormat());

  TMemoryStream S;
  Load(S, MakeImage(6, 6, 0, 50));
  TIOParams P;
  EXPECT_TRUE(LoadScaledImageFromStream(B, S, 0, 100, 100, true, &P));
  // The 6 x 6 image is smaller than the 100 x 100 box and is not enlarged to fill it.
  EXPECT_EQ(6, B.Width());
  EXPECT_EQ(5, P.FileType);
  EXPECT_TRUE(P.AutoScaleImport);  // tuned for the size

  // A reader that raises gives false, nothing escapes.
  Load(S, MakeImage(6, 6, kThrow));
  // The parameters may be null, as here and in the first call; the exception of the reader turns
  // into the return value.
  EXPECT_FALSE(LoadScaledImageFromStream(B, S, 0, 100, 100, false, nullptr));
}

}  // namespace
