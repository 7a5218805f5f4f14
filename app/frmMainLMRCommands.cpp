// The main window's commands that are not about the preview or navigation:
// the three containers (adds, drops on their boxes, the container dialog),
// copy and move, the lossless JPEG commands, Save As, the external image
// editor, the documents and the support mail, the batch dialogs, the
// options, about and update dialogs, the menu and closing.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QGroupBox>
#include <QMenu>
#include <QEventLoop>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPointer>
#include <QTimer>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>

#include <thread>

#include "front/jpegxformfile.h"
#include "derorirfoldermview.h"
#include "desktopopen.h"
#include "derorirview.h"
#include "fAboutLMR.h"
#include "fDownload.h"
#include "fMulti.h"
#include "fGeo.h"
#include "fMulti2.h"
#include "fOptLMR.h"
#include "fSlide.h"
#include "fResize.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sysutils.h"
#include "taskbarprogress.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"

namespace {

// The maker's support address (support mail, update list messages).
constexpr const char* kSupportMail = "support@morva-lumora.example";

// Drags and double-clicks on the container boxes, which have no such
// handlers of their own.
class TContainerBoxFilter : public QObject {
public:
  TContainerBoxFilter(TfMainLMR& Main, QObject* Owner)
      : QObject(Owner), M(Main), fBoxes{Main.sgbContMail, Main.sgbContUpload, Main.sgbContDelete} {}

protected:
  // The boxes are compared by address only: events also arrive while the
  // window is being taken apart.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    const int Kind = Watched == fBoxes[0] ? 0 : Watched == fBoxes[1] ? 1 : Watched == fBoxes[2] ? 2 : -1;
    if (Kind < 0) return false;
    switch (Event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* E = static_cast<QDropEvent*>(Event);
        if (M.ContainerDragOver(Kind, E->mimeData()))
          E->acceptProposedAction();
        else
          E->ignore();
        return true;
      }
      case QEvent::Drop: {
        auto* E = static_cast<QDropEvent*>(Event);
        static const char* const Names[] = {"TfMainLMR.sgbContMailDragDrop", "TfMainLMR.sgbContUploadDragDrop",
                                            "TfMainLMR.sgbContDeleteDragDrop"};
        bool Accepted = false;
        Guarded(&M, Names[Kind], [&] { Accepted = M.ContainerDragDrop(Kind, E->mimeData()); });
        if (Accepted) E->acceptProposedAction();
        return true;
      }
      // The boxes look and act like buttons: a click opens the container
      // dialog as the double-click does (the second click of a double-click
      // meets the open dialog, not the box).
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: {
        auto* E = static_cast<QMouseEvent*>(Event);
        auto* Box = static_cast<QWidget*>(Watched);
        if (E->button() != Qt::LeftButton || !Box->rect().contains(E->position().toPoint())) return false;
        static const char* const Names[] = {"TfMainLMR.sgbContMailDblClick", "TfMainLMR.sgbContUploadDblClick",
                                            "TfMainLMR.sgbContDeleteDblClick"};
        Guarded(&M, Names[Kind], [&] { M.ContainerDblClick(Kind); });
        return true;
      }
      default: return false;
    }
  }

private:
  TfMainLMR& M;
  const QObject* fBoxes[3];
};

// The thumbnail indexes a drag of a thumbnail view carries (none when the
// drag has no such list).
std::vector<int> DraggedIndexes(const QMimeData* Data) {
  std::vector<int> R;
  if (!Data || !Data->hasFormat(QString::fromLatin1(IEThumbIndexMimeType))) return R;
  for (const QByteArray& Line : Data->data(QString::fromLatin1(IEThumbIndexMimeType)).split('\n')) {
    bool Ok = false;
    const int I = Line.trimmed().toInt(&Ok);
    if (Ok) R.push_back(I);
  }
  return R;
}

bool IsJpegName(const std::string& Name) {
  const QString Ext = QFileInfo(QStr(Name)).suffix().toLower();
  return Ext == QLatin1String("jpg") || Ext == QLatin1String("jpeg");
}

