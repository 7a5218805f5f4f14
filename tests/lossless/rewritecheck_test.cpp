// The check every in-place rewrite passes before it replaces a file: a
// writer made to lose something on purpose (through the test seam) is
// refused with a reason naming what would be lost and the file stays as it
// was; ordinary rewrites of real files pass it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "front/jpegxformfile.h"
#include "codecs/rewrite/rewritecheck.h"
#include "codecs/tiff/tiffhandler.h"
#include "front/deroririo.h"
#include "front/iecounts.h"
#include "front/ieinject.h"
#include "platform/rtl/bytereader.h"
#include "record/iefiletypes.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

std::string ExifTool(const std::vector<std::string>& Args) {
  return lmrtest::RunToolOk("/usr/bin/exiftool", Args).out;
}

void Python(const std::string& Script) { lmrtest::RunToolOk(lmrtest::kPython, {"-c", Script}); }

// ---- finding rows in the bytes of a TIFF structure ----

struct TTiffAt {
  size_t Header = 0;  // position of the TIFF header in the file
  bool BE = false;
};

// The TIFF header of a TIFF file, or of a JPEG's EXIF block.
TTiffAt TiffOf(const std::vector<uint8_t>& B) {
  TTiffAt T;
  if (B.size() > 4 && B[0] == 0xFF && B[1] == 0xD8) {
    for (size_t p = 2; p + 10 < B.size() && B[p] == 0xFF;) {
      const size_t Len = IEGetBE16(&B[p + 2]);
      if (B[p + 1] == 0xE1 && std::memcmp(&B[p + 4], "Exif\0\0", 6) == 0) {
        T.Header = p + 10;
        break;
      }
      p += 2 + Len;
    }
  }
  T.BE = B[T.Header] == 'M';
  return T;
}

uint32_t Get32(const std::vector<uint8_t>& B, size_t At, bool BE) { return IEGet32(&B[At], BE); }
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V, bool BE) {
  BE ? IEPutBE32(&B[At], V) : IEPutLE32(&B[At], V);
}

// The absolute position of the directory at TIFF offset Off.
size_t DirAt(const TTiffAt& T, uint32_t Off) { return T.Header + Off; }

// The position of the 12-byte entry Tag in the directory at Dir (0: none).
size_t EntryAt(const std::vector<uint8_t>& B, const TTiffAt& T, size_t Dir, uint16_t Tag) {
  const uint16_t N = IEGet16(&B[Dir], T.BE);
  for (uint16_t i = 0; i < N; ++i)
    if (IEGet16(&B[Dir + 2 + 12 * size_t(i)], T.BE) == Tag) return Dir + 2 + 12 * size_t(i);
  return 0;
}

size_t Ifd0(const std::vector<uint8_t>& B, const TTiffAt& T) { return DirAt(T, Get32(B, T.Header + 4, T.BE)); }

// The link to the next directory of the directory at Dir.
size_t LinkOf(const std::vector<uint8_t>& B, const TTiffAt& T, size_t Dir) {
  return Dir + 2 + 12 * size_t(IEGet16(&B[Dir], T.BE));
}

// Where the value of the entry at E stands.
size_t ValueAt(const std::vector<uint8_t>& B, const TTiffAt& T, size_t E) {
  const uint32_t Count = Get32(B, E + 4, T.BE);
  const uint16_t Type = IEGet16(&B[E + 2], T.BE);
  const size_t Size = Type == 3 ? 2 : Type == 4 ? 4 : Type == 5 ? 8 : 1;
  return Count * Size <= 4 ? E + 8 : T.Header + Get32(B, E + 8, T.BE);
}

// ---- damage a writer could do ----

// The camera's maker (a row of IFD0) changed.
void ChangeMake(std::vector<uint8_t>& B) {
  const TTiffAt T = TiffOf(B);
  B[ValueAt(B, T, EntryAt(B, T, Ifd0(B, T), 271))] = 'N';
}

// A value of the maker note's second entry changed.
void ChangeNoteValue(std::vector<uint8_t>& B) {
  const TTiffAt T = TiffOf(B);
  const size_t Exif = DirAt(T, Get32(B, EntryAt(B, T, Ifd0(B, T), 34665) + 8, T.BE));
  const size_t Note = ValueAt(B, T, EntryAt(B, T, Exif, 37500));
  B[Note + 2 + 12 + 8] ^= 0x01;
}

