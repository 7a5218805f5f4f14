#include "fImageInfo.h"
#include "langtexts.h"

#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "fImageInfoInt.h"
#include "frmMainLMR.h"
#include "front/iecounts.h"
#include "record/ieexif.h"
#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "msgboxes.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/ienumcolors.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/sysutils.h"
#include "sharedroutines.h"
#include "skins.h"

namespace imageinfo {

const char* const kPropMakerNotes = "lmrInfoMakerNotes";

namespace {

// State kept on the tree: built once (the Tag of the tree), and the kind of
// image the file node was built for (its rows differ for a pasted image).
const char* const kPropBuilt = "lmrInfoBuilt";
const char* const kPropPasted = "lmrInfoPasted";
// Set while FillImageInfo runs: the expansions it makes call back.
const char* const kPropBusy = "lmrInfoBusy";

constexpr int kFileRows = 15, kPastedRows = 6, kExifRows = 61;

bool gTextOverride = false;
std::string gLangFile;
const TStringList* gMakers = nullptr;

std::string LangFile() {
  if (gTextOverride) return gLangFile;
  return fMainLMR != nullptr ? fMainLMR->sLangFile : std::string();
}

const TStringList& EmptyList() {
  static const TStringList Empty;
  return Empty;
}

}  // namespace

TInfoTexts::TInfoTexts() {
  const std::string f = LangFile();
  if (f.empty() || !FileExists(f)) return;
  try {
    fIni = std::make_unique<TMemIniFile>(f);
  } catch (const std::exception&) {
    fIni.reset();  // an unreadable file gives empty texts, as a missing one
  }
}

TInfoTexts::~TInfoTexts() = default;

std::string TInfoTexts::Msg(const std::string& Key) const {
  return fIni ? fIni->ReadString("MESSAGES", Key, "") : std::string();
}

void TInfoTexts::Section(const std::string& Name, TStringList& Lines) const {
  Lines.Clear();
  if (fIni) fIni->ReadSectionValues(Name, Lines);
}

const TStringList& TInfoTexts::Makers() const {
  if (gTextOverride) return gMakers != nullptr ? *gMakers : EmptyList();
  return fMainLMR != nullptr && fMainLMR->slMakerNotes ? *fMainLMR->slMakerNotes : EmptyList();
}

std::string FloatText(double Value) {
  std::string s = FloatToStr(Value);
  const char sep = IEUserLocale().DecimalSeparator;
  std::replace(s.begin(), s.end(), '.', sep);
  return s;
}

std::string Text8(const std::string& S) { return IsValidUtf8(S) ? S : AnsiToUtf8(S); }

void SetRow(QTreeWidgetItem* Node, int Index, const std::string& Value) {
  if (Node == nullptr || Index < 0 || Index >= Node->childCount()) return;
  // The column is narrower than many values: the tooltip shows them whole.
  QTreeWidgetItem* Row = Node->child(Index);
  Row->setText(1, QString::fromStdString(Value));
  Row->setToolTip(1, Row->text(1));
}

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }

// Fixed-point text with the user's decimal separator.
std::string FixedText(double Value, int Decimals) {
  std::string s = Format("%.*f", Decimals, Value);
  std::replace(s.begin(), s.end(), '.', IEUserLocale().DecimalSeparator);
  return s;
}

// A wide text taken up to its first NUL character.
std::string UpToNul(const std::string& S) { return S.substr(0, S.find('\0')); }

// The headers and the columns' widths; the second column keeps its width, so
// long values scroll horizontally.
void SetColumns(QTreeWidget& Tree, const TInfoTexts& T) {
  Tree.setColumnCount(2);
  Tree.setHeaderLabels({Q(T.Msg("MsgImgInfoCol1")), Q(T.Msg("MsgImgInfoCol2"))});
  Tree.setColumnWidth(0, 200);
  Tree.setColumnWidth(1, 350);
}

QTreeWidgetItem* AddNode(QTreeWidget& Tree, const std::string& Caption) {
  auto* n = new QTreeWidgetItem(&Tree);
  n->setText(0, Q(Caption));
  return n;
}