// A save dialog offering the image formats that can be written.
std::string RunImageSaveDialog(QWidget* Parent, const std::string& Proposed, const std::string& LangFile) {
  const QStringList Filters = DialogNameFilters(BuildDialogFilter(true, iesfImagesOnly, 0, "", 0), LangFile);
  return StdStr(GetSaveFileName(Parent, QStr(Proposed), Filters.join(QStringLiteral(";;")), false));
}

}  // namespace

std::string TfMainLMR::FindFileNoCase(const std::string& Folder, const std::string& Name) {
  const std::string Exact = Folder + Name;
  if (QFileInfo(QStr(Exact)).isFile()) return Exact;
  const QString Wanted = QStr(Name);
  for (const QString& Entry : QDir(QStr(Folder)).entryList(QDir::Files))
    if (Entry.compare(Wanted, Qt::CaseInsensitive) == 0) return Folder + StdStr(Entry);
  return Exact;
}

void TfMainLMR::ConnectCommandHandlers() {
  ShellOpen = [this](const std::string& Target) { return DesktopOpen(Target, sLangFile); };
  GuardedAction(actMenu, this, "TfMainLMR.actMenuExecute", &TfMainLMR::actMenuExecute);
  GuardedAction(actSave, this, "TfMainLMR.actSaveExecute", &TfMainLMR::actSaveExecute);
  GuardedAction(actCopySelected, this, "TfMainLMR.actCopySelectedExecute", &TfMainLMR::actCopySelectedExecute);
  GuardedAction(actMoveSelected, this, "TfMainLMR.actMoveSelectedExecute", &TfMainLMR::actMoveSelectedExecute);
  GuardedAction(actJLLFlipHorz, this, "TfMainLMR.actJLLFlipHorzExecute", &TfMainLMR::actJLLFlipHorzExecute);
  GuardedAction(actJLLFlipVert, this, "TfMainLMR.actJLLFlipVertExecute", &TfMainLMR::actJLLFlipVertExecute);
  GuardedAction(actJLLRotateLeft, this, "TfMainLMR.actJLLRotateLeftExecute", &TfMainLMR::actJLLRotateLeftExecute);
  GuardedAction(actJLLRotateRight, this, "TfMainLMR.actJLLRotateRightExecute", &TfMainLMR::actJLLRotateRightExecute);
  GuardedAction(actAddToEMailContainer, this, "TfMainLMR.actAddToEMailContainerExecute",
                &TfMainLMR::actAddToEMailContainerExecute);
  GuardedAction(actAddToUploadContainer, this, "TfMainLMR.actAddToUploadContainerExecute",
     &TfMainLMR::actAddToUploadContainerExecute);
  GuardedAction(actAddToDeleteContainer, this, "TfMainLMR.actAddToDeleteContainerExecute",
     &TfMainLMR::actAddToDeleteContainerExecute);
  GuardedAction(actResize, this, "TfMainLMR.actResizeExecute", &TfMainLMR::actResizeExecute);
  GuardedAction(actGeo, this, "TfMainLMR.actGeoExecute", &TfMainLMR::actGeoExecute);
  GuardedAction(actGPS, this, "TfMainLMR.actGPSExecute", &TfMainLMR::actGPSExecute);
  GuardedAction(actSlideShow, this, "TfMainLMR.actSlideShowExecute", &TfMainLMR::actSlideShowExecute);
  GuardedAction(actImgEditor, this, "TfMainLMR.actImgEditorExecute", &TfMainLMR::actImgEditorExecute);
  GuardedAction(actHelp, this, "TfMainLMR.actHelpExecute", &TfMainLMR::actHelpExecute);
  GuardedAction(actHistory, this, "TfMainLMR.actHistoryExecute", &TfMainLMR::actHistoryExecute);
  GuardedAction(actEBK, this, "TfMainLMR.actEBKExecute", &TfMainLMR::actEBKExecute);
  GuardedAction(actSupportMail, this, "TfMainLMR.actSupportMailExecute", &TfMainLMR::actSupportMailExecute);
  GuardedAction(actOpt, this, "TfMainLMR.actOptExecute", &TfMainLMR::actOptExecute);
  GuardedAction(actAbout, this, "TfMainLMR.actAboutExecute", &TfMainLMR::actAboutExecute);
  GuardedAction(actCheckForUpdates, this, "TfMainLMR.actCheckForUpdatesExecute", &TfMainLMR::actCheckForUpdatesExecute);
  GuardedAction(actFilter, this, "TfMainLMR.actFilterExecute", &TfMainLMR::actFilterExecute);
  GuardedAction(actClose, this, "TfMainLMR.actCloseExecute", &TfMainLMR::actCloseExecute);
  GuardedAction(actClose2, this, "TfMainLMR.actClose2Execute", &TfMainLMR::actClose2Execute);
  GuardedConnect(sbtnJLL, &QToolButton::clicked, this, "TfMainLMR.sbtnJLLClick", [this] { sbtnJLLClick(); });
  auto* Filter = new TContainerBoxFilter(*this, this);
  for (QGroupBox* B : {sgbContMail, sgbContUpload, sgbContDelete}) {
    B->setAcceptDrops(true);
    B->installEventFilter(Filter);
  }
  RegisterGeoDialog(*this);
  OpenResizeDialog = [this] { ShowResizeDialog(*this); };
  InstallSlideDialog(*this);
}