// ---- fixtures made at run time ----

// A 2-page little-endian TIFF without compression, with a Make row.
std::string TwoPageTiff(const lmrtest::TempDir& D) {
  const std::string F = D.file("two.tif");
  Python("from PIL import Image\n"
         "a=Image.linear_gradient('L').resize((64,48)).convert('RGB')\n"
         "b=Image.radial_gradient('L').resize((40,30)).convert('RGB')\n"
         "e=Image.Exif(); e[271]='Maker'\n"
         "a.save('" + F + "',save_all=True,append_images=[b],exif=e)\n");
  return F;
}

// A JPEG with EXIF (Make, Model, Artist), a thumbnail and a maker note of
// three entries whose values stand in their entries.
std::string ExifJpeg(const lmrtest::TempDir& D, const std::string& Name) {
  const std::string F = MakeJpeg(D, Name, 96, 64, {"-quality", "90"});
  const std::string Note = D.file(Name + "-note.py");
  Python("from PIL import Image\n"
         "import struct\n"
         "im=Image.open('" + F + "'); im.load()\n"
         "note=struct.pack('>H',3)+struct.pack('>HHIHH',1,3,1,7,0)+struct.pack('>HHII',2,4,1,1234567)"
         "+struct.pack('>HHI',3,1,4)+bytes([9,8,7,6])+struct.pack('>I',0)\n"
         "e=Image.Exif(); e[271]='Maker'; e[272]='Model 1'; e[315]='Someone'\n"
         "e[0x8769]={0x927C:note,0x9003:'2026:01:02 03:04:05'}\n"
         "im.save('" + F + "',quality=90,exif=e)\n");
  const std::string Thumb = D.file(Name + "-thumb.jpg");
  lmrtest::RunToolOk("/usr/bin/convert", {F, "-resize", "32x32", Thumb});
  ExifTool({"-q", "-overwrite_original", "-ThumbnailImage<=" + Thumb, F});
  return F;
}

std::string WithTrailingPicture(const lmrtest::TempDir& D, const std::string& Name) {
  const std::string F = ExifJpeg(D, Name);
  std::vector<uint8_t> B = lmrtest::ReadFileBytes(F);
  const std::vector<uint8_t> Second = lmrtest::ReadFileBytes(MakeJpeg(D, Name + "-2", 16, 16, {}));
  B.insert(B.end(), Second.begin(), Second.end());
  lmrtest::WriteFileBytes(F, B);
  return F;
}

// ---- the rewrites ----

bool GpsInto(const std::string& F, std::string& Why) {
  TDerorIrIO IO;
  if (!IO.ParamsFromFile(F, false)) {
    Why = IO.LastError();
    return false;
  }
  IO.Params().SetEXIF_GPSLatitude(48.8584);
  IO.Params().SetEXIF_GPSLongitude(2.2945);
  const bool Tiff = IO.Params().FileType == ftTIFF;
  const bool Ok = Tiff ? IO.InjectTIFFEXIF(F, F, 0, TIERewriteCheck::Gps(0))
                       : IO.InjectJpegEXIF(F, TIERewriteCheck::Gps());
  Why = IO.LastError();
  return Ok;
}

bool Rotate90(const std::string& F, std::string& Why) { return JpegRotateFileLossless(F, -90, false, &Why); }

struct TFileState {
  std::vector<uint8_t> Bytes;
  struct stat St {};
};

TFileState StateOf(const std::string& F) {
  TFileState S;
  S.Bytes = lmrtest::ReadFileBytes(F);
  stat(F.c_str(), &S.St);
  return S;
}

class RewriteCheck : public ::testing::Test {
protected:
  void TearDown() override { IERewriteDamageHook = nullptr; }
};

}  // namespace

