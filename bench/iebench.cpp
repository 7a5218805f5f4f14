// iebench: times the image library's hot paths and prints one line per case.
//
//   iebench [--repeat N] [--size WxH] [--folder DIR] [FILE...]
//
// Cases:
// - every format the registry lists as writable: encode of a generated image
//   (SaveToStream) and decode of the result (LoadFromStream), when a codec
//   for it is installed; JPEG also decoded at 1/2, 1/4 and 1/8;
// - content detection of each encoded image;
// - lossless JPEG rotation of the encoded JPEG, when the codec offers it;
// - each FILE: full load (LoadFromFile) and parameters-only read;
// - --folder DIR: thumbnails of every file of the folder (160 x 120).
// The time shown is the median of the repetitions, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "imageio/deroririo.h"
#include "imageio/iecodecs.h"
#include "imageio/ieregistry.h"
#include "imageio/iesettings.h"
#include "imageio/iethumbload.h"
#include "imageio/params/ioparams.h"
#include "rtlstreams.h"
#include "sysutils.h"

namespace {

int gRepeat = 5;

// Runs Body gRepeat times (after one untimed warm-up) and prints the median.
// Body answers false when the case cannot run; the reason is printed instead.
void Case(const std::string& Name, const std::function<bool()>& Body, const std::string& Note = "") {
  try {
    if (!Body()) {
      std::printf("%-40s not available%s%s\n", Name.c_str(), Note.empty() ? "" : ": ", Note.c_str());
      return;
    }
    std::vector<double> Ms;
    for (int i = 0; i < gRepeat; i++) {
      auto T0 = std::chrono::steady_clock::now();
      Body();
      auto T1 = std::chrono::steady_clock::now();
      Ms.push_back(std::chrono::duration<double, std::milli>(T1 - T0).count());
    }
    std::sort(Ms.begin(), Ms.end());
    std::printf("%-40s %12.4f ms  (median of %d)\n", Name.c_str(), Ms[Ms.size() / 2], gRepeat);
  } catch (const Exception& E) {
    std::printf("%-40s failed: %s\n", Name.c_str(), E.Message.c_str());
  } catch (const std::exception& E) {
    std::printf("%-40s failed: %s\n", Name.c_str(), E.what());
  }
}

// A photo-like test image: smooth gradients with some texture.
void MakeImage(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; y++) {
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < W; x++) {
      double t = std::sin(x * 0.05) * std::cos(y * 0.03);
      Row[3 * x] = uint8_t((x * 255) / std::max(1, W - 1));
      Row[3 * x + 1] = uint8_t((y * 255) / std::max(1, H - 1));
      Row[3 * x + 2] = uint8_t(127.5 + 127.5 * t);
    }
  }
}

std::string TypeName(int FileType) {
  TIEFileFormatInfo* Info = GetFormatInfo(FileType);
  std::string N = Info != nullptr ? Info->SuitableExtension() : "";
  return N.empty() ? "type " + std::to_string(FileType) : N;
}