QTreeWidgetItem* AddRow(QTreeWidgetItem* Parent, const std::string& Label) {
  auto* r = new QTreeWidgetItem(Parent);
  r->setText(0, Q(Label));
  r->setToolTip(0, r->text(0));
  return r;
}

// The skin's sheet gives the tree its background and text but no colour for
// every second row, which would then be the platform's light grey under the
// skin's light text. That row takes the skin's background moved a little
// toward its text; without a skin the platform's colours stay.
void FollowSkin(QTreeWidget& Tree) {
  const TsSkinManager* Skin = fMainLMR != nullptr ? fMainLMR->sSkinManager1 : nullptr;
  if (Skin == nullptr || !Skin->Active()) {
    Tree.setStyleSheet(QString());
    return;
  }
  const QColor Base = Skin->Palette("pcEditBG", Tree.palette().color(QPalette::Base));
  const QColor Text = Skin->Palette("pcEditText", Tree.palette().color(QPalette::Text));
  constexpr double kStep = 0.07;
  auto Mix = [&](int B, int T) { return int(std::lround(B + (T - B) * kStep)); };
  const QColor Alternate(Mix(Base.red(), Text.red()), Mix(Base.green(), Text.green()), Mix(Base.blue(), Text.blue()));
  Tree.setStyleSheet(QStringLiteral("QTreeView { alternate-background-color: %1; }").arg(Alternate.name()));
}

// Clears the tree and adds the file node and the EXIF node with their rows,
// for a file or for a pasted image.
void BuildTree(QTreeWidget& Tree, const TImageInfoSource& Src, const TInfoTexts& T) {
  const bool pasted = Src.sFilename.empty();
  Tree.clear();
  SetColumns(Tree, T);
  QTreeWidgetItem* file = AddNode(Tree, T.Msg("MsgImInfoNode0"));
  const int n = pasted ? kPastedRows : kFileRows;
  const std::string key = pasted ? "MsgImgInfoPropPasted" : "MsgImgInfoProp";
  for (int i = 0; i < n; ++i) AddRow(file, T.Msg(key + std::to_string(i)));
  file->setExpanded(true);

  QTreeWidgetItem* exif = AddNode(Tree, T.Msg("MsgImInfoNode1"));
  if (pasted) {
    exif->setText(1, Q(T.Msg("MsgImgExifPropNoExif")));
  } else {
    TStringList lines;
    T.Section("EXIF", lines);
    if (lines.Count() == kExifRows) {
      for (int i = 0; i < kExifRows; ++i) AddRow(exif, lines.ValueFromIndex(i));
      exif->setExpanded(true);
    } else {
      ShowInfoMessage(T.Msg("MsgExifCount"), 0);
    }
  }
  Tree.setProperty(kPropBuilt, true);
  Tree.setProperty(kPropPasted, pasted);
  // The maker-note node went with the others: the next pass builds it anew.
  Tree.setProperty(kPropMakerNotes, -1);
}

std::string ColorsText(const TIEBitmap* Bmp, const TInfoTexts& T) {
  if (Bmp == nullptr) return {};
  return ImageInfoColorCountText(Bmp->PixelFormat(), Bmp->BitCount(), T.Msg("MsgExif1000"), T.Msg("MsgExif1000000"));
}

std::string NumColorsText(const TIEBitmap* Bmp) {
  return Bmp != nullptr ? IntToStr(IECalcImageNumColors(*Bmp)) : std::string();
}

std::string DpiText(const TIOParams& P) { return IntToStr(P.DpiX()) + " x " + IntToStr(P.DpiY()) + " DPI"; }

// The type with the JPEG quality estimate or the GIF version.
std::string FileTypeText(const TIOParams& P, const TInfoTexts& T) {
  std::string s = P.FileTypeStr();
  if (P.FileType == ftJPEG) {
    int32_t q = 0;
    try {
      q = EstimateJpegFileQuality(P.FileName);
    } catch (const std::exception&) {
      q = 0;  // the file went away after loading: no tables to estimate from
    }
    s += ", " + T.Msg("MsgImgJpegQuality") + ": " + IntToStr(q);
    if (P.JPEG_Progressive) s += ", " + T.Msg("MsgImgProgressive");
  } else if (P.FileType == ftGIF) {
    s += ", " + T.Msg("MsgImgGifVersion") + " " + P.GIF_Version;
  }
  return s;
}

