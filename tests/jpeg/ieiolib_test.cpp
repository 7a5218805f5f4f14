// The codec library loader (good library, other file version, other library
// version, no export, no file), the engine choice, the stream provider and
// the slot positions of the library's interfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/jpeg/iejpeglib.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "record/iecodecs.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "platform/codeclib/ielibcamera.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// Points the loader at Folder with a clean log, and back at the program
// folder afterwards.
class LoaderFolder {
public:
  explicit LoaderFolder(const std::string& Folder) {
    IELibUnload();
    IESetProgramFolder(Folder);
    IEGetGlobalSettings().ClearDLLLoadingLog();
  }
  ~LoaderFolder() {
    IELibUnload();
    IESetProgramFolder("");
  }
  std::string Log() const { return IEGetGlobalSettings().DLLLoadingLog(); }
};

std::string Variant(const char* Name) { return std::string(LMR_RUDIZ64_VARIANTS) + "/" + Name + "/"; }

bool HasLine(const std::string& Log, const std::string& Line) {
  return Log.find(Line + "\r\n") != std::string::npos;
}

TEST(IELibLoader, GoodLibraryFromTheProgramFolder) {
  LoaderFolder F(LMR_TEST_PROGRAM_DIR);
  ASSERT_TRUE(CheckIELibAvailable(true)) << F.Log();
  EXPECT_TRUE(GetIELib());
  EXPECT_EQ(IELibFileVersion(), "6.0.0.0");
  EXPECT_TRUE(HasLine(F.Log(), "IELIB INITIALIZATION...")) << F.Log();
  EXPECT_TRUE(HasLine(F.Log(), "IELib Version: 6.0.0.0")) << F.Log();
  EXPECT_TRUE(HasLine(F.Log(), "IELib Create: ok")) << F.Log();
  EXPECT_EQ(F.Log().find(IEProgramFolder() + "librudiz64.so: 0\r\n"), std::string::npos) << F.Log();
  EXPECT_NE(IEGetGlobalSettings().ActivePlugIns() & iepiIELib, 0);
}

// Refused libraries: the check answers false, the log says why and the
// problem the texts report names the file and what is wrong with it.
TEST(IELibLoader, RefusedLibrariesAreLogged) {
  struct {
    const char* Folder;
    std::vector<std::string> Lines;
    const char* Problem;  // after the file's path
  } Rows[] = {
      {"file6001",
       {"IELib Version: 6.0.0.1", "Version MISMATCH", "IELib Expected Version: 6.0.0.0",
        "IELib File Version: 6.0.0.1", "IELib DLL Version: 6.0.0.0"},
       " has version 6.0.0.1"},
      {"lib6002", {"Version MISMATCH", "IELib File Version: 6.0.0.0", "IELib DLL Version: 6.0.0.2"},
       " has version 6.0.0.2"},
      {"noexport", {"IELib Create: FAILED"}, ": the library's factory (iev_IELib_create) failed"},
  };
  for (auto& R : Rows) {
    LoaderFolder F(Variant(R.Folder));
    EXPECT_FALSE(CheckIELibAvailable(true)) << R.Folder;
    for (const auto& L : R.Lines) EXPECT_TRUE(HasLine(F.Log(), L)) << R.Folder << " lacks " << L << ":\n" << F.Log();
    EXPECT_EQ(IELibLoadProblem(), Variant(R.Folder) + "librudiz64.so" + R.Problem);
  }
}

