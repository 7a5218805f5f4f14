// Video files for the image input/output components: single frames of AVI
// and other media files for TDerorIrIO, every frame for TDerorIrMIO, and AVI
// writing, over the media layer (platform/media).
//
// TIEVideoIO holds the open AVI file (read or write) and the open media file
// of one TDerorIrIO and acts on that component's image, parameters, abort
// flag and reason. IEInstallVideoHooks puts the load hooks of the front
// (LoadAVIFrame, LoadMediaFrame), the media frame counter and the
// multi-image component's video rows in place.
#pragma once

#include <cstdint>
#include <string>

#include "platform/media/ieaviwriter.h"
#include "platform/media/iemediareader.h"

class TDerorIrIO;

enum TIECreateAVIFileResult {
  ieaviOK = 0,
  ieaviNOCOMPRESSOR = 1,
  ieaviMEMORY = 2,
  ieaviUNSUPPORTED = 3,
  ieaviUNKNOWNERROR = 4
};

// Chooses the encoder when AVI creation is given no code: the program's
// dialog of IEAVIEncoders(). True with the code, false when the user
// cancelled. Null: no choice is offered (creation then fails).
using TIEChooseAVIEncoder = bool (*)(std::string& FourCC);
extern TIEChooseAVIEncoder IEChooseAVIEncoder;

class TIEVideoIO {
public:
  explicit TIEVideoIO(TDerorIrIO& IO) : fIO(IO) {}
  ~TIEVideoIO();
  TIEVideoIO(const TIEVideoIO&) = delete;
  TIEVideoIO& operator=(const TIEVideoIO&) = delete;

  // Reading: the frame count (0 and Aborting on failure: a file that cannot
  // be opened, without video, or with no frames or no frame time).
  int OpenAVIFile(const std::string& FileName);
  bool IsOpenAVI() const { return fAVI.IsOpen(); }
  // Frame FrameIndex into the component's image; false (Aborting, with the
  // reason) outside 0..count-1 or when it cannot be decoded.
  bool LoadFromAVI(int FrameIndex);
  // Ends reading, or finishes the AVI being written: the file takes its
  // name only when every frame was written (else Aborting, with the reason,
  // and an older file of that name stays as it was).
  void CloseAVIFile();

  // Writing. Raises EIEException "Only WAV supported for AVI audio" for a
  // sound file that is not a .wav, and "Unable to open WAV file" when it
  // cannot be read. Anything but ieaviOK sets Aborting.
  TIECreateAVIFileResult CreateAVIFile(const std::string& FileName, double Rate, const std::string& Codec,
                                       const std::string& WavFilename);
  // Appends the component's image as the next frame; a failed frame sets
  // Aborting and fails the file.
  void SaveToAVI();

  int OpenMediaFile(const std::string& FileName);
  bool IsOpenMediaFile() const { return fMedia.IsOpen(); }
  bool LoadFromMediaFile(int FrameIndex);
  void CloseMediaFile() { fMedia.Close(); }

  // The front's single frames (one call per frame): the open reader of the
  // last call is taken over when it read the same, unchanged file, and
  // KeepReaders hands this object's readers on to the next call.
  void ReuseKeptReaders() { fReuse = true; }
  void KeepReaders();

private:
  TDerorIrIO& fIO;
  bool fReuse = false;
  TIEMediaReader fAVI, fMedia;
  TIEAVIWriter fWriter;
  bool fWriting = false;
  bool Failed(const std::string& Reason);
  int OpenReader(TIEMediaReader& Reader, const std::string& FileName);
  bool LoadFrame(TIEMediaReader& Reader, int FrameIndex);
};

// Installs the hooks; LibFolder is the program's library folder (ending in
// "/"), from which the libraries are loaded on first use.
void IEInstallVideoHooks(const std::string& LibFolder);