// Each row makes the writer lose one thing after it wrote the new content;
// the check must refuse, name the loss and leave the file as it was.
TEST_F(RewriteCheck, RefusesWhatTheWriterLost) {
  lmrtest::TempDir D;
  using TMake = std::function<std::string(const lmrtest::TempDir&, const std::string&)>;
  using TDamage = std::function<void(std::vector<uint8_t>&)>;
  const TMake Tiff = [](const lmrtest::TempDir& Dir, const std::string&) { return TwoPageTiff(Dir); };
  const TMake Jpeg = [](const lmrtest::TempDir& Dir, const std::string& N) { return ExifJpeg(Dir, N); };
  struct TRow {
    const char* Name;
    TMake Make;
    std::function<bool(const std::string&, std::string&)> Rewrite;
    TDamage Damage;
    const char* Reason;  // what the reason must name
  };
  size_t TailBytes = 0;
  const TRow Rows[] = {
      // The second page unlinked from the chain.
      {"tiff page dropped", Tiff, GpsInto,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         Put32(B, LinkOf(B, T, Ifd0(B, T)), 0, T.BE);
       },
       "1 of the file's 2 pages"},
      // The first page's strip pointing nowhere.
      {"tiff strip dropped", Tiff, GpsInto,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         const size_t E = EntryAt(B, T, Ifd0(B, T), 273);
         Put32(B, ValueAt(B, T, E), 0, T.BE);
       },
       "strip 1 of page 1"},
      // A byte of the first page's pixels changed.
      {"tiff strip changed", Tiff, GpsInto,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         const size_t E = EntryAt(B, T, Ifd0(B, T), 273);
         B[T.Header + Get32(B, ValueAt(B, T, E), T.BE) + 5] ^= 0x55;
       },
       "coded data of strip 1 of page 1"},
      // The EXIF thumbnail directory unlinked.
      {"jpeg thumbnail directory dropped", Jpeg, GpsInto,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         Put32(B, LinkOf(B, T, Ifd0(B, T)), 0, T.BE);
       },
       "thumbnail directory (IFD1)"},
      // The EXIF directory's pointer cleared.
      {"jpeg exif directory dropped", Jpeg, GpsInto,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         Put32(B, EntryAt(B, T, Ifd0(B, T), 34665) + 8, 0, T.BE);
       },
       "drop the EXIF directory"},
      // A value of the maker note's second entry changed.
      {"maker note value changed", Jpeg, GpsInto,
       ChangeNoteValue,
       "maker note"},
      // A row nobody asked for: the camera's maker.
      {"unasked row changed", Jpeg, GpsInto,
       ChangeMake,
       "(271) of the main EXIF directory"},
      // A byte of the entropy-coded data.
      {"jpeg scan changed", Jpeg, GpsInto,
       [](std::vector<uint8_t>& B) {
         // The main picture's scan is the last (the thumbnail's comes first).
         for (size_t p = B.size() - 4; p > 2; --p)
           if (B[p] == 0xFF && B[p + 1] == 0xDA) {
             B[p + 2 + IEGetBE16(&B[p + 2]) + 20] ^= 0x10;
             return;
           }
       },
       "coded image data"},
      // The second picture after the end of the first cut off.
      {"trailing picture dropped",
       [&](const lmrtest::TempDir& Dir, const std::string& N) {
         const std::string F = WithTrailingPicture(Dir, N);
         TailBytes = lmrtest::ReadFileBytes(MakeJpeg(Dir, N + "-2", 16, 16, {})).size();
         return F;
       },
       GpsInto, [&](std::vector<uint8_t>& B) { B.resize(B.size() - TailBytes); }, "data after the image's end"},
      // A transform whose result is the picture unturned.
      {"picture not turned", Jpeg, Rotate90,
       [&](std::vector<uint8_t>& B) { B = lmrtest::ReadFileBytes(D.file("before.bin")); }, "turned picture"},
      // A turn whose EXIF thumbnail is not the old one turned: from the
      // first quarter of its coded data on, its bytes are garbled (never
      // into markers).
      {"thumbnail not the old one turned", Jpeg, Rotate90,
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         const size_t Ifd1 = DirAt(T, Get32(B, LinkOf(B, T, Ifd0(B, T)), T.BE));
         const size_t At = T.Header + Get32(B, EntryAt(B, T, Ifd1, 513) + 8, T.BE);
         const size_t Len = Get32(B, EntryAt(B, T, Ifd1, 514) + 8, T.BE);
         for (size_t p = At + Len / 4; p + 2 < At + Len; p += 2)
           if (B[p] != 0xFF && B[p - 1] != 0xFF) B[p] = uint8_t(B[p] ^ 0x5A) == 0xFF ? 0 : uint8_t(B[p] ^ 0x5A);
       },
       "EXIF thumbnail"},
  };
  int n = 0;
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = R.Make(D, "f" + std::to_string(n++));
    chmod(F.c_str(), 0640);
    const TFileState Before = StateOf(F);
    lmrtest::WriteFileBytes(D.file("before.bin"), Before.Bytes);
    // Without damage the rewrite goes through (on a copy).
    const std::string Copy = D.file("copy-" + std::to_string(n));
    fs::copy_file(F, Copy);
    std::string Why;
    ASSERT_TRUE(R.Rewrite(Copy, Why)) << Why;
    IERewriteDamageHook = R.Damage;
    EXPECT_FALSE(R.Rewrite(F, Why));
    IERewriteDamageHook = nullptr;
    EXPECT_NE(Why.find(R.Reason), std::string::npos) << Why;
    EXPECT_NE(Why.find("left unchanged"), std::string::npos) << Why;
    const TFileState After = StateOf(F);
    EXPECT_EQ(Before.Bytes, After.Bytes);
    EXPECT_EQ(Before.St.st_mode, After.St.st_mode);
    EXPECT_EQ(Before.St.st_mtim.tv_sec, After.St.st_mtim.tv_sec);
    EXPECT_EQ(Before.St.st_mtim.tv_nsec, After.St.st_mtim.tv_nsec);
    EXPECT_EQ(Before.St.st_ino, After.St.st_ino);
  }
  // No temporary file was left behind.
  for (const auto& E : fs::directory_iterator(D.path()))
    EXPECT_EQ(E.path().filename().string().find(".tmp"), std::string::npos) << E.path();
}