// libjpeg is opened with the first JPEG object: a library that cannot open
// it still loads and writes PNG files, and a JPEG load or save fails naming
// libjpeg.
TEST(IELibLoader, MissingLibjpegFailsOnlyJpegNamingIt) {
  TIEBitmap B;
  FillPicture(B, 8, 6);
  std::vector<uint8_t> Jpeg;
  {
    LoaderFolder F(LMR_TEST_PROGRAM_DIR);
    TIOParams P;
    Jpeg = SaveJpeg(B, P);
    ASSERT_FALSE(Jpeg.empty());
  }
  LoaderFolder F(Variant("nojpeg"));
  ASSERT_TRUE(CheckIELibAvailable(true)) << F.Log();
  TMemoryStream Png;
  TDerorIrIO Saver(&B);
  Saver.SaveToStream(Png, ftPNG);
  ASSERT_FALSE(Saver.Aborting()) << Saver.LastError();
  Png.SetPosition(0);
  TIEBitmap Back;
  TDerorIrIO Loader(&Back);
  ASSERT_TRUE(Loader.LoadFromStream(Png, ftPNG)) << Loader.LastError();
  EXPECT_EQ(Back.Width(), 8);
  // The front keeps the reason and passes the exception on.
  TIEMemStream J(Jpeg.data(), int64_t(Jpeg.size()));
  EXPECT_THROW(Loader.LoadFromStream(J, ftJPEG), Exception);
  EXPECT_EQ(Loader.LastError(),
            "JPEG: libjpeg cannot be loaded: libnosuchjpeg.so.62: cannot open shared object file: No such file or "
            "directory");
  TMemoryStream Out;
  EXPECT_THROW(Saver.SaveToStream(Out, ftJPEG), Exception);
  EXPECT_NE(Saver.LastError().find("libjpeg cannot be loaded: libnosuchjpeg.so.62"), std::string::npos)
      << Saver.LastError();
}

TEST(IELibLoader, MissingLibraryRaisesTheCodecException) {
  lmrtest::TempDir Empty;
  LoaderFolder F(Empty.path());
  EXPECT_FALSE(CheckIELibAvailable(true));
  EXPECT_TRUE(HasLine(F.Log(), IEProgramFolder() + "librudiz64.so: 0")) << F.Log();
  IEGetGlobalSettings().SetJPEGEngine(ieenDLL);
  // The reader and writer raise the codec's exception naming the version.
  TJpegLoad L;
  try {
    LoadJpeg({0xFF, 0xD8, 0xFF, 0xD9}, L);
    FAIL() << "no exception";
  } catch (const EIEJpegException& E) {
    // The codecs search the program folder, then the system's path: both
    // are named.
    EXPECT_EQ(E.Message, "A required library file (librudiz64.so) was not found or is outdated (Version expected: "
                         "6.0.0.0): librudiz64.so is neither in " +
                             IEProgramFolder() + " nor on the system's library path");
  }
  TIEBitmap B;
  FillPicture(B, 4, 4);
  TIOParams P;
  EXPECT_THROW(SaveJpeg(B, P), EIEJpegException);
  TIELibJPEG J;
  EXPECT_THROW(J.CreateErrorManager(nullptr), EIEJpegException);
  IEGetGlobalSettings().SetJPEGEngine(ieenAuto);
}

TEST(IELibLoader, RegisterPlugInsWithoutLibraries) {
  lmrtest::TempDir Empty;
  LoaderFolder F(Empty.path());
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  G.RegisterPlugIns(iepiIELib | iepiPDFium, true);
  EXPECT_FALSE(CheckIELibAvailable(true));
  EXPECT_EQ(G.ActivePlugIns() & iepiPDFium, 0);
  // The PDF engine is looked for in the program folder and not found there.
  EXPECT_TRUE(HasLine(F.Log(), "PDFIUM INITIALIZATION...")) << F.Log();
  EXPECT_TRUE(HasLine(F.Log(), "DLL not found: " + Empty.path() + "/libdudav64.so")) << F.Log();
}

