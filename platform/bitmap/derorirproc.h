// TDerorIrProc: edits of one bitmap (rotation, flips, resampling, red-eye
// removal) with an undo history of whole-image snapshots. A snapshot is taken
// before an edit while AutoUndo is set; the history keeps at most UndoLimit
// steps and drops the oldest beyond that.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "iebitmap.h"
#include "iecipher.h"

enum TIEAntialiasMode { ierFast, ierBilinear, ierBicubic };

class TDerorIrProc {
public:
  explicit TDerorIrProc(TIEBitmap* Bitmap = nullptr) : fBitmap(Bitmap) {}
  TDerorIrProc(const TDerorIrProc&) = delete;
  TDerorIrProc& operator=(const TDerorIrProc&) = delete;

  TIEBitmap* AttachedBitmap() const { return fBitmap; }
  void SetAttachedBitmap(TIEBitmap* Bitmap) { fBitmap = Bitmap; }

  // Take a snapshot before each edit.
  bool AutoUndo = true;
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int Value);

  // Turns the image by Angle degrees counter-clockwise. Only multiples of 90
  // are supported (others raise EIEException); Antialias and Background do
  // not matter for them.
  void Rotate(double Angle, TIEAntialiasMode Antialias = ierFast, int32_t Background = -1);
  void Flip(TFlipDir Direction);
  // Scales the image by Factor (finite, above 0): each side becomes its
  // length times Factor rounded to the nearest whole pixel (a half goes to
  // the even neighbour), and at least 1. A size that stays the same leaves
  // the pixels as they are. Raises EIEException for a bad factor or a side
  // beyond the largest image.
  void Resample(double Factor, TResampleFilter Filter);
  // Scales the image to NewWidth x NewHeight (each at least 1, else
  // EIEException). With MaintainAspectRatio the image is fitted inside that
  // box with its aspect kept: the side that meets the box gets the box's
  // length, the other is rounded as above.
  void Resample(int NewWidth, int NewHeight, TResampleFilter Filter, bool MaintainAspectRatio = false);
  // Removes red eyes inside the rectangle (X1, Y1) .. (X2, Y2) (ends
  // excluded, clipped to the image): a pixel whose red clearly dominates
  // gets the mean of green and blue as its red. Non-RGB images are made
  // 24-bit first.
  void RemoveRedEyes(int X1, int Y1, int X2, int Y2);
  // The number of distinct colours of the attached image (0 without one).
  int64_t CalcImageNumColors() const;

  // ---- cipher ----
  // Enciphers (Decrypt: deciphers) the pixel bytes and the alpha plane of
  // the attached image with the key of Passkey (8-bit text, its bytes as
  // they stand) or with a 16-byte key. Any pixel format; nothing is
  // converted and nothing checks the password: a wrong one gives another
  // scrambled image. Raises EIEException when there is no image.
  void Encrypt(const std::string& Passkey, TIEEncryptionAlgorithm Algorithm);
  void Encrypt(const TIEKey128& Passkey, TIEEncryptionAlgorithm Algorithm);
  void Decrypt(const std::string& Passkey, TIEEncryptionAlgorithm Algorithm);
  void Decrypt(const TIEKey128& Passkey, TIEEncryptionAlgorithm Algorithm);
  // Row progress of the cipher (Sender: this processor), then 100 at the end.
  std::function<void(TDerorIrProc* Sender, int Percent)> OnProgress;
  std::function<void(TDerorIrProc* Sender)> OnFinishWork;

  // ---- undo ----
  void SaveUndo(const std::string& Caption);
  bool CanUndo() const { return !fUndo.empty(); }
  int UndoCount() const { return (int)fUndo.size(); }
  // Caption of step Index, 0 the most recent; "" out of range.
  std::string UndoCaptions(int Index) const;
  // Restores the most recent snapshot; nothing when there is none.
  void Undo();
  void ClearAllUndo() { fUndo.clear(); }

private:
  TIEBitmap& Target();
  void BeforeEdit(const char* Caption);
  void Cipher(const TIEKey128& Key, TIEEncryptionAlgorithm Algorithm, bool Decrypting);
  struct TStep {
    std::string Caption;
    std::unique_ptr<TIEBitmap> Image;
  };
  TIEBitmap* fBitmap;
  int fUndoLimit = 1;
  std::deque<TStep> fUndo;  // front: most recent
};