// Damaged directories that name more image data than the file holds: the
// check walks each block once and stops, with its reason, where the blocks
// overlap beyond what the file could hold; offsets the file does not hold
// address no block to keep (a count of 4 billion strips stored nowhere).
// (The fuzz finds behind these rows replay in fuzz/regressions/rewritecheck.)
TEST_F(RewriteCheck, DamagedBlockTablesEndTheWalk) {
  // One page of 8 x 8 grey pixels whose Count strips start a byte apart and
  // each run to the end of the file (values stored after the directory).
  auto Tiff = [](uint32_t Count, bool Stored) {
    std::vector<uint8_t> B = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto U16 = [&](uint16_t V) { B.push_back(uint8_t(V)); B.push_back(uint8_t(V >> 8)); };
    auto U32 = [&](uint32_t V) { U16(uint16_t(V)); U16(uint16_t(V >> 16)); };
    const uint32_t Values = 8 + 2 + 6 * 12 + 4, Pixels = Values + 8 * Count;
    const uint32_t Size = Pixels + 4096;
    U16(6);
    for (const auto& E : std::vector<std::array<uint32_t, 4>>{{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8},
                                                             {262, 3, 1, 1}, {273, 4, Count, Stored ? Values : 0xFFFFFF00u},
                                                             {279, 4, Count, Stored ? Values + 4 * Count : 0xFFFFFF00u}}) {
      U16(uint16_t(E[0]));
      U16(uint16_t(E[1]));
      U32(E[2]);
      if (E[1] == 3) { U16(uint16_t(E[3])); U16(0); } else { U32(E[3]); }
    }
    U32(0);
    for (uint32_t k = 0; k < Count && Stored; ++k) U32(Pixels + k);
    for (uint32_t k = 0; k < Count && Stored; ++k) U32(Size - Pixels - k);
    B.resize(Size, 0x5A);
    return B;
  };
  struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Why;  // "": passes
  } const Rows[] = {
      {"strips a byte apart, each to the end", Tiff(4000, true), "the image data of the file's directories overlap"},
      {"four billion strips stored nowhere", Tiff(0xFFFFFFFFu, false), ""},
      {"a few overlapping strips", Tiff(3, true), ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    for (const TIERewriteCheck& C : {TIERewriteCheck::Gps(), TIERewriteCheck::PageEdit({}, {})}) {
      TIEMemStream Old(R.Bytes.data(), int64_t(R.Bytes.size())), New(R.Bytes.data(), int64_t(R.Bytes.size()));
      const std::string Why = IECheckRewriteStreams(Old, New, C);
      if (*R.Why == 0)
        EXPECT_EQ(Why, "");
      else
        EXPECT_NE(Why.find(R.Why), std::string::npos) << Why;
    }
  }
}

