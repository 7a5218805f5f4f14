// The image window's information tree: a two-column QTreeWidget (label,
// value) with a file node, an EXIF node and, when maker notes are switched
// on, a node with the camera maker's notes (Canon or Nikon). Labels and
// coded values come from the language file; values from the view's
// parameters, its bitmap and the file on disk.
//
// The tree keeps its own state on the widget (built or not, the kind of
// image its file node was built for, the maker-note kind shown), so the
// window only calls these functions: SetupImageInfoTree once, FillImageInfo
// when the tree is first shown, after every load while it is visible, and
// when the user expands a node (QTreeWidget::itemExpanded). FillImageInfo
// changes the expansion of nodes itself and ignores the calls those changes
// cause.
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
// The size of the picture as shown, "640 x 480": an animated GIF's logical
// screen (its first frame may cover only part of it), else OriginalWidth x
// OriginalHeight (a single-frame GIF's frame, which is shown alone).
std::string StoredSizeText(const TIOParams& P);
// Makes the view's parameters describe a pasted image instead of the file
// shown before: the bitmap's size, no file, no metadata, the default
// resolution, one image.
void DescribePastedImage(TIOParams& P, const TIEBitmap& Bitmap);
void FillImageInfo(QTreeWidget& Tree, const TImageInfoSource& Src);  // builds or refreshes the nodes

#include <cstdint>
class TStringList;

// Whether FillImageInfo has built the tree (the first showing builds it;
// showing it again only refills it).
bool ImageInfoTreeBuilt(const QTreeWidget& Tree);
// The maker-note kind the tree shows: 1 Canon, 2 Nikon, -1 none.
int ImageInfoMakerNotes(const QTreeWidget& Tree);

// Where the texts and the maker list come from: the main window's sLangFile
// and slMakerNotes ("canon=1", "nikon=2"). Tests set both; calling it with
// nullptr for both returns to the main window's.
void SetImageInfoTextSource(const std::string* LangFile, const TStringList* MakerNotes);

// Value as a fraction with a denominator of 10^Digits (Digits 0..18)
// reduced by the factors 2 to 10: 0.004 -> 1/250, 1/3 -> 333333/1000000 for
// 6 digits. The numerator is Value x 10^Digits truncated toward zero and
// held to the 64-bit range; NaN gives 0/1.
void DecimalToFraction(double Value, int Digits, int64_t& Numerator, int64_t& Denominator);
// "numerator/denominator" of DecimalToFraction(Value, 6).
std::string ExposureTimeToText(double Value);
// "1536 Bytes / 1.500 KB" (the user's decimal separator); -1 (no file)
// gives "-1 Bytes / -1 Bytes".
std::string ImageInfoFileSizeText(int64_t Size);
// "16 Million (24 Bits pro Pixel)": the colour count a pixel format can hold,
// in the units of the texts Thousand and Million when large.
std::string ImageInfoColorCountText(int PixelFormat, int BitCount, const std::string& Thousand,
                                    const std::string& Million);
