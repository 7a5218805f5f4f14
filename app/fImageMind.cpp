// The image window: adding the shown file to the main window's containers,
// and the keep-in-mind panel (a list of remembered files handed as a whole
// to the copy or move dialog, the delete container or a text file).
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "atomicfile.h"
#include "derorirfoldermview.h"
#include "desktopopen.h"
#include "derorirmview.h"
#include "derorirview.h"
#include "dmImg24.h"
#include "fImage.h"
#include "fMulti.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "rtlexcept.h"
#include "skins.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

// Lays the panel out from top to bottom in the order of the addWidget calls: action list, tick
// box, start button, thumbnail list, two list buttons, preview. It only creates the widgets and
// links their actions; the handlers are attached in ConnectMindHandlers, which uses these members
// and so has to run afterwards.
void TfImage::BuildMindPanel() {
  spnMind->setFixedWidth(212);
  auto* Outer = new QVBoxLayout(spnMind);
  Outer->setContentsMargins(2, 2, 2, 2);
  sgbMind = Named(new QGroupBox(QStringLiteral("_Keep in mind"), spnMind), "sgbMind");
  Outer->addWidget(sgbMind);
  auto* L = new QVBoxLayout(sgbMind);
  L->setContentsMargins(4, 4, 4, 4);
  L->setSpacing(4);
  scbAction = Named(new QComboBox(sgbMind), "scbAction");
  // Placeholders; the language file gives the texts.
  scbAction->addItems({QStringLiteral("_Kopieren"), QStringLiteral("_Verschieben"),
                       QStringLiteral("_in Löschcontainer verschieben"), QStringLiteral("_Export in Textdatei")});
  // The panel is narrow: the list's texts must not widen it.
  scbAction->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  scbAction->setMinimumContentsLength(8);
  L->addWidget(scbAction);
  sckbMindRemove = Named(new QCheckBox(QStringLiteral("_Empty the list afterwards"), sgbMind), "sckbMindRemove");
  L->addWidget(sckbMindRemove);
  // Each call appends its button to the layout at that moment, so the place of the call among the
  // other addWidget lines decides where the button stands.
  auto Btn = [&](QAction* A, const char* Name) {
    auto* B = Named(new QPushButton(sgbMind), Name);
    LinkAction(B, A);
    L->addWidget(B);
    return B;
  };
  sbtnMindDoIt = Btn(actMindDoIt, "sbtnMindDoIt");
  iemvMind = Named(new TDerorIrMView(sgbMind), "iemvMind");
  iemvMind->ThumbWidth = 170;
  iemvMind->ThumbHeight = 120;
  // The stretch factor of 1 gives the thumbnail list the spare height; the preview below keeps its
  // fixed 150 pixels.
  L->addWidget(iemvMind, 1);
  iemvMind->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sbtnMindRemoveSelected = Btn(actMindRemoveSelected, "sbtnMindRemoveSelected");
  sbtnMindEmpty = Btn(actMindEmptyList, "sbtnMindEmpty");
  ievMindPreview = Named(new TDerorIrView(sgbMind), "ievMindPreview");
  ievMindPreview->setFixedHeight(150);
  ievMindPreview->AutoShrink = true;
  L->addWidget(ievMindPreview);

  // The toolbar button of the panel, after the delete button.
  actKeepInMindShow->setCheckable(true);
  sbbtnMindlist = Named(new QToolButton(spnTools), "sbbtnMindlist");
  sbbtnMindlist->setAutoRaise(true);
  sbbtnMindlist->setIconSize(QSize(24, 24));
  if (dmImg24Icons) {
    actKeepInMind->setIcon(dmImg24Icons->Icon(65));       // a bookmark being added
    actKeepInMindShow->setIcon(dmImg24Icons->Icon(279));  // the remembered ones
  }
  // Has to follow the setIcon calls above: without the icon set the action's icon is null, and the
  // button then shows the action's text instead of an empty face.
  sbbtnMindlist->setToolButtonStyle(actKeepInMindShow->icon().isNull() ? Qt::ToolButtonTextOnly
                                                                        : Qt::ToolButtonIconOnly);
  LinkAction(sbbtnMindlist, actKeepInMindShow);
  // Needs the toolbar's first row and the delete button to exist already. The position is that of
  // the delete button plus one, so with the delete button at 4 the new one goes in at 5.
  if (auto* Del = spnTools->findChild<QToolButton*>(QStringLiteral("sbbtnDelete")))
    if (auto* Rows = spnTools->layout(); Rows && Rows->count() > 0)
      if (auto* TL = qobject_cast<QBoxLayout*>(Rows->itemAt(0)->layout())) TL->insertWidget(TL->indexOf(Del) + 1, sbbtnMindlist);
}