// The engine resolution with the library absent.
TEST(IELibLoader, EngineChoiceWithoutTheLibrary) {
  lmrtest::TempDir Empty;
  LoaderFolder F(Empty.path());
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  G.SetImagingEngines(ieenDLL);
  EXPECT_EQ(G.ActiveJPEGEngine(), ieenDLL) << "a chosen library engine stays, loadable or not";
  G.SetImagingEngines(ieenAuto);
  EXPECT_EQ(G.ActiveJPEGEngine(), ieenWIC);
  EXPECT_EQ(G.ActivePNGEngine(), ieenWIC);
  EXPECT_EQ(G.ActiveCameraRawEngine(), ieenWIC);
  EXPECT_EQ(G.ActiveJPEG2000Engine(), ieenDLL);
  G.SetJPEGEngine(ieenLegacy);
  EXPECT_EQ(G.ActiveJPEGEngine(), ieenWIC) << "legacy is not allowed for JPEG: resolved as automatic";
  G.SetCameraRawEngine(ieenLegacy);
  EXPECT_EQ(G.ActiveCameraRawEngine(), ieenLegacy);
  // Setting an engine after it was resolved takes effect at once.
  G.SetJPEGEngine(ieenDLL);
  EXPECT_EQ(G.ActiveJPEGEngine(), ieenDLL);
  G.SetImagingEngines(ieenAuto);
  // With the WIC engine a JPEG without an image fails with the component's
  // reason, and without the imaging component (its codec table entry
  // missing) with a reason naming it.
  TJpegLoad L;
  LoadJpeg({0xFF, 0xD8, 0xFF, 0xD9}, L);
  EXPECT_FALSE(L.Ok());
  EXPECT_NE(L.Reason().find("JPEG"), std::string::npos) << L.Reason();
  const TReadWicStream Saved = IECodecs.ReadWicStream;
  IECodecs.ReadWicStream = nullptr;
  TJpegLoad M;
  LoadJpeg({0xFF, 0xD8, 0xFF, 0xD9}, M);
  IECodecs.ReadWicStream = Saved;
  EXPECT_FALSE(M.Ok());
  EXPECT_NE(M.Reason().find("system imaging component"), std::string::npos) << M.Reason();
}

TEST(IELibLoader, AutomaticEngineIsTheLibraryWhenItLoads) {
  LoaderFolder F(LMR_TEST_PROGRAM_DIR);
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  G.SetImagingEngines(ieenAuto);
  EXPECT_EQ(G.ActiveJPEGEngine(true), ieenDLL);
  EXPECT_EQ(G.ActivePNGEngine(true), ieenDLL);
}

TEST(IELibLoader, LogStopsGrowingPast2000Characters) {
  lmrtest::TempDir Empty;
  LoaderFolder F(Empty.path());
  for (int i = 0; i < 200; ++i) IEAddToDLLLoadingLog("0123456789012345678");
  const size_t N = F.Log().size();
  EXPECT_GT(N, 2000u);
  EXPECT_LE(N, 2000u + 21u);
}

// ---- stream provider ----

TIELibStreamProvider* Provider(TStream& S) {
  auto* P = new TIEVCLStreamProvider(S);
  P->AddRef();
  return P;
}

TEST(IEStreamProvider, EndOfDataAndUnknownOrigins) {
  TMemoryStream Empty;
  TIEComPtr<TIELibStreamProvider> P;
  *P.Put() = Provider(Empty);
  int32_t Eof = 0, C = 0;
  EXPECT_EQ(P->eof(&Eof), IE_S_OK);
  EXPECT_EQ(Eof, -1);

  const uint8_t Data[3] = {7, 8, 9};
  TIEMemStream S(Data, 3);
  *P.Put() = Provider(S);
  int64_t Got = 0, Pos = -1;
  uint8_t Buf[8];
  EXPECT_EQ(P->silent_read(Buf, int64_t(0x100000002LL), &Got), IE_S_OK);  // low 32 bits: 2
  EXPECT_EQ(Got, 2);
  EXPECT_EQ(P->silent_getc(&C), IE_S_OK);
  EXPECT_EQ(C, 9);
  P->eof(&Eof);
  EXPECT_EQ(Eof, -1);
  P->silent_getc(&C);
  EXPECT_EQ(C, -1);
  EXPECT_EQ(P->seek(0, 3), IE_S_OK);  // origin 3: nothing
  P->tell(&Pos);
  EXPECT_EQ(Pos, 3);
  // A stream that refuses writing reports 0 bytes, not an exception.
  int64_t Written = -1;
  EXPECT_EQ(P->silent_write(Buf, 2, &Written), IE_S_OK);
  EXPECT_EQ(Written, 0);
}