// Ordinary rewrites of real files pass the check: GPS into a JPEG with
// EXIF, into a multi-picture camera file with its maker note and into a
// multi-page TIFF; every lossless transform of a JPEG with EXIF and thumbnail; an IPTC
// block; a page deleted from a multi-page TIFF.
TEST_F(RewriteCheck, PassesOrdinaryRewritesOfRealFiles) {
  lmrtest::TempDir D;
  auto Copy = [&](const std::string& Rel) {
    const std::string F = D.file(fs::path(Rel).filename().string());
    fs::copy_file(lmrtest::CorpusPath(Rel), F, fs::copy_options::overwrite_existing);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    return F;
  };
  auto Rows = [&](const std::string& F, const std::string& Group) {
    return ExifTool({"-a", "-G1", "-s", "-" + Group + ":all", F});
  };
  for (const char* Rel : {"pillow/exif-72dpi-int.jpg", "pillow/frozenpond.mpo", "pillow/multipage.tiff"}) {
    SCOPED_TRACE(Rel);
    const std::string F = Copy(Rel);
    const std::string Notes = Rows(F, "MakerNotes"), Mpf = Rows(F, "MPF0");
    std::string Why;
    ASSERT_TRUE(GpsInto(F, Why)) << Why;
    std::istringstream Pos(ExifTool({"-n", "-s3", "-GPSPosition", F}));
    double Lat = 0, Lon = 0;
    Pos >> Lat >> Lon;
    EXPECT_NEAR(Lat, 48.8584, 1e-5);
    EXPECT_NEAR(Lon, 2.2945, 1e-5);
    EXPECT_EQ(Notes, Rows(F, "MakerNotes"));
    EXPECT_EQ(Mpf, Rows(F, "MPF0"));
  }
  // The second picture of the multi-picture file is where its index says.
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/exiftool", {"-b", "-MPImage2", D.file("frozenpond.mpo")}).out.substr(0, 2),
            "\xFF\xD8");

  const std::string J = ExifJpeg(D, "turn");
  struct TTurn {
    const char* Name;
    std::function<bool(const std::string&, std::string&)> Do;
  } Turns[] = {
      {"rotate90", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, -90, false, &W); }},
      {"rotate180", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, 180, false, &W); }},
      {"rotate270", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, 90, false, &W); }},
      {"fliph", [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdHorizontal, true, &W); }},
      {"flipv", [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdVertical, true, &W); }},
  };
  for (const TTurn& T : Turns) {
    std::string Why;
    EXPECT_TRUE(T.Do(J, Why)) << T.Name << ": " << Why;
  }

  {
    TDerorIrIO IO;
    ASSERT_TRUE(IO.ParamsFromFile(J, false));
    IO.Params().IPTC_Info.AddStringItem(2, 5, "a title");
    EXPECT_TRUE(IO.InjectJpegIPTC(J)) << IO.LastError();
    EXPECT_EQ(ExifTool({"-s3", "-IPTC:ObjectName", J}), "a title\n");
  }

  const std::string T = Copy("pillow/multipage.tiff");
  EXPECT_EQ(DeleteTiffPageFromFile(T, 1), 2);
  const std::string Info = lmrtest::RunToolOk("tiffinfo", {T}).out;
  size_t Pages = 0;
  for (size_t p = Info.find("TIFF Directory"); p != std::string::npos; p = Info.find("TIFF Directory", p + 1)) ++Pages;
  EXPECT_EQ(Pages, 2u);
  EXPECT_EQ(std::count_if(fs::directory_iterator(D.path()), fs::directory_iterator(),
                          [](const auto& E) { return E.path().filename().string().find(".tmp") != std::string::npos; }),
            0);
}

// The check itself on bytes: a TIFF page edit keeps the pages not named,
// and a file of another kind passes untouched.
TEST_F(RewriteCheck, PageEditsPairTheKeptPages) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Two = lmrtest::ReadFileBytes(TwoPageTiff(D));
  TMemoryStream M;
  M.WriteBuffer(Two.data(), int64_t(Two.size()));
  M.SetPosition(0);
  ASSERT_EQ(DeleteTiffPage(M, 0), 1);
  const std::vector<uint8_t>& One = M.Bytes();
  auto Check = [&](const std::vector<uint8_t>& New, const TIERewriteCheck& C) {
    return IECheckRewrite(Two.data(), Two.size(), New.data(), New.size(), C);
  };
  EXPECT_EQ(Check(One, TIERewriteCheck::PageEdit({0}, {})), "");
  EXPECT_EQ(Check(Two, TIERewriteCheck::PageEdit({}, {})), "");
  // The wrong page named: page 1 of the result is not the old page 1.
  const std::string Wrong = Check(One, TIERewriteCheck::PageEdit({1}, {}));
  EXPECT_NE(Wrong.find("of page 1"), std::string::npos) << Wrong;
  EXPECT_NE(Check(Two, TIERewriteCheck::PageEdit({1}, {})).find("1 were expected"), std::string::npos);
  EXPECT_NE(Check(One, TIERewriteCheck::Gps()).find("1 of the file's 2 pages"), std::string::npos);
  const uint8_t Png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  EXPECT_EQ(IECheckRewrite(Png, sizeof Png, Png, 4, TIERewriteCheck::Gps()), "");
}

