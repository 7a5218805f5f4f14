// What a GPS or EXIF rewrite keeps of a file's structure: offsets of old-style
// JPEG tables, maker notes of either byte order, and every TIFF and JPEG of
// the shared corpus; checked with exiftool, libtiff and the decoded picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "codecs/rewrite/rewritecheck.h"
#include "front/jpegxformfile.h"
#include "front/deroririo.h"
#include "front/ieinject.h"
#include "platform/bitmap/iebitmap.h"
#include "record/iefiletypes.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Tool(const std::string& Program, const std::vector<std::string>& Args) {
  return lmrtest::RunToolOk(Program, Args).out;
}

std::string ExifTool(const std::vector<std::string>& Args) { return Tool("/usr/bin/exiftool", Args); }

// ---- a small TIFF builder for hand-made fixtures ----

// One entry: an inline value (Value, at most 4 bytes, in file order), an
// out-of-line value (Value longer than 4 bytes, or Make called with the
// offset it lands at), a block the entry points at by a LONG offset (Block),
// or a sub-directory (Sub, a LONG offset).
struct TEnt {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  Bytes Value = {};
  std::function<Bytes(uint32_t At)> Make = nullptr;
  Bytes Block = {};
  std::shared_ptr<std::vector<TEnt>> Sub = nullptr;
};
using TDir = std::vector<TEnt>;

class TTiffBuilder {
public:
  explicit TTiffBuilder(bool BE) : fBE(BE) {}

  Bytes U16(uint16_t V) const { return fBE ? Bytes{uint8_t(V >> 8), uint8_t(V)} : Bytes{uint8_t(V), uint8_t(V >> 8)}; }
  Bytes U32(uint32_t V) const {
    return fBE ? Bytes{uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}
               : Bytes{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  }
  TEnt Short(uint16_t Tag, uint16_t V) const { return {Tag, 3, 1, U16(V)}; }
  TEnt Long(uint16_t Tag, uint32_t V) const { return {Tag, 4, 1, U32(V)}; }
  TEnt Ascii(uint16_t Tag, const std::string& S) const {
    Bytes V(S.begin(), S.end());
    V.push_back(0);
    return {Tag, 2, uint32_t(V.size()), V};
  }
  TEnt Rational(uint16_t Tag, uint32_t N, uint32_t D) const {
    Bytes V = U32(N), E = U32(D);
    V.insert(V.end(), E.begin(), E.end());
    return {Tag, 5, 1, V};
  }
  TEnt Blob(uint16_t Tag, Bytes B) const { return {Tag, 4, 1, {}, nullptr, std::move(B)}; }
  TEnt Dir(uint16_t Tag, TDir D) const { return {Tag, 4, 1, {}, nullptr, {}, std::make_shared<TDir>(std::move(D))}; }

  Bytes Build(const TDir& Ifd0) {
    fOut.assign({uint8_t(fBE ? 'M' : 'I'), uint8_t(fBE ? 'M' : 'I')});
    Append(U16(42));
    Append(U32(8));
    WriteDir(Ifd0);
    return fOut;
  }

private:
  void Append(const Bytes& B) { fOut.insert(fOut.end(), B.begin(), B.end()); }
  void Pad() {
    if (fOut.size() & 1) fOut.push_back(0);
  }
  void Put(size_t At, const Bytes& B) { std::copy(B.begin(), B.end(), fOut.begin() + ptrdiff_t(At)); }

  uint32_t WriteDir(TDir D) {
    std::sort(D.begin(), D.end(), [](const TEnt& A, const TEnt& B) { return A.Tag < B.Tag; });
    Pad();
    const size_t At = fOut.size();
    Append(U16(uint16_t(D.size())));
    fOut.resize(At + 2 + 12 * D.size() + 4, 0);
    for (size_t i = 0; i < D.size(); ++i) {
      const TEnt& E = D[i];
      const size_t Slot = At + 2 + 12 * i;
      Put(Slot, U16(E.Tag));
      Put(Slot + 2, U16(E.Type));
      Put(Slot + 4, U32(E.Count));
      Bytes Field(4, 0);
      if (E.Sub) {
        Field = U32(WriteDir(*E.Sub));
      } else if (!E.Block.empty() || E.Make || E.Value.size() > 4) {
        Pad();
        const uint32_t Off = uint32_t(fOut.size());
        Append(E.Make ? E.Make(Off) : !E.Block.empty() ? E.Block : E.Value);
        Field = U32(Off);
      } else {
        std::copy(E.Value.begin(), E.Value.end(), Field.begin());
      }
      Put(Slot + 8, Field);
    }
    return uint32_t(At);
  }

  bool fBE;
  Bytes fOut;
};

// ---- checks ----

// The rows of exiftool -a -G1 -s (unknown maker-note tags too), without the
// file system's rows and those a rewrite may change: GPS rows, and the
// offsets of data that moved.
std::set<std::string> TagRows(const std::string& File) {
  std::set<std::string> Rows;
  std::istringstream In(ExifTool({"-a", "-G1", "-s", "-u", File}));
  static const char* kMoving[] = {"Offset", "StripOffsets", "TileOffsets", "JPEGQTables", "JPEGDCTables",
                                  "JPEGACTables", "OtherImageStart", "PreviewImageStart", "ThumbnailLength"};
  for (std::string L; std::getline(In, L);) {
    if (L.rfind("[System]", 0) == 0 || L.rfind("[ExifTool]", 0) == 0 || L.rfind("[File]", 0) == 0 ||
        L.rfind("[Composite]", 0) == 0 || L.rfind("[GPS]", 0) == 0)
      continue;
    const std::string Name = L.substr(0, L.find(':'));
    bool Moving = false;
    for (const char* M : kMoving) Moving = Moving || Name.find(M) != std::string::npos;
    if (!Moving) Rows.insert(L);
  }
  return Rows;
}

// Rows only one side has. A file without EXIF may gain the main-directory
// rows every EXIF block must hold, taken from what the file says (exiftool's
// own GPS writes add the same).
std::string Differences(const std::set<std::string>& A, const std::set<std::string>& B) {
  const bool HadExif = std::any_of(A.begin(), A.end(), [](const std::string& R) {
    return R.rfind("[IFD0]", 0) == 0 || R.rfind("[ExifIFD]", 0) == 0;
  });
  auto Required = [HadExif](const std::string& R) {
    static const char* kRequired[] = {"XResolution ", "YResolution ", "ResolutionUnit ", "YCbCrPositioning "};
    if (HadExif || R.rfind("[IFD0]", 0) != 0) return false;
    return std::any_of(std::begin(kRequired), std::end(kRequired),
                       [&R](const char* N) { return R.find(N) != std::string::npos; });
  };
  std::string D;
  for (const auto& R : A)
    if (!B.count(R)) D += "- " + R + "\n";
  for (const auto& R : B)
    if (!A.count(R) && !Required(R)) D += "+ " + R + "\n";
  return D;
}

// exiftool's warnings about the file (validation and reading), but the one
// it gives for every TIFF that holds a position, its own writes included.
std::set<std::string> Warnings(const std::string& File) {
  std::set<std::string> W;
  std::istringstream In(ExifTool({"-validate", "-warning", "-a", "-s3", File}));
  for (std::string L; std::getline(In, L);)
    if (L.find("Warning") == std::string::npos && L != "OK" &&
        L != "Missing required TIFF GPS tag 0x001b GPSProcessingMethod")
      W.insert(L);
  return W;
}

// The picture as an independent decoder sees it (ImageMagick over libtiff
// and libjpeg), every page; empty when it cannot be decoded.
std::string Pixels(const std::string& File) {
  const lmrtest::ToolResult R = lmrtest::RunTool("/usr/bin/convert", {File, "-depth", "8", "rgba:-"});
  return R.exitCode == 0 ? R.out : std::string();
}

// The position into the file as the GPS command of iedump writes it.
bool GpsTag(const std::string& File, double Lat, double Lon, std::string& Why,
            std::vector<std::string>* Warnings = nullptr) {
  TDerorIrIO IO;
  if (!IO.ParamsFromFile(File, false)) {
    Why = IO.LastError();
    return false;
  }
  IO.Params().SetEXIF_GPSLatitude(Lat);
  IO.Params().SetEXIF_GPSLongitude(Lon);
  const bool Ok = IO.Params().FileType == ftTIFF ? IO.InjectTIFFEXIF(File, IO.Params().ImageIndex())
                                                 : IO.InjectJpegEXIF(File);
  Why = IO.LastError();
  if (Warnings != nullptr) *Warnings = IO.LastWarnings();
  return Ok;
}

// Tags a copy of File and checks it: the position reads back, every other
// tag row and the picture are unchanged, exiftool finds nothing new to warn
// about; or the file is byte-identical and a reason was given. The failures
// found, empty when none.
std::string CheckGpsTagging(const std::string& File, const std::string& Name) {
  const std::vector<uint8_t> Before = lmrtest::ReadFileBytes(File);
  const auto RowsBefore = TagRows(File);
  const auto WarnBefore = Warnings(File);
  const std::string PixBefore = Pixels(File);
  std::string Why;
  if (!GpsTag(File, -33.865, 151.2094, Why)) {
    if (lmrtest::ReadFileBytes(File) != Before) return Name + ": refused but changed\n";
    if (Why.empty()) return Name + ": refused without a reason\n";
    return {};
  }
  std::string Fail;
  std::istringstream Pos(ExifTool({"-n", "-s3", "-GPSLatitude#", "-GPSLongitude#", "-GPSLatitudeRef", File}));
  double Lat = 0, Lon = 0;
  std::string Ref;
  Pos >> Lat >> Lon >> Ref;
  if (std::fabs(std::fabs(Lat) - 33.865) > 1e-5 || std::fabs(Lon - 151.2094) > 1e-5 || Ref != "S")
    Fail += Name + ": position read back as " + std::to_string(Lat) + " " + Ref + ", " + std::to_string(Lon) + "\n";
  double OurLat = 0, OurLon = 0;
  std::string LatText, LonText;
  if (!ReadGpsFromFile(File, OurLat, OurLon, LatText, LonText) || std::fabs(OurLat + 33.865) > 1e-5 ||
      std::fabs(OurLon - 151.2094) > 1e-5)
    Fail += Name + ": this program reads the position back as " + std::to_string(OurLat) + ", " +
            std::to_string(OurLon) + "\n";
  const std::string Diff = Differences(RowsBefore, TagRows(File));
  if (!Diff.empty()) Fail += Name + ": rows changed\n" + Diff;
  for (const auto& W : Warnings(File))
    if (!WarnBefore.count(W)) Fail += Name + ": new warning: " + W + "\n";
  if (Pixels(File) != PixBefore) Fail += Name + ": the picture changed\n";
  return Fail;
}

// ---- fixtures ----

// A grey baseline JPEG from cjpeg, cut into what an old-style JPEG TIFF keeps
// in tags: the quantisation table, the DC and AC tables (counts and values)
// and the entropy-coded scan.
struct TJpegParts {
  Bytes Q, DC, AC, Scan;
  int W = 0, H = 0;
};

TJpegParts CutJpeg(const lmrtest::TempDir& D) {
  TJpegParts P;
  P.W = 16;
  P.H = 16;
  const Bytes J = lmrtest::ReadFileBytes(MakeJpeg(D, "grey", P.W, P.H, {"-baseline"}, true));
  size_t i = 2;
  while (i + 4 <= J.size()) {
    const uint8_t M = J[i + 1];
    const size_t L = size_t(J[i + 2]) << 8 | J[i + 3];
    const Bytes Seg(J.begin() + ptrdiff_t(i + 4), J.begin() + ptrdiff_t(i + 2 + L));
    if (M == 0xDB) P.Q.assign(Seg.begin() + 1, Seg.begin() + 65);
    for (size_t k = 0; M == 0xC4 && k + 17 <= Seg.size();) {
      size_t N = 0;
      for (size_t c = 0; c < 16; ++c) N += Seg[k + 1 + c];
      (Seg[k] >> 4 == 0 ? P.DC : P.AC).assign(Seg.begin() + ptrdiff_t(k + 1), Seg.begin() + ptrdiff_t(k + 17 + N));
      k += 17 + N;
    }
    if (M == 0xDA) {
      P.Scan.assign(J.begin() + ptrdiff_t(i + 2 + L), J.end() - 2);  // up to EOI
      break;
    }
    i += 2 + L;
  }
  return P;
}

// An old-style JPEG TIFF whose tables stand in tags 519-521, the tables
// behind the strip so that they move when the directory grows.
Bytes OldJpegTiff(const TJpegParts& P, bool BE, bool WithExif) {
  TTiffBuilder T(BE);
  TDir D = {T.Short(256, uint16_t(P.W)), T.Short(257, uint16_t(P.H)), T.Short(258, 8),
            T.Short(259, 6), T.Short(262, 1), T.Blob(273, P.Scan), T.Short(277, 1), T.Short(278, uint16_t(P.H)),
            T.Long(279, uint32_t(P.Scan.size())), T.Short(512, 1), T.Blob(519, P.Q), T.Blob(520, P.DC),
            T.Blob(521, P.AC)};
  if (WithExif) D.push_back(T.Dir(34665, {T.Ascii(0x9003, "2020:01:02 03:04:05")}));
  return T.Build(D);
}

// A maker note without a header: a directory whose out-of-line values are
// counted from the TIFF header (Sig first when given: "OLYMP\0\1\0").
std::function<Bytes(uint32_t)> PlainNote(const TTiffBuilder& T, const std::string& Sig, uint16_t TextTag,
                                         const std::string& Text, uint16_t LongsTag) {
  return [&T, Sig, TextTag, Text, LongsTag](uint32_t At) {
    Bytes N(Sig.begin(), Sig.end());
    const uint32_t Values = At + uint32_t(N.size()) + 2 + 3 * 12 + 4;
    auto Add = [&N](const Bytes& B) { N.insert(N.end(), B.begin(), B.end()); };
    auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, const Bytes& Field) {
      Add(T.U16(Tag));
      Add(T.U16(Type));
      Add(T.U32(Count));
      Add(Field);
    };
    Add(T.U16(3));  // entries in ascending order, as a directory has them
    Entry(0x0104, 3, 1, {7, 0, 0, 0});
    Entry(LongsTag, 4, 3, T.U32(Values + uint32_t(Text.size() + 1)));
    Entry(TextTag, 2, uint32_t(Text.size() + 1), T.U32(Values));
    Add(T.U32(0));
    N.insert(N.end(), Text.begin(), Text.end());
    N.push_back(0);
    for (uint32_t V : {1u, 2u, 3u}) Add(T.U32(V));
    return N;
  };
}

