// The resource extractor on modules built here by the MinGW resource
// compiler and linker (64-bit and 32-bit), checked against icoutils'
// wrestool (lists and raw bytes) and the source pictures (PIL), and the
// loads through TDerorIrIO::LoadFromResource.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "front/deroririo.h"
#include "front/ieresource.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"
#include "tests/raster/rasterhelpers.h"
#include "testsupport.h"

namespace {

using lmrtest::RunToolOk;
using lmrtest::TempDir;
using rastertest::TRgba;

// The resource script: every kind the extractor treats apart, and names in
// several languages (101: neutral and German; 102: French and US English;
// 103: German and French, neither preferred; 104: neutral and US English). Type 3 number 9 is a single
// icon no group refers to.
constexpr const char* kScript = R"(LANGUAGE 0, 0
1 ICON "app.ico"
7 CURSOR "pt.cur"
101 RCDATA "data.bin"
Logo PNG "logo.png"
5 240 "data.bin"
20 BITMAP "pic.bmp"
9 3 "lone.bin"
104 RCDATA "french.bin"
LANGUAGE 7, 1
101 RCDATA "pic.bmp"
103 RCDATA "german.bin"
LANGUAGE 12, 1
102 RCDATA "data.bin"
103 RCDATA "french.bin"
LANGUAGE 9, 1
102 RCDATA "logo.png"
104 RCDATA "german.bin"
)";

// The sources: pictures with colours and alpha (never 0, so every pixel's
// colour counts) written by PIL, the icon and cursor made by icotool.
constexpr const char* kSourcesScript = R"(import sys
from PIL import Image
out = sys.argv[1]
def picture(w, h, mode, seed):
    im = Image.new(mode, (w, h))
    im.putdata([tuple((x * 37 + y * 11 + seed * 7 + c * 50) % 256 if c < 3 else 40 + (x * 13 + y * 7) % 216
                      for c in range(len(mode))) for y in range(h) for x in range(w)])
    return im
for side in (16, 32, 256):
    picture(side, side, 'RGBA', side).save('%s/i%d.png' % (out, side))
picture(32, 32, 'RGBA', 3).save(out + '/c32.png')
picture(7, 5, 'RGB', 5).save(out + '/logo.png')
picture(9, 4, 'RGB', 9).save(out + '/pic.bmp')
for name, text in (('data.bin', b'rcdata 101 neutral'), ('german.bin', b'deutsch'), ('french.bin', b'francais'),
                   ('lone.bin', b'\0\0\0')):
    open('%s/%s' % (out, name), 'wb').write(text)
)";

// The modules, built once for the whole suite.
struct TModules {
  TempDir Dir;
  std::string Dll64, Dll32;

  TModules() {
    RunToolOk(lmrtest::kPython, {"-c", kSourcesScript, Dir.path()});
    RunToolOk("icotool", {"-c", "-b", "32", "-o", Dir.file("app.ico"), Dir.file("i16.png"), Dir.file("i32.png"),
                          "--raw=" + Dir.file("i256.png")});
    RunToolOk("icotool", {"-c", "--cursor", "-b", "32", "-X", "3", "-Y", "5", "-o", Dir.file("pt.cur"),
                          Dir.file("c32.png")});
    lmrtest::WriteFileBytes(Dir.file("res.rc"), std::string(kScript));
    Dll64 = Link("x86_64", "res64");
    Dll32 = Link("i686", "res32");
  }

  std::string Link(const std::string& Arch, const std::string& Name) {
    const std::string Prefix = Arch + "-w64-mingw32-", Object = Dir.file(Name + ".o");
    // The compiler resolves the script's file names from the current folder:
    // give it the sources' folder as include folder instead.
    RunToolOk(Prefix + "windres", {"--preprocessor=cpp", "-I", Dir.path(), "-i", Dir.file("res.rc"), "-o", Object});
    RunToolOk(Prefix + "ld", {"--dll", "-e", "0", "-o", Dir.file(Name + ".dll"), Object});
    return Dir.file(Name + ".dll");
  }

  std::string Source(const std::string& Name) const { return Dir.file(Name); }
};

const TModules& Modules() {
  static const TModules* M = new TModules();
  return *M;
}

// One line of `wrestool -l`: type and name as the extractor writes them
// (named ones by wrestool's text, which for names repeats the type's).
struct TListed {
  std::string Type, Name, Language;
};

std::string WrestoolId(const std::string& Field) {
  if (!Field.empty() && Field[0] == '\'') return Field.substr(1, Field.size() - 2);
  return kIEIntResourcePrefix + Field;
}

