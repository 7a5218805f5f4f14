// TFFPlayer: plays one video file. A reader thread demultiplexes, a video
// and an audio thread decode; sound goes through SDL2 (audio only, the
// program's own signal handling kept) after resampling to 16-bit stereo, and
// the sound's position drives the clock the pictures follow; a file without
// sound (or without an audio device) runs on the system clock.
//
// The libraries are loaded at run time: FFmpeg through the media loader
// (iemedia.h), libswresample and SDL2 by this unit, each from the program's
// library folder first and then from the system, and only in the major
// version the program was built with.
//
// Nothing of the player's own threads reaches the owner directly: they queue
// events and call OnWake (from any thread); the owner then runs
// DispatchEvents on its own thread, which calls the On... handlers there.
// The picture to show is taken with Frame() on the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Seek flags: sfAny lands on the exact frame at the position (decoding from
// the key frame before it), without it the key frame at or before the
// position is shown; sfBackward is accepted for callers that pass it (a
// seek always starts from the key frame before the position).
enum TSeekFlag { sfBackward = 1, sfAny = 2 };

// States reported through OnState: playing, paused (by the owner), and
// paused at the end of the file on its last picture.
enum TPlayState { psPlay, psPause, psEnd };

// One decoded picture, 32 bits per pixel in the byte order B, G, R, 255.
struct TFFFrame {
  int Width = 0, Height = 0, Stride = 0;
  // The shape it is shown in: the coded size times the pixel aspect.
  int DisplayWidth = 0, DisplayHeight = 0;
  int64_t PTS = 0;  // microseconds from the start of the file
  std::vector<uint8_t> Pixels;
};

class TFFPlayer {
public:
  TFFPlayer();
  ~TFFPlayer();
  TFFPlayer(const TFFPlayer&) = delete;
  TFFPlayer& operator=(const TFFPlayer&) = delete;

  // ---- libraries (once per process) ----
  // Loads FFmpeg, libswresample and SDL2 from Folder (ending in "/") first,
  // then the system's. False with the reason in LastErrMsg (a library that
  // is missing, lacks a function or has another major version).
  bool LoadAVLib(const std::string& Folder);
  static bool AVLibLoaded();
  // Starts SDL's audio subsystem; false (reason in LastErrMsg) when there is
  // no usable audio driver: the player then plays without sound.
  bool InitSDL();
  // The audio output devices (empty before InitSDL).
  std::vector<std::string> AudioDevices() const;
  // Tests: replaces the system's list of devices (empty function: the
  // system's list again).
  static void SetAudioDeviceListForTests(std::function<std::vector<std::string>()> List);

  // The device the next opened file plays on; empty or unknown: the
  // default device.
  std::string AudioDevice;
  // Largest side and largest picture (pixels) a file may declare or decode;
  // 0 lifts the bound.
  int64_t MaxSide = 0, MaxPixels = 0;

  // ---- events ----
  std::function<void()> OnWake;
  std::function<void(int64_t Duration, int FrameWidth, int FrameHeight, int ScreenWidth, int ScreenHeight)> OnFileOpen;
  std::function<void()> OnOpenFailed;
  std::function<void(int64_t Position)> OnPosition;
  std::function<void(TPlayState State)> OnState;
  std::function<void()> OnFrame;  // Frame() holds a new picture
  // Runs the handlers of the queued events on the calling thread.
  void DispatchEvents();

  // ---- playing ----
  // Opens FileName, paused on its first picture or playing. False with the
  // reason in LastErrMsg; either way the outcome is queued as OnFileOpen or
  // OnOpenFailed.
  bool TryOpen(const std::string& FileName, bool Paused);
  bool Opened() const;
  // Playing <-> paused; at the end of the file, playing starts again from
  // the beginning.
  void TogglePause();
  bool Paused() const;
  // Ends the threads (joined before it returns), closes the file and drops
  // every queued event.
  void Stop();
  // Seeks to Position (microseconds from the start); with Wait the call
  // returns once the picture at the position is shown.
  void Seek(int64_t Position, int Flags, bool Wait);
  // The position of the picture shown last (of the sound for a file without
  // pictures), microseconds.
  int64_t CurrentPTS() const;
  // 0 (silent) .. 128 (as decoded); 64 at start.
  void SetAudioVolume(int Volume);
  int AudioVolume() const;
  std::shared_ptr<const TFFFrame> Frame() const;
  // Pictures skipped because they were late, since the file was opened.
  int64_t DroppedFrames() const;

  std::string LastErrMsg;

private:
  struct TImpl;
  std::unique_ptr<TImpl> f;
};