// An EXIF block with a maker note behind some EXIF values.
Bytes ExifWithNote(TTiffBuilder& T, const std::string& Make, const std::function<Bytes(uint32_t)>& Note) {
  TEnt NoteEnt{0x927C, 7, uint32_t(Note(0).size())};
  NoteEnt.Make = Note;
  TDir Exif = {T.Ascii(0x9003, "2021:05:06 07:08:09"), T.Rational(0x829A, 1, 125), NoteEnt,
               {0x9000, 7, 4, {'0', '2', '3', '2'}}};
  return T.Build({T.Ascii(271, Make), T.Ascii(272, "Model One"), T.Rational(282, 72, 1), T.Rational(283, 72, 1),
                  T.Short(296, 2), T.Dir(34665, Exif)});
}

// A JPEG from cjpeg with Tiff as its EXIF segment.
std::string JpegWithExif(const lmrtest::TempDir& D, const std::string& Name, const Bytes& Tiff) {
  const Bytes J = lmrtest::ReadFileBytes(MakeJpeg(D, Name + "-src", 32, 24, {}));
  Bytes Out(J.begin(), J.begin() + 2);
  const size_t L = Tiff.size() + 8;
  const uint8_t Head[] = {0xFF, 0xE1, uint8_t(L >> 8), uint8_t(L), 'E', 'x', 'i', 'f', 0, 0};
  Out.insert(Out.end(), Head, Head + sizeof(Head));
  Out.insert(Out.end(), Tiff.begin(), Tiff.end());
  Out.insert(Out.end(), J.begin() + 2, J.end());
  const std::string F = D.file(Name + ".jpg");
  lmrtest::WriteFileBytes(F, Out);
  return F;
}

// ---- TIFF rewrites checked with libtiff ----

// What libtiff reads of every directory: tiffinfo -d of the file (its pages
// with their decoded strips or tiles, and the SubIFD chains it lists), then
// tiffinfo -d of each sub-directory by its offset (the sub-images' decoded
// data); kept are the directory headers, the image sizes and the data,
// nothing that names an offset. Errors is libtiff's complaints.
struct TLibtiffView {
  std::string View, Errors;
  int Directories = 0;
};

TLibtiffView LibtiffView(const std::string& File) {
  TLibtiffView V;
  const auto Keep = [&V](const std::string& Out) {
    std::istringstream In(Out);
    bool Meta = false;  // inside the EXIF or GPS directory, which the rewrite changes
    for (std::string L; std::getline(In, L);) {
      if (L.rfind("---", 0) == 0 || L.rfind("===", 0) == 0)
        Meta = L.rfind("--- GPS", 0) == 0 || L.rfind("--- EXIF", 0) == 0;
      if (Meta) continue;
      const bool Header = L.rfind("TIFF Directory at offset", 0) == 0;
      const bool Data = L.rfind("Strip ", 0) == 0 || L.rfind("Tile ", 0) == 0 ||
                        (L.size() > 3 && L[0] == ' ' && std::isxdigit(static_cast<unsigned char>(L[1])) &&
                         std::isxdigit(static_cast<unsigned char>(L[2])) && L[3] == ' ');
      if (Header) {
        ++V.Directories;
        V.View += "directory\n";
      } else if (Data || L.find("Image Width:") != std::string::npos) {
        V.View += L + "\n";
      }
    }
  };
  const lmrtest::ToolResult All = lmrtest::RunTool("tiffinfo", {"-d", File});
  Keep(All.out);
  V.Errors = All.err;
  std::istringstream In(All.out);
  bool Sub = false;
  for (std::string L; std::getline(In, L);) {
    if (Sub && L.rfind("TIFF Directory at offset", 0) == 0) {
      const std::string Off = L.substr(L.find('(') + 1, L.find(')') - L.find('(') - 1);
      const lmrtest::ToolResult One = lmrtest::RunTool("tiffinfo", {"-d", "-o", Off, File});
      V.View += "sub-image at " + std::to_string(V.Directories) + "\n";
      const int Before = V.Directories;
      Keep(One.out);
      V.Directories = Before;
      V.Errors += One.err;
    }
    Sub = L.rfind("--- SubIFD ", 0) == 0;
  }
  return V;
}

// The picture as this program decodes it (the first page), row by row.
std::string OurPixels(const std::string& File) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  if (!IO.LoadFromFile(File, false)) return "failed: " + IO.LastError();
  std::string P = std::to_string(B.Width()) + "x" + std::to_string(B.Height()) + "\n";
  for (int y = 0; y < B.Height(); ++y) P.append(reinterpret_cast<const char*>(B.Scanline(y)), size_t(B.RowLen()));
  return P;
}

// A little-endian TIFF of one directory: Data right behind the header (at
// offset 8), then the directory (with Empty slots of tag 0 and type 0 behind
// its entries, as some writers leave them), then the values longer than 4
// bytes.
Bytes FlatTiff(const Bytes& Data, TDir Entries, int Empty = 0) {
  TTiffBuilder T(false);
  std::sort(Entries.begin(), Entries.end(), [](const TEnt& A, const TEnt& B) { return A.Tag < B.Tag; });
  Entries.resize(Entries.size() + size_t(Empty));
  Bytes F = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const auto Add = [](Bytes& To, const Bytes& B) { To.insert(To.end(), B.begin(), B.end()); };
  Add(F, Data);
  if (F.size() & 1) F.push_back(0);
  const uint32_t Dir = uint32_t(F.size());
  std::copy_n(T.U32(Dir).begin(), 4, F.begin() + 4);
  const uint32_t Values = Dir + 2 + 12 * uint32_t(Entries.size()) + 4;
  Bytes Tail;
  Add(F, T.U16(uint16_t(Entries.size())));
  for (const TEnt& E : Entries) {
    Add(F, T.U16(E.Tag));
    Add(F, T.U16(E.Type));
    Add(F, T.U32(E.Count));
    Bytes Field = E.Value;
    if (Field.size() > 4) {
      Field = T.U32(Values + uint32_t(Tail.size()));
      Add(Tail, E.Value);
      if (Tail.size() & 1) Tail.push_back(0);
    }
    Field.resize(4, 0);
    Add(F, Field);
  }
  F.insert(F.end(), 4, 0);
  Add(F, Tail);
  return F;
}

TEnt LongArray(uint16_t Tag, const std::vector<uint32_t>& V) {
  TTiffBuilder T(false);
  Bytes B;
  for (uint32_t v : V) {
    const Bytes E = T.U32(v);
    B.insert(B.end(), E.begin(), E.end());
  }
  return TEnt{Tag, 4, uint32_t(V.size()), B};
}

// A grey ramp of 16 x 16 as four strips of four rows or as one tile,
// uncompressed or PackBits (literal runs of a row). Edit may change the
// blocks' offsets and byte counts (counts emptied: no byte-count tag).
Bytes RampTiff(uint16_t Compression, bool Tiled,
               const std::function<void(std::vector<uint32_t>&, std::vector<uint32_t>&)>& Edit) {
  TTiffBuilder T(false);
  constexpr uint16_t Side = 16, Rps = 4;
  Bytes Data;
  std::vector<uint32_t> Offsets, Counts;
  for (int b = 0; b < (Tiled ? 1 : Side / Rps); ++b) {
    Offsets.push_back(8 + uint32_t(Data.size()));
    for (int y = 0; y < (Tiled ? Side : Rps); ++y) {
      if (Compression == 32773) Data.push_back(uint8_t(Side - 1));
      for (int x = 0; x < Side; ++x) Data.push_back(uint8_t((x * 13 + (b * Rps + y) * 7) & 0xFF));
    }
    Counts.push_back(8 + uint32_t(Data.size()) - Offsets.back());
  }
  Edit(Offsets, Counts);
  TDir D = {T.Short(256, Side), T.Short(257, Side), T.Short(258, 8), T.Short(259, Compression), T.Short(262, 1),
            T.Short(277, 1), LongArray(Tiled ? 324 : 273, Offsets)};
  if (Tiled) {
    D.push_back(T.Short(322, Side));
    D.push_back(T.Short(323, Side));
  } else {
    D.push_back(T.Short(278, Rps));
  }
  if (!Counts.empty()) D.push_back(LongArray(Tiled ? 325 : 279, Counts));
  return FlatTiff(Data, D);
}