// ---- Saves: a new file carrying the source's metadata ----

namespace {

// Loads Source and saves it as Target through the component, as the image
// window does; false with the reason when the Save failed.
bool SaveAs(const std::string& Source, const std::string& Target, std::string& Why) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  if (!IO.LoadFromFile(Source, true) || IO.Aborting()) {
    Why = "load: " + IO.LastError();
    return false;
  }
  IO.SaveToFile(Target);
  Why = IO.LastError();
  return !IO.Aborting();
}

std::string FindsPath(const std::string& Name) { return lmrtest::CorpusPath("../finds/" + Name); }

}  // namespace

// Each row makes the writer lose or garble one thing after it wrote the new
// file; the Save must fail naming it, and leave the target as it was (or
// not create it).
TEST_F(RewriteCheck, SaveRefusesWhatTheWriterLost) {
  lmrtest::TempDir D;
  using TDamage = std::function<void(std::vector<uint8_t>&)>;
  struct TRow {
    const char* Name;
    bool Tiff;        // the source: the two-page TIFF, else the JPEG with EXIF
    const char* Ext;  // the Save's
    TDamage Damage;
    const char* Reason;
  };
  const TRow Rows[] = {
      {"jpeg to jpeg, a row changed", false, ".jpg", ChangeMake, "(271)"},
      {"jpeg to tiff, a row changed", false, ".tif", ChangeMake, "(271)"},
      {"tiff to tiff, a row changed", true, ".tif", ChangeMake, "(271)"},
      {"jpeg to tiff, the EXIF directory dropped", false, ".tif",
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         Put32(B, EntryAt(B, T, Ifd0(B, T), 34665) + 8, 0, T.BE);
       },
       "drop the EXIF directory"},
      {"jpeg to jpeg, a maker-note value changed", false, ".jpg",
       ChangeNoteValue,
       "maker note"},
      {"jpeg to jpeg, the thumbnail pointer past the end", false, ".jpg",
       [](std::vector<uint8_t>& B) {
         const TTiffAt T = TiffOf(B);
         const size_t Ifd1 = DirAt(T, Get32(B, LinkOf(B, T, Ifd0(B, T)), T.BE));
         Put32(B, EntryAt(B, T, Ifd1, 513) + 8, uint32_t(B.size()), T.BE);
       },
       "thumbnail pointer"},
  };
  const std::string Jpeg = ExifJpeg(D, "src"), Tiff = TwoPageTiff(D);
  int n = 0;
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string Source = R.Tiff ? Tiff : Jpeg;
    std::string Why;
    // Without damage the Save goes through.
    ASSERT_TRUE(SaveAs(Source, D.file("clean-" + std::to_string(n) + R.Ext), Why)) << Why;
    // Every other row saves over an existing file, which must stay as it was.
    const bool Over = n % 2 == 0;
    const std::string Target = D.file("out-" + std::to_string(n++) + R.Ext);
    const std::vector<uint8_t> Old{'o', 'l', 'd'};
    if (Over) lmrtest::WriteFileBytes(Target, Old);
    IERewriteDamageHook = R.Damage;
    EXPECT_FALSE(SaveAs(Source, Target, Why));
    IERewriteDamageHook = nullptr;
    EXPECT_NE(Why.find(R.Reason), std::string::npos) << Why;
    EXPECT_NE(Why.find(Over ? "left unchanged" : "nothing was written"), std::string::npos) << Why;
    if (Over)
      EXPECT_EQ(lmrtest::ReadFileBytes(Target), Old);
    else
      EXPECT_FALSE(fs::exists(Target));
  }
  for (const auto& E : fs::directory_iterator(D.path()))
    EXPECT_EQ(E.path().filename().string().find(".tmp"), std::string::npos) << E.path();
}