std::vector<TListed> WrestoolList(const std::string& Module) {
  std::vector<TListed> Lines;
  std::istringstream In(RunToolOk("wrestool", {"-l", Module}).out);
  std::string Type, Name, Language;
  while (In >> Type >> Name >> Language) {
    Lines.push_back({WrestoolId(Type.substr(7)), WrestoolId(Name.substr(7)), Language.substr(11)});
    std::string Rest;
    std::getline(In, Rest);
  }
  return Lines;
}

// wrestool's raw bytes of a resource (its only language).
std::string WrestoolRaw(const std::string& Module, const std::string& Type, const std::string& Name) {
  auto Arg = [](const std::string& Id) {
    return Id.rfind(kIEIntResourcePrefix, 0) == 0 ? Id.substr(std::string(kIEIntResourcePrefix).size()) : Id;
  };
  return RunToolOk("wrestool", {"-x", "--raw", "-t", Arg(Type), "-n", Arg(Name), Module}).out;
}

// The bytes a GetBuffer call hands out, "<null>" for none (whose length
// must be 0).
std::string Bytes(const uint8_t* Data, int32_t Length) {
  if (Data != nullptr) return std::string(reinterpret_cast<const char*>(Data), size_t(Length));
  EXPECT_EQ(Length, 0);
  return "<null>";
}
template <typename... Args>
std::string Buffer(const TIEResourceExtractor& X, Args... A) {
  int32_t Length = -1;
  const uint8_t* Data = X.GetBuffer(A..., Length);
  return Bytes(Data, Length);
}
std::string Frame(const TIEResourceExtractor& X, int Type, int Name, int FrameIndex) {
  int32_t Length = -1;
  const uint8_t* Data = X.GetFrameBuffer(Type, Name, FrameIndex, Length);
  return Bytes(Data, Length);
}

std::string FileText(const std::string& Path) {
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(Path);
  return std::string(B.begin(), B.end());
}

class ModuleTest : public ::testing::TestWithParam<bool> {
protected:
  std::string Module() const { return GetParam() ? Modules().Dll64 : Modules().Dll32; }
};

// The types and names in the extractor's order (named first, numbers
// ascending) are wrestool's, and so are the bytes of every resource that
// has one language; of several languages the neutral one, else US English,
// else the first is kept.
TEST_P(ModuleTest, ListsAndBytesAgreeWithWrestool) {
  TIEResourceExtractor X(Module());
  ASSERT_TRUE(X.IsValid()) << X.Reason();
  std::vector<std::pair<std::string, std::string>> Listed;
  std::map<std::pair<std::string, std::string>, int> Languages;
  for (const TListed& L : WrestoolList(Module())) {
    const std::pair<std::string, std::string> Key{L.Type, L.Name};
    if (Languages[Key]++ == 0) Listed.push_back(Key);
  }
  std::vector<std::pair<std::string, std::string>> Ours;
  for (int t = 0; t < X.TypesCount(); ++t)
    for (int n = 0; n < X.GetNamesCount(t); ++n) {
      // wrestool prints a named name as its type's name.
      const std::string Name = X.GetNames(t, n) == "LOGO" ? X.GetTypes(t) : X.GetNames(t, n);
      Ours.push_back({X.GetTypes(t), Name});
      if (Languages[{X.GetTypes(t), Name}] != 1) continue;
      EXPECT_EQ(Buffer(X, t, n), WrestoolRaw(Module(), X.GetTypes(t), X.GetNames(t, n)))
          << X.GetTypes(t) << " " << X.GetNames(t, n);
    }
  EXPECT_EQ(Ours, Listed);
  EXPECT_EQ(X.GetTypes(0), "PNG");
  EXPECT_EQ(X.GetNames(0, 0), "LOGO");  // the compiler stores names in capitals

  const struct {
    const char* Name;
    const char* Source;
  } kLanguages[] = {{"INTRESOURCE:101", "data.bin"}, {"INTRESOURCE:102", "logo.png"}, {"INTRESOURCE:103", "german.bin"},
                    {"INTRESOURCE:104", "french.bin"}};
  for (const auto& L : kLanguages) {
    EXPECT_EQ(Buffer(X, std::string("RCData"), std::string(L.Name)), FileText(Modules().Source(L.Source))) << L.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rsrc, ModuleTest, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "PE32plus" : "PE32"; });