// An old-style JPEG page as some scanners write it: the whole JFIF stream as
// the interchange block, no RowsPerStrip, and two empty slots behind the
// entries. With Strips, a strip points into the block at its scan; without,
// the block's length is given as 0 (the reader finds the stream's end).
Bytes OldJpegWithoutRowsPerStrip(const lmrtest::TempDir& D, bool Strips) {
  const Bytes J = lmrtest::ReadFileBytes(MakeJpeg(D, "ojpeg", 16, 16, {"-baseline"}, true));
  TTiffBuilder T(false);
  uint32_t Scan = 0;
  while (Scan + 1 < J.size() && !(J[Scan] == 0xFF && J[Scan + 1] == 0xDA)) ++Scan;
  Scan += 2 + (uint32_t(J[Scan + 2]) << 8 | J[Scan + 3]);  // the scan's data behind its header
  TDir E = {T.Short(256, 16), T.Short(257, 16), T.Short(258, 8), T.Short(259, 6), T.Short(262, 1),
            T.Short(277, 1), T.Long(513, 8), T.Long(514, Strips ? uint32_t(J.size()) : 0)};
  if (Strips) {
    E.push_back(T.Long(273, 8 + Scan));
    E.push_back(T.Long(279, uint32_t(J.size()) - Scan));
  }
  return FlatTiff(J, E, 2);
}

}  // namespace

// TIFF rewrites that once lost data or broke directories: each file takes a
// position and keeps every directory and every strip or tile the readers
// decode (tiffinfo -d of every directory and sub-image, and this program's
// decode, the same before and after), exiftool reads the same rows (byte
// counts corrected where the file had none usable) and the position, and
// finds nothing new to warn about; or the file is refused with a reason and
// left byte-identical.
TEST(InjectStructure, TiffRewritesKeepEveryDirectoryAndStrip) {
  lmrtest::TempDir D;
  const auto Fixture = [](const std::string& Rel) {
    return [Rel](const std::string& To) { fs::copy_file(lmrtest::FixturePath(Rel), To); };
  };
  const auto Built = [](std::function<Bytes()> Make) {
    return [Make](const std::string& To) { lmrtest::WriteFileBytes(To, Make()); };
  };
  const auto Zeros = [](std::vector<uint32_t>&, std::vector<uint32_t>& C) { std::fill(C.begin(), C.end(), 0); };
  const auto Keep = [](std::vector<uint32_t>&, std::vector<uint32_t>&) {};
  // Written: the position is written (else refused, the file byte-identical).
  // Reference: what libtiff must read after the rewrite (the file with its
  // byte counts right), where it cannot read the original; null: the
  // original. Changed: rows that may change (byte counts the file gave wrong).
  struct TRow {
    const char* Name;
    std::function<void(const std::string&)> Make;
    bool Written;
    std::function<void(const std::string&)> Reference;
    const char* Changed;
    const char* Said;  // the start of a warning the rewrite gives
  } Rows[] = {
      {"G4 page, StripByteCounts 0", Fixture("tiff/g4-stripbytecounts-0.tif"), true, nullptr, "StripByteCounts", nullptr},
      {"SubIFDs chain of two sub-images", Fixture("tiff/subifd-chain.tif"), true, nullptr, nullptr, nullptr},
      {"old-style JPEG without RowsPerStrip", Built([&D] { return OldJpegWithoutRowsPerStrip(D, true); }), true,
       nullptr, nullptr, nullptr},
      {"old-style JPEG, interchange length 0", Built([&D] { return OldJpegWithoutRowsPerStrip(D, false); }), true,
       nullptr, "OtherImage", nullptr},
      {"RGB LZW page without EXIF", Fixture("gps/plain_rgb_no_exif.tif"), true, nullptr, nullptr, nullptr},
      {"PackBits strips, byte counts 0", Built([Zeros] { return RampTiff(32773, false, Zeros); }), true,
       Built([Keep] { return RampTiff(32773, false, Keep); }), "StripByteCounts", nullptr},
      {"PackBits strips, no byte counts", Built([] { return RampTiff(32773, false, [](auto&, auto& C) { C.clear(); }); }),
       false, nullptr, nullptr, nullptr},
      {"PackBits strips, last count past the end",
       Built([] { return RampTiff(32773, false, [](auto&, auto& C) { C.back() += 5000; }); }), true,
       Built([Keep] { return RampTiff(32773, false, Keep); }), "StripByteCounts",
       "TIFF: the byte count of strip 4 of page 1 (5068 bytes at offset 212) ran past the end of the 426-byte file; "
       "it now counts the 214 bytes the file holds (the file may be cut)"},
      {"uncompressed strips, counts short", Built([] {
         return RampTiff(1, false, [](auto&, auto& C) {
           for (uint32_t& c : C) c /= 2;
         });
       }),
       true, Built([Keep] { return RampTiff(1, false, Keep); }), "StripByteCounts", nullptr},
      {"PackBits tile, byte count 0", Built([Zeros] { return RampTiff(32773, true, Zeros); }), true,
       Built([Keep] { return RampTiff(32773, true, Keep); }), "TileByteCounts", nullptr},
      {"strip beyond the end of the file",
       Built([] { return RampTiff(32773, false, [](auto& O, auto&) { O[1] = 100000; }); }), false, nullptr, nullptr, nullptr},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = D.file("rewrite.tif");
    fs::remove(F);
    R.Make(F);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    const Bytes Before = lmrtest::ReadFileBytes(F);
    const auto RowsBefore = TagRows(F);
    const auto WarnBefore = Warnings(F);
    TLibtiffView LibBefore;
    if (R.Reference) {
      const std::string Ref = D.file("reference.tif");
      fs::remove(Ref);
      R.Reference(Ref);
      LibBefore = LibtiffView(Ref);
    } else {
      LibBefore = LibtiffView(F);
    }
    const std::string OursBefore = OurPixels(F);
    std::string Why;
    std::vector<std::string> Said;
    const bool Ok = GpsTag(F, -33.865, 151.2094, Why, &Said);
    ASSERT_EQ(Ok, R.Written) << Why;
    std::string AllSaid;
    for (const std::string& W : Said) AllSaid += W + "\n";
    if (R.Said != nullptr)
      EXPECT_EQ(AllSaid.rfind(R.Said, 0), 0u) << AllSaid;
    else
      EXPECT_EQ(AllSaid, "");
    if (!Ok) {
      EXPECT_FALSE(Why.empty());
      EXPECT_EQ(lmrtest::ReadFileBytes(F), Before);
      continue;
    }
    std::istringstream Pos(ExifTool({"-n", "-s3", "-GPSLatitude#", "-GPSLongitude#", "-GPSLatitudeRef", F}));
    double Lat = 0, Lon = 0;
    std::string Ref;
    Pos >> Lat >> Lon >> Ref;
    EXPECT_NEAR(std::fabs(Lat), 33.865, 1e-5);
    EXPECT_NEAR(Lon, 151.2094, 1e-5);
    EXPECT_EQ(Ref, "S");
    double RLat = 0, RLon = 0;
    std::string TLat, TLon;
    EXPECT_TRUE(ReadGpsFromFile(F, RLat, RLon, TLat, TLon));
    EXPECT_NEAR(RLat, -33.865, 1e-5);
    EXPECT_NEAR(RLon, 151.2094, 1e-5);
    std::set<std::string> A = RowsBefore, B = TagRows(F);
    if (R.Changed != nullptr)
      for (auto* S : {&A, &B}) std::erase_if(*S, [&](const std::string& L) { return L.find(R.Changed) != std::string::npos; });
    EXPECT_EQ(Differences(A, B), "");
    for (const auto& W : Warnings(F)) EXPECT_TRUE(WarnBefore.count(W)) << "new warning: " << W;
    const TLibtiffView LibAfter = LibtiffView(F);
    EXPECT_EQ(LibAfter.Directories, LibBefore.Directories);
    EXPECT_TRUE(LibAfter.View == LibBefore.View) << "libtiff reads other directories or data";
    // libtiff finds nothing wrong with the byte counts written.
    EXPECT_EQ(LibAfter.Errors.find("StripByteCounts"), std::string::npos) << LibAfter.Errors;
    EXPECT_EQ(LibAfter.Errors.find("Read error"), std::string::npos) << LibAfter.Errors;
    EXPECT_TRUE(OurPixels(F) == OursBefore) << "the picture changed";
    EXPECT_EQ(OursBefore.rfind("failed", 0), std::string::npos) << OursBefore;
  }
}


// Old-style JPEG pages with their tables in tags: the tables move with their
// offsets, and libtiff decodes the same picture after the position is in.
TEST(InjectStructure, OldJpegTablesMoveWithTheirOffsets) {
  lmrtest::TempDir D;
  const TJpegParts P = CutJpeg(D);
  ASSERT_FALSE(P.Q.empty() || P.DC.empty() || P.AC.empty() || P.Scan.empty());
  for (bool BE : {false, true})
    for (bool WithExif : {false, true}) {
      const std::string Name = std::string(BE ? "MM" : "II") + (WithExif ? " with EXIF" : "");
      const std::string F = D.file("oj.tif");
      lmrtest::WriteFileBytes(F, OldJpegTiff(P, BE, WithExif));
      ASSERT_FALSE(Pixels(F).empty()) << Name;
      EXPECT_EQ(CheckGpsTagging(F, Name), "");
    }
}

// Maker notes whose offsets count from the TIFF header, in the file's byte
// order or the other one, survive GPS tagging of a JPEG and of a TIFF with
// every value readable where it was.
TEST(InjectStructure, MakerNotesKeepTheirValues) {
  lmrtest::TempDir D;
  struct TRow {
    const char* Name;
    bool FileBE, NoteBE;
    const char* Make;
    std::string Sig;
  } Rows[] = {
      {"Nintendo, big-endian", true, true, "Nintendo", ""},
      {"header-less big-endian note in a little-endian file", false, true, "Nintendo", ""},
      {"Olympus type 1", false, false, "OLYMPUS IMAGING CORP.", std::string("OLYMP\0\1\0", 8)},
      {"Olympus type 2, big-endian", true, true, "OLYMPUS OPTICAL CO.,LTD", std::string("OLYMP\0\2\0", 8)},
  };
  for (const TRow& R : Rows) {
    TTiffBuilder T(R.FileBE), N(R.NoteBE);
    const Bytes Tiff = ExifWithNote(T, R.Make, PlainNote(N, R.Sig, 0x0207, "CAMERA-TYPE-9", 0x0200));
    const std::string Jpeg = JpegWithExif(D, "note", Tiff);
    ASSERT_NE(Differences(TagRows(Jpeg), {}).find("CAMERA-TYPE-9"), std::string::npos)
        << R.Name << ": exiftool does not read the fixture's note";
    // Saving the picture again writes the note from the parameters.
    const auto NoteRows = [](const std::string& F) {
      std::set<std::string> N;
      for (const std::string& Row : TagRows(F))
        if (Row.rfind("[Nintendo]", 0) == 0 || Row.rfind("[Olympus]", 0) == 0) N.insert(Row);
      return N;
    };
    {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      ASSERT_TRUE(IO.LoadFromFile(Jpeg, true)) << R.Name;
      const std::string Saved = D.file("saved.jpg");
      IO.SaveToFile(Saved);
      ASSERT_FALSE(IO.Aborting()) << R.Name << ": " << IO.LastError();
      EXPECT_EQ(Differences(NoteRows(Jpeg), NoteRows(Saved)), "") << R.Name << " (saved)";
    }
    EXPECT_EQ(CheckGpsTagging(Jpeg, std::string(R.Name) + " (JPEG)"), "");

    // The same block as a camera TIFF: the note behind a picture strip.
    TTiffBuilder TT(R.FileBE);
    TDir Page = {TT.Short(256, 4), TT.Short(257, 2), TT.Short(258, 8), TT.Short(259, 1), TT.Short(262, 1),
                 TT.Blob(273, Bytes(8, 0x80)), TT.Short(277, 1), TT.Short(278, 2), TT.Long(279, 8),
                 TT.Ascii(271, R.Make)};
    auto Note = PlainNote(N, R.Sig, 0x0207, "CAMERA-TYPE-9", 0x0200);
    TEnt NoteEnt{0x927C, 7, uint32_t(Note(0).size())};
    NoteEnt.Make = Note;
    Page.push_back(TT.Dir(34665, {TT.Rational(0x829A, 1, 60), NoteEnt}));
    const std::string Tif = D.file("note.tif");
    lmrtest::WriteFileBytes(Tif, TT.Build(Page));
    EXPECT_EQ(CheckGpsTagging(Tif, std::string(R.Name) + " (TIFF)"), "");
  }
}