// Without an active skin the thumbnail list keeps the colours it has.
void TfImage::ApplyMindSkin() {
  if (!M.sSkinManager1 || !M.sSkinManager1->Active()) return;
  const TsSkinManager& S = *M.sSkinManager1;
  const QPalette Base = QApplication::palette();
  iemvMind->SetThumbnailColors(S.Palette("pcEditBG", Base.color(QPalette::Base)),
                               S.Palette("pcSelectionBG_Focused", QColor(0xFF, 0xFB, 0xF0)),
                               S.Palette("pcEditText", Base.color(QPalette::Text)),
                               S.Palette("pcSelectionText_Focused", Base.color(QPalette::HighlightedText)));
}

// Registers the panel's controls with the form's component list, colours the thumbnails and
// connects the actions. The container, encrypt and decrypt actions of the window are connected
// here too, not only those of the panel.
void TfImage::ConnectMindHandlers() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(sgbMind, CC::TsGroupBox);
  R.Add(scbAction, CC::TsComboBox);
  R.Add(sckbMindRemove, CC::TsCheckBox);
  ApplyMindSkin();
  ConnectActions({
      {actAddToEMailContainer, &TfImage::actAddToEMailContainerExecute},
      {actAddToUploadContainer, &TfImage::actAddToUploadContainerExecute},
      {actAddToDeleteContainer, &TfImage::actAddToDeleteContainerExecute},
      {actKeepInMind, &TfImage::actKeepInMindExecute},
      {actKeepInMindShow, &TfImage::actKeepInMindShowExecute},
      {actMindDoIt, &TfImage::actMindDoItExecute},
      {actMindRemoveSelected, &TfImage::actMindRemoveSelectedExecute},
      {actMindEmptyList, &TfImage::actMindEmptyListExecute},
      {actEncrypt, &TfImage::actEncryptExecute},
      {actDecrypt, &TfImage::actDecryptExecute},
  });
  GuardedConnect(iemvMind, &TDerorIrMView::ImageSelect, this, "TfImage.iemvMindImageSelect",
                 [this](int Index) { iemvMindImageSelect(Index); });
}

// An empty result means that there is no file to work with; the callers below test for it before
// they pass the name on.
std::string TfImage::ShownFileName() const {
  // The player shows a video without loading an image: the current file.
  if (M.scbDisplay->currentIndex() == 1) return M.sFilename;
  return ievMain->IOParams().FileName;
}

// Kind is the container number handed to ContainerAdd: 0 e-mail, 1 upload, 2 delete, as the three
// handlers below pass it.
void TfImage::actAddToContainerExecute(int Kind) {
  if (M.bDevices) return;  // a device item has no file of this computer
  const std::string Name = ShownFileName();
  if (Name.empty()) return;  // a pasted image
  M.ContainerAdd(Kind, Name);
}

void TfImage::actAddToEMailContainerExecute() { actAddToContainerExecute(0); }
void TfImage::actAddToUploadContainerExecute() { actAddToContainerExecute(1); }
void TfImage::actAddToDeleteContainerExecute() { actAddToContainerExecute(2); }

void TfImage::actKeepInMindExecute() {
  if (M.bDevices) return;
  const std::string Name = ShownFileName();
  if (!Name.empty()) iemvMind->AppendImage(Name);
}

void TfImage::actKeepInMindShowExecute() {
  // isVisibleTo asks whether the panel would show together with the window, so the toggle also
  // works while the window itself is hidden; isVisible would report false then.
  const bool Show = !spnMind->isVisibleTo(this);
  spnMind->setVisible(Show);
  // Sets the check mark from the panel's real state, so the two agree however the handler was
  // called.
  actKeepInMindShow->setChecked(Show);
  if (!Show) return;
  // Only the first showing selects copying; later ones keep the action the user chose last.
  if (!bMindShown) {
    bMindShown = true;
    scbAction->setCurrentIndex(0);
  }
  ievMindPreview->Blank();
  if (M.sSkinManager1 && M.sSkinManager1->Active())
    ievMindPreview->SetBackground(ViewColor(M.sSkinManager1->Palette("pcMainColor", Qt::black)));
}