// A BigTIFF source is read by the Save's check as a classic one is: a row the
// writer garbled refuses the Save, and a JPEG written from the page (no EXIF
// directory) carries the page's maker in its EXIF block.
TEST_F(RewriteCheck, SaveFromABigTiffIsChecked) {
  lmrtest::TempDir D;
  const std::string Big = D.file("big.tif");
  lmrtest::RunToolOk("tiffcp", {"-8", TwoPageTiff(D), Big});
  ASSERT_EQ(lmrtest::ReadFileBytes(Big)[2], 43);  // little-endian BigTIFF
  std::string Why;
  ASSERT_TRUE(SaveAs(Big, D.file("clean.tif"), Why)) << Why;
  IERewriteDamageHook = ChangeMake;
  EXPECT_FALSE(SaveAs(Big, D.file("damaged.tif"), Why));
  IERewriteDamageHook = nullptr;
  EXPECT_NE(Why.find("(271)"), std::string::npos) << Why;
  EXPECT_FALSE(fs::exists(D.file("damaged.tif")));

  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFile(Big, true));
  IO.SaveToFile(D.file("page.jpg"));
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  const std::vector<std::string> W = IO.LastWarnings();
  EXPECT_TRUE(std::none_of(W.begin(), W.end(), [](const std::string& S) { return S.find("(271)") != S.npos; }))
      << W.front();
  EXPECT_EQ(ExifTool({"-s3", "-IFD0:Make", D.file("page.jpg")}), "Maker\n");
}