std::vector<std::string> FileValues(const TImageInfoSource& Src, const TInfoTexts& T) {
  const TIOParams& P = *Src.Params;
  const TIEBitmap* B = Src.Bitmap;
  if (Src.sFilename.empty())
    return {T.Msg("MsgImgCLP"),
            IntToStr(P.Width()) + " x " + IntToStr(P.Height()),
            ColorsText(B, T),
            NumColorsText(B),
            DpiText(P),
            IntToStr(P.ImageCount())};
  return {P.FileName,
          Text8(P.EXIF_Copyright),
          DateTimeToText(GetFileDateByName(P.FileName)),
          FileTypeText(P, T),
          ImageInfoFileSizeText(GetFileSizeByName(P.FileName)),
          StoredSizeText(P) + " Pixel",
          IntToStr(P.Width()) + " x " + IntToStr(P.Height()) + " Pixel",
          ColorsText(B, T),
          NumColorsText(B),
          DpiText(P),
          UpToNul(P.EXIF_XPTitle),
          UpToNul(P.EXIF_XPComment),
          UpToNul(P.EXIF_XPAuthor),
          UpToNul(P.EXIF_XPKeywords),
          UpToNul(P.EXIF_XPSubject)};
}

// A GPS position; none (no reference) gives an empty text.
std::string GpsText(double Deg, double Min, double Sec, const std::string& Ref) {
  if (Ref.empty()) return {};
  return FixedText(Deg, 2) + "° " + FixedText(Min, 2) + "' " + FixedText(Sec, 2) + "'' " + Text8(Ref);
}

// The altitude; 0 without a reference is the value of a file that has none.
std::string GpsAltitudeText(const TIOParams& P) {
  return P.EXIF_GPSAltitudeRef.empty() && P.EXIF_GPSAltitude == 0 ? std::string() : FloatText(P.EXIF_GPSAltitude);
}

// The subject area's values as listed (two, three or four); the unused ones
// hold the absent value.
std::string SubjectAreaText(const TIOParams& P) {
  std::string area;
  for (int i = 0; i < 4; ++i)
    if (const int32_t v = P.GetEXIF_SubjectArea(i); v != kIEExifAbsent)
      area += (area.empty() ? "" : ", ") + IntToStr(v);
  return area;
}

