// Helpers of the DICOM tests: fixtures made with the dcmtk tools, loading
// through the reader, and the source samples a decode must give back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/dicom/iedicomread.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "testsupport.h"

namespace dicomtest {

// The image a fixture holds.
struct TFixture {
  int W = 9, H = 6, Spp = 1, BA = 8, BS = 8, Signed = 0, Planar = 0, Frames = 1;
  std::string Photo = "MONOCHROME2";
  std::string SopClass = "SecondaryCaptureImageStorage";
  std::string Extra;  // further dump lines
};

// Sample s (over all frames, samples interleaved or planar as stored) of
// the fixture, within BS bits (two's complement for signed data).
uint32_t SourceSample(const TFixture& S, int64_t s);
// The stored pixel bytes (little endian).
std::vector<uint8_t> SourceBytes(const TFixture& S);
// Writes the fixture as explicit VR little endian with dump2dcm, then
// converts it with Tool and Args when Tool is not empty ("IN" and "OUT"
// stand for the file names). Returns the final file.
std::string MakeDicom(lmrtest::TempDir& Dir, const TFixture& S, const std::string& Name, const std::string& Tool = "",
                      const std::vector<std::string>& Args = {});

struct TLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  bool Ok() const { return !Aborting; }
};
// Loads frame Index of the file (or bytes) with the given range mode.
void LoadFile(TLoad& L, const std::string& Path, int Index = 0, TIEDicomRange Range = iedrSetBlackWhite,
              bool Preview = false);
void LoadBytes(TLoad& L, const std::vector<uint8_t>& Bytes, int Index = 0);
// The lines of dciodvfy's verdict on the file that report an error (and
// of dcmdump's complaints), empty for a valid object.
std::string ValidatorErrors(const std::string& Path);
// The value of one element as dcmdump shows it ("[...]" or "=Name").
std::string DumpValue(const std::string& Dump, const std::string& Tag);
// The samples of a PNM file of dcm2pnm or dcmj2pnm (P2 ASCII, P5, P6).
std::vector<uint32_t> ReadPnm(const std::string& Path);

}  // namespace dicomtest
