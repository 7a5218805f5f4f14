// The resize run: target names, the checks before the first write, and the
// work on each file.
#include "fResizeRun.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "derorirproc.h"
#include "front/deroririo.h"
#include "front/iecounts.h"
#include "front/ieinject.h"
#include "record/iefiletypes.h"
#include "sysutils.h"
#include "record/ioparams.h"

namespace {

// The first occurrence of What in Text, ASCII letters in any case; npos
// when there is none.
size_t FindNoCase(const std::string& Text, const std::string& What) {
  return UpperCase(Text).find(UpperCase(What));
}

std::string ReplaceFirstNoCase(std::string Text, const std::string& What, const std::string& With) {
  const size_t At = FindNoCase(Text, What);
  if (At != std::string::npos) Text.replace(At, What.size(), With);
  return Text;
}

// One spelling per file: the folder and links resolved, so that "/a/./b"
// and a link to "/a/b" meet "/a/b". A name that cannot be resolved stands
// as it is.
std::string PathKey(const std::string& Name) {
  std::error_code Ec;
  const std::filesystem::path P = std::filesystem::weakly_canonical(Name, Ec);
  return Ec ? Name : P.lexically_normal().string();
}

// Bits per sample the pixel format holds.
int SampleBits(TIEPixelFormat F) {
  switch (F) {
    case ie1g: return 1;
    case ie16g:
    case ie48RGB: return 16;
    case ie32f: return 32;
    default: return 8;
  }
}

// "PNG" for "a/b.png".
std::string ExtensionWord(const std::string& FileName) {
  const std::string Ext = ExtractFileExt(FileName);
  return UpperCase(Ext.empty() ? Ext : Ext.substr(1));
}

int FrameCount(const std::string& FileName) {
  try {
    return GetFileFrameCount(FileName);
  } catch (const std::exception&) {
    return 0;  // the load tells why the file cannot be read
  }
}

}  // namespace

std::string ResizeBuildTargetName(const std::string& Source, const std::string& Pattern) {
  const std::string Ext = ExtractFileExt(Source);
  std::string Base = ExtractFileName(Source);
  if (!Ext.empty()) Base = ReplaceFirstNoCase(Base, Ext, "");
  const std::string Bare = Ext.empty() ? Ext : Ext.substr(1);
  const std::string Name = ReplaceFirstNoCase(ReplaceFirstNoCase(Pattern, "{FN}", Base), "{EXT}", Bare);
  return IncludeTrailingPathDelimiter(ExtractFileDir(Source)) + Name;
}

std::string ResizeTarget(const std::string& Source, const TResizeChoice& Choice) {
  switch (Choice.SaveMode) {
    case rsvFolder: return IncludeTrailingPathDelimiter(Trim(Choice.Folder)) + ExtractFileName(Source);
    case rsvPattern: return ResizeBuildTargetName(Source, Choice.Pattern);
    default: return Source;
  }
}

TResizeFailure ResizeCheckTargets(const std::vector<std::string>& Sources, const std::vector<std::string>& Targets) {
  std::map<std::string, size_t> SourceAt, TargetAt;
  for (size_t i = 0; i < Sources.size(); ++i) SourceAt.emplace(PathKey(Sources[i]), i);
  for (size_t i = 0; i < Targets.size() && i < Sources.size(); ++i) {
    const std::string Key = PathKey(Targets[i]);
    if (auto [It, New] = TargetAt.emplace(Key, i); !New)
      return {"MsgResizeTargetTwice", Targets[i], Sources[It->second] + "\r\n" + Sources[i]};
    const auto Same = SourceAt.find(Key);
    if (Same != SourceAt.end() && Same->second != i) return {"MsgResizeTargetIsSource", Sources[i], Targets[i]};
    // Saving over itself keeps one picture of a file that holds several.
    if (Same != SourceAt.end() && FrameCount(Sources[i]) > 1) return {"MsgResizeMultiPage", Sources[i], ""};
    if (FileExists(Targets[i]) && !IEFileIsWritable(Targets[i])) return {"MsgResizeReadOnly", Targets[i], ""};
  }
  return {};
}

TResizeFailure ResizeFile(TDerorIrIO& IO, TDerorIrProc& Proc, const std::string& Source, const std::string& Target,
                          const TResizeChoice& Choice) {
  // The pixels stay as stored, so that the orientation the file's EXIF
  // data gives, which the save keeps, still fits them.
  IO.Params().SetEnableAdjustOrientation(false);
  // The file's own pixel format (16 bits, grey, CMYK...), so that the save
  // writes the depth and colour kind it had rather than 8-bit RGB: an
  // overwrite must not lower a master.
  IO.Params().NativePixelFormat = true;
  try {
    if (!IO.LoadFromFile(Source, true) || IO.Aborting()) return {"MsgResizeLoadError", Source, IO.LastError()};
  } catch (const std::exception& E) {
    return {"MsgResizeLoadError", Source, E.what()};
  }
  const TIEBitmap& B = *IO.GetIEBitmap();
  // A reader that gives fewer bits per sample than the file holds (PNG
  // colour is read with 8): a master is not written over with less.
  const int Held = SampleBits(B.PixelFormat());
  if (Choice.SaveMode == rsvOverwrite && IO.Params().BitsPerSample > Held)
    return {"MsgResizeSaveError", Target,
            ExtensionWord(Target) + ": the file has " + IntToStr(IO.Params().BitsPerSample) +
                " bits per sample and its picture is read with " + IntToStr(Held) + "; it is left as it was"};
  try {
    if (Choice.SizeMode == rsmFixed) {
      // The longer side is the one that becomes Pixels.
      if (std::max(B.Width(), B.Height()) < Choice.Pixels)
        return {"MsgResizeError", Source, IntToStr(B.Width()) + " x " + IntToStr(B.Height())};
      Proc.Resample(Choice.Pixels, Choice.Pixels, rfLanczos3, true);
    } else {
      Proc.Resample(Choice.Percent / 100.0, rfLanczos3);
    }
    IO.SaveToFile(Target, 0);
  } catch (const std::exception& E) {
    return {"MsgResizeSaveError", Target, E.what()};
  }
  if (IO.Aborting()) return {"MsgResizeSaveError", Target, IO.LastError()};
  return {};
}

TResizeFailure ResizeFiles(TDerorIrIO& IO, TDerorIrProc& Proc, const std::vector<std::string>& Sources,
                           const TResizeChoice& Choice, const std::function<void(int Done)>& Progress) {
  std::vector<std::string> Targets;
  for (const std::string& S : Sources) Targets.push_back(ResizeTarget(S, Choice));
  if (TResizeFailure F = ResizeCheckTargets(Sources, Targets); F.Failed()) return F;
  // Every target's format has a writer, or nothing is written.
  for (const std::string& T : Targets) {
    std::string Reason;
    if (!IO.WriterAvailable(T, &Reason)) return {"MsgResizeSaveError", T, Reason};
  }
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (TResizeFailure F = ResizeFile(IO, Proc, Sources[i], Targets[i], Choice); F.Failed()) return F;
    if (Progress) Progress(int(i + 1));
  }
  return {};
}