// The EXIF rows. A tag the file lacks holds the parameters' absent value
// (-1; -1000 for the APEX values that may be negative; 0 for the sizes,
// resolutions and the orientation; no reference for a GPS position) and
// shows an empty row.
std::vector<std::string> ExifValues(const TIOParams& P) {
  auto I = [](int64_t v) { return v == kIEExifAbsent ? std::string() : IntToStr(v); };
  auto F = [](double v) { return v == kIEExifAbsent ? std::string() : FloatText(v); };
  auto A = [](double v) { return v == kIEExifAbsentAPEX ? std::string() : FloatText(v); };
  auto Z = [](double v) { return v == 0 ? std::string() : FloatText(v); };
  auto S = [](const std::string& s) { return Text8(s); };
  const std::string exposure = P.EXIF_ExposureTime > 0 ? ExposureTimeToText(P.EXIF_ExposureTime) + " sec" : "";
  return {S(P.EXIF_ImageDescription), S(P.EXIF_Make), S(P.EXIF_Model), Z(P.EXIF_Orientation()),
          Z(P.EXIF_XResolution()), Z(P.EXIF_YResolution()), S(P.EXIF_Software), S(P.EXIF_DateTime),
          S(P.EXIF_Copyright), exposure, F(P.EXIF_FNumber),
          I(P.EXIF_ExposureProgram), S(P.EXIF_ExifVersion), S(P.EXIF_DateTimeOriginal),
          S(P.EXIF_DateTimeDigitized), Z(P.EXIF_CompressedBitsPerPixel), A(P.EXIF_ShutterSpeedValue),
          F(P.EXIF_ApertureValue), A(P.EXIF_BrightnessValue), A(P.EXIF_ExposureBiasValue),
          A(P.EXIF_MaxApertureValue), F(P.EXIF_SubjectDistance), I(P.EXIF_MeteringMode), I(P.EXIF_LightSource),
          I(P.EXIF_Flash), F(P.EXIF_FocalLength), S(P.EXIF_SubsecTime), S(P.EXIF_SubsecTimeOriginal),
          S(P.EXIF_SubsecTimeDigitized), S(P.EXIF_FlashPixVersion), I(P.EXIF_ColorSpace),
          Z(P.EXIF_ExifImageWidth), Z(P.EXIF_ExifImageHeight), S(P.EXIF_RelatedSoundFile),
          F(P.EXIF_FocalPlaneXResolution), F(P.EXIF_FocalPlaneYResolution), I(P.EXIF_FocalPlaneResolutionUnit),
          F(P.EXIF_ExposureIndex), I(P.EXIF_SensingMethod), I(P.EXIF_FileSource), I(P.EXIF_SceneType),
          P.EXIF_UserComment, S(P.EXIF_CameraOwnerName), S(P.EXIF_BodySerialNumber), S(P.EXIF_LensMake),
          S(P.EXIF_LensModel), S(P.EXIF_LensSerialNumber), F(P.EXIF_Gamma), SubjectAreaText(P),
          I(P.EXIF_SubjectLocationX), I(P.EXIF_SubjectLocationY), UpToNul(P.EXIF_XPTitle),
          UpToNul(P.EXIF_XPComment), UpToNul(P.EXIF_XPAuthor), UpToNul(P.EXIF_XPKeywords),
          UpToNul(P.EXIF_XPSubject), S(P.EXIF_GPSVersionID), S(P.EXIF_GPSDateStamp), GpsAltitudeText(P),
          GpsText(P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds,
                  P.EXIF_GPSLatitudeRef),
          GpsText(P.EXIF_GPSLongitudeDegrees, P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds,
                  P.EXIF_GPSLongitudeRef)};
}

// Writes the values into the node's rows in order; a node with fewer rows
// than values takes only what fits.
void WriteRows(QTreeWidgetItem* Node, const std::vector<std::string>& Values) {
  for (int i = 0; i < (int)Values.size(); ++i) SetRow(Node, i, Values[(size_t)i]);
}

// The value pass: only expanded nodes are filled (expanding one refills it).
void FillValues(QTreeWidget& Tree, const TImageInfoSource& Src, const TInfoTexts& T) {
  QTreeWidgetItem* file = Tree.topLevelItem(0);
  if (file != nullptr && file->isExpanded()) WriteRows(file, FileValues(Src, T));
  QTreeWidgetItem* exif = Tree.topLevelItem(1);
  if (exif != nullptr && exif->isExpanded() && !Src.sFilename.empty()) WriteRows(exif, ExifValues(*Src.Params));
}

}  // namespace
}  // namespace imageinfo

using namespace imageinfo;

std::string StoredSizeText(const TIOParams& P) {
  // An animation is shown composed on its logical screen; a single frame is
  // shown alone, as its own rectangle.
  if (P.FileType == ftGIF && P.ImageCount() > 1 && P.GIF_WinWidth > 0 && P.GIF_WinHeight > 0)
    return IntToStr(P.GIF_WinWidth) + " x " + IntToStr(P.GIF_WinHeight);
  return IntToStr(P.OriginalWidth) + " x " + IntToStr(P.OriginalHeight);
}

void DescribePastedImage(TIOParams& P, const TIEBitmap& Bitmap) {
  P.ResetInfo();
  P.FileName.clear();
  P.FileType = 0;
  P.SetWidth(Bitmap.Width());
  P.SetHeight(Bitmap.Height());
  P.OriginalWidth = Bitmap.Width();
  P.OriginalHeight = Bitmap.Height();
  P.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  P.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
  P.SetImageCount(1);
}

