// The main window's display modes, the preview (image and PDF pages, the
// first frame of a video), the information text, the preview commands and
// the thumbnail view's options.
#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QStatusBar>
#include <QToolButton>

#include <cmath>

#include "derorirfoldermview.h"
#include "windesign.h"
#include "derorirview.h"
#include "fImageInfo.h"
#include "iefoldertree.h"
#include "frmMainLMR.h"
#include "iebitmapqt.h"
#include "iemedia.h"
#include "front/deroririo.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "platform/devices/portabledevices.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"

namespace {

constexpr const char* kVideoMask =
    "3gp2,3gpp,3gp,3g2,asf,amv,avi,avs,div,divx,flv,f4v,mkv,mov,mp4,mpeg,mpg,nsv,ogv,rm,rmvb,swf,ts,vob,vro,webm,wmv";
constexpr const char* kSite = "https://www.morva-lumora.example";

std::string FolderOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? std::string() : FileName.substr(0, p + 1);
}

std::string NameOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

// A clipboard image into a 24-bit bitmap (alpha dropped onto white).
bool ToIEBitmap(const QImage& Source, TIEBitmap& Bitmap) {
  QImage Img = Source;
  if (Img.hasAlphaChannel()) {
    QImage Flat(Img.size(), QImage::Format_RGB888);
    Flat.fill(Qt::white);
    QPainter(&Flat).drawImage(0, 0, Img);
    Img = Flat;
  } else {
    Img = Img.convertToFormat(QImage::Format_RGB888);
  }
  if (!Bitmap.Allocate(Img.width(), Img.height(), ie24RGB)) return false;
  for (int y = 0; y < Img.height(); ++y) {
    const uint8_t* s = Img.constScanLine(y);
    uint8_t* d = Bitmap.Scanline(y);
    for (int x = 0; x < Img.width(); ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return true;
}

QString Position(int Selected, int MultiCount) {
  return QStringLiteral("%1 / %2").arg(Selected + 1).arg(MultiCount + 1);
}

}  // namespace

void TfMainLMR::ConnectDisplayHandlers() {
  GuardedAction(actExifOrient, this, "TfMainLMR.actExifOrientExecute", &TfMainLMR::actExifOrientExecute);
  // The handler toggles the mark itself (the start calls it directly), so
  // the toggle the action made on its own is taken back first.
  GuardedConnect(actImageInfo, &QAction::triggered, this, "TfMainLMR.actImageInfoExecute", [this] {
    actImageInfo->setChecked(!actImageInfo->isChecked());
    actImageInfoExecute();
  });
  GuardedAction(actMPNext, this, "TfMainLMR.actMPNextExecute", &TfMainLMR::actMPNextExecute);
  GuardedAction(actMPPrior, this, "TfMainLMR.actMPPriorExecute", &TfMainLMR::actMPPriorExecute);
  GuardedAction(actRotateRight, this, "TfMainLMR.actRotateRightExecute", &TfMainLMR::actRotateRightExecute);
  GuardedAction(actRotateLeft, this, "TfMainLMR.actRotateLeftExecute", &TfMainLMR::actRotateLeftExecute);
  GuardedAction(actFlipHoriz, this, "TfMainLMR.actFlipHorizExecute", &TfMainLMR::actFlipHorizExecute);
  GuardedAction(actFlipVert, this, "TfMainLMR.actFlipVertExecute", &TfMainLMR::actFlipVertExecute);
  GuardedAction(actCopy, this, "TfMainLMR.actCopyExecute", &TfMainLMR::actCopyExecute);
  GuardedAction(actPaste, this, "TfMainLMR.actPasteExecute", &TfMainLMR::actPasteExecute);
  GuardedConnect(scbDisplay, qOverload<int>(&QComboBox::activated), this, "TfMainLMR.scbDisplayChange",
                 [this] { scbDisplayChange(); });
  GuardedConnect(scbSort, qOverload<int>(&QComboBox::activated), this, "TfMainLMR.scbSortChange",
                 [this] { scbSortChange(); });
  GuardedConnect(scbThumbs, qOverload<int>(&QComboBox::activated), this, "TfMainLMR.scbThumbsChange",
                 [this] { scbThumbsChange(); });
  GuardedConnect(sckbShadows, &QCheckBox::clicked, this, "TfMainLMR.sckbShadowsClick", [this] { sckbShadowsClick(); });
  GuardedConnect(sckbFastInfo, &QCheckBox::clicked, this, "TfMainLMR.sckbFastInfoClick",
                 [this] { sckbFastInfoClick(); });
  GuardedConnect(sedtPDFPW, &QLineEdit::returnPressed, this, "TfMainLMR._LoadImage", [this] { PreviewDispatch(); });
  sedtPDFPW->installEventFilter(this);
  slblEmptyPDFPW->installEventFilter(this);
}

// ---- display modes ----

void TfMainLMR::scbDisplayChange() {
  ApplyDisplayMode();
  // In the devices tab the device folder is listed again for the new mode.
  if (bDevices) DeviceDisplayModeChange();
}

void TfMainLMR::ApplyDisplayMode() {
  slPDFPW->Clear();
  iefmvMain->LockUpdate();
  struct TUnlock {
    TDerorIrFolderMView* V;
    ~TUnlock() { V->UnlockUpdate(); }
  } Unlock{iefmvMain};
  iefmvMain->DeselectNone();
  iefmvMain->ClearImages();
  ievPreview->Blank();
  slblInfo->clear();
  // The page count belonged to the previous mode's file.
  slblPages->hide();
  iPages = 1;
  iPageNo = 0;
  iSelected = 0;
  iDisplay = scbDisplay->currentIndex();
  const auto SetTurning = [this](bool On) {
    for (QObject* C : std::initializer_list<QObject*>{actFlipHoriz, actFlipVert, actRotateRight, actRotateLeft,
                                                      actJLLFlipHorz, actJLLFlipVert, actJLLRotateRight,
                                                      actJLLRotateLeft, sbtnJLL})
      SetCommandEnabled(C, On);
  };
  SetTurning(true);
  iefmvMain->FrameLoader = nullptr;
  switch (iDisplay) {
    case 0:
      iefmvMain->SetFileTypes(iefAllImages);
      iefmvMain->SetExclusionMask("pdf");
      spnPDFPW->hide();
      actFilter->setEnabled(true);
      break;
    case 1:
      spnPDFPW->hide();
      bVideoLibUsed = true;
      if (!IEMediaLibrariesLoaded()) _LoadDecoderLib();
      iefmvMain->SetFileTypes(iefCustom);
      iefmvMain->SetFileTypesMask(kVideoMask);
      iefmvMain->SetExclusionMask("");
      actFilter->setEnabled(false);
      SetTurning(false);
      // Video thumbnails are their first frames.
      iefmvMain->FrameLoader = [](const std::string& Name, int W, int H, QImage& Out) {
        TIEBitmap B;
        if (!IEMediaFirstFrame(Name, W, H, B)) return false;
        Out = IEBitmapToQImage(B);
        return true;
      };
      break;
    case 2:
      iefmvMain->SetFileTypes(iefCustom);
      iefmvMain->SetFileTypesMask("pdf");
      iefmvMain->SetExclusionMask("");
      spnPDFPW->show();
      actFilter->setEnabled(false);
      if (bStart && isMaximized()) {
        setWindowState(Qt::WindowNoState);
        QApplication::processEvents();
        setWindowState(Qt::WindowMaximized);
      }
      break;
    default: break;
  }
}

void TfMainLMR::_LoadDecoderLib() {
  bVideoLibUsed = true;
  MaskFPUExceptions();
  // Frames meet the limits record like every picture the program decodes.
  const TIELimits& L = IELimits();
  IEMediaSetLimits({L.Enabled, L.MaxSide, L.MaxPixelBytes});
  std::string Error;
  if (!IEMediaLoadLibraries(sPathLib, Error))
    ShowFunctionError("TfMainLMR._LoadDecoderLib", Msg("MsgErrorFFVCLLoadLib") + sPathLib + "\r\n" + Error);
}

void TfMainLMR::PreviewDispatch() {
  switch (scbDisplay->currentIndex()) {
    case 0: _LoadImage(false); break;
    case 1: _LoadVideo(); break;
    case 2: _LoadImage(true); break;
    default: break;
  }
}

// ---- PDF passwords ----
// A line is the full file name, "=", the password; names and passwords may
// hold "=" themselves, so a line belongs to a file when it starts with the
// whole name followed by "=", and the rest of it is the password.

std::string TfMainLMR::StoredPDFPassword(const std::string& FileName) const {
  for (int i = 0; i < slPDFPW->Count(); ++i) {
    const std::string& L = (*slPDFPW)[i];
    if (L.size() > FileName.size() && L.compare(0, FileName.size(), FileName) == 0 && L[FileName.size()] == '=')
      return L.substr(FileName.size() + 1);
  }
  return {};
}

void TfMainLMR::StorePDFPassword(const std::string& FileName, const std::string& Password) {
  std::string Line = FileName + "=" + Password;
  for (int i = 0; i < slPDFPW->Count(); ++i) {
    const std::string& L = (*slPDFPW)[i];
    if (L.size() > FileName.size() && L.compare(0, FileName.size(), FileName) == 0 && L[FileName.size()] == '=') {
      slPDFPW->SetStrings(i, Line);
      return;
    }
  }
  slPDFPW->Add(Line);
}

// ---- preview ----

void TfMainLMR::_LoadImage(bool Pdf) {
  if (Pdf && !sedtPDFPW->text().isEmpty()) {
    StorePDFPassword(sFilename, StdStr(sedtPDFPW->text()));
    sedtPDFPW->clear();
  }
  if (bDevices) return _LoadDeviceImage();
  if (sFilename.empty()) return;
  slblPages->hide();
  TIOParams& P = ievPreview->IOParams();
  auto PageText = [this](int Page, int Count) {
    return QStr(Msg("MsgImgPage1") + " " + std::to_string(Page) + " " + Msg("MsgImgPage2") + " " +
                std::to_string(Count));
  };
  if (iPages > 1) {
    P.SetImageIndex(iPageNo);
    // A page of a PDF needs its password again.
    ShowPreviewFailure(ievPreview->LoadFailure([&] {
      if (Pdf)
        ievPreview->IO().LoadFromFilePDF(sFilename, -1, -1, StoredPDFPassword(sFilename));
      else
        ievPreview->IO().LoadFromFile(sFilename, true);
    }));
    slblPages->setText(PageText(iPageNo + 1, P.ImageCount()));
    slblPages->adjustSize();
    slblPages->show();
    return;
  }
  ievPreview->Blank();
  P.SetImageIndex(0);
  // A load that fails finds no size: the previous picture's must not stay.
  P.OriginalWidth = P.OriginalHeight = 0;
  const std::string Failure = ievPreview->LoadFailure([&] {
    if (Pdf)
      ievPreview->IO().LoadFromFilePDF(sFilename, -1, -1, StoredPDFPassword(sFilename));
    else
      ievPreview->IO().LoadFromFileAuto(sFilename);
  });
  ShowPreviewFailure(Failure);
  // The password that opened the document makes its thumbnail too.
  if (Pdf && Failure.empty()) iefmvMain->SetDocumentPassword(sFilename, StoredPDFPassword(sFilename));
  iPages = P.ImageCount();
  if (iPages > 1) {
    iPageNo = 0;
    slblPages->setText(PageText(1, iPages));
    slblPages->adjustSize();
    slblPages->show();
  }
  if (actImageInfo->isChecked()) _ShowImageInfo();
  SetStatusPanelText(2, Position(iSelected, iMultiCount));
}

void TfMainLMR::ShowPreviewFailure(const std::string& Reason) {
  QLabel* Panel = fPanels.at(0);
  if (Reason.empty()) {
    Panel->clear();
    Panel->setToolTip(QString());
    return;
  }
  ievPreview->ShowFailure(sPath + "error.png", NameOf(sFilename), Reason);
  // The panel cuts the line to the room it has; the hint holds it whole.
  const QString Line = QStr(NameOf(sFilename) + ": " + Reason);
  Panel->setText(Line);
  Panel->setToolTip(Line);
}

void TfMainLMR::_LoadVideo() {
  // A device video plays from its local copy.
  if (bDevices) sFilename = DeviceVideoCopy(DeviceObjectOfItem(iefmvMain->SelectedImage()));
  if (sFilename.empty()) return;
  TIEMediaFile Video;
  if (!Video.LoadFile(sFilename)) {
    ShowFunctionError("TfMainLMR._LoadVideo", Msg("MsgErrorFFVCLLoadFile") + sFilename + "\r\n" + Video.LastError());
    return;
  }
  iSec = 0;
  if (Video.HasDuration()) {
    iSec = Video.Duration();
    sDuration = FormatDuration(iSec);
  }
  nFPS = Video.FrameRate();
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%7.3f", nFPS);
  sFPS = StdStr(QString::fromLatin1(Buf).trimmed());
  if (Video.VideoStreamCount() > 0) {
    TIEBitmap Frame;
    if (Video.DecodeFirstFrame(Frame)) {
      ievPreview->IEBitmap().Assign(Frame);
      ievPreview->ImageChanged();
      iFrameWidth = Video.FrameWidth();
      iFrameHeight = Video.FrameHeight();
      sResolution = std::to_string(iFrameWidth) + " x " + std::to_string(iFrameHeight);
    } else {
      ShowFunctionError("TfMainLMR._LoadVideo", Msg("MsgErrorFFVCLDecode") + "\r\n" + Video.LastError());
    }
  }
  if (actImageInfo->isChecked()) _ShowImageInfo();
  SetStatusPanelText(2, Position(iSelected, iMultiCount));
}

void TfMainLMR::_ShowImageInfo() {
  if (sFilename.empty() || ievPreview->IsEmpty2()) {
    slblInfo->clear();
    return;
  }
  const int Display = scbDisplay->currentIndex();
  QStringList Lines{QStr(NameOf(sFilename))};
  // A device image's folder is its path on the device, and its date the
  // device's: its bare name is no local file.
  const TIEWPDObject Object = bDevices ? DeviceObjectOfItem(iSelected) : TIEWPDObject();
  const auto FileDate = [&](const std::string& Name) { return bDevices ? Object.DateModified : GetFileDateByName(Name); };
  if (bDevices && Display != 1) {
    if (!Object.ID.empty() && Object.ObjectType != iewFolder) Lines << QStr(Object.Path);
  } else {
    Lines << QStr(FolderOf(sFilename));
  }
  TIOParams& P = ievPreview->IOParams();
  switch (Display) {
    case 0: {
      if (P.OriginalWidth > 0 && P.OriginalHeight > 0) Lines << QStr(StoredSizeText(P));  // a GIF's whole picture
      // The dates of the window in the one form of the interface's language;
      // view mode 5 lists files by their time stamps and shows the stamp in
      // its fixed form.
      if (iMode == 5) {
        Lines << QStr(DateTimeToFixedText(FileDate(P.FileName)));
      } else {
        TDateTime Exif = P.EXIF_DateTimeOriginal2();
        Lines << QStr(DateTimeToText(Exif > 0 ? Exif : FileDate(sFilename)));
      }
      break;
    }
    case 1: Lines << QStr(sResolution) << QStr(sDuration) << QStr(sFPS); break;
    case 2: Lines << QStr(DateTimeToText(FileDate(P.FileName))); break;
    default: Lines.clear();
  }
  slblInfo->setText(Lines.join(QLatin1Char('\n')));
}

// ---- preview commands ----

void TfMainLMR::actImageInfoExecute() {
  actImageInfo->setChecked(!actImageInfo->isChecked());
  if (!bStart && actImageInfo->isChecked()) _ShowImageInfo();
  sgbImgInfo->setVisible(actImageInfo->isChecked());
}

void TfMainLMR::actExifOrientExecute() {
  // The action toggled its check mark itself when it was triggered.
  bExif = actExifOrient->isChecked();
  ievPreview->IOParams().SetEnableAdjustOrientation(bExif);
  // Reloaded in the current mode (a PDF keeps its password, a video its
  // frame).
  PreviewDispatch();
}

void TfMainLMR::actMPNextExecute() {
  if (iPageNo < iPages - 1) {
    ++iPageNo;
    PreviewDispatch();
  }
}

void TfMainLMR::actMPPriorExecute() {
  if (iPageNo > 0) {
    --iPageNo;
    PreviewDispatch();
  }
}

void TfMainLMR::actRotateRightExecute() {
  if (ievPreview->IsEmpty2()) return;
  ievPreview->IEBitmap().Rotate(-90);
  ievPreview->ImageChanged();
}

void TfMainLMR::actRotateLeftExecute() {
  if (ievPreview->IsEmpty2()) return;
  ievPreview->IEBitmap().Rotate(90);
  ievPreview->ImageChanged();
}

void TfMainLMR::actFlipHorizExecute() {
  if (ievPreview->IsEmpty2()) return;
  ievPreview->IEBitmap().Flip(fdHorizontal);
  ievPreview->ImageChanged();
}

void TfMainLMR::actFlipVertExecute() {
  if (ievPreview->IsEmpty2()) return;
  ievPreview->IEBitmap().Flip(fdVertical);
  ievPreview->ImageChanged();
}

void TfMainLMR::actCopyExecute() {
  if (ievPreview->IsEmpty2()) return;
  QApplication::clipboard()->setImage(IEBitmapToQImage(ievPreview->IEBitmap()));
}

void TfMainLMR::actPasteExecute() {
  sFilename.clear();
  iefmvMain->ClearImages();
  ievPreview->Blank();
  // The pasted picture has no file to describe nor pages to count.
  slblInfo->clear();
  slblPages->hide();
  // The thumbnails are gone: the counters say so, as for an empty folder.
  iSelected = -1;
  iMultiCount = iMultiCount2 = 0;
  iPages = 1;
  iPageNo = 0;
  SetStatusPanelText(2, QStringLiteral("0 / 0"));
  SetStatusPanelText(3, QStringLiteral("0"));
  QImage Img = QApplication::clipboard()->image();
  if (Img.isNull()) return;
  // The pasted image has no file: the image window takes it from the
  // clipboard.
  ievPreview->IOParams().FileName.clear();
  if (!ToIEBitmap(Img, ievPreview->IEBitmap())) {
    ievPreview->Blank();
    return;
  }
  DescribePastedImage(ievPreview->IOParams(), ievPreview->IEBitmap());
  ievPreview->ImageChanged();
  // The information box describes the pasted picture.
  slblInfo->setText(QStr(Msg("MsgClipboard")) + QLatin1Char('\n') + QStr(StoredSizeText(ievPreview->IOParams())));
}

// ---- thumbnail options ----

void TfMainLMR::scbSortChange() {
  iefmvMain->LockUpdate();
  int I = scbSort->currentIndex();
  if (I >= 0 && I <= iesbEditDate) iefmvMain->SetSortOrder(TIESortBy(I));
  iefmvMain->UnlockUpdate();
  // Device items keep the device's order; the view's relisting dropped them.
  if (bDevices) UpdateThumbnailPreview();
  if (!bStart) iefmvMain->setFocus();
}

void TfMainLMR::scbThumbsChange() {
  iefmvMain->LockUpdate();
  switch (scbThumbs->currentIndex()) {
    case 0: iefmvMain->SetStyle(iemsFlat, iedtNone, iedtNone, iedtFilename); break;
    case 1: iefmvMain->SetStyle(iemsFlatAndWide, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize); break;
    case 2: iefmvMain->SetStyle(iemsColumns, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize); break;
    default: break;
  }
  iefmvMain->UnlockUpdate();
  if (!bStart) iefmvMain->setFocus();
}

void TfMainLMR::sckbShadowsClick() { iefmvMain->SetEnableSoftShadow(sckbShadows->isChecked()); }

void TfMainLMR::sckbFastInfoClick() { iefmvMain->SetShowThumbnailHint(sckbFastInfo->isChecked()); }

// ---- PDF password panel ----

void TfMainLMR::sedtPDFPWEnter() {
  for (QAction* A : {actRotateLeft, actRotateRight, actFlipHoriz, actFlipVert, actExifOrient}) A->setEnabled(false);
}

void TfMainLMR::sedtPDFPWExit() {
  for (QAction* A : {actRotateLeft, actRotateRight, actFlipHoriz, actFlipVert, actExifOrient}) A->setEnabled(true);
}

void TfMainLMR::slblEmptyPDFPWClick() { sedtPDFPW->clear(); }

// ---- status bar and skin ----

void TfMainLMR::StatusbarLink() {
  std::string Link = std::string(kSite) + "/en/";
  if (sLang == "DE")
    Link = kSite;
  else if (sLang == "ES" || sLang == "NL" || sLang == "FR")
    Link = std::string(kSite) + "/" + StdStr(QStr(sLang).toLower()) + "/";
  SetStatusPanelText(1, QStr(Link));
}

void TfMainLMR::sSkinManager1GetMenuExtraLineData(QMenu* Menu, std::string& Caption, bool& UseExtraLine) {
  const QList<QAction*> Items = Menu != nullptr ? Menu->actions() : QList<QAction*>();
  UseExtraLine = !Items.isEmpty() && Items.first()->objectName() == QLatin1String("miImage1");
  Caption = UseExtraLine ? "Lumora" : "";
}

void TfMainLMR::sSkinManager1AfterChange() {
  const TsSkinManager& S = *sSkinManager1;
  QPalette Base = QApplication::palette();
  QColor Main = S.Palette("pcMainColor", Base.color(QPalette::Window));
  ievPreview->SetBackground(ViewColor(Main));
  QPalette VP = iefmvMain->palette();
  VP.setColor(QPalette::Base, Main);
  iefmvMain->setPalette(VP);
  iefmvMain->SetThumbnailColors(S.Palette("pcEditBG", Base.color(QPalette::Base)),
                                S.Palette("pcSelectionBG_Focused", QColor(0xFF, 0xFB, 0xF0)),
                                S.Palette("pcEditText", Base.color(QPalette::Text)),
                                // The selection's cream ground takes the dark text, not
                                // the platform's text for a dark highlight.
                                S.Palette("pcSelectionText_Focused", Base.color(QPalette::Text)),
                                S.Palette("pcEditText_Highlight1", QColor(0xC0, 0xC0, 0xC0)));
  QPalette TP = IEFolderTree1->palette();
  TP.setColor(QPalette::Base, S.Palette("GlobalColor", Base.color(QPalette::Base)));
  TP.setColor(QPalette::Text, S.Palette("GlobalFontColor", Base.color(QPalette::Text)));
  IEFolderTree1->setPalette(TP);
  SetStatusPanelText(5, QStr(SkinStatusText(S.SkinName, sLangFile)));
  // The page label over the preview has no layout: it takes the size of its
  // text in the new skin's font and padding.
  slblPages->adjustSize();
}