// Every TIFF and JPEG of the shared corpus takes a position, or is left
// byte-identical with a reason.
TEST(InjectStructure, GpsIntoTheCorpus) {
  const fs::path Corpus = lmrtest::CorpusPath("");
  if (!fs::is_directory(Corpus)) GTEST_SKIP() << "no corpus at " << Corpus;
  lmrtest::TempDir D;
  std::string Failures;
  int n = 0;
  for (const auto& E : fs::recursive_directory_iterator(Corpus)) {
    std::string Ext = E.path().extension().string();
    for (char& c : Ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!E.is_regular_file() || (Ext != ".tif" && Ext != ".tiff" && Ext != ".jpg" && Ext != ".jpeg")) continue;
    const std::string F = D.file("c" + std::to_string(n++) + Ext);
    fs::copy_file(E.path(), F);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    Failures += CheckGpsTagging(F, fs::relative(E.path(), Corpus).string());
  }
  EXPECT_EQ(Failures, "");
}

// A JPEG saved again keeps its EXIF thumbnail as EXIF stores one in a JPEG:
// a JPEG interchange block and its length, no strips or image tags.
TEST(ExifSave, JpegThumbnailAsInterchangeBlock) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "big", 320, 240, {});
  const std::string Thumb = MakeJpeg(D, "thumb", 160, 120, {});
  ExifTool({"-q", "-overwrite_original", "-Make=Cam", "-ThumbnailImage<=" + Thumb, F});
  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFile(F, true));
  const std::string Saved = D.file("saved.jpg");
  IO.SaveToFile(Saved);
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  const std::string Validate = ExifTool({"-validate", "-warning", "-a", Saved});
  EXPECT_EQ(Validate.find("IFD1"), std::string::npos) << Validate;
  std::set<std::string> Ifd1;
  for (const std::string& R : TagRows(Saved))
    if (R.rfind("[IFD1]", 0) == 0) Ifd1.insert(R.substr(0, R.find(' ', 16)));
  EXPECT_EQ(Ifd1, (std::set<std::string>{"[IFD1]          Compression", "[IFD1]          XResolution",
                                         "[IFD1]          YResolution", "[IFD1]          ResolutionUnit",
                                         "[IFD1]          ThumbnailImage"}));
  const std::string Extracted = D.file("t.jpg");
  lmrtest::WriteFileBytes(Extracted, ExifTool({"-b", "-ThumbnailImage", Saved}));
  const TRgba Pic = Djpeg(Extracted);
  EXPECT_EQ(Pic.W, 160);
  EXPECT_EQ(Pic.H, 120);
}

// A JPEG saved again keeps the EXIF, GPS and Interoperability entries the
// parameters have no field for, in either byte order: exiftool reads the
// same rows, but the orientation a save always writes.
TEST(ExifSave, UnknownEntriesTravel) {
  lmrtest::TempDir D;
  const auto Rows = [](const std::string& F) {
    std::set<std::string> R;
    std::istringstream In(ExifTool({"-a", "-G1", "-s", F}));
    for (std::string L; std::getline(In, L);)
      if (L.rfind("[System]", 0) != 0 && L.rfind("[ExifTool]", 0) != 0 && L.rfind("[File]", 0) != 0 &&
          L.rfind("[Composite]", 0) != 0)
        R.insert(L);
    return R;
  };
  for (const char* Order : {"Little-endian", "Big-endian"}) {
    const std::string F = MakeJpeg(D, "travel", 64, 48, {});
    ExifTool({"-q", "-overwrite_original", std::string("-ExifByteOrder=") + Order, "-Make=Cam",
              "-LensInfo=24 70 2.8 2.8", "-SensitivityType#=2", "-ComponentsConfiguration#=1 2 3 0",
              "-CustomRendered#=1", "-InteropIndex=R98", "-RelatedImageWidth=640", "-RelatedImageHeight=480",
              "-GPSLatitude=10", "-GPSLatitudeRef=N", "-GPSProcessingMethod=GPS", "-GPSHPositioningError=1.5", F});
    const std::set<std::string> Before = Rows(F);
    ASSERT_TRUE(std::any_of(Before.begin(), Before.end(),
                            [](const std::string& R) { return R.find("RelatedImageWidth") != std::string::npos; }))
        << Order << ": exiftool did not write the fixture";
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(F, true)) << Order;
    const std::string Saved = D.file("travel-saved.jpg");
    IO.SaveToFile(Saved);
    ASSERT_FALSE(IO.Aborting()) << Order << ": " << IO.LastError();
    const std::set<std::string> After = Rows(Saved), WarnBefore = Warnings(F);
    std::string Diff;
    for (const auto& R : Before)
      if (!After.count(R)) Diff += "- " + R + "\n";
    for (const auto& R : After)
      if (!Before.count(R) && R.rfind("[IFD0]          Orientation ", 0) != 0) Diff += "+ " + R + "\n";
    EXPECT_EQ(Diff, "") << Order;
    for (const auto& W : Warnings(Saved)) EXPECT_TRUE(WarnBefore.count(W)) << Order << ": " << W;
  }
}

// A maker note whose values lie outside it cannot be moved: the position is
// refused with the reason and the file stays byte-identical.
TEST(InjectStructure, UnmovableMakerNoteIsRefused) {
  lmrtest::TempDir D;
  TTiffBuilder T(false);
  const auto Note = PlainNote(T, std::string("OLYMP\0\1\0", 8), 0x0207, "CAMERA-TYPE-9", 0x0200);
  TEnt NoteEnt{0x927C, 7, uint32_t(Note(0).size())};
  NoteEnt.Make = [Note](uint32_t At) { return Note(At + 4000); };  // values 4000 bytes further on
  const Bytes Tiff = ExifWithNote(T, "OLYMPUS IMAGING CORP.", NoteEnt.Make);
  for (const std::string& F : {JpegWithExif(D, "outside", Tiff), [&] {
                                 const std::string Tif = D.file("outside.tif");
                                 TDir Page = {T.Short(256, 4), T.Short(257, 2), T.Short(258, 8), T.Short(262, 1),
                                              T.Blob(273, Bytes(8, 0x80)), T.Short(277, 1), T.Long(279, 8),
                                              T.Dir(34665, {T.Rational(0x829A, 1, 60), NoteEnt})};
                                 lmrtest::WriteFileBytes(Tif, T.Build(Page));
                                 return Tif;
                               }()}) {
    const Bytes Before = lmrtest::ReadFileBytes(F);
    std::string Why;
    EXPECT_FALSE(GpsTag(F, 10, 20, Why)) << F;
    EXPECT_NE(Why.find("maker note"), std::string::npos) << F << ": " << Why;
    EXPECT_EQ(lmrtest::ReadFileBytes(F), Before) << F;
  }
}

namespace {

// ---- rewrites that must carry what the file had ----

// A Pentax-style maker note ("PENTAX \0MM", big-endian): its offsets count
// from the note's own first byte, so small positions also read as offsets
// from the TIFF header.
Bytes PentaxNote() {
  TTiffBuilder N(true);
  Bytes Note = {'P', 'E', 'N', 'T', 'A', 'X', ' ', 0, 'M', 'M'};
  auto Add = [&Note](const Bytes& B) { Note.insert(Note.end(), B.begin(), B.end()); };
  const uint32_t Values = 10 + 2 + 5 * 12 + 4;
  Add(N.U16(5));
  auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, const Bytes& Field) {
    Add(N.U16(Tag));
    Add(N.U16(Type));
    Add(N.U32(Count));
    Add(Field);
  };
  Entry(0x0000, 1, 4, {4, 0, 0, 0});                    // PentaxVersion
  Entry(0x0005, 4, 1, N.U32(0x12B9C));                  // PentaxModelID
  Entry(0x0006, 7, 4, {0x07, 0xD9, 0x05, 0x0C});        // Date
  Entry(0x0200, 3, 4, N.U32(Values));                   // BlackPoint, out of line
  Entry(0x0229, 2, 8, N.U32(Values + 8));               // SerialNumber, out of line
  Add(N.U32(0));
  for (uint16_t V : {100, 101, 102, 103}) Add(N.U16(V));
  const std::string Serial = "1234567";
  Note.insert(Note.end(), Serial.begin(), Serial.end());
  Note.push_back(0);
  return Note;
}

// A camera page (4 x 2 grey strip) with an EXIF directory.
Bytes CameraTiff(TTiffBuilder& T, const std::string& Make, TDir Exif) {
  TDir Page = {T.Short(256, 4), T.Short(257, 2), T.Short(258, 8), T.Short(259, 1), T.Short(262, 1),
               T.Blob(273, Bytes(8, 0x80)), T.Short(277, 1), T.Short(278, 2), T.Long(279, 8),
               T.Ascii(271, Make), T.Dir(34665, std::move(Exif))};
  return T.Build(Page);
}

// The EXIF directory of a camera file with a maker note Note (offsets as the
// note wants them for where it lands) that the entry announces with Shorten
// bytes fewer than it has.
TDir ExifDirWithNote(const TTiffBuilder& T, const std::function<Bytes(uint32_t)>& Note, uint32_t Shorten = 0) {
  TEnt NoteEnt{0x927C, 7, uint32_t(Note(0).size()) - Shorten};
  NoteEnt.Make = Note;
  return {T.Ascii(0x9003, "2021:05:06 07:08:09"), T.Rational(0x829A, 1, 125), NoteEnt,
          {0x9000, 7, 4, {'0', '2', '3', '2'}}};
}

// An Olympus compact's note whose text value is a string the EXIF directory
// holds just before the note (outside it): the directory's values come in tag
// order, so DateTimeOriginal's 20 bytes end where the note starts.
std::function<Bytes(uint32_t)> NoteWithValueOutside(const TTiffBuilder& T) {
  const auto Inner = PlainNote(T, std::string("OLYMP\0\1\0", 8), 0x0207, "CAMERA-TYPE-9", 0x0200);
  return [Inner, &T](uint32_t At) {
    Bytes N = Inner(At);
    // The text entry (third) points at the date 20 bytes before the note.
    const size_t Field = 8 + 2 + 2 * 12;
    const Bytes Count = T.U32(20), Off = T.U32(At - 20);
    std::copy(Count.begin(), Count.end(), N.begin() + ptrdiff_t(Field + 4));
    std::copy(Off.begin(), Off.end(), N.begin() + ptrdiff_t(Field + 8));
    return N;
  };
}

std::string RowsOf(const std::string& File, const std::string& Group) {
  std::string R;
  for (const std::string& Row : TagRows(File))
    if (Row.rfind("[" + Group + "]", 0) == 0) R += Row + "\n";
  return R;
}

std::string Exif(const std::string& File, const std::vector<std::string>& Tags) {
  std::vector<std::string> Args = {"-s3", "-a"};
  Args.insert(Args.end(), Tags.begin(), Tags.end());
  Args.push_back(File);
  return ExifTool(Args);
}