// The Saves of real files into JPEG and TIFF: a file whose rows a Save
// carries is written; one whose rows a writer would lose is either written
// with the rows exiftool read before (once the writer carries them) or
// refused naming them, never written without them.
TEST_F(RewriteCheck, SaveCarriesTheRowsOfRealFilesOrNamesThem) {
  lmrtest::TempDir D;
  struct TRow {
    const char* File;
    const char* Ext;
    const char* Named;  // null: the Save must go through; else what a refusal names
  };
  const TRow Rows[] = {
      {"dpi1200.jpg", ".jpg", nullptr},
      {"dpi1200.jpg", ".tif", nullptr},
      {"gps-orient6-source.jpg", ".jpg", nullptr},
      {"gps-orient6-source.jpg", ".tif", nullptr},
      {"ifd0-only-exif.jpg", ".tif", nullptr},
      {"pentax-note.jpg", ".jpg", nullptr},
      {"pentax-note.jpg", ".tif", nullptr},
      {"pentax-note.tif", ".jpg", nullptr},
      {"pentax-note.tif", ".tif", nullptr},
      {"plain_rgb_no_exif.tif", ".jpg", nullptr},
      {"subifd-chain.tif", ".tif", nullptr},
      {"samsung-note-le.tif", ".tif", "0x0021"},
      {"samsung-note-be.jpg", ".tif", "0x0021"},
      {"canon-note-value-outside.jpg", ".tif", "0x7777"},
      {"gps-only-exif.jpg", ".tif", "GPS"},
      {"two-images.mpo", ".jpg", "MP index"},
      {"private-tag-type99.tif", ".tif", "50003"},
      {"../corpus/pillow/pil_sample_rgb.jpg", ".tif", "Photoshop resources"},
      // Resolution rows a writer stored as SLONG: written as the format's
      // types, the same numbers.
      {"../corpus/pillow/exif-72dpi-int.jpg", ".tif", nullptr},
      // A camera's note with entries out of order (placeholder tags 0), all
      // its values inside it, and a blank user comment.
      {"../corpus/pillow/flower.jpg", ".tif", "maker note"},
      // A page with Photoshop resources and layers into a JPEG: the
      // resources go into the Photoshop segment, the layers stay behind.
      {"../corpus/pillow/tiff_adobe_deflate.tif", ".jpg", "Photoshop"},
  };
  // The rows a Save must carry, as exiftool reads them: the maker note's,
  // the GPS rows, the camera's names and rows it does not know, the
  // Photoshop resources (but the digest of the IPTC records, written anew,
  // and a TIFF page's layers); an MP index that addresses its pictures.
  auto Carried = [](const std::string& F) {
    std::istringstream In(
        ExifTool({"-a", "-G1", "-s", "-u", "-MakerNotes:all", "-GPS:all", "-IFD0:all", "-Photoshop:all", F}));
    std::string Line, Kept;
    while (std::getline(In, Line))
      if ((Line.find("[IFD0]") != 0 || Line.find("Make") != std::string::npos ||
           Line.find("Model") != std::string::npos || Line.find("_0x") != std::string::npos) &&
          Line.find("IPTCDigest") == std::string::npos && Line.find("[Photoshop]     Layer") == std::string::npos)
        Kept += Line + "\n";
    return Kept;
  };
  int n = 0;
  for (const TRow& R : Rows) {
    SCOPED_TRACE(std::string(R.File) + " to " + R.Ext);
    const std::string Source = FindsPath(R.File);
    const std::string Target = D.file("s" + std::to_string(n++) + R.Ext);
    std::string Why;
    const bool Saved = SaveAs(Source, Target, Why);
    if (R.Named == nullptr) {
      EXPECT_TRUE(Saved) << Why;
      continue;
    }
    if (!Saved) {
      EXPECT_NE(Why.find(R.Named), std::string::npos) << Why;
      EXPECT_FALSE(fs::exists(Target));
      continue;
    }
    EXPECT_EQ(Carried(Source), Carried(Target));
    const std::string Warnings = lmrtest::RunTool("/usr/bin/exiftool", {"-validate", "-warning", "-a", Target}).out;
    EXPECT_EQ(Warnings.find("MPImage"), std::string::npos) << Warnings;
  }
  // A page's sub-images: said to be left out of a Save under another name,
  // kept or refused over the file itself.
  const std::string Subs = D.file("subs.tif");
  fs::copy_file(FindsPath("subifd-chain.tif"), Subs);
  const std::vector<uint8_t> Before = lmrtest::ReadFileBytes(Subs);
  {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(Subs, true));
    IO.SaveToFile(D.file("subs-as.tif"));
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();
    const std::vector<std::string> W = IO.LastWarnings();
    EXPECT_TRUE(
        std::any_of(W.begin(), W.end(), [](const std::string& S) { return S.find("sub-image") != S.npos; }));
  }
  std::string Why;
  if (!SaveAs(Subs, Subs, Why)) {
    EXPECT_NE(Why.find("sub-image 1 of page 1"), std::string::npos) << Why;
    EXPECT_EQ(lmrtest::ReadFileBytes(Subs), Before);
  } else {
    EXPECT_NE(lmrtest::RunToolOk("tiffinfo", {Subs}).out.find("SubIFD"), std::string::npos);
  }
  // A position written into a page that holds a private entry of a type
  // TIFF does not define (its value out of line, of unknown size): the
  // file stays as it was, and the refusal says why the entry cannot go with
  // the page.
  const std::string Odd = D.file("odd.tif");
  fs::copy_file(FindsPath("private-tag-type99.tif"), Odd);
  fs::permissions(Odd, fs::perms::owner_write, fs::perm_options::add);
  const std::vector<uint8_t> OddBefore = lmrtest::ReadFileBytes(Odd);
  TDerorIrIO Tagger;
  ASSERT_TRUE(Tagger.ParamsFromFile(Odd, false)) << Tagger.LastError();
  Tagger.Params().SetEXIF_GPSLatitude(48.5);
  Tagger.Params().SetEXIF_GPSLongitude(2.25);
  EXPECT_FALSE(Tagger.InjectTIFFEXIF(Odd, Odd, 0, TIERewriteCheck::Gps(0)));
  EXPECT_NE(Tagger.LastError().find("tag (50003) of page 1: its type 99 is none TIFF defines"), std::string::npos)
      << Tagger.LastError();
  EXPECT_EQ(lmrtest::ReadFileBytes(Odd), OddBefore);
  // An edit of the page's EXIF rows may leave it out, and says so.
  TDerorIrIO Editor;
  ASSERT_TRUE(Editor.ParamsFromFile(Odd, false)) << Editor.LastError();
  Editor.Params().EXIF_Artist = "A. Person";
  ASSERT_TRUE(Editor.InjectTIFFEXIF(Odd, 0)) << Editor.LastError();
  std::string Said;
  for (const std::string& W : Editor.LastWarnings()) Said += W + "\n";
  EXPECT_NE(Said.find("tag 50003 of the page's directory was left out: its type 99"), std::string::npos) << Said;
}