void TfMainLMR::RetranslateDone() {
  SetContainerCaption(sgbContDelete, "MsgContDelete", *slContDelete);
  SetContainerCaption(sgbContMail, "MsgContMail", *slContMail);
  SetContainerCaption(sgbContUpload, "MsgContUpload", *slContUpload);
}

void TfMainLMR::actMenuExecute() { pmMain->popup(sbbtnMenu->mapToGlobal(QPoint(0, sbbtnMenu->height()))); }

void TfMainLMR::actCloseExecute() { close(); }
void TfMainLMR::actClose2Execute() { close(); }

// ---- containers ----

void TfMainLMR::actAddToEMailContainerExecute() {
  for (int i : iefmvMain->MultiSelectedImages())
    if (i >= 0) ContainerAdd(0, iefmvMain->ImageFileName(i));
}

void TfMainLMR::actAddToUploadContainerExecute() {
  for (int i : iefmvMain->MultiSelectedImages())
    if (i >= 0) ContainerAdd(1, iefmvMain->ImageFileName(i));
}

// The changed flag is set by the lines added and never cleared here: a list
// emptied in the container dialog must still be written at exit.
void TfMainLMR::actAddToDeleteContainerExecute() {
  for (int i : iefmvMain->MultiSelectedImages())
    if (i >= 0) ContainerAdd(2, iefmvMain->ImageFileName(i));
  SetContainerCaption(sgbContDelete, "MsgContDelete", *slContDelete);
}

bool TfMainLMR::ContainerDragOver(int, const QMimeData* Data) { return !DraggedIndexes(Data).empty(); }

bool TfMainLMR::ContainerDragDrop(int Kind, const QMimeData* Data) {
  const std::vector<int> Indexes = DraggedIndexes(Data);
  if (Indexes.empty()) return false;
  for (int i : Indexes)
    if (i >= 0 && i < iefmvMain->ImageCount()) ContainerAdd(Kind, iefmvMain->ImageFileName(i));
  return true;
}

// The section is rewritten at exit whatever the dialog did.
void TfMainLMR::ContainerDblClick(int Kind) {
  if (Kind < 0 || Kind > 2) return;
  // The dialog lists no file that is gone meanwhile.
  DropGoneFromContainers("");
  {
    TfMulti2 D(*this, Kind, this);
    D.iKind = Kind;
    D.exec();
  }
  *(Kind == 0 ? &bContMail : Kind == 1 ? &bContUpload : &bContDelete) = true;
}

// ---- copy, move and the batch dialogs ----