// Loads File and saves it as Out (the program's full save).
std::string SaveAgain(const std::string& File, const std::string& Out) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  if (!IO.LoadFromFile(File, true)) return "load failed: " + IO.LastError();
  IO.SaveToFile(Out);
  return IO.Aborting() ? "save failed: " + IO.LastError() : "";
}

}  // namespace

// Rewrites of files whose EXIF the writer used to change beyond what was
// asked: maker notes of other bases, notes that reach outside themselves,
// GPS directories of other versions or without one, IFD0-only EXIF, files
// without orientation, unknown entries and JFIF aspect ratios. Each file is
// tagged with a position or saved again; exiftool reads the same rows (but
// the position), finds no new fault, and the program reads back what it
// wrote.
TEST(ExifRewrite, CarriesWhatTheFileHad) {
  lmrtest::TempDir D;
  TTiffBuilder LE(false), BE(true);
  enum TOp { opGps, opSave };
  struct TRow {
    const char* Name;
    std::function<std::string()> Make;  // the fixture's path
    TOp Op;
    std::function<std::string(const std::string&)> Check;  // extra checks of the result; failures
  };
  const auto Pentax = [](const std::string& F) {
    const std::string S = Exif(F, {"-Pentax:SerialNumber"});
    return S == "1234567\n" ? std::string() : "Pentax serial number read back as " + S;
  };
  const auto OlympusText = [](const std::string& Expected) {
    return [Expected](const std::string& F) {
      TDerorIrIO IO;
      if (!IO.ParamsFromFile(F, false)) return std::string("the program cannot read the result");
      if (IO.Params().EXIF_MakerNote.IsEmpty()) return std::string("the program reads no maker note");
      const std::string Rows = RowsOf(F, "Olympus");
      return Rows.find(Expected) != std::string::npos ? std::string() : "Olympus rows:\n" + Rows;
    };
  };
  const auto GpsOf = [](const std::string& Version, const std::string& Altitude) {
    return [Version, Altitude](const std::string& F) {
      std::string Fail;
      const std::string V = Exif(F, {"-GPSVersionID"}), A = Exif(F, {"-n", "-GPS:GPSAltitude", "-GPSAltitudeRef"});
      if (V != Version) Fail += "version " + V + " (expected " + Version + ")\n";
      if (A != Altitude) Fail += "altitude " + A + " (expected " + Altitude + ")\n";
      TDerorIrIO IO;
      if (!IO.ParamsFromFile(F, false)) return Fail + "the program cannot read the result\n";
      const TIOParams& P = IO.Params();
      if (P.EXIF_GPSLatitudeRef == "S" && std::fabs(P.EXIF_GPSLongitude() - 151.2) < 1e-6 &&
          (P.EXIF_GPSLongitudeMinutes != 12 || P.EXIF_GPSLongitudeSeconds != 0))
        Fail += "151.2 written as 151 " + std::to_string(P.EXIF_GPSLongitudeMinutes) + "' " +
                std::to_string(P.EXIF_GPSLongitudeSeconds) + "\"\n";
      return Fail;
    };
  };
  const auto Jpeg = [&D](const std::string& Name, const Bytes& Tiff) { return JpegWithExif(D, Name, Tiff); };
  const auto Tif = [&D](const std::string& Name, const Bytes& Tiff) {
    const std::string F = D.file(Name + ".tif");
    lmrtest::WriteFileBytes(F, Tiff);
    return F;
  };
  const auto Fixture = [&D](const std::string& Name) {
    const std::string F = D.file(Name);
    fs::copy_file(lmrtest::FixturePath("gps/" + Name), F, fs::copy_options::overwrite_existing);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    return F;
  };
  // The JFIF header's aspect ratio (unit 0, 1:1) stays one.
  const auto AspectKept = [](const std::string& F) {
    const std::string J = Exif(F, {"-n", "-JFIF:ResolutionUnit", "-JFIF:XResolution", "-JFIF:YResolution"});
    return J == "0\n1\n1\n" ? std::string() : "JFIF unit and density: " + J;
  };
  const auto NoGpsDest = [AspectKept](const std::string& F) {
    const std::string Dest = Exif(F, {"-GPSDestLatitude", "-GPSDestLongitude"});
    return (Dest.empty() ? std::string() : "a GPS destination appeared: " + Dest) + AspectKept(F);
  };
  const auto PentaxExif = [&](TTiffBuilder& T) {
    return ExifDirWithNote(T, [](uint32_t) { return PentaxNote(); });
  };
  const TRow Rows[] = {
      // Offsets from the note's own start (the position in the writer's
      // scratch buffer used to pass for a file position).
      {"Pentax note, JPEG, position", [&] { return Jpeg("pentax-gps", CameraTiff(LE, "PENTAX", PentaxExif(BE))); },
       opGps, Pentax},
      {"Pentax note, JPEG, save", [&] { return Jpeg("pentax-save", CameraTiff(LE, "PENTAX", PentaxExif(BE))); },
       opSave, Pentax},
      {"Pentax note, TIFF, position", [&] { return Tif("pentax", CameraTiff(BE, "PENTAX", PentaxExif(BE))); }, opGps,
       Pentax},
      // A note with a value elsewhere in the EXIF structure, and one a few
      // bytes shorter than its last value: kept where their offsets hold.
      {"Olympus note with a value outside it, JPEG",
       [&] { return Jpeg("oly-out", CameraTiff(LE, "OLYMPUS IMAGING CORP.", ExifDirWithNote(LE, NoteWithValueOutside(LE)))); },
       opGps, OlympusText("2021:05:06 07:08:09")},
      {"Olympus note with a value outside it, TIFF",
       [&] { return Tif("oly-out", CameraTiff(BE, "OLYMPUS IMAGING CORP.", ExifDirWithNote(BE, NoteWithValueOutside(BE)))); },
       opGps, OlympusText("2021:05:06 07:08:09")},
      {"note shorter than its last value, JPEG",
       [&] {
         return Jpeg("short", CameraTiff(LE, "OLYMPUS IMAGING CORP.",
                                         ExifDirWithNote(LE, PlainNote(LE, std::string("OLYMP\0\1\0", 8), 0x0207,
                                                                       "CAMERA-TYPE-9", 0x0200),
                                                         6)));
       },
       opGps, OlympusText("CAMERA-TYPE-9")},
      // GPS directories: a version and an altitude of their own, none at all.
      {"GPS 2.3 with altitude only", [&] { return Fixture("gps_ifd_altitude_only.jpg"); }, opGps,
       GpsOf("2.3.0.0\n", "100\n0\n")},
      {"GPS without version or altitude reference, position",
       [&] { return Jpeg("gps-nover", LE.Build({LE.Ascii(271, "Cam"), LE.Dir(34853, {LE.Rational(6, 250, 1)})})); },
       opGps, GpsOf("2.2.0.0\n", "250\n")},
      {"GPS without version or altitude reference, save",
       [&] { return Jpeg("gps-nover-save", LE.Build({LE.Ascii(271, "Cam"), LE.Dir(34853, {LE.Rational(6, 250, 1)})})); },
       opSave, GpsOf("", "250\n")},
      // IFD0 only, no orientation, unknown entries, an empty InteropIndex.
      {"IFD0-only EXIF, save",
       [&] {
         return Jpeg("ifd0", BE.Build({BE.Rational(282, 1, 1), BE.Rational(283, 1, 1), BE.Short(296, 1),
                                       BE.Ascii(315, "A. Photographer"), BE.Short(531, 1)}));
       },
       opSave, nullptr},
      {"unknown IFD0 entry and an Interop directory without index, save",
       [&] {
         TEnt Unknown{0xFE00, 7, 6, {'a', 'b', 'c', 'd', 'e', 'f'}};
         TEnt Index{0x0001, 2, 1, {0, 0, 0, 0}};
         return Jpeg("unknown", LE.Build({LE.Ascii(271, "Cam"), Unknown,
                                          LE.Dir(34665, {{0x9000, 7, 4, {'0', '2', '3', '2'}},
                                                         LE.Dir(0xA005, {Index, {0x0002, 7, 4, {'0', '1', '0', '0'}}})})}));
       },
       opSave, nullptr},
      {"geotagged camera JPEG, save", [&] { return Fixture("gps-orient6-source.jpg"); }, opSave, NoGpsDest},
      {"JFIF aspect ratio without EXIF, save", [&] { return MakeJpeg(D, "jfif", 32, 24, {}); }, opSave, AspectKept},
      // An EXIF block without a resolution: the JFIF aspect ratio is the
      // only one, and stays (it used to become 300 dpi).
      {"JFIF aspect ratio beside an orientation-only EXIF block, save",
       [&] { return Jpeg("orient-only", LE.Build({LE.Short(274, 1)})); }, opSave, AspectKept},
      // A Photoshop segment of resources without IPTC records stays whole.
      {"Photoshop segment without IPTC records, save",
       [&] {
         const std::string F = Jpeg("photoshop", LE.Build({LE.Ascii(271, "Cam")}));
         Bytes B = lmrtest::ReadFileBytes(F);
         Bytes Seg = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                      '8', 'B', 'I', 'M', 0x04, 0x06, 0, 0, 0, 0, 0, 7, 0x00, 0x0C, 0x00, 0x01, 0x01, 0x01, 0x00, 0};
         const size_t L = Seg.size() + 2;
         const uint8_t Head[] = {0xFF, 0xED, uint8_t(L >> 8), uint8_t(L)};
         Seg.insert(Seg.begin(), Head, Head + 4);
         B.insert(B.begin() + 2, Seg.begin(), Seg.end());
         lmrtest::WriteFileBytes(F, B);
         return F;
       },
       opSave, [](const std::string& F) {
         return RowsOf(F, "Photoshop").find("PhotoshopQuality") != std::string::npos ? std::string()
                                                                                      : "Photoshop rows:\n" + RowsOf(F, "Photoshop");
       }},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = R.Make();
    const auto RowsBefore = TagRows(F);
    const auto WarnBefore = Warnings(F);
    std::string Out = F, Why;
    if (R.Op == opGps) {
      ASSERT_TRUE(GpsTag(F, -33.865, 151.2, Why)) << Why;
      EXPECT_EQ(Exif(F, {"-n", "-Composite:GPSLatitude", "-Composite:GPSLongitude"}), "-33.865\n151.2\n");
    } else {
      Out = D.file("saved.jpg");
      ASSERT_EQ(SaveAgain(F, Out), "");
    }
    // The JFIF header follows the EXIF resolution where there is one; the
    // rows without one check it themselves.
    const auto NoJfif = [](std::set<std::string> Rows) {
      std::erase_if(Rows, [](const std::string& Row) { return Row.rfind("[JFIF]", 0) == 0; });
      return Rows;
    };
    EXPECT_EQ(Differences(NoJfif(RowsBefore), NoJfif(TagRows(Out))), "");
    for (const auto& W : Warnings(Out)) EXPECT_TRUE(WarnBefore.count(W)) << "new warning: " << W;
    if (R.Check) {
      EXPECT_EQ(R.Check(Out), "");
    }
  }
}