// An entry without a file name leaves the preview as it is.
void TfImage::iemvMindImageSelect(int Index) {
  const std::string Name = iemvMind->GetImageFileName(Index);
  if (!Name.empty()) ievMindPreview->IO().LoadFromFile(Name, true);
}

void TfImage::actMindRemoveSelectedExecute() { iemvMind->DeleteSelectedImages(); }

void TfImage::actMindEmptyListExecute() {
  iemvMind->Clear();
  ievMindPreview->Blank();
  if (M.sSkinManager1 && M.sSkinManager1->Active())
    ievMindPreview->SetBackground(ViewColor(M.sSkinManager1->Palette("pcMainColor", Qt::black)));
}

// Hands the whole list, not just the selected entries, to the chosen action. The cases follow the
// order in which BuildMindPanel adds the entries: 0 copy, 1 move, 2 delete container, 3 text file.
void TfImage::actMindDoItExecute() {
  if (iemvMind->ImageCount() == 0) {
    ShowErrorMessage(Msg("MsgMindEmpty"));
    return;
  }
  switch (scbAction->currentIndex()) {
    case 0:
    case 1: {
      // The dialog's mode is the list index plus 2: copying (0) opens it with 2, moving (1) with
      // 3.
      TfMulti Dialog(M, scbAction->currentIndex() + 2, iemvMind->FileNames(), this);
      Dialog.exec();
      // Only moving can take the shown file out of its folder, so copying skips this step.
      if (scbAction->currentIndex() == 1) FollowListAfterMove();
      break;
    }
    case 2:
      // 2 is the delete container, the same number actAddToDeleteContainerExecute uses.
      for (const std::string& Name : iemvMind->FileNames()) M.ContainerAdd(2, Name);
      break;
    case 3: {
      // UTF-8 without a byte-order mark, CR LF after every line.
      std::string Text;
      // The names a.jpg and b.jpg give "a.jpg\r\nb.jpg\r\n", so the last line is ended as well.
      for (const std::string& Name : iemvMind->FileNames()) Text += Name + "\r\n";
      // The name is appended without a separator, so sPathTemp has to end with one. It is the same
      // on each export, so a new list replaces the previous one.
      const std::string Target = M.sPathTemp + "MindList.txt";
      try {
        AtomicWriteFile(Target, Text.data(), (int64_t)Text.size());
      } catch (const std::exception& E) {
        // The break after this message leaves the switch, so a file that could not be written is
        // not opened.
        ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + E.what());
        break;
      }
      // ShellOpen may be unset; that is reported like a failed opening, and testing it first keeps
      // an empty function from being called.
      if (!M.ShellOpen || !M.ShellOpen(Target))
        ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(Target));
      break;
    }
    default: break;
  }
  if (sckbMindRemove->isChecked()) actMindEmptyListExecute();
}

// Brings the window back in line with the folder list after a move: the counts first, then the
// position of the shown file, which shifts when files before it have gone.
void TfImage::FollowListAfterMove() {
  // A pasted image or a device item is not in the folder's list.
  if (M.sFilename.empty() || M.bDevices) return;
  M.SetMultiCounts();
  sImageCount = std::to_string(M.iefmvMain->ImageCount());
  const int Index = M.iefmvMain->ImageIndexOf(M.sFilename);
  // The shown file is no longer in the list, so there is no position to keep and ShowAtSelection
  // takes over.
  if (Index < 0) {
    ShowAtSelection();
    return;
  }
  // The shown file stayed: only its position and the total change, and the
  // picture (with any edit not saved yet) stays as it is.
  M.iSelected = Index;
  // With the shown file at 5 and two files before it moved away, Index is 3, and the folder view's
  // selection follows to 3.
  M.iefmvMain->SetSelectedImage(Index);
  ShowInfoLine();
  if (actShowButtons->isChecked()) UpdateViewButtons(false);
}
