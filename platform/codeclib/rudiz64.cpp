// The codec library librudiz64.so: its factory, its information object,
// its version note and the export the program looks up.
//
// The build can make variants of the library for the loader's tests:
// RUDIZ64_FILE_VERSION_{MAJOR,MINOR,RELEASE,BUILD} set the file version of
// the ELF note, RUDIZ64_REPORTED_VERSION the text the information object
// reports, and RUDIZ64_NO_EXPORT leaves the factory export out.
#include "platform/codeclib/rudiz64jpeg.h"

#ifndef RUDIZ64_FILE_VERSION_MAJOR
#define RUDIZ64_FILE_VERSION_MAJOR 6
#define RUDIZ64_FILE_VERSION_MINOR 0
#define RUDIZ64_FILE_VERSION_RELEASE 0
#define RUDIZ64_FILE_VERSION_BUILD 0
#endif
#ifndef RUDIZ64_REPORTED_VERSION
#define RUDIZ64_REPORTED_VERSION "6.0.0.0"
#endif

#define RUDIZ64_STR2(x) #x
#define RUDIZ64_STR(x) RUDIZ64_STR2(x)

// The file version as an ELF note ("RUDIZ64", type 1, four 32-bit numbers),
// readable from the loaded module without calling into it, as a version
// resource is on other systems.
__asm__(".pushsection .note.rudiz64.version,\"a\",@note\n"
        ".balign 4\n"
        ".long 8\n"
        ".long 16\n"
        ".long 1\n"
        ".asciz \"RUDIZ64\"\n"
        ".balign 4\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_MAJOR) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_MINOR) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_RELEASE) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_BUILD) "\n"
        ".popsection\n");

namespace rudiz {

HRESULT MakeJpeg12Decompressor(TIELibJPEGDecompressor** Out);
HRESULT MakeJpegTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t XOffset,
                          uint32_t YOffset, uint32_t NewWidth, uint32_t NewHeight, TIELibJPEGTransform** Out);
HRESULT MakeJpegCoefUtil(TIELibJPEGCoefUtil** Out);