// The GPS rows of a file saved to JPEG and to TIFF are the rows it had: a
// date without a time of day, an altitude reference without an altitude and
// a latitude without its letter gain no 00:00:00, no altitude 0 and no
// "North", and the same rows held with their 0 stay. A position written
// into such a file brings its letters.
TEST(ExifRewrite, SaveAddsNoGpsRows) {
  lmrtest::TempDir D;
  TTiffBuilder T(false);
  Bytes Midnight;
  for (int i = 0; i < 3; ++i) {
    const Bytes N = T.U32(0), One = T.U32(1);
    Midnight.insert(Midnight.end(), N.begin(), N.end());
    Midnight.insert(Midnight.end(), One.begin(), One.end());
  }
  const TEnt Version{0, 1, 4, {2, 3, 0, 0}}, SeaLevel{5, 1, 1, {0, 0, 0, 0}};
  const TEnt Date = T.Ascii(29, "2020:05:06"), Time{7, 5, 3, Midnight}, Zero = T.Rational(6, 0, 1);
  Bytes Paris;
  for (uint32_t V : {48u, 1u, 51u, 1u, 24u, 1u}) {
    const Bytes B = T.U32(V);
    Paris.insert(Paris.end(), B.begin(), B.end());
  }
  const TEnt Latitude{2, 5, 3, Paris};
  const struct {
    const char* Name;
    TDir Gps;
  } Rows[] = {
      {"date without time", {Version, Date}},
      {"altitude reference without altitude", {Version, SeaLevel}},
      {"midnight at sea level", {Version, SeaLevel, Zero, Time, Date}},
      {"latitude without its letter", {Version, Latitude}},
  };
  const auto GpsRows = [](const std::string& F) { return ExifTool({"-a", "-G1", "-s", "-GPS:all", F}); };
  for (const auto& R : Rows) {
    const std::string F = JpegWithExif(D, "gps", T.Build({T.Ascii(271, "Cam"), T.Dir(34853, R.Gps)}));
    for (const char* Ext : {".jpg", ".tif"}) {
      SCOPED_TRACE(std::string(R.Name) + ", saved as " + Ext);
      const std::string Out = D.file(std::string("saved") + Ext);
      ASSERT_EQ(SaveAgain(F, Out), "");
      EXPECT_EQ(GpsRows(Out), GpsRows(F));
    }
  }
  const std::string F = JpegWithExif(D, "gps", T.Build({T.Ascii(271, "Cam"), T.Dir(34853, {Version, Latitude})}));
  std::string Why;
  ASSERT_TRUE(GpsTag(F, 33.865, 151.2, Why)) << Why;
  EXPECT_EQ(Exif(F, {"-GPSLatitudeRef", "-GPSLongitudeRef"}), "North\nEast\n");
}

// A TIFF page saved again keeps what it had and gains nothing of its own
// accord: no Orientation or PageNumber row where it had none, its
// resolution in its own unit (pixels per centimetre), its descriptive rows
// without an EXIF directory.
TEST(ExifRewrite, TiffSaveCarriesWhatThePageHad) {
  lmrtest::TempDir D;
  TTiffBuilder T(false);
  const std::string F = D.file("page.tif");
  lmrtest::WriteFileBytes(F, T.Build({T.Short(256, 4), T.Short(257, 2), T.Short(258, 8), T.Short(259, 1),
                                      T.Short(262, 1), T.Blob(273, Bytes(8, 0x80)), T.Short(277, 1), T.Short(278, 2),
                                      T.Long(279, 8), T.Rational(282, 2834, 100), T.Rational(283, 2834, 100),
                                      T.Short(296, 3), T.Ascii(305, "Scanner 1"), T.Ascii(315, "Someone")}));
  const std::string Out = D.file("saved.tif");
  ASSERT_EQ(SaveAgain(F, Out), "");
  const std::string Rows = RowsOf(Out, "IFD0");
  EXPECT_EQ(Rows.find("Orientation"), std::string::npos) << Rows;
  EXPECT_EQ(Rows.find("PageNumber"), std::string::npos) << Rows;
  EXPECT_EQ(Exif(Out, {"-n", "-XResolution", "-YResolution", "-ResolutionUnit", "-Software", "-Artist"}),
            "28.34\n28.34\n3\nScanner 1\nSomeone\n");
  for (const auto& W : Warnings(Out)) EXPECT_TRUE(Warnings(F).count(W)) << "new warning: " << W;
  // A page with the row keeps it: read as stored, its pixels still need the
  // turn (the row used to be dropped on a page without EXIF data).
  const std::string G = D.file("turned.tif");
  lmrtest::WriteFileBytes(G, T.Build({T.Short(256, 4), T.Short(257, 2), T.Short(258, 8), T.Short(259, 1),
                                      T.Short(262, 1), T.Blob(273, Bytes(8, 0x80)), T.Short(274, 6), T.Short(277, 1),
                                      T.Short(278, 2), T.Long(279, 8)}));
  ASSERT_EQ(SaveAgain(G, Out), "");
  EXPECT_EQ(Exif(Out, {"-n", "-Orientation"}), "6\n");
}

// What a TIFF save cannot carry it says: a private entry of a type TIFF does
// not define (the size of its value is unknown) is left out with a warning
// naming it, the page's other private entries stay; an Interoperability
// directory whose index is empty stays whole, the empty index with it.
TEST(ExifRewrite, TiffSaveSaysWhatItLeavesOut) {
  lmrtest::TempDir D;
  TTiffBuilder T(false);
  const std::string F = D.file("private.tif");
  const TEnt Odd{50003, 99, 2, {1, 2, 3, 4}}, EmptyIndex{0x0001, 2, 1, {0, 0, 0, 0}};
  const TEnt ExifVersion{0x9000, 7, 4, {'0', '2', '3', '2'}}, InteropVersion{0x0002, 7, 4, {'0', '1', '0', '0'}};
  lmrtest::WriteFileBytes(
      F, T.Build({T.Short(256, 4), T.Short(257, 2), T.Short(258, 8), T.Short(259, 1), T.Short(262, 1),
                  T.Blob(273, Bytes(8, 0x80)), T.Short(277, 1), T.Short(278, 2), T.Long(279, 8),
                  T.Ascii(50002, "a private text value"), Odd,
                  T.Dir(34665, {ExifVersion, T.Dir(0xA005, {EmptyIndex, InteropVersion})})}));
  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFile(F, true)) << IO.LastError();
  const std::string Out = D.file("saved.tif");
  IO.SaveToFile(Out);
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  const std::vector<std::string> Said = IO.LastWarnings();
  ASSERT_EQ(Said.size(), 1u);
  EXPECT_NE(Said[0].find("tag 50003 of the page's directory was left out: its type 99"), std::string::npos) << Said[0];
  EXPECT_NE(RowsOf(Out, "IFD0").find("a private text value"), std::string::npos) << RowsOf(Out, "IFD0");
  EXPECT_NE(RowsOf(F, "InteropIFD").find("InteropIndex"), std::string::npos) << RowsOf(F, "InteropIFD");
  EXPECT_EQ(RowsOf(Out, "InteropIFD"), RowsOf(F, "InteropIFD"));
  EXPECT_EQ(RowsOf(Out, "ExifIFD"), RowsOf(F, "ExifIFD"));
}

// A lossless turn of a JPEG whose EXIF block is an IFD0 with an orientation
// only, every transform with the EXIF refreshed as the windows do: no EXIF
// directory without its required rows appears (exiftool finds no new fault),
// and no row beside the orientation and the thumbnail changes.
TEST(ExifRewrite, TurnsOfAnOrientationOnlyBlockAddNoBareExifDirectory) {
  lmrtest::TempDir D;
  TTiffBuilder BE(true);
  const std::string Src = JpegWithExif(D, "orient", BE.Build({BE.Short(274, 6)}));
  const auto Thumb = [](const std::string& R) {
    return R.find("Orientation") != std::string::npos || R.rfind("[IFD1]", 0) == 0 ||
           R.find("Thumbnail") != std::string::npos;
  };
  const auto Kept = [&](std::set<std::string> Rows) {
    std::erase_if(Rows, Thumb);
    return Rows;
  };
  struct TOp {
    const char* Name;
    std::function<bool(const std::string&, std::string&)> Run;
  };
  const TOp Ops[] = {
      {"rotate 90", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, -90, true, &W); }},
      {"rotate 180", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, 180, true, &W); }},
      {"rotate 270", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, 90, true, &W); }},
      {"flip horizontal",
       [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdHorizontal, true, &W); }},
      {"flip vertical", [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdVertical, true, &W); }},
  };
  const auto WarnBefore = Warnings(Src);
  const auto RowsBefore = Kept(TagRows(Src));
  for (const TOp& Op : Ops) {
    SCOPED_TRACE(Op.Name);
    const std::string F = D.file(std::string(Op.Name) + ".jpg");
    fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
    std::string Why;
    ASSERT_TRUE(Op.Run(F, Why)) << Why;
    for (const auto& W : Warnings(F)) EXPECT_TRUE(WarnBefore.count(W)) << "new warning: " << W;
    EXPECT_EQ(RowsOf(F, "ExifIFD"), "");
    EXPECT_EQ(Differences(RowsBefore, Kept(TagRows(F))), "");
    // A thumbnail made for the file is a screen picture of 72 dpi.
    const std::string T = Exif(F, {"-n", "-IFD1:XResolution"});
    EXPECT_TRUE(T.empty() || T == "72\n") << T;
  }
}