static void OpenCopyMove(TfMainLMR& M, int Kind) {
  if (M.iefmvMain->MultiSelectedImagesCount() == 0)
    return ShowInfoMessage(GetLangMessage("MsgCopyMoveSelectedZero", M.sLangFile, false));
  TfMulti D(M, Kind, {}, &M);
  D.iKind = Kind;
  D.exec();
}

void TfMainLMR::actCopySelectedExecute() { OpenCopyMove(*this, 0); }
void TfMainLMR::actMoveSelectedExecute() { OpenCopyMove(*this, 1); }

void TfMainLMR::actResizeExecute() {
  if (iefmvMain->MultiSelectedImagesCount() == 0) return ShowInfoMessage(Msg("MsgNoImg"));
  OpenResizeDialog();
}

void TfMainLMR::actGeoExecute() {
  if (iefmvMain->MultiSelectedImagesCount() == 0) return ShowInfoMessage(Msg("MsgNoImg"));
  OpenGeoDialog();
}

void TfMainLMR::actGPSExecute() {
  if (iefmvMain->MultiSelectedImagesCount() == 0) return ShowInfoMessage(Msg("MsgNoImg"));
  OpenGPSDialog();
}

void TfMainLMR::actSlideShowExecute() {
  if (sFolderPath.empty()) return ShowInfoMessage(Msg("MsgSlideNoPath"));
  OpenSlideDialog();
}

// ---- lossless JPEG ----

namespace {

enum TJll { jllFlipHorz, jllFlipVert, jllRotateLeft, jllRotateRight };

}  // namespace

// A close stopped the batch after Reached of Names: the user learns, before
// the window goes, which files were left as they were.
static void TellUnreached(TfMainLMR& M, const std::vector<std::string>& Names, size_t Reached) {
  constexpr size_t MaxNamed = 25;  // a box of hundreds of lines would not fit the screen
  std::string Text = StdStr(QStr(GetLangMessage("MsgBatchStopped", M.sLangFile, false))
                                .arg(Reached)
                                .arg(Names.size()));
  for (size_t i = Reached; i < Names.size() && i < Reached + MaxNamed; ++i) Text += "\r\n" + Names[i];
  if (Names.size() - Reached > MaxNamed) Text += "\r\n… (+" + std::to_string(Names.size() - Reached - MaxNamed) + ")";
  ShowInfoMessage(Text);
}

