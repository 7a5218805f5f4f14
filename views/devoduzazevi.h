// DEvoduZaZevi: the vector view. An image view (its layers included) with
// vector objects drawn over the background image: lines, polylines, boxes,
// ellipses, texts, memos and bitmaps (codecs/document/ievectorfile.h). It
// reads and writes the objects file (type 25) and the vector file with
// layers (type 27), draws the objects at the view's zoom, and can draw them
// into its background.
//
// Texts are sized in points at the objects' resolution (Objects().DpiX/Y),
// which follows the attached I/O component's DpiX and DpiY (UpdateDpi).
#pragma once

#include <string>

#include "codecs/document/ievectorfile.h"
#include "derorirview.h"

class QPainter;

class DEvoduZaZevi : public TDerorIrView {
  Q_OBJECT
public:
  explicit DEvoduZaZevi(QWidget* Parent = nullptr);

  TIEVObjects& Objects() { return fObjects; }
  int ObjectsCount() const { return int(fObjects.Items.size()); }
  // Appends an object; returns its index.
  int AddNewObject(const TIEVObject& Object);
  // Smooth edges when drawing the objects (on by default).
  bool Antialias = true;

  // ---- files (each load fails with a reason in Progress; the view's
  // objects and layers are then as they were) ----
  // Objects file: replaces the objects, or adds them with Append.
  bool LoadFromStreamIEV(TStream& Stream, TProgressRec& Progress, bool Append = false);
  // Writes all objects, or object Index when Index >= 0 (a negative Index
  // means all).
  void SaveToStreamIEV(TStream& Stream, int Index = -1);
  // Vector file: replaces the layers (the background takes the first) and
  // the objects.
  bool LoadFromStreamAll(TStream& Stream, TProgressRec& Progress);
  void SaveToStreamAll(TStream& Stream, int ImageCompression = -1);
  // The file forms write through an atomic replace: false, with the reason
  // in Reason when given, when the file could not be written (the original
  // untouched).
  bool SaveToFileIEV(const std::string& FileName, int Index = -1, std::string* Reason = nullptr);
  bool SaveToFileAll(const std::string& FileName, int ImageCompression = -1, std::string* Reason = nullptr);


  // ---- TIEView ----
  void UpdateDpi(int DpiX, int DpiY) override;

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  TIEVObjects fObjects;
};

// Draws Objects with P, whose coordinates are the background's pixels.
void IEVObjectsPaint(QPainter& P, const TIEVObjects& Objects, bool Antialias);
// Draws Objects into Target (converted to ie24RGB; an alpha channel is kept
// and takes the objects' coverage).
void IEVObjectsDrawTo(TIEBitmap& Target, const TIEVObjects& Objects, bool Antialias);