namespace {

// ---- maker notes through every save, and the pointers they hold ----

// A note of one directory whose entries are Ents (tag, type, count, value
// bytes in the note's order; values over 4 bytes stored after the
// directory). Offsets count from the note's first byte when Own, else from
// the TIFF header; the last value is left out of the note's announced length
// by Outside bytes (a camera that stores one value behind its note).
struct TNoteEnt {
  uint16_t Tag, Type;
  uint32_t Count;
  Bytes Value;
};

struct TNoteSpec {
  std::string Sig;
  std::vector<TNoteEnt> Ents;
  bool Own = false;
  uint32_t Outside = 0;
};

std::function<Bytes(uint32_t)> MakeNote(const TTiffBuilder& T, TNoteSpec S) {
  return [&T, S](uint32_t At) {
    Bytes N(S.Sig.begin(), S.Sig.end());
    auto Add = [&N](const Bytes& B) { N.insert(N.end(), B.begin(), B.end()); };
    uint32_t Values = uint32_t(N.size()) + 2 + 12 * uint32_t(S.Ents.size()) + 4;
    Bytes Tail;
    Add(T.U16(uint16_t(S.Ents.size())));
    for (const TNoteEnt& E : S.Ents) {
      Add(T.U16(E.Tag));
      Add(T.U16(E.Type));
      Add(T.U32(E.Count));
      if (E.Value.size() <= 4) {
        Bytes F = E.Value;
        F.resize(4, 0);
        Add(F);
      } else {
        Add(T.U32((S.Own ? 0 : At) + Values + uint32_t(Tail.size())));
        Tail.insert(Tail.end(), E.Value.begin(), E.Value.end());
      }
    }
    Add(T.U32(0));
    Add(Tail);
    return N;
  };
}

Bytes Text(const std::string& S) {
  Bytes B(S.begin(), S.end());
  B.push_back(0);
  return B;
}

// A headerless Samsung-style note: offsets count from the note's start.
TNoteSpec SamsungNote(const TTiffBuilder& T) {
  Bytes Wizard;
  for (uint16_t V : {1, 4, 4, 4, 5}) {
    const Bytes B = T.U16(V);
    Wizard.insert(Wizard.end(), B.begin(), B.end());
  }
  return {"", {{0x0001, 7, 4, {'0', '1', '0', '0'}}, {0x0021, 3, 5, Wizard}, {0xA003, 3, 1, T.U16(28)}}, true};
}

// A Canon-style note (offsets from the TIFF header) whose last value lies
// after the note.
TNoteSpec CanonNote(const TTiffBuilder&) {
  const Bytes Outside = Text("OUTSIDE-THE-NOTE-VALUE-0123456789abcdef");
  return {"", {{0x0006, 2, 14, Text("Canon EOS BIG")}, {0x0007, 2, 23, Text("Firmware Version 9.9.9")},
               {0x7777, 2, uint32_t(Outside.size()), Outside}},
          false, uint32_t(Outside.size())};
}

// A little-endian or big-endian "QVC" note (offsets from the TIFF header).
TNoteSpec CasioNote(const TTiffBuilder& T) {
  Bytes Size = T.U16(640);
  const Bytes H = T.U16(480);
  Size.insert(Size.end(), H.begin(), H.end());
  return {std::string("QVC\0\0\0", 6),
          {{0x0002, 3, 2, Size}, {0x0008, 3, 1, T.U16(1)}, {0x2001, 2, 16, Text("CASIO ABC123   ")}}};
}

std::string TiffFile(const lmrtest::TempDir& D, const std::string& Name, const Bytes& Tiff) {
  const std::string F = D.file(Name + ".tif");
  lmrtest::WriteFileBytes(F, Tiff);
  return F;
}

// An Olympus camera TIFF whose note names as its camera type the page's
// ImageDescription, stored before 300 KB of strip data (too far for the note
// and its values to move as one span).
Bytes FarValueTiff(TTiffBuilder& T) {
  const std::string Type = "CAMERA-TYPE-9";
  // Twelve entries put the first value, the description, at 8 + 2 + 144 + 4.
  constexpr uint32_t kDescriptionAt = 158;
  const auto Inner = PlainNote(T, std::string("OLYMP\0\1\0", 8), 0x0207, "OTHER-TYPE-1", 0x0200);
  const auto Note = [Inner, &T, Type](uint32_t At) {
    Bytes N = Inner(At);
    const size_t Field = 8 + 2 + 2 * 12;
    const Bytes Count = T.U32(uint32_t(Type.size() + 1)), Off = T.U32(kDescriptionAt);
    std::copy(Count.begin(), Count.end(), N.begin() + ptrdiff_t(Field + 4));
    std::copy(Off.begin(), Off.end(), N.begin() + ptrdiff_t(Field + 8));
    return N;
  };
  const TDir Page = {T.Short(256, 600), T.Short(257, 500), T.Short(258, 8), T.Short(259, 1), T.Short(262, 1),
                     T.Ascii(270, Type), T.Ascii(271, "OLYMPUS IMAGING CORP."), T.Blob(273, Bytes(300000, 0x80)),
                     T.Short(277, 1), T.Short(278, 500), T.Long(279, 300000), T.Dir(34665, ExifDirWithNote(T, Note))};
  return T.Build(Page);
}

// A camera file (TIFF page or JPEG) with the note Spec and Make.
std::string NoteFile(const lmrtest::TempDir& D, const std::string& Name, bool Jpeg, TTiffBuilder& T,
                     const std::string& Make, const TNoteSpec& Spec) {
  const Bytes Tiff = CameraTiff(T, Make, ExifDirWithNote(T, MakeNote(T, Spec), Spec.Outside));
  return Jpeg ? JpegWithExif(D, Name, Tiff) : TiffFile(D, Name, Tiff);
}

}  // namespace

// Every maker-note row comes through a save to JPEG and to TIFF and through
// a position written in place, as exiftool reads them: notes whose offsets
// count from their own start, notes with a value stored after them, a
// little-endian "QVC" note, a Pentax note with its own header. Each used to
// lose values on a save (count 0, or no rows at all) or be refused.
TEST(ExifSave, MakerNotesComeThroughEverySave) {
  lmrtest::TempDir D;
  TTiffBuilder LE(false), BE(true);
  struct TRow {
    const char* Name;
    std::function<std::string()> Make;
    const char* Group;
  };
  const TRow Rows[] = {
      {"Samsung, TIFF, little-endian", [&] { return NoteFile(D, "samsung-le", false, LE, "SAMSUNG", SamsungNote(LE)); },
       "Samsung"},
      {"Samsung, JPEG, big-endian", [&] { return NoteFile(D, "samsung-be", true, BE, "SAMSUNG", SamsungNote(BE)); },
       "Samsung"},
      {"Canon, value after the note, JPEG", [&] { return NoteFile(D, "canon", true, LE, "Canon", CanonNote(LE)); },
       "Canon"},
      {"Canon, value after the note, TIFF", [&] { return NoteFile(D, "canon", false, LE, "Canon", CanonNote(LE)); },
       "Canon"},
      {"QVC note, little-endian, TIFF",
       [&] { return NoteFile(D, "casio", false, LE, "CASIO COMPUTER CO.,LTD.", CasioNote(LE)); }, "Casio"},
      {"QVC note, big-endian, JPEG",
       [&] { return NoteFile(D, "casio", true, BE, "CASIO COMPUTER CO.,LTD.", CasioNote(BE)); }, "Casio"},
      {"Pentax, TIFF", [&] { return TiffFile(D, "pentax", CameraTiff(BE, "PENTAX", ExifDirWithNote(BE, [](uint32_t) { return PentaxNote(); }))); },
       "Pentax"},
      {"Olympus, value before the note, TIFF",
       [&] { return TiffFile(D, "oly", CameraTiff(BE, "OLYMPUS IMAGING CORP.", ExifDirWithNote(BE, NoteWithValueOutside(BE)))); },
       "Olympus"},
      {"Olympus, value before the strips, TIFF", [&] { return TiffFile(D, "oly-far", FarValueTiff(BE)); },
       "Olympus"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = R.Make();
    const std::string Before = RowsOf(F, R.Group);
    ASSERT_NE(Before.find('\n'), std::string::npos) << "exiftool reads no " << R.Group << " rows";
    for (const char* Ext : {".jpg", ".tif"}) {
      const std::string Out = D.file(std::string("saved") + Ext);
      ASSERT_EQ(SaveAgain(F, Out), "") << Ext;
      EXPECT_EQ(RowsOf(Out, R.Group), Before) << Ext;
    }
    std::string Why;
    ASSERT_TRUE(GpsTag(F, 10, 20, Why)) << Why;
    EXPECT_EQ(RowsOf(F, R.Group), Before) << "position";
  }
}

namespace {

// A camera JPEG whose maker note (Spec, with its start and length entries
// Start and Length, in the note's directory or in the sub-directory SubDir)
// addresses a small JPEG appended after the main picture; the preview's
// bytes into Preview.
std::string PreviewFile(const lmrtest::TempDir& D, const std::string& Name, TTiffBuilder& T, const std::string& Make,
                        TNoteSpec Spec, uint16_t SubDir, uint16_t Start, uint16_t Length, Bytes& Preview) {
  Preview = lmrtest::ReadFileBytes(MakeJpeg(D, Name + "-preview", 16, 8, {}));
  const Bytes Main = lmrtest::ReadFileBytes(MakeJpeg(D, Name + "-src", 32, 24, {}));
  const auto Build = [&](uint32_t At) {
    TNoteSpec S = Spec;
    const std::vector<TNoteEnt> Pair = {{Start, 4, 1, T.U32(At)}, {Length, 4, 1, T.U32(uint32_t(Preview.size()))}};
    if (SubDir == 0) {
      S.Ents.insert(S.Ents.end(), Pair.begin(), Pair.end());
      std::sort(S.Ents.begin(), S.Ents.end(), [](const TNoteEnt& A, const TNoteEnt& B) { return A.Tag < B.Tag; });
      return CameraTiff(T, Make, ExifDirWithNote(T, MakeNote(T, S)));
    }
    // The sub-directory's bytes as a value of the note; its entry points at
    // them as a LONG, as the camera-settings directory is stored.
    const auto Note = [&T, S, Pair, SubDir](uint32_t NoteAt) {
      TNoteSpec Outer = S;
      Bytes Sub = T.U16(uint16_t(Pair.size()));
      for (const TNoteEnt& E : Pair) {
        for (const Bytes& B : {T.U16(E.Tag), T.U16(E.Type), T.U32(E.Count), E.Value}) Sub.insert(Sub.end(), B.begin(), B.end());
      }
      const Bytes Zero = T.U32(0);
      Sub.insert(Sub.end(), Zero.begin(), Zero.end());
      Outer.Ents.push_back({SubDir, 7, uint32_t(Sub.size()), Sub});
      Bytes N = MakeNote(T, Outer)(NoteAt);
      // The entry as a LONG offset of the sub-directory.
      const size_t Entry = S.Sig.size() + 2 + 12 * S.Ents.size();
      const Bytes Type = T.U16(4), Count = T.U32(1);
      std::copy(Type.begin(), Type.end(), N.begin() + ptrdiff_t(Entry + 2));
      std::copy(Count.begin(), Count.end(), N.begin() + ptrdiff_t(Entry + 4));
      return N;
    };
    return CameraTiff(T, Make, ExifDirWithNote(T, Note));
  };
  // The TIFF header stands 12 bytes into the file (SOI, APP1 head, "Exif");
  // the preview right after the main picture's EOI.
  const size_t MainLen = 12 + Build(0).size() + Main.size() - 2;
  Bytes File = lmrtest::ReadFileBytes(JpegWithExif(D, Name, Build(uint32_t(MainLen - 12))));
  File.insert(File.end(), Preview.begin(), Preview.end());
  const std::string F = D.file(Name + ".jpg");
  lmrtest::WriteFileBytes(F, File);
  return F;
}

// The bytes every PreviewImageStart/PreviewImageLength pair exiftool reads
// addresses (it gives the start as a place in the file), one per pair.
std::vector<Bytes> PointedAt(const std::string& File) {
  const Bytes B = lmrtest::ReadFileBytes(File);
  std::istringstream In(ExifTool({"-n", "-a", "-s3", "-PreviewImageStart", "-PreviewImageLength", File}));
  std::vector<uint64_t> V;
  for (uint64_t X; In >> X;) V.push_back(X);
  std::vector<Bytes> R;
  for (size_t i = 0; i + 1 < V.size(); i += 2) {
    const uint64_t At = V[i];
    R.push_back(At + V[i + 1] <= B.size() ? Bytes(B.begin() + ptrdiff_t(At), B.begin() + ptrdiff_t(At + V[i + 1]))
                                          : Bytes());
  }
  return R;
}

}  // namespace

// A maker note's pointer to a preview appended after the main picture
// follows the preview when a position makes the EXIF block longer and when a
// lossless turn changes the picture's length (it used to keep its value and
// address other bytes); the rewrite check refuses a rewrite that leaves it
// behind.
TEST(MakerNotePointers, PreviewFollowsEveryRewrite) {
  lmrtest::TempDir D;
  TTiffBuilder LE(false), BE(true);
  const TNoteSpec Olympus = {std::string("OLYMP\0\1\0", 8), {{0x0207, 2, 6, Text("D4029")}}};
  struct TFixture {
    const char* Name;
    TTiffBuilder& T;
    const char* Make;
    TNoteSpec Spec;
    uint16_t SubDir, Start, Length;
  };
  // One row per pair of the maker-note pointer table.
  const TFixture Fixtures[] = {
      {"Olympus note", LE, "OLYMPUS IMAGING CORP.", Olympus, 0, 0x0088, 0x0089},
      {"Olympus camera settings", BE, "OLYMPUS IMAGING CORP.", Olympus, 0x2020, 0x0101, 0x0102},
      {"Epson note", LE, "SEIKO EPSON CORP.", {std::string("EPSON\0\1\0", 8), {{0x0207, 2, 6, Text("E4029")}}}, 0,
       0x0088, 0x0089},
      {"QVC note", BE, "CASIO COMPUTER CO.,LTD.", CasioNote(BE), 0, 0x0004, 0x0003},
      {"Pentax AOC note, little-endian", LE, "PENTAX",
       {std::string("AOC\0II", 6), {{0x0000, 1, 4, {4, 0, 0, 0}}, {0x0229, 2, 8, Text("7654321")}}}, 0, 0x0004,
       0x0003},
      {"Pentax AOC note, big-endian", BE, "PENTAX",
       {std::string("AOC\0MM", 6), {{0x0000, 1, 4, {4, 0, 0, 0}}, {0x0229, 2, 8, Text("7654321")}}}, 0, 0x0004,
       0x0003},
  };
  struct TOp {
    const char* Name;
    std::function<bool(const std::string&, std::string&)> Run;
  };
  const TOp Ops[] = {
      {"position", [](const std::string& F, std::string& W) { return GpsTag(F, -33.865, 151.2, W); }},
      {"rotate 90", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, -90, false, &W); }},
      {"flip horizontal",
       [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdHorizontal, true, &W); }},
  };
  for (const TFixture& Fx : Fixtures) {
    Bytes Preview;
    const std::string Src = PreviewFile(D, "preview", Fx.T, Fx.Make, Fx.Spec, Fx.SubDir, Fx.Start, Fx.Length, Preview);
    ASSERT_EQ(PointedAt(Src), std::vector<Bytes>{Preview}) << Fx.Name << ": the fixture's pointer";
    for (const TOp& Op : Ops) {
      SCOPED_TRACE(std::string(Fx.Name) + ", " + Op.Name);
      const std::string F = D.file("turned.jpg");
      fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
      std::string Why;
      ASSERT_TRUE(Op.Run(F, Why)) << Why;
      EXPECT_EQ(PointedAt(F), std::vector<Bytes>{Preview});
      for (const auto& W : Warnings(F)) EXPECT_EQ(W.find("Preview"), std::string::npos) << W;
    }
    // A Save writes the picture alone, without the preview behind it: the
    // note's pointer would address other bytes of the new file (it used to
    // be kept, or the Save refused), so the pair is cleared and the Save
    // says so; every other row of the note comes through.
    const auto NoPreview = [](const std::string& Rows) {
      std::string R;
      std::istringstream In(Rows);
      for (std::string L; std::getline(In, L);)
        if (L.find("Preview") == std::string::npos) R += L + "\n";
      return R;
    };
    for (const char* Ext : {".jpg", ".tif"}) {
      SCOPED_TRACE(std::string(Fx.Name) + ", save " + Ext);
      const std::string Out = D.file(std::string("saved") + Ext);
      TIEBitmap B;
      TDerorIrIO IO(&B);
      ASSERT_TRUE(IO.LoadFromFile(Src, true)) << IO.LastError();
      IO.SaveToFile(Out);
      ASSERT_FALSE(IO.Aborting()) << IO.LastError();
      const std::string Said = IEFormat("maker-note entries 0x%04X and 0x%04X", unsigned(Fx.Start), unsigned(Fx.Length));
      const std::vector<std::string> Warned = IO.LastWarnings();
      EXPECT_TRUE(std::any_of(Warned.begin(), Warned.end(), [&](const std::string& W) {
                                return W.find(Said) != std::string::npos && W.find("pointer was cleared") != std::string::npos;
                              }));
      for (const Bytes& P : PointedAt(Out)) EXPECT_TRUE(P.empty());
      EXPECT_EQ(NoPreview(ExifTool({"-a", "-G1", "-s", "-n", "-MakerNotes:all", Out})),
                NoPreview(ExifTool({"-a", "-G1", "-s", "-n", "-MakerNotes:all", Src})));
    }

    // The net: the rewritten file with the pointer put back where it was.
    const std::string F = D.file("tagged.jpg");
    fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
    std::string Why;
    ASSERT_TRUE(GpsTag(F, 1, 2, Why)) << Why;
    const Bytes Old = lmrtest::ReadFileBytes(Src);
    Bytes New = lmrtest::ReadFileBytes(F);
    EXPECT_EQ(IECheckRewrite(Old.data(), Old.size(), New.data(), New.size(), TIERewriteCheck::Gps()), "") << Fx.Name;
    const auto Header = [](const Bytes& B) { return std::string(B.begin(), B.end()).find(std::string("Exif\0\0", 6)) + 6; };
    const Bytes OldStart = Fx.T.U32(uint32_t(Old.size() - Preview.size() - Header(Old))),
                NewStart = Fx.T.U32(uint32_t(New.size() - Preview.size() - Header(New)));
    const auto At = std::search(New.begin(), New.end(), NewStart.begin(), NewStart.end());
    ASSERT_NE(At, New.end()) << Fx.Name;
    std::copy(OldStart.begin(), OldStart.end(), At);
    EXPECT_NE(IECheckRewrite(Old.data(), Old.size(), New.data(), New.size(), TIERewriteCheck::Gps()).find("pointer"),
              std::string::npos)
        << Fx.Name;
  }
}