// A stream whose size cannot be told.
class TNoSizeStream : public TStream {
public:
  int64_t Read(void*, int64_t) override { throw EReadError("no"); }
  int64_t Write(const void*, int64_t) override { throw EWriteError("no"); }
  int64_t Seek(int64_t, TSeekOrigin) override { throw EStreamError("no"); }
};

TEST(IEStreamProvider, StreamFailuresBecomeStatusCodes) {
  TNoSizeStream S;
  TIEComPtr<TIELibStreamProvider> P;
  *P.Put() = Provider(S);
  int64_t V = 0;
  int32_t C = 0;
  EXPECT_EQ(P->size(&V), IE_E_UNEXPECTED);
  EXPECT_EQ(P->tell(&V), IE_E_UNEXPECTED);
  EXPECT_EQ(P->seek(0, 0), IE_E_UNEXPECTED);
  EXPECT_EQ(P->silent_read(&C, 4, &V), IE_S_OK);
  EXPECT_EQ(V, 0);
  EXPECT_EQ(P->silent_getc(&C), IE_S_OK);
  EXPECT_EQ(C, -1);
}

// ---- slot positions ----

// The virtual-table slot of a member function pointer (Itanium C++ ABI: the
// pointer part holds 1 plus the slot's byte offset).
template <class F>
size_t SlotOf(F Member) {
  struct {
    uintptr_t Ptr;
    ptrdiff_t Adj;
  } R;
  static_assert(sizeof(Member) == sizeof(R));
  std::memcpy(&R, &Member, sizeof(R));
  return (R.Ptr - 1) / sizeof(void*);
}

TEST(IELibInterfaces, SlotsStandWhereTheCodecsCallThem) {
  EXPECT_EQ(SlotOf(&TIELibObject::GetErrorText), 3u);
  EXPECT_EQ(SlotOf(&TIELib::CreateInfo), 7u);
  EXPECT_EQ(SlotOf(&TIELib::CreateRawArgs), 12u);
  EXPECT_EQ(SlotOf(&TIELib::CreateStream), 14u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEGErrorManager), 15u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEGDecompressor), 16u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEGCompressor), 17u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEGTransform), 18u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEGCoefUtil), 19u);
  EXPECT_EQ(SlotOf(&TIELib::CreatePNGDecompressor), 20u);
  EXPECT_EQ(SlotOf(&TIELib::CreatePNGCompressor), 25u);
  EXPECT_EQ(SlotOf(&TIELib::RunLegacyRaw), 32u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJ2KImage), 36u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEG12ErrorManager), 37u);
  EXPECT_EQ(SlotOf(&TIELib::CreateJPEG12Decompressor), 38u);
  EXPECT_EQ(SlotOf(&TIELibInfo::GetVersion), 12u);
  EXPECT_EQ(SlotOf(&TIELibStreamProvider::size), 3u);
  EXPECT_EQ(SlotOf(&TIELibStreamProvider::eof), 9u);
  EXPECT_EQ(SlotOf(&TIELibJPEGCoefUtil::CopyMarkersSetup), 6u);
  EXPECT_EQ(SlotOf(&TIELibJPEGCoefUtil::CopyMarkersExecute), 10u);
}

// The library's objects fail cleanly on calls out of order and say why.
TEST(IELibInterfaces, CallsOutOfOrderFailWithAText) {
  LoaderFolder F(LMR_TEST_PROGRAM_DIR);
  TIEComPtr<TIELib> Lib = GetIELib();
  ASSERT_TRUE(Lib);
  TIEComPtr<TIELibJPEGDecompressor> D;
  ASSERT_EQ(Lib->CreateJPEGDecompressor(D.Put()), IE_S_OK);
  EXPECT_LT(D->CreateDecompress(), 0);
  try {
    IECheck(D->CreateDecompress(), D);
    FAIL();
  } catch (const EOleException& E) {
    EXPECT_EQ(E.Message, "no error manager attached");
  }
  TIEComPtr<TIELibRawResult> Result;
  EXPECT_LT(Lib->RunLegacyRaw(nullptr, nullptr, nullptr, nullptr, Result.Put()), 0);
  EXPECT_FALSE(Result);
}

}  // namespace