// The selected files are transformed in the order of the selection on a
// worker thread, with the gauge and the task bar counting the files, while
// the window stays usable (the four commands are off meanwhile). Each file
// is replaced atomically by the transform. A file that fails is told after
// the run, by name and reason; the others are done. Gauge(N) shows the
// window's gauge for N files, Gauge(0) hides it.
static void RunLossless(TfMainLMR& M, int Which, const std::function<void(int)>& Gauge) {
  struct TDef {
    const char* Key;
    const char* Function;
  };
  static const TDef Defs[] = {{"MsgJLLErrorFlip", "TfImage.actJLLFlipHorzExecute"},
                              {"MsgJLLErrorFlip", "TfImage.actJLLFlipVertExecute"},
                              {"MsgJLLErrorRotate", "TfImage.actJLLRotateLeftExecute"},
                              {"MsgJLLErrorRotate", "TfImage.actJLLRotateRightExecute"}};
  std::vector<std::string> Names;
  for (int i : M.iefmvMain->MultiSelectedImages()) Names.push_back(M.iefmvMain->ImageFileName(i));
  if (Names.empty()) return;
  const std::vector<QAction*> Commands = {M.actJLLFlipHorz, M.actJLLFlipVert, M.actJLLRotateLeft,
                                          M.actJLLRotateRight};
  std::vector<bool> WereOn;
  for (QAction* A : Commands) {
    WereOn.push_back(A->isEnabled());
    A->setEnabled(false);
  }
  Gauge((int)Names.size());
  M.bBatchRunning = true;
  M.bBatchStop = false;
  std::atomic<bool>& Stop = M.bBatchStop;
  struct TFailure {
    std::string Name, Reason;
  };
  auto Failures = std::make_shared<std::vector<TFailure>>();
  auto Reached = std::make_shared<size_t>(0);  // files the worker has finished
  QEventLoop Loop;
  QPointer<QProgressBar> Bar = M.sggImg;
  TTaskbar* Taskbar = M.Taskbar1.get();
  std::thread Worker([&Loop, &Stop, Bar, Taskbar, Names, Which, Failures, Reached] {
    for (size_t i = 0; i < Names.size() && !Stop; ++i) {
      std::string Reason;
      bool Ok = false;
      try {
        switch (Which) {
          case jllFlipHorz: Ok = JpegFlipFileLossless(Names[i], fdHorizontal, true, &Reason); break;
          case jllFlipVert: Ok = JpegFlipFileLossless(Names[i], fdVertical, true, &Reason); break;
          case jllRotateLeft: Ok = JpegRotateFileLossless(Names[i], 90, false, &Reason); break;
          default: Ok = JpegRotateFileLossless(Names[i], -90, false, &Reason); break;
        }
      } catch (const std::exception& E) {
        Reason = E.what();
      } catch (...) {
        Reason = "unexpected failure";
      }
      const int Done = (int)i + 1;
      QMetaObject::invokeMethod(
          &Loop,
          [Bar, Taskbar, Failures, Reached, Ok, Done, Name = Names[i], Reason] {
            if (!Ok) Failures->push_back({Name, Reason});
            *Reached = (size_t)Done;
            if (Bar) Bar->setValue(Done);
            Taskbar->SetProgressValue(Done);
          },
          Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(&Loop, [&Loop] { Loop.quit(); }, Qt::QueuedConnection);
  });
  Loop.exec();
  Worker.join();
  M.bBatchRunning = false;
  Gauge(0);
  for (size_t i = 0; i < Commands.size(); ++i) Commands[i]->setEnabled(WereOn[i]);
  for (const TFailure& F : *Failures)
    ShowFunctionError(Defs[Which].Function,
                      GetLangMessage(Defs[Which].Key, M.sLangFile, false) + "\r\n" + F.Name +
                          (F.Reason.empty() ? "" : "\r\n" + ChangeFailureText(F.Name, F.Reason, M.sLangFile)));
  if (M.bCloseAfterBatch) {
    M.bCloseAfterBatch = false;
    if (*Reached < Names.size()) TellUnreached(M, Names, *Reached);
    QTimer::singleShot(0, &M, [&M] { M.close(); });
  }
}

void TfMainLMR::actJLLFlipHorzExecute() {
  RunLossless(*this, jllFlipHorz, [this](int N) { N > 0 ? ShowGauge(N) : HideGauge(); });
}
void TfMainLMR::actJLLFlipVertExecute() {
  RunLossless(*this, jllFlipVert, [this](int N) { N > 0 ? ShowGauge(N) : HideGauge(); });
}
void TfMainLMR::actJLLRotateLeftExecute() {
  RunLossless(*this, jllRotateLeft, [this](int N) { N > 0 ? ShowGauge(N) : HideGauge(); });
}
void TfMainLMR::actJLLRotateRightExecute() {
  RunLossless(*this, jllRotateRight, [this](int N) { N > 0 ? ShowGauge(N) : HideGauge(); });
}

void TfMainLMR::sbtnJLLClick() {
  ShowInfoMessage(Msg("MsgJLL1") + "\r\n" + Msg("MsgJLL2") + "\r\n" + Msg("MsgJLL3"));
}

// ---- Save As ----

void TfMainLMR::actSaveExecute() {
  // A device item's name is no local path: it is proposed in the last
  // folder of the folder tab.
  std::string Proposed = sFilename;
  if (bDevices && !sFilename.empty() && !sFolderPath.empty())
    Proposed = sFolderPath + (sFolderPath.back() == '/' ? "" : "/") + sFilename;
  const std::string N = SaveDialogRunner ? SaveDialogRunner(Proposed) : RunImageSaveDialog(this, Proposed, sLangFile);
  if (N.empty()) return;
  // The current file also through another name of it (a link): writing it
  // would read and replace the file under the preview at once.
  if (!bDevices && (N == sFilename || SameFile(N, sFilename))) return ShowErrorMessage(Msg("MsgOverwriteItself"));
  if (QFileInfo::exists(QStr(N)) && AskQuestion(Msg("MsgSave"), true) != mrYes) return;
  if (IsJpegName(N)) ievPreview->IOParams().JPEG_Quality = iJPGQual;
  TDerorIrIO& IO = ievPreview->IO();
  IO.SaveToFile(N, 0);
  // A failed write leaves the current file, the view and the selection alone.
  if (IO.Aborting()) {
    std::string Reason = IO.LastError();
    return ShowFunctionError("TfMainLMR.actSaveExecute",
                             Msg("MsgErrorGeneral") + "\r\n" + N + (Reason.empty() ? "" : "\r\n" + Reason));
  }
  // The devices tab keeps its list and current item.
  if (bDevices) return;
  sFilename = N;
  // The view, the folder tree and the preview follow the new file; a file
  // the view does not list (another display mode) selects nothing.
  Load2();
}

// ---- image editor, documents, support mail ----

bool TfMainLMR::ImageEditorAvailable() const {
  if (sImgEditor.empty()) return false;
  const QFileInfo F(QStr(sImgEditor));
  if (sImgEditor.find('/') != std::string::npos) return F.isFile() && F.isExecutable();
  return !QStandardPaths::findExecutable(QStr(sImgEditor)).isEmpty();
}

void TfMainLMR::actImgEditorExecute() {
  // One argument per file: names with blanks, quotes or ";" reach the editor
  // as they are, with no shell in between.
  QStringList Args;
  std::string Shown;
  for (int i : iefmvMain->MultiSelectedImages()) {
    const std::string Name = iefmvMain->ImageFileName(i);
    Args << QStr(Name);
    Shown += " \"" + Name + "\"";
  }
  QProcess P;
  P.setProgram(QStr(sImgEditor));
  P.setArguments(Args);
  if (!P.startDetached())
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + StdStr(P.errorString()) + " \r\n" + sImgEditor + Shown);
}

void TfMainLMR::actHelpExecute() {
  std::string D = FindFileNoCase(sPathDoc, "MorvaLMR_QuickStart_" + sLang + ".pdf");
  if (!QFileInfo(QStr(D)).isFile()) D = sPathDoc + "MorvaLMR_QuickStart_EN.pdf";
  OpenProgramDocument(D, ShellOpen, Msg("MsgDocNotFound"), Msg("MsgErrorGeneral"));
}

void TfMainLMR::actHistoryExecute() {
  std::string D = FindFileNoCase(sPathDoc, "history_morva_lmr_" + sLang + ".pdf");
  if (!QFileInfo(QStr(D)).isFile()) D = sPathDoc + "history_morva_lmr_en.pdf";
  OpenProgramDocument(D, ShellOpen, Msg("MsgDocNotFound"), Msg("MsgErrorGeneral"));
}

void TfMainLMR::actEBKExecute() {
  if (!ShellOpen(sEBK)) ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(sEBK));
}

void TfMainLMR::actSupportMailExecute() {
  QUrl U(QStringLiteral("mailto:") + QString::fromLatin1(kSupportMail));
  U.setQuery(QStringLiteral("subject=") + QString::fromUtf8(QUrl::toPercentEncoding(QStr(ApplicationTitle()))));
  const std::string Target = StdStr(U.toString(QUrl::FullyEncoded));
  if (!ShellOpen(Target)) ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(Target));
}

// ---- options, about, update ----

void TfMainLMR::actOptExecute() {
  TfOptLMR D(this);
  D.exec();
}

void TfMainLMR::actAboutExecute() {
  TfAboutLMR D(this);
  D.exec();
}

void TfMainLMR::actCheckForUpdatesExecute() { TfDownload::DL_CheckForUpdates("MORVALMR", sLangFile); }