// A Pentax K-5 style photo ("AOC\0II" note, PreviewImageStart counted from
// the TIFF header, the preview after the picture's end): a position and every
// turn kept the start's value, which then addressed bytes of the main
// picture (exit 0, exiftool -validate OK). The preview exiftool extracts is
// the same bytes after each; a Save clears the pair and says so.
TEST(MakerNotePointers, PentaxPreviewAfterThePicture) {
  lmrtest::TempDir D;
  const std::string Src = lmrtest::FixturePath("lossless/pentax-preview-after-eoi-le.jpg");
  const auto Preview = [](const std::string& F) { return ExifTool({"-b", "-PreviewImage", F}); };
  const std::string Before = Preview(Src);
  ASSERT_EQ(Before.size(), 5180u);
  ASSERT_EQ(Before.substr(0, 2), "\xFF\xD8");
  struct TOp {
    const char* Name;
    std::function<bool(const std::string&, std::string&)> Run;
  };
  const TOp Ops[] = {
      {"position", [](const std::string& F, std::string& W) { return GpsTag(F, 12.5, -45.25, W); }},
      {"rotate 90", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, -90, false, &W); }},
      {"rotate 180", [](const std::string& F, std::string& W) { return JpegRotateFileLossless(F, 180, true, &W); }},
      {"flip vertical",
       [](const std::string& F, std::string& W) { return JpegFlipFileLossless(F, fdVertical, false, &W); }},
  };
  for (const TOp& Op : Ops) {
    SCOPED_TRACE(Op.Name);
    const std::string F = D.file("k5.jpg");
    fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    std::string Why;
    ASSERT_TRUE(Op.Run(F, Why)) << Why;
    EXPECT_EQ(Preview(F), Before);
    EXPECT_EQ(Exif(F, {"-Pentax:SerialNumber"}), "7654321\n");
  }
  for (const char* Ext : {".jpg", ".tif"}) {
    SCOPED_TRACE(Ext);
    const std::string Out = D.file(std::string("k5-saved") + Ext);
    ASSERT_EQ(SaveAgain(Src, Out), "");
    EXPECT_EQ(Preview(Out), "");
    // Cleared: no length (exiftool gives the start as a place in the file,
    // the EXIF block's own place for a start of 0).
    EXPECT_EQ(Exif(Out, {"-n", "-PreviewImageLength"}), "0\n");
    EXPECT_EQ(Exif(Out, {"-Pentax:SerialNumber"}), "7654321\n");
  }
}

// A preview kept among the note's own values, its pointer counted from the
// TIFF header: a save moves the note and the pointer with it (a TIFF save
// used to leave the pointer at the old place).
TEST(MakerNotePointers, PreviewInsideTheNoteMovesWithIt) {
  lmrtest::TempDir D;
  TTiffBuilder LE(false);
  const Bytes Preview = lmrtest::ReadFileBytes(MakeJpeg(D, "inner-preview", 16, 8, {}));
  const std::string Sig("OLYMP\0\1\0", 8);
  const auto Note = [&LE, Preview, Sig](uint32_t At) {
    // The preview is the first value, right after the four entries.
    const uint32_t First = At + uint32_t(Sig.size()) + 2 + 4 * 12 + 4;
    return MakeNote(LE, {Sig,
                         {{0x0081, 7, uint32_t(Preview.size()), Preview},
                          {0x0088, 4, 1, LE.U32(First)},
                          {0x0089, 4, 1, LE.U32(uint32_t(Preview.size()))},
                          {0x0207, 2, 6, Text("D4029")}}})(At);
  };
  const std::string Src = JpegWithExif(D, "inner", CameraTiff(LE, "OLYMPUS IMAGING CORP.", ExifDirWithNote(LE, Note)));
  ASSERT_EQ(PointedAt(Src), std::vector<Bytes>{Preview});
  for (const char* Ext : {".jpg", ".tif"}) {
    const std::string Out = D.file(std::string("saved") + Ext);
    ASSERT_EQ(SaveAgain(Src, Out), "") << Ext;
    EXPECT_EQ(PointedAt(Out), std::vector<Bytes>{Preview}) << Ext;
  }
}

// A JPEG with a Photoshop segment saved as TIFF: its resources go to the
// page's Photoshop row (but the IPTC records, which have a row of their own,
// their digest and the old picture's thumbnail), and the IPTC records keep
// their version and their order (the envelope record first).
TEST(ExifRewrite, PhotoshopSegmentGoesIntoTheTiffPage) {
  lmrtest::TempDir D;
  const auto Resource = [](uint16_t Id, const Bytes& Data) {
    Bytes R = {'8', 'B', 'I', 'M', uint8_t(Id >> 8), uint8_t(Id), 0, 0, 0, 0, uint8_t(Data.size() >> 8),
               uint8_t(Data.size())};
    R.insert(R.end(), Data.begin(), Data.end());
    if (Data.size() % 2 != 0) R.push_back(0);
    return R;
  };
  const Bytes Iptc = {0x1C, 1, 90, 0, 3, 0x1B, '%', 'G', 0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 120, 0, 5, 'B', 'o', 'a', 't', 's'};
  Bytes Payload = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  for (const Bytes& R : {Resource(0x03ED, {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1}), Resource(0x0404, Iptc),
                         Resource(0x0425, Bytes(16, 0xAB)),
                         Resource(0x0421, {0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 'P', 0, 'S', 0, 0, 0, 0, 0, 0, 0, 1})})
    Payload.insert(Payload.end(), R.begin(), R.end());
  const Bytes J = lmrtest::ReadFileBytes(MakeJpeg(D, "plain", 32, 24, {}));
  Bytes Out(J.begin(), J.begin() + 2);
  const size_t L = Payload.size() + 2;
  Out.insert(Out.end(), {0xFF, 0xED, uint8_t(L >> 8), uint8_t(L)});
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  Out.insert(Out.end(), J.begin() + 2, J.end());
  const std::string F = D.file("photoshop.jpg"), T = D.file("saved.tif");
  lmrtest::WriteFileBytes(F, Out);
  ASSERT_EQ(SaveAgain(F, T), "");
  EXPECT_EQ(Exif(T, {"-n", "-IPTC:all"}), ".%G\n4\nBoats\n");  // exiftool shows the escape as a dot
  EXPECT_EQ(Exif(T, {"-n", "-Photoshop:WriterName", "-Photoshop:IPTCDigest"}), "PS\n");
  EXPECT_NE(Exif(T, {"-Photoshop:XResolution"}), "");  // the resolution resource, as the picture's
  // Records changed in the program and saved as JPEG: the segment's other
  // resources stay beside them.
  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFile(F, true)) << IO.LastError();
  IO.Params().SetIPTC_Photoshop(120, "Ships");
  const std::string S = D.file("edited.jpg");
  IO.SaveToFile(S);
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  EXPECT_EQ(Exif(S, {"-n", "-IPTC:Caption-Abstract", "-IPTC:ApplicationRecordVersion", "-Photoshop:WriterName"}),
            "Ships\n4\nPS\n");
}
