// TDerorIrProc: edits of one bitmap (rotation, flips, red-eye removal) with
// an undo history of whole-image snapshots. A snapshot is taken before an
// edit while AutoUndo is set; the history keeps at most UndoLimit steps and
// drops the oldest beyond that.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "iebitmap.h"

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
  // Removes red eyes inside the rectangle (X1, Y1) .. (X2, Y2) (ends
  // excluded, clipped to the image): a pixel whose red clearly dominates
  // gets the mean of green and blue as its red. Non-RGB images are made
  // 24-bit first.
  void RemoveRedEyes(int X1, int Y1, int X2, int Y2);
  // The number of distinct colours of the attached image (0 without one).
  int64_t CalcImageNumColors() const;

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
  struct TStep {
    std::string Caption;
    std::unique_ptr<TIEBitmap> Image;
  };
  TIEBitmap* fBitmap;
  int fUndoLimit = 1;
  std::deque<TStep> fUndo;  // front: most recent
};