void CodecCases(int W, int H) {
  TIEBitmap Source;
  MakeImage(Source, W, H);
  std::vector<int> Types;
  for (const auto& Info : IEGetGlobalSettings().FileFormats)
    if (Info != nullptr && Info->WriteFunction != nullptr && !Info->Extensions.empty()) Types.push_back(Info->FileType);

  std::string Size = std::to_string(W) + "x" + std::to_string(H);
  for (int T : Types) {
    const std::string Name = TypeName(T);
    TMemoryStream Encoded;
    bool Saved = false;
    Case(Name + " encode " + Size, [&] {
      TIEBitmap B;
      B.Assign(Source);
      TDerorIrIO IO(&B);
      Encoded.Clear();
      IO.SaveToStream(Encoded, T);
      Saved = !IO.Aborting() && Encoded.Size() > 0;
      return Saved;
    }, "no codec writes it");
    if (!Saved) continue;

    Case(Name + " decode " + Size, [&] {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      Encoded.SetPosition(0);
      return IO.LoadFromStream(Encoded, T) && !IO.Aborting();
    }, "no codec reads it");

    Case(Name + " detect", [&] {
      Encoded.SetPosition(0);
      return DetectStreamFormat(Encoded) != 0;
    }, "not recognised by content");

    if (T == ftJPEG) {
      const std::pair<TIOJPEGScale, const char*> Scales[] = {
          {ioJPEG_HALF, "1/2"}, {ioJPEG_QUARTER, "1/4"}, {ioJPEG_EIGHTH, "1/8"}};
      for (auto [Scale, Label] : Scales) {
        Case(Name + " decode " + Size + " at " + Label, [&, Scale = Scale] {
          TIEBitmap B;
          TDerorIrIO IO(&B);
          IO.Params().JPEG_Scale = Scale;
          Encoded.SetPosition(0);
          return IO.LoadFromStream(Encoded, T) && !IO.Aborting();
        });
      }
      std::string Tmp = "/tmp/iebench-" + std::to_string(::getpid()) + ".jpg";
      Case("jpeg lossless rotate 90 " + Size, [&] {
        if (IECodecs.JpegRotateFileLossless == nullptr) return false;
        Encoded.SaveToFile(Tmp);
        return IECodecs.JpegRotateFileLossless(Tmp, 90, false);
      }, "no lossless transform installed");
      DeleteFile(Tmp);
    }
  }
}

void FileCases(const std::string& FileName) {
  Case("load " + ExtractFileName(FileName), [&] {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    return IO.LoadFromFile(FileName, true) && !IO.Aborting();
  }, "the file does not load");
  Case("params " + ExtractFileName(FileName), [&] {
    TDerorIrIO IO;
    return IO.ParamsFromFile(FileName, false) && !IO.Aborting();
  }, "the file's parameters do not load");
}

void FolderCase(const std::string& Folder) {
  std::vector<std::string> Files;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D)) {
      std::string F = IncludeTrailingPathDelimiter(Folder) + E->d_name;
      if (FileExists(F)) Files.push_back(F);
    }
    closedir(D);
  }
  std::sort(Files.begin(), Files.end());
  int Loaded = 0;
  Case("thumbnails of " + std::to_string(Files.size()) + " files", [&] {
    Loaded = 0;
    for (const std::string& F : Files) {
      try {
        TMemoryStream S;
        S.LoadFromFile(F);
        TIEBitmap B;
        if (LoadScaledImageFromStream(B, S, 0, 160, 120, true, nullptr)) Loaded++;
      } catch (const Exception&) {
      }
    }
    return !Files.empty();
  }, "the folder holds no file");
  if (!Files.empty()) std::printf("%-40s %d of %zu loaded\n", "", Loaded, Files.size());
}

int Usage() {
  std::fprintf(stderr, "usage: iebench [--repeat N] [--size WxH] [--folder DIR] [FILE...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int W = 1920, H = 1080;
  std::string Folder;
  std::vector<std::string> Files;
  for (int i = 1; i < argc; i++) {
    std::string A = argv[i];
    if (A == "--repeat" && i + 1 < argc) {
      if (!TryStrToInt(argv[++i], gRepeat) || gRepeat < 1 || gRepeat > 10000) return Usage();
    } else if (A == "--size" && i + 1 < argc) {
      std::string S = argv[++i];
      size_t X = S.find('x');
      if (X == std::string::npos || !TryStrToInt(S.substr(0, X), W) || !TryStrToInt(S.substr(X + 1), H) || W < 1 ||
          H < 1 || W > 30000 || H > 30000)
        return Usage();
    } else if (A == "--folder" && i + 1 < argc) {
      Folder = argv[++i];
    } else if (A.rfind("--", 0) == 0) {
      return Usage();
    } else {
      Files.push_back(A);
    }
  }
  CodecCases(W, H);
  for (const std::string& F : Files) FileCases(F);
  if (!Folder.empty()) FolderCase(Folder);
  return 0;
}
