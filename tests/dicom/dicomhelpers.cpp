/*
 * Builds DICOM files whose pixels are computed from the sample index, so a test can work out what
 * a decode must return without stored reference images. MakeDicom writes the bytes of SourceBytes
 * and a text dump, has dump2dcm join them and may pass the result through a second tool; LoadFile
 * and LoadBytes then run the reader into a TLoad. SourceSample serves both the writing and the
 * checking side, so a change to its formula moves both together. The other functions turn the
 * output of outside tools into text or samples to compare with.
 */
#include "dicomhelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/rtl/rtlstreams.h"

namespace dicomtest {

uint32_t SourceSample(const TFixture& S, int64_t s) {
  // A shift by 32 would be undefined, hence the separate full mask.
  const uint32_t mask = S.BS >= 32 ? 0xFFFFFFFFu : (1u << S.BS) - 1;
  // The product is formed in 64 bits before the shift. Sample 0 gives 7 * 2654435761 >> 9 =
  // 36291113, which is 41 in 8 bits and 553 in 12.
  return (uint32_t)((uint64_t)(s + 7) * 2654435761u >> 9) & mask;
}

std::vector<uint8_t> SourceBytes(const TFixture& S) {
  const int64_t n = (int64_t)S.W * S.H * S.Spp * S.Frames;
  std::vector<uint8_t> out;
  if (S.BA == 1) {
    out.assign((size_t)(n + 7) / 8, 0);
    // Bits fill each byte from the lowest up and run on across rows and frames without padding: 10
    // x 7 x 3 frames is 210 bits, so 27 bytes.
    for (int64_t i = 0; i < n; ++i)
      if (SourceSample(S, i) & 1) out[(size_t)(i >> 3)] |= (uint8_t)(1 << (i & 7));
  } else {
    const int bytes = S.BA / 8;
    for (int64_t i = 0; i < n; ++i)
      for (int b = 0; b < bytes; ++b) out.push_back((uint8_t)(SourceSample(S, i) >> (8 * b)));
  }
  // DICOM values have an even length, so those 27 bytes become 28.
  if (out.size() & 1) out.push_back(0);
  return out;
}

std::string MakeDicom(lmrtest::TempDir& Dir, const TFixture& S, const std::string& Name, const std::string& Tool,
                      const std::vector<std::string>& Args) {
  const std::string raw = Dir.file(Name + ".raw"), dump = Dir.file(Name + ".dump"), base = Dir.file(Name + ".base.dcm");
  lmrtest::WriteFileBytes(raw, SourceBytes(S));
  std::string d = "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =" + S.SopClass +
                  "\n(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n(0010,0010) PN [Doe^Jane]\n";
  d += "(0028,0002) US " + std::to_string(S.Spp) + "\n(0028,0004) CS [" + S.Photo + "]\n";
  if (S.Spp > 1) d += "(0028,0006) US " + std::to_string(S.Planar) + "\n";
  d += "(0028,0008) IS [" + std::to_string(S.Frames) + "]\n(0028,0010) US " + std::to_string(S.H) +
       "\n(0028,0011) US " + std::to_string(S.W) + "\n(0028,0100) US " + std::to_string(S.BA) +
       "\n(0028,0101) US " + std::to_string(S.BS) + "\n(0028,0102) US " + std::to_string(S.BS - 1) +
       "\n(0028,0103) US " + std::to_string(S.Signed) + "\n" + S.Extra;
  // The pixel line follows Extra directly, so a non-empty Extra has to end with a newline.
  d += std::string("(7fe0,0010) ") + (S.BA > 8 ? "OW" : "OB") + " =" + raw + "\n";
  lmrtest::WriteFileBytes(dump, d);
  lmrtest::RunToolOk("dump2dcm", {dump, base});
  if (Tool.empty()) return base;
  const std::string out = Dir.file(Name + ".dcm");
  std::vector<std::string> a;
  // The placeholders are replaced only where they are a whole argument.
  for (const std::string& x : Args) a.push_back(x == "IN" ? base : x == "OUT" ? out : x);
  lmrtest::RunToolOk(Tool, a);
  return out;
}

void LoadFile(TLoad& L, const std::string& Path, int Index, TIEDicomRange Range, bool Preview) {
  TFileStream f(Path, fmOpenRead);
  L.Params.DICOM_Range = Range;
  L.Params.SetImageIndex(Index);
  ReadDicomStream(f, L.Params, L.Bitmap, L.Progress, Preview);
}

void LoadBytes(TLoad& L, const std::vector<uint8_t>& Bytes, int Index) {
  TIEMemStream s(Bytes.data(), (int64_t)Bytes.size());
  L.Params.DICOM_Range = iedrSetBlackWhite;
  L.Params.SetImageIndex(Index);
  ReadDicomStream(s, L.Params, L.Bitmap, L.Progress, false);
}

std::string ValidatorErrors(const std::string& Path) {
  const lmrtest::ToolResult v = lmrtest::RunTool("dciodvfy", {Path});
  std::string errors;
  std::istringstream lines(v.out + v.err);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("Error", 0) == 0 || l.rfind("Abort", 0) == 0) errors += l + "\n";
  return errors + lmrtest::RunTool("dcmdump", {"-q", Path}).err;
}

std::string DumpValue(const std::string& Dump, const std::string& Tag) {
  const size_t at = Dump.find("(" + Tag + ") ");
  if (at == std::string::npos) return "(absent)";
  // Skips the brackets and blank around the tag (3 characters) and the two-letter VR with its
  // blank (3 more).
  const size_t from = at + Tag.size() + 6;
  std::string v = Dump.substr(from, Dump.find(" #", from) - from);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

std::vector<uint32_t> ReadPnm(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  f >> magic >> w >> h >> max;
  // Takes the single whitespace byte after the maximum, so that binary samples start at the right
  // byte.
  f.get();
  const size_t n = (size_t)w * h * (magic == "P6" ? 3 : 1);
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (magic == "P2") f >> v[i];
    else v[i] = (uint8_t)f.get();
  }
  return v;
}

}  // namespace dicomtest
