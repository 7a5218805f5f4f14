/*
 * Turns drops on one watched widget into a list of local file names, and packs file names and
 * indexes into an outgoing drag. Drops arrive through an event filter, and reach OnFileDrop only
 * once a target is set and dropping is active.
 */
#include "iefiledragdrop.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "derorirfoldermview.h"
#include "uiforms.h"
#include "uiguard.h"

void TIEFileDragDrop::SetTarget(QWidget* Target) {
  // fTarget is a QPointer, so a target destroyed meanwhile reads as null here.
  if (fTarget) fTarget->removeEventFilter(this);
  fTarget = Target;
  if (Target) {
    Target->setAcceptDrops(true);
    Target->installEventFilter(this);
  }
}

bool TIEFileDragDrop::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched != fTarget) return false;
  if (Event->type() == QEvent::DragEnter || Event->type() == QEvent::DragMove) {
    // Enter and move events both derive from QDropEvent, so one cast serves both.
    auto* E = static_cast<QDropEvent*>(Event);
    if (fActive && E->mimeData()->hasUrls()) E->acceptProposedAction();
    return true;
  }
  if (Event->type() == QEvent::Drop) {
    auto* E = static_cast<QDropEvent*>(Event);
    std::vector<std::string> Files;
    for (const QUrl& U : E->mimeData()->urls())
      if (U.isLocalFile()) Files.push_back(StdStr(U.toLocalFile()));
    // A drag of web links alone passes the hasUrls test above but ends here, with no local file.
    if (fActive && !Files.empty() && OnFileDrop) {
      E->acceptProposedAction();
      Guarded(this, "TIEFileDragDrop.OnFileDrop", [&] { OnFileDrop(Files); });
    }
    return true;
  }
  return false;
}

QMimeData* TIEFileDragDrop::MakeDragData(const std::vector<std::string>& FileNames, const std::vector<int>& Indexes,
                                         const char* IndexMimeType) {
  QList<QUrl> Urls;
  for (const std::string& F : FileNames)
    if (!F.empty()) Urls << QUrl::fromLocalFile(QStr(F));
  auto* Data = new QMimeData;
  if (!Urls.isEmpty()) Data->setUrls(Urls);
  if (!Indexes.empty() && IndexMimeType) {
    QByteArray List;
    // Indexes 3 and 7 become "3\n7\n".
    for (int I : Indexes) List += QByteArray::number(I) + '\n';
    Data->setData(QString::fromLatin1(IndexMimeType), List);
  }
  return Data;
}

void TIEFileDragDrop::InitiateDragging(QWidget* Source, const std::vector<std::string>& FileNames,
                                       const std::vector<int>& Indexes) {
  QMimeData* Data = MakeDragData(FileNames, Indexes, IEThumbIndexMimeType);
  // Indexes alone start no drag; Data has no owner yet, so it is deleted here.
  if (Data->urls().isEmpty()) {
    delete Data;
    return;
  }
  if (DragRunner) {
    DragRunner(Source, Data);
    return;
  }
  auto* Drag = new QDrag(Source);
  Drag->setMimeData(Data);
  Drag->exec(Qt::CopyAction);
}