// Groups, friendly names and lookups by text on the 64-bit module.
TEST(RsrcExtractor, GroupsFriendlyNamesAndLookups) {
  TIEResourceExtractor X(Modules().Dll64);
  ASSERT_TRUE(X.IsValid()) << X.Reason();
  const int GroupIcon = X.IndexOfType("GroupIcon"), GroupCursor = X.IndexOfType("GroupCursor");
  const int Icon = X.IndexOfType("Icon"), Cursor = X.IndexOfType("Cursor"), Bitmap = X.IndexOfType("Bitmap");
  ASSERT_GE(GroupIcon, 0);
  ASSERT_GE(GroupCursor, 0);
  ASSERT_GE(Icon, 0);
  EXPECT_TRUE(X.GetIsGroup(GroupIcon) && X.GetIsGroup(GroupCursor) && !X.GetIsGroup(Icon));
  EXPECT_TRUE(X.GetIsGrouped(Icon) && X.GetIsGrouped(Cursor) && !X.GetIsGrouped(Bitmap));

  // The icon group: 16, 32 and 256 (stored as 0), each the icon it names.
  ASSERT_EQ(X.GetGroupCountFrames(GroupIcon, 0), 3);
  const int Sides[] = {16, 32, 256};
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(X.GetGroupFrameWidth(GroupIcon, 0, f), Sides[f]);
    EXPECT_EQ(X.GetGroupFrameHeight(GroupIcon, 0, f), Sides[f]);
    EXPECT_EQ(X.GetGroupFrameDepth(GroupIcon, 0, f), 32);
    const std::string Name = X.GetGroupFrameName(GroupIcon, 0, f), Data = Frame(X, GroupIcon, 0, f);
    EXPECT_EQ(Data, Buffer(X, std::string("Icon"), Name));
    EXPECT_GT(Data.size(), 40u) << Name;
  }
  // Past the entries: nothing.
  EXPECT_EQ(Frame(X, GroupIcon, 0, 3), "<null>");
  EXPECT_EQ(X.GetGroupFrameWidth(GroupIcon, 0, 3), 0);
  EXPECT_EQ(X.GetGroupFrameName(GroupIcon, 0, -1), "");
  // The cursor entry stores both masks' height, 64.
  ASSERT_EQ(X.GetGroupCountFrames(GroupCursor, 0), 1);
  EXPECT_EQ(X.GetGroupFrameWidth(GroupCursor, 0, 0), 32);
  EXPECT_EQ(X.GetGroupFrameHeight(GroupCursor, 0, 0), 32);
  EXPECT_EQ(X.GetGroupCountFrames(Icon, 0), 0);

  // Friendly names and lookups by text.
  const struct {
    const char* Text;
    const char* Friendly;  // "" when the text finds no type
  } kTypes[] = {
      {"INTRESOURCE:240", "INTRESOURCE:240"},
      {"PNG", "PNG"},
      {"png", "PNG"},  // identifier texts ignore letter case
      {"RCData", "RCData"},
      {"INTRESOURCE:10", "RCData"},
      {"rcdata", ""},  // friendly names do not
      {"INTRESOURCE:4", ""},
  };
  for (const auto& T : kTypes) {
    const int i = X.IndexOfType(T.Text);
    EXPECT_EQ(i >= 0 ? X.GetFriendlyTypes(i) : std::string(), T.Friendly) << T.Text;
  }
  const std::string RCData = "RCData";
  EXPECT_EQ(Buffer(X, RCData, std::string("INTRESOURCE:101")), FileText(Modules().Source("data.bin")));
  EXPECT_EQ(Buffer(X, std::string("png"), std::string("logo")), FileText(Modules().Source("logo.png")));
  EXPECT_EQ(Buffer(X, RCData, std::string("INTRESOURCE:105")), "<null>");
  EXPECT_EQ(Buffer(X, RCData, std::string("101")), "<null>");
  EXPECT_EQ(X.GetNamesCount(-1), 0);

  // Bookmarks: a resource, and a frame of a group.
  EXPECT_EQ(Buffer(X, *X.GetResourceBookmark(GroupIcon, 0, 2)), Buffer(X, std::string("Icon"), std::string("INTRESOURCE:3")));
  EXPECT_EQ(Buffer(X, *X.GetResourceBookmark(GroupIcon, 0, -1)), Buffer(X, GroupIcon, 0));

  // The group of a single icon; none for icon 9; other types untouched.
  struct TFound {
    int Type = -5, Group = -5, Frame = -5;
    bool operator==(const TFound&) const = default;
  };
  auto Find = [&](int TypeIndex, const std::string& Name) {
    int NameIndex = -1;
    for (int n = 0; n < X.GetNamesCount(TypeIndex); ++n)
      if (X.GetNames(TypeIndex, n) == Name) NameIndex = n;
    TFound F;
    X.GetGroupAndFrame(TypeIndex, NameIndex, F.Type, F.Group, F.Frame);
    return F;
  };
  EXPECT_EQ(Find(Icon, "INTRESOURCE:2"), (TFound{GroupIcon, 0, 1}));
  EXPECT_EQ(Find(Cursor, "INTRESOURCE:1"), (TFound{GroupCursor, 0, 0}));
  EXPECT_EQ(Find(Icon, "INTRESOURCE:9"), (TFound{GroupIcon, 1, 3}));
  EXPECT_EQ(Find(Bitmap, "INTRESOURCE:20"), TFound());
}

