// The resize run without its window: target names, the checks made before
// anything is written, and the load, resample and save of each file. The
// resize dialog runs it on the main window's selection; the benchmark runs it
// on generated files.
//
// A run stops at the first file that fails and tells which file and why. The
// checks before the first write refuse a run whose targets collide, whose
// target would replace another selected file, whose target is a read-only
// file, that would save a file of several pages or frames over itself
// (only one picture would be kept), or whose format has no writer. Files are written through the library's
// atomic replace, so a failing save leaves its target as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TDerorIrIO;
class TDerorIrProc;

enum TResizeSizeMode { rsmPercent = 0, rsmFixed = 1 };
enum TResizeSaveMode { rsvFolder = 0, rsvPattern = 1, rsvOverwrite = 2 };

struct TResizeChoice {
  TResizeSizeMode SizeMode = rsmPercent;
  int Percent = 100;  // 1..100
  int Pixels = 0;     // fixed size: the longer side becomes this
  TResizeSaveMode SaveMode = rsvFolder;
  std::string Folder;   // rsvFolder: the folder as typed (trimmed here)
  std::string Pattern;  // rsvPattern: "{FN}" and "{EXT}" are replaced once each
};

// Why a run stopped: a key of the language file's messages, the file it is
// about and the library's reason (may be empty).
struct TResizeFailure {
  std::string Key, File, Reason;
  bool Failed() const { return !Key.empty(); }
};

// The pattern's name for Source, in Source's folder: "{FN}" becomes the file
// name without its extension (the first occurrence of the extension removed,
// in any case), "{EXT}" the extension without its dot; each is found in any
// case and only its first occurrence is replaced.
std::string ResizeBuildTargetName(const std::string& Source, const std::string& Pattern);

// Where Source is saved under Choice.
std::string ResizeTarget(const std::string& Source, const TResizeChoice& Choice);

// The checks made before any file is written; the first problem found.
TResizeFailure ResizeCheckTargets(const std::vector<std::string>& Sources, const std::vector<std::string>& Targets);

// Loads Source through IO, resizes it by Choice with Proc (attached to IO's
// bitmap) and saves it as Target in the format of Target's extension (else
// the loaded file's), with the parameters the load left.
TResizeFailure ResizeFile(TDerorIrIO& IO, TDerorIrProc& Proc, const std::string& Source, const std::string& Target,
                          const TResizeChoice& Choice);

// The whole run over Sources in their order: the checks, then every file.
// Done(i) is called after file i was saved.
TResizeFailure ResizeFiles(TDerorIrIO& IO, TDerorIrProc& Proc, const std::vector<std::string>& Sources,
                           const TResizeChoice& Choice, const std::function<void(int Done)>& Progress = {});
