#pragma once
#include <string>
class QTreeWidget; class TIOParams; class TIEBitmap;
struct TImageInfoSource {
  std::string sFilename;          // empty for an image pasted from the clipboard
  TIOParams* Params = nullptr;    // the parameters of the window's view
  TIEBitmap* Bitmap = nullptr;    // the view's bitmap
  bool bMakerNotes = false;       // show the maker-note node
};
void SetupImageInfoTree(QTreeWidget& Tree);                          // columns, headers, look
void FillImageInfo(QTreeWidget& Tree, const TImageInfoSource& Src);  // builds or refreshes the nodes