// LoadFromResource gives the source pictures, pixel for pixel.
TEST(RsrcLoad, PicturesFromResourcesAreTheSources) {
  const struct {
    const char* Type;
    const char* Name;
    int Format;
    const char* Source;
  } kRows[] = {
      {"Icon", "INTRESOURCE:1", ftICO, "i16.png"},
      {"Icon", "INTRESOURCE:2", ftICO, "i32.png"},
      {"Icon", "INTRESOURCE:3", ftICO, "i256.png"},  // stored as PNG
      {"Cursor", "INTRESOURCE:1", ftCUR, "c32.png"},
      {"Bitmap", "INTRESOURCE:20", ftBMP, "pic.bmp"},  // no file header
      {"PNG", "LOGO", ftPNG, "logo.png"},
  };
  std::vector<std::string> Sources;
  for (const auto& R : kRows) Sources.push_back(Modules().Source(R.Source));
  auto Decoded = rastertest::PilDecode(Sources);
  for (const auto& R : kRows) {
    TIEBitmap Bitmap;
    TDerorIrIO IO(&Bitmap);
    IO.LoadFromResource(Modules().Dll64, R.Type, R.Name, R.Format);
    ASSERT_FALSE(IO.Aborting()) << R.Type << " " << R.Name << ": " << IO.LastError();
    EXPECT_FALSE(IO.Params().IsResource);
    const TRgba& Source = Decoded[Modules().Source(R.Source)];
    const TRgba Ours = rastertest::FromBitmap(Bitmap);
    EXPECT_EQ(Ours.W, Source.W) << R.Source;
    EXPECT_EQ(Ours.H, Source.H) << R.Source;
    EXPECT_TRUE(Ours.Px == Source.Px) << R.Source;
  }
}

// Files that are no Windows module give an invalid extractor that answers
// as an empty module and says why; a load from one fails.
TEST(RsrcExtractor, FilesThatAreNoModule) {
  TempDir Dir;
  const std::vector<uint8_t> Dll = lmrtest::ReadFileBytes(Modules().Dll64);
  std::string NoPE(0x40, '\0');
  NoPE[0] = 'M';
  NoPE[1] = 'Z';
  NoPE[0x3C] = 0x40;
  lmrtest::WriteFileBytes(Dir.file("elf"), std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(60, '\0'));
  lmrtest::WriteFileBytes(Dir.file("text"), std::string("Not a module at all\n"));
  lmrtest::WriteFileBytes(Dir.file("empty"), std::string());
  lmrtest::WriteFileBytes(Dir.file("dos"), NoPE + "MZ program");
  lmrtest::WriteFileBytes(Dir.file("cut"), Dll.data(), 0x900);
  const struct {
    std::string File;
    const char* Reason;
  } kRows[] = {
      {Dir.file("elf"), "an ELF file"},
      {"/proc/self/exe", "an ELF file"},
      {Dir.file("text"), "no MZ signature"},
      {Dir.file("empty"), "no MZ signature"},
      {Dir.file("dos"), "no PE signature at offset 64"},
      {Dir.file("cut"), "runs past the end of the file"},
      {Dir.file("missing"), "not a file"},
      {Dir.path(), "not a file"},
  };
  for (const auto& R : kRows) {
    TIEResourceExtractor X(R.File);
    EXPECT_FALSE(X.IsValid()) << R.File;
    EXPECT_NE(X.Reason().find(R.Reason), std::string::npos) << R.File << ": " << X.Reason();
    EXPECT_EQ(Buffer(X, std::string("RCData"), std::string("INTRESOURCE:101")), "<null>");
    EXPECT_EQ(X.TypesCount(), 0);
    EXPECT_EQ(X.IndexOfType("Icon"), -1);
    EXPECT_EQ(X.GetTypes(0), "");
  }
  TIEBitmap Bitmap;
  TDerorIrIO IO(&Bitmap);
  // A file that is no module says so, not that the resource is missing.
  for (const auto& R : kRows) {
    IO.LoadFromResource(R.File, "Icon", "INTRESOURCE:1", ftICO);
    EXPECT_TRUE(IO.Aborting());
    EXPECT_NE(IO.LastError().find(R.Reason), std::string::npos) << R.File << ": " << IO.LastError();
    EXPECT_EQ(IO.LastError().find("not found"), std::string::npos) << IO.LastError();
  }
  IO.LoadFromResource(Modules().Dll64, "Icon", "INTRESOURCE:4", ftICO);
  EXPECT_TRUE(IO.Aborting());
  EXPECT_NE(IO.LastError().find("INTRESOURCE:4"), std::string::npos) << IO.LastError();
}

}  // namespace
