// Helpers of the PNG tests: PNG files built chunk by chunk (zlib for the
// image data), decoding through the image library and through PIL.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "record/ieiolib.h"
#include "rasterhelpers.h"

namespace pngtest {

// Every test finds the codec library in the build's program folder.
class TProgramFolder : public ::testing::Environment {
public:
  void SetUp() override { IESetProgramFolder(LMR_TEST_PROGRAM_DIR); }
};
inline ::testing::Environment* const ProgramFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new TProgramFolder);

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& B, uint32_t V) {
  for (int s = 24; s >= 0; s -= 8) B.push_back(uint8_t(V >> s));
}

// A chunk with its length and CRC.
inline void Chunk(Bytes& B, const char* Type, const Bytes& Data) {
  Put32(B, uint32_t(Data.size()));
  const size_t Start = B.size();
  B.insert(B.end(), Type, Type + 4);
  B.insert(B.end(), Data.begin(), Data.end());
  Put32(B, uint32_t(crc32(0, B.data() + Start, uInt(B.size() - Start))));
}

inline Bytes Ihdr(uint32_t W, uint32_t H, int Depth, int Color, int Interlace = 0) {
  Bytes D;
  Put32(D, W);
  Put32(D, H);
  D.insert(D.end(), {uint8_t(Depth), uint8_t(Color), 0, 0, uint8_t(Interlace)});
  return D;
}

inline Bytes Deflate(const Bytes& Raw) {
  uLongf n = compressBound(uLong(Raw.size()));
  Bytes Out(n);
  compress2(Out.data(), &n, Raw.data(), uLong(Raw.size()), 6);
  Out.resize(n);
  return Out;
}

// A whole file: signature, IHDR, the extra chunks before IDAT, one IDAT of
// the deflated filtered rows, IEND.
inline Bytes MakePng(const Bytes& IhdrData, const Bytes& RawRows, const std::vector<std::pair<std::string, Bytes>>& Extra = {}) {
  Bytes B = {137, 80, 78, 71, 13, 10, 26, 10};
  Chunk(B, "IHDR", IhdrData);
  for (const auto& E : Extra) Chunk(B, E.first.c_str(), E.second);
  Chunk(B, "IDAT", Deflate(RawRows));
  Chunk(B, "IEND", {});
  return B;
}

// Filter-0 rows of Rows x RowBytes bytes, each byte from F(row, column).
template <class F>
Bytes RawRows(int Rows, int RowBytes, F&& Value) {
  Bytes R;
  for (int y = 0; y < Rows; y++) {
    R.push_back(0);
    for (int x = 0; x < RowBytes; x++) R.push_back(uint8_t(Value(y, x)));
  }
  return R;
}

// Decodes each file with PIL into RGBA: 16-bit samples by their high byte,
// a 16-bit grey tRNS value matched on the whole sample, a low-depth grey
// tRNS value (1-bit ones too) scaled to 8 bits as the samples are (PIL
// compares it unscaled).
inline std::map<std::string, rastertest::TRgba> PilDecodeRgba(const std::vector<std::string>& Files) {
  lmrtest::TempDir dir;
  std::string list;
  for (const auto& f : Files) list += f + "\n";
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "out = sys.argv[1]\n"
      "for i, line in enumerate(sys.stdin.read().splitlines()):\n"
      "    try:\n"
      "        im = Image.open(line); im.load()\n"
      "        if im.mode in ('I', 'I;16', 'I;16B'):\n"
      "            t = im.info.get('transparency')\n"
      "            b = bytearray()\n"
      "            for v in im.getdata():\n"
      "                g = v >> 8; b += bytes((g, g, g, 0 if v == t else 255))\n"
      "            data = bytes(b)\n"
      "        elif im.mode in ('L', '1') and 'transparency' in im.info and open(line, 'rb').read(25)[24] < 8:\n"
      "            d = open(line, 'rb').read(25)[24]\n"
      "            t = im.info['transparency'] * 255 // ((1 << d) - 1)\n"
      "            b = bytearray()\n"
      "            for g in im.getdata(): b += bytes((g, g, g, 0 if g == t else 255))\n"
      "            data = bytes(b)\n"
      "        else:\n"
      "            data = im.convert('RGBA').tobytes()\n"
      "        with open('%s/%d.raw' % (out, i), 'wb') as f:\n"
      "            f.write(b'%d %d\\n' % im.size)\n"
      "            f.write(data)\n"
      "    except Exception as e:\n"
      "        pass\n";
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", script, dir.path()}, list);
  std::map<std::string, rastertest::TRgba> result;
  for (size_t i = 0; i < Files.size(); ++i) {
    std::ifstream in(dir.file(std::to_string(i) + ".raw"), std::ios::binary);
    if (!in) continue;
    rastertest::TRgba p;
    in >> p.W >> p.H;
    in.get();
    p.Px.resize(size_t(p.W) * p.H * 4);
    in.read(reinterpret_cast<char*>(p.Px.data()), std::streamsize(p.Px.size()));
    result[Files[i]] = std::move(p);
  }
  return result;
}

// Runs a python script with PIL and returns its standard output.
inline std::string Pil(const std::string& Script, const std::vector<std::string>& Args = {}) {
  std::vector<std::string> A = {"-c", "from PIL import Image\nimport sys\n" + Script};
  A.insert(A.end(), Args.begin(), Args.end());
  return lmrtest::RunToolOk(lmrtest::kPython, A).out;
}

}  // namespace pngtest