namespace {

class TLibInfo final : public TLibObject<TIELibInfo> {
public:
  HRESULT Unused6() override { return IE_E_NOTIMPL; }
  HRESULT Unused7() override { return IE_E_NOTIMPL; }
  HRESULT Unused8() override { return IE_E_NOTIMPL; }
  HRESULT Unused9() override { return IE_E_NOTIMPL; }
  HRESULT Unused10() override { return IE_E_NOTIMPL; }
  HRESULT Unused11() override { return IE_E_NOTIMPL; }
  HRESULT GetVersion(const char** Version) override {
    if (Version == nullptr) return IE_E_POINTER;
    *Version = RUDIZ64_REPORTED_VERSION;
    return IE_S_OK;
  }
};

// Every Create* clears *Out first, so a failed call leaves no stale pointer.
template <class I>
HRESULT Cleared(I** Out) {
  if (Out == nullptr) return IE_E_POINTER;
  *Out = nullptr;
  return IE_S_OK;
}

class TLibFactory final : public TLibObject<TIELib> {
public:
  HRESULT Unused6() override { return IE_E_NOTIMPL; }
  HRESULT CreateInfo(int32_t Kind, TIELibInfo** Info) override {
    if (Cleared(Info) < 0) return IE_E_POINTER;
    if (Kind != 1) return Fail(IE_E_INVALIDARG, "unknown kind of information");
    return MakeObject<TLibInfo>(Info);
  }
  HRESULT Unused8() override { return IE_E_NOTIMPL; }
  HRESULT Unused9() override { return IE_E_NOTIMPL; }
  HRESULT Unused10() override { return IE_E_NOTIMPL; }
  HRESULT Unused11() override { return IE_E_NOTIMPL; }
  HRESULT CreateRawArgs(TIELibObject** Args) override { return Missing(Args, "camera RAW"); }
  HRESULT Unused13() override { return IE_E_NOTIMPL; }
  HRESULT CreateStream(TIELibStreamProvider* Provider, TIELibStream** Stream) override {
    if (Cleared(Stream) < 0) return IE_E_POINTER;
    if (Provider == nullptr) return Fail(IE_E_POINTER, "no stream provider");
    return MakeObject<TStreamImpl>(Stream, Provider);
  }
  HRESULT CreateJPEGErrorManager(TIELibJPEGErrorManager** Manager) override {
    if (Cleared(Manager) < 0) return IE_E_POINTER;
    return MakeObject<TJpegErrorManager>(Manager);
  }
  HRESULT CreateJPEGDecompressor(TIELibJPEGDecompressor** Decompressor) override {
    if (Cleared(Decompressor) < 0) return IE_E_POINTER;
    return MakeObject<TJpegDecompressor>(Decompressor);
  }
  HRESULT CreateJPEGCompressor(TIELibJPEGCompressor** Compressor) override {
    if (Cleared(Compressor) < 0) return IE_E_POINTER;
    return MakeObject<TJpegCompressor>(Compressor);
  }
  HRESULT CreateJPEGTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t XOffset,
                              uint32_t YOffset, uint32_t NewWidth, uint32_t NewHeight,
                              TIELibJPEGTransform** Options) override {
    if (Cleared(Options) < 0) return IE_E_POINTER;
    return MakeJpegTransform(Transform, Trim, ForceGrayscale, XOffset, YOffset, NewWidth, NewHeight, Options);
  }
  HRESULT CreateJPEGCoefUtil(TIELibJPEGCoefUtil** Util) override {
    if (Cleared(Util) < 0) return IE_E_POINTER;
    return MakeJpegCoefUtil(Util);
  }
  HRESULT CreatePNGDecompressor(void*, void*, void*, TIELibObject** D) override { return Missing(D, "PNG"); }
  HRESULT CreatePNGReadContext(void*, TIELibObject** O) override { return Missing(O, "PNG"); }
  HRESULT CreatePNGErrorContext(void*, TIELibObject** O) override { return Missing(O, "PNG"); }
  HRESULT PNGSigCmp(const void*, int32_t, int32_t, int32_t*) override {
    return Fail(IE_E_NOTIMPL, "this build of the library has no PNG codec");
  }
  HRESULT CreatePNGTextList(int32_t, TIELibObject** L) override { return Missing(L, "PNG"); }
  HRESULT CreatePNGCompressor(void*, void*, void*, TIELibObject** C) override { return Missing(C, "PNG"); }
  HRESULT J2KNativeStart() override { return Fail(IE_E_NOTIMPL, "no native JPEG 2000 mode"); }
  HRESULT J2KNativeEnd() override { return Fail(IE_E_NOTIMPL, "no native JPEG 2000 mode"); }
  HRESULT J2KCall28(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall29(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall30(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall31(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT RunLegacyRaw(TIELibStream*, TIELibObject*, void*, void*) override {
    return Fail(IE_E_NOTIMPL, "this build of the library has no camera RAW decoder");
  }
  HRESULT CreateRawProcessor(TIELibObject** P) override { return Missing(P, "camera RAW"); }
  HRESULT CreateJ2KDecoder(TIELibObject** D) override { return Missing(D, "JPEG 2000"); }
  HRESULT CreateJ2KEncoder(TIELibObject** E) override { return Missing(E, "JPEG 2000"); }
  HRESULT CreateJ2KImage(int32_t, int32_t, int32_t, void*, TIELibObject** I) override { return Missing(I, "JPEG 2000"); }
  HRESULT CreateJPEG12ErrorManager(TIELibJPEGErrorManager** Manager) override {
    return CreateJPEGErrorManager(Manager);
  }
  HRESULT CreateJPEG12Decompressor(TIELibJPEGDecompressor** Decompressor) override {
    if (Cleared(Decompressor) < 0) return IE_E_POINTER;
    return MakeJpeg12Decompressor(Decompressor);
  }

private:
  // The PNG, JPEG 2000 and camera RAW objects come with those codecs.
  HRESULT Missing(TIELibObject** Out, const char* Codec) {
    if (Cleared(Out) < 0) return IE_E_POINTER;
    char Text[96];
    std::snprintf(Text, sizeof(Text), "this build of the library has no %s codec", Codec);
    return Fail(IE_E_NOTIMPL, Text);
  }
  HRESULT MissingRaw(void** Out) {
    if (Out != nullptr) *Out = nullptr;
    return Fail(IE_E_NOTIMPL, "this build of the library has no JPEG 2000 codec");
  }
};

}  // namespace
}  // namespace rudiz

#ifndef RUDIZ64_NO_EXPORT
extern "C" __attribute__((visibility("default"))) HRESULT iev_IELib_create(TIELib** Lib) {
  if (Lib == nullptr) return IE_E_POINTER;
  *Lib = nullptr;
  return rudiz::MakeObject<rudiz::TLibFactory>(Lib);
}
#endif