void SetImageInfoTextSource(const std::string* LangFile, const TStringList* MakerNotes) {
  gTextOverride = LangFile != nullptr || MakerNotes != nullptr;
  gLangFile = LangFile != nullptr ? *LangFile : std::string();
  gMakers = MakerNotes;
}

void SetupImageInfoTree(QTreeWidget& Tree) {
  TInfoTexts T;
  SetColumns(Tree, T);
  Tree.header()->setStretchLastSection(false);
  Tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Tree.setEditTriggers(QAbstractItemView::NoEditTriggers);
  Tree.setSelectionMode(QAbstractItemView::SingleSelection);
  Tree.setAlternatingRowColors(true);
  FollowSkin(Tree);
  Tree.setUniformRowHeights(true);
  Tree.setProperty(kPropMakerNotes, -1);
}

bool ImageInfoTreeBuilt(const QTreeWidget& Tree) { return Tree.property(kPropBuilt).toBool(); }

int ImageInfoMakerNotes(const QTreeWidget& Tree) {
  const QVariant v = Tree.property(kPropMakerNotes);
  return v.isValid() ? v.toInt() : -1;
}

void FillImageInfo(QTreeWidget& Tree, const TImageInfoSource& Src) {
  if (Src.Params == nullptr || Tree.property(kPropBusy).toBool()) return;
  Tree.setProperty(kPropBusy, true);
  try {
    TInfoTexts T;
    // Rows are made for a file or for a pasted image; when the other kind
    // follows, the file and EXIF nodes are made anew for it.
    if (!ImageInfoTreeBuilt(Tree) || Tree.property(kPropPasted).toBool() != Src.sFilename.empty())
      BuildTree(Tree, Src, T);
    FillValues(Tree, Src, T);
    ShowMakerNotes(Tree, Src, T);
  } catch (...) {
    Tree.setProperty(kPropBusy, false);
    throw;
  }
  Tree.setProperty(kPropBusy, false);
}

void DecimalToFraction(double Value, int Digits, int64_t& Numerator, int64_t& Denominator) {
  Digits = std::clamp(Digits, 0, 18);
  Denominator = 1;
  for (int i = 0; i < Digits; ++i) Denominator *= 10;
  const double v = Value * double(Denominator);
  // Held to the 64-bit range (2^63 is the first double beyond it).
  if (std::isnan(v)) Numerator = 0;
  else if (v >= 9223372036854775808.0) Numerator = INT64_MAX;
  else if (v <= -9223372036854775808.0) Numerator = INT64_MIN;
  else Numerator = int64_t(v);
  bool divided = true;
  while (divided) {
    divided = false;
    for (int64_t n = 10; n >= 2; --n) {
      if (Numerator % n == 0 && Denominator % n == 0) {
        Numerator /= n;
        Denominator /= n;
        divided = true;
      }
    }
  }
}

std::string ExposureTimeToText(double Value) {
  int64_t n, d;
  DecimalToFraction(Value, 6, n, d);
  return IntToStr(n) + "/" + IntToStr(d);
}

std::string ImageInfoFileSizeText(int64_t Size) {
  std::string suffix;
  if (Size > 1048576) suffix = FixedText(double(Size) / 1048576.0, 3) + " MB";
  else if (Size > 1024) suffix = FixedText(double(Size) / 1024.0, 3) + " KB";
  else suffix = IntToStr(Size) + " Bytes";
  return IntToStr(Size) + " Bytes / " + suffix;
}

std::string ImageInfoColorCountText(int PixelFormat, int BitCount, const std::string& Thousand,
                                    const std::string& Million) {
  // 64-bit counts: formats of 32 bits and more (grey float, CMYK, 48-bit RGB)
  // give 2^32 and beyond.
  int64_t count = PixelFormat == ie24RGB || PixelFormat == ie32RGB ? 16777216
                                                                   : int64_t(1) << std::clamp(BitCount, 0, 62);
  std::string unit;
  if (count > 65536) {
    unit = " " + Thousand;
    count /= 1024;
    if (count > 1024) {
      unit = " " + Million;
      count /= 1024;
    }
  }
  return IntToStr(count) + unit + " (" + IntToStr(BitCount) + " Bits pro Pixel)";
}
