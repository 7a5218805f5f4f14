// Format registry lookups, extension lists and dialog filters.
#include <gtest/gtest.h>

#include <vector>

#include "record/iefiletypes.h"
#include "registry_fixture.h"

namespace {

// Collects the FileType of each entry in registry order. Entries are not merged by type, so a type
// with more than one entry shows up more than once.
std::vector<int32_t> RegistryTypes() {
  std::vector<int32_t> r;
  for (auto& e : IEGetGlobalSettings().FileFormats) r.push_back(e->FileType);
  return r;
}

// Stands in as the availability answer. The fixture has already built the registry with a null
// hook, so a test that assigns this must call InitFormatRegistry again to get the extra entries.
bool WicAvailable() { return true; }

}  // namespace

TEST_F(RegistryTest, BuiltInEntriesInRegistryOrderWithAndWithoutImagingComponent) {
  // The trailing 3, 8, 12, 13 repeat types listed earlier: they are second entries for those types
  // and stay behind all the others.
  EXPECT_EQ(RegistryTypes(), (std::vector<int32_t>{1, 2, 3, 4, 5, 21, 6, 7, 8, 28, 9, 10, 11, 12, 16, 13, 14, 17, 18,
                                                   19, 20, 24, 25, 27, 26, 31, 3, 8, 12, 13}));
  EXPECT_EQ(GetFormatInfo(ftHDP), nullptr);
  EXPECT_EQ(FormatInfoFromExtension("jxr"), nullptr);

  IECodecs.IsWicAvailable = &WicAvailable;
  InitFormatRegistry();
  // With the component present, 29, 32, 33, 34 and 99 are added. They take their places around 31
  // rather than going to the end, so the repeated types still come last.
  EXPECT_EQ(RegistryTypes(), (std::vector<int32_t>{1, 2, 3, 4, 5, 21, 6, 7, 8, 28, 9, 10, 11, 12, 16, 13, 14, 17, 18,
                                                   19, 20, 24, 25, 27, 26, 29, 31, 32, 33, 34, 99, 3, 8, 12, 13}));
  // The other names of formats read: listed and read, never saved.
  for (const char* Name : {"mpo", "apng", "pnm", "jpf", "avif"}) {
    // IsReadableExtension takes a file name, hence the "x." in front. The save-side mask list
    // below must not contain the same name.
    EXPECT_TRUE(IsReadableExtension(std::string("x.") + Name, false)) << Name;
    EXPECT_EQ(GetAllExtensionMasks(false, true, false).find(std::string("*.") + Name), std::string::npos) << Name;
  }
  ASSERT_NE(FormatInfoFromExtension("JXR"), nullptr);
  EXPECT_EQ(FormatInfoFromExtension("JXR")->FileType, ftHDP);

  // Capabilities and names of a few rows.
  struct Row {
    int32_t type;
    const char* name;
    bool read, write;
    TPreviewParamsSet page;
  };
  const Row rows[] = {
      {ftTIFF, "TIFF Image", true, true, PreviewParamsBit(ppTIFF)},
      {ftCUR, "Windows Cursor", true, false, 0},
      {ftPS, "PostScript", false, true, 0},
      {ftSVG, "Scalable Vector Graphics", false, true, 0},
      {ftJ2K, "JPEG2000 Code Stream", true, true, PreviewParamsBit(ppJ2000)},
      {ftWEBP, "WebP", true, false, 0},
      {ftBMPRAW, "Raw Bitmap", true, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    TIEFileFormatInfo* info = GetFormatInfo(r.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->FullName, r.name);
    EXPECT_TRUE(info->InternalFormat);
    // Whether a format can be read or written is expressed by its function pointers, and a null
    // pointer means it cannot. PostScript, for example, has a write function only, and the cursor
    // a read function only.
    EXPECT_EQ(info->ReadFunction != nullptr, r.read);
    EXPECT_EQ(info->WriteFunction != nullptr, r.write);
    EXPECT_EQ(info->DialogPage, r.page);
    EXPECT_NE(info->TryFunction, nullptr);  // the built-in content test answers false
  }
  // Pages are bits of a set, so the enum value is a shift count: ppJ2000 gives bit 9, which is
  // 512.
  EXPECT_EQ(PreviewParamsBit(ppJ2000), 1 << 9);
}

TEST_F(RegistryTest, ExtensionLookups) {
  struct Row {
    const char* ext;
    int32_t type;  // 0: no entry
  };
  // Case is ignored and a single leading dot is dropped, so "..jpg" still has a dot left and finds
  // nothing. The match is on the whole extension: "jp" does not find JPG. AVI has no registry
  // entry at all.
  const Row rows[] = {{"JPG", ftJPEG},  {".jpg", ftJPEG}, {"jPg", ftJPEG}, {".JFIF", ftJPEG}, {"tif", ftTIFF},
                      {"xif", ftTIFF},  {"nef", ftRAW},   {"SRW", ftRAW},  {"3fr", ftRAW},    {"v2", ftDICOM},
                      {"lyr", ftLayers}, {"xyz", 0},      {"", 0},         {".", 0},          {"..jpg", 0},
                      {"jp", 0},        {"avi", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ext);
    TIEFileFormatInfo* info = FormatInfoFromExtension(r.ext);
    EXPECT_EQ(info != nullptr ? info->FileType : 0, r.type);
  }

  EXPECT_EQ(GetFormatInfo(ftNone), nullptr);
  EXPECT_EQ(GetFormatInfo(ftAVI), nullptr);
  // The suitable extension is the first of the entry's list in lower case, or an empty string when
  // the entry has no extensions.
  EXPECT_EQ(GetFormatInfo(ftJPEG)->SuitableExtension(), "jpeg");
  EXPECT_EQ(GetFormatInfo(ftTIFF)->SuitableExtension(), "tiff");
  EXPECT_EQ(GetFormatInfo(ftBMPRAW)->SuitableExtension(), "");
  EXPECT_EQ(GetFormatExtension(ftTIFF, 0), "TIFF");
  // Indexes start at 0, so the six TIFF extensions end at 5. Index 6, like a type without an
  // entry, gives an empty string instead of failing.
  EXPECT_EQ(GetFormatExtension(ftTIFF, 5), "XIF");
  EXPECT_EQ(GetFormatExtension(ftTIFF, 6), "");
  EXPECT_EQ(GetFormatExtension(ftAVI, 0), "");
  EXPECT_EQ(GetFormatExtensionCount(ftTIFF), 6);
  EXPECT_EQ(GetFormatExtensionCount(ftRAW), 36);
  EXPECT_EQ(GetFormatExtensionCount(ftBMPRAW), 0);
  EXPECT_EQ(GetFormatExtensionMasks(ftJPEG), "*.jpeg;*.jpg;*.jpe;*.jif;*.jfif");

  // Removing and adding entries.
  RemoveFormatInfo(ftJPEG);
  EXPECT_EQ(FormatInfoFromExtension("jpg"), nullptr);
  AddFormatInfo(ftJPEG, "JPEG Image", "JPEG;JPG", PreviewParamsBit(ppJPEG), true, false);
  // An added entry goes to the end of the registry, not back to the place the removed one had.
  EXPECT_EQ(RegistryTypes().back(), ftJPEG);
  EXPECT_EQ(FormatInfoFromExtension("jpg")->WriteFunction, nullptr);
}

TEST_F(RegistryTest, SystemCodecExtensionsFollowTheSettings) {
  IECodecs.IsWicAvailable = &WicAvailable;
  InitFormatRegistry();
  IEGetGlobalSettings().SetWICFileTypes("*.qoi;*.Xyz");
  // The list was set after the registry was built, yet the lookup sees it without another
  // InitFormatRegistry.
  ASSERT_NE(FormatInfoFromExtension(".QOI"), nullptr);
  EXPECT_EQ(FormatInfoFromExtension(".QOI")->FileType, ftWIC);
  EXPECT_EQ(FormatInfoFromExtension("xyz")->FileType, ftWIC);
  EXPECT_EQ(GetFormatExtension(ftWIC, 1), "XYZ");
  // The masks are stored without "*." and in upper case, so "*.qoi;*.Xyz" becomes "QOI;XYZ".
  EXPECT_EQ(GetFormatInfo(ftWIC)->Extensions, "QOI;XYZ");
  // A listed extension of a built-in type goes to the system codec.
  IEGetGlobalSettings().SetWICFileTypes("*.jpg");
  EXPECT_EQ(FormatInfoFromExtension("jpg")->FileType, ftWIC);
  // Only the listed extension moves. The other extensions of the same built-in type keep their
  // entry.
  EXPECT_EQ(FormatInfoFromExtension("jpeg")->FileType, ftJPEG);
  // "-" leaves the built-in lists alone.
  IEGetGlobalSettings().SetWICFileTypes("-");
  EXPECT_EQ(FormatInfoFromExtension("jpg")->FileType, ftJPEG);
}

TEST_F(RegistryTest, ReadableExtensionsAndTypesForDialogs) {
  struct Row {
    const char* name;
    bool videos;
    bool readable;
  };
  // Video extensions count only when the flag is set. Formats that can only be written, such as ps
  // and eps, are not readable either way, and in "dir.png/file" the dot belongs to the directory,
  // so the file has no extension.
  const Row rows[] = {{"/a/b.avi", false, false}, {"/a/b.AVI", true, true},  {"b.mpeg", true, true},
                      {"b.ps", true, false},      {"b.eps", false, false},   {"b.PNG", false, true},
                      {"b.cur", false, true},     {"noext", true, false},    {"dir.png/file", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsReadableExtension(r.name, r.videos), r.readable);
  }
  EXPECT_EQ(FileTypeFromExtension(".mpg"), ftMPEG);
  EXPECT_EQ(FileTypeFromExtension("MPE"), ftMPEG);
  EXPECT_EQ(FileTypeFromExtension(".wmv"), ftWMV);
  // The MPEG and WMV extensions are answered although they are videos, but AVI gives 0 here.
  EXPECT_EQ(FileTypeFromExtension(".avi"), 0);
  EXPECT_EQ(FileTypeFromExtension("png"), ftPNG);
  EXPECT_EQ(FileTypeFromFileName("/x/y.Tiff"), ftTIFF);
  EXPECT_EQ(FileTypeFromFileName("/x/y"), 0);

  EXPECT_TRUE(IsExtensionInList("JPG", "*.*"));
  EXPECT_TRUE(IsExtensionInList(".jpg", "*.png;*.JPG"));
  // A lone dot is an empty extension and matches no mask, and ".jp" must not match as the
  // beginning of JPG.
  EXPECT_FALSE(IsExtensionInList(".", "*.png;*.JPG"));
  EXPECT_FALSE(IsExtensionInList(".jp", "*.png;*.JPG"));
}

TEST_F(RegistryTest, AllExtensionMasksKeepTheLastMaskWhole) {
  const std::string readVideos = GetAllExtensionMasks(true, false, true);
  // The 28 characters stop inside the fifth mask, "*.g3f", so this checks only the order at the
  // start.
  EXPECT_EQ(readVideos.substr(0, 28), "*.tiff;*.tif;*.fax;*.g3n;*.g");
  // The last 30 characters are exactly the five video masks, which shows that no separator follows
  // the final one and that nothing is cut from it.
  EXPECT_EQ(readVideos.substr(readVideos.size() - 30), "*.AVI;*.MPE;*.MPG;*.MPEG;*.WMV");
  const std::string writeVideos = GetAllExtensionMasks(false, true, true);
  // For writing, AVI is the only video mask added. The reading list above also ends with the MPEG
  // and WMV masks.
  EXPECT_EQ(writeVideos.substr(writeVideos.size() - 11), "*.svg;*.AVI");
  EXPECT_EQ(writeVideos.find("*.cur"), std::string::npos);
  EXPECT_NE(writeVideos.find("*.ps;*.eps"), std::string::npos);
  const std::string read = GetAllExtensionMasks(true, false, false);
  EXPECT_EQ(read.substr(read.size() - 6), ";*.jpf");
  EXPECT_EQ(read.find("*.ps;"), std::string::npos);
  // With neither reading nor writing asked for, no format qualifies.
  EXPECT_EQ(GetAllExtensionMasks(false, false, false), "");
}

TEST_F(RegistryTest, SaveDialogFilters) {
  const std::string jpeg = "JPEG Image (*.jpeg;*.jpg;*.jpe;*.jif;*.jfif)|*.jpeg;*.jpg;*.jpe;*.jif;*.jfif";
  // When saving with a default type, the filter holds that format alone. Extra filters are trimmed
  // and appended after a single "|".
  EXPECT_EQ(BuildDialogFilter(true, iesfImagesAndVideos, ftJPEG, "", 0), jpeg);
  EXPECT_EQ(BuildDialogFilter(true, iesfImagesAndVideos, ftJPEG, " Mine (*.abc)|*.abc ", 0),
            jpeg + "|Mine (*.abc)|*.abc");
  // AVI has no registry entry, so its filter text does not come from one.
  EXPECT_EQ(BuildDialogFilter(true, iesfImagesAndVideos, ftAVI, "", 0), "AVI Video (*.avi)|*.avi");

  // Without a default: every writable format, priority list first, then the
  // registry, then AVI; the vector formats are not offered.
  const std::string all = BuildDialogFilter(true, iesfImagesOnly, 0, "", 0);
  const std::string start = jpeg + "|Portable Network Graphics (*.png)|*.png|Windows Bitmap (";
  EXPECT_EQ(all.substr(0, start.size()), start);
  EXPECT_EQ(all.find("Vector Objects"), std::string::npos);
  EXPECT_EQ(all.find("Vector Advanced"), std::string::npos);
  EXPECT_EQ(all.find("Windows Cursor"), std::string::npos);
  EXPECT_EQ(all.find("AVI"), std::string::npos);
  EXPECT_LT(all.find("Adobe PDF"), all.find("PostScript"));
  EXPECT_LT(all.find("PostScript"), all.find("PaintBrush"));
  // The fixture does not restore this setting, so the test resets it below. The check between is
  // an EXPECT, which lets the reset run even when it fails.
  IEGetGlobalSettings().UsingVectorComponent = true;
  EXPECT_NE(BuildDialogFilter(true, iesfImagesOnly, 0, "", 0).find("Vector Objects File (*.iev)|*.iev"),
            std::string::npos);
  IEGetGlobalSettings().UsingVectorComponent = false;

  EXPECT_EQ(BuildDialogFilter(true, iesfLayerFormatsOnly, 0, "", 0),
            "DerorIr Layers (*.ien;*.derorir;*.lyr)|*.ien;*.derorir;*.lyr|Photoshop PSD (*.psd;*.psb)|*.psd;*.psb|"
            "Scalable Vector Graphics (*.svg)|*.svg|Adobe PDF (*.pdf)|*.pdf");
}

TEST_F(RegistryTest, OpenDialogFilters) {
  EXPECT_EQ(BuildDialogFilter(false, iesfVideosOnly, 0, "", 0),
            "All videos (*.avi;*.mpeg;*.mpg;*.wmv)|*.avi;*.mpeg;*.mpg;*.wmv|All files (*.*)|*.*"
            "|AVI Video (*.avi)|*.avi|MPEG Video (*.mpeg;*.mpg)|*.mpeg;*.mpg|Windows Media Video (*.wmv)|*.wmv");
  // When opening, a default type moves to the front and the combined entries follow it. The other
  // formats are then not listed one by one.
  EXPECT_EQ(BuildDialogFilter(false, iesfVideosOnly, ftWMV, "", 0),
            "Windows Media Video (*.wmv)|*.wmv|All videos (*.avi;*.mpeg;*.mpg;*.wmv)|*.avi;*.mpeg;*.mpg;*.wmv|"
            "All files (*.*)|*.*");

  const std::string images = BuildDialogFilter(false, iesfImagesOnly, 0, "Mine|*.abc|Other|*.q1;*.q2", 1);
  // Each format adds only its first mask to the combined entry, and the masks of the extra filters
  // come last. The label shows five masks and then "...", while the part after "|" carries the
  // full list.
  const std::string head = "All images (*.jpeg;*.png;*.bmp;*.tiff;*.gif;...)|*.jpeg;*.png;*.bmp;*.tiff;*.gif;*.dicom;"
                           "*.crw;*.ien;*.psd;*.pdf;*.jp2;*.j2k;*.wmf;*.emf;*.ico;*.cur;*.pcx;*.targa;*.pxm;"
                           "*.wbmp;*.dcx;*.iev;*.all;*.abc;*.q1;*.q2|All files (*.*)|*.*|JPEG Image (";
  EXPECT_EQ(images.substr(0, head.size()), head);
  // The camera formats show their first seven masks.
  EXPECT_NE(images.find("|Camera Raw Image (*.crw;*.cr2;*.cr3;*.dng;*.nef;*.raw;*.raf;...)|*.crw;*.cr2;"),
            std::string::npos);
  // The 27 characters are the two extra filters, unchanged and after all the built-in ones.
  EXPECT_EQ(images.substr(images.size() - 27), "|Mine|*.abc|Other|*.q1;*.q2");
  EXPECT_EQ(images.find("AVI"), std::string::npos);

  // All-only: no all-images entry.
  const std::string allOnly = BuildDialogFilter(false, iesfAllOnly, ftGIF, "", 0);
  EXPECT_EQ(allOnly, "GIF Image (*.gif)|*.gif|All files (*.*)|*.*");
  // Multi-image kinds offer only what the multi-image component handles
  // (nothing without one).
  const TIEMultiFormatTest installed = IEMultiImageSupportsFormat;
  // This pointer is global and not covered by the fixture, so the installed value is kept and put
  // back at the end. Null must give an empty filter, not a call through it.
  IEMultiImageSupportsFormat = nullptr;
  EXPECT_EQ(BuildDialogFilter(true, iesfMultiImagesOnly, 0, "", 0), "");
  // The stub accepts TIFF both ways but GIF only for opening, so the two filters below show that
  // the saving flag reaches the test: saving offers TIFF alone, opening offers GIF as well.
  IEMultiImageSupportsFormat = [](int32_t t, bool saving) { return t == ftTIFF || (!saving && t == ftGIF); };
  EXPECT_EQ(BuildDialogFilter(true, iesfMultiImagesOnly, 0, "", 0),
            "TIFF Image (*.tiff;*.tif;*.fax;*.g3n;*.g3f;*.xif)|*.tiff;*.tif;*.fax;*.g3n;*.g3f;*.xif");
  EXPECT_NE(BuildDialogFilter(false, iesfMultiImagesOnly, 0, "", 0).find("|GIF Image (*.gif)|*.gif"),
            std::string::npos);
  IEMultiImageSupportsFormat = installed;
}
