/*
 * Shows the directory tree and passes each newly current folder to CurrentChanged, which hands it
 * to the linked folder view and raises FolderChanged. The state above all folders is an invalid
 * current index with fAtTop set.
 */
#include "iefoldertree.h"

#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>

#include "derorirfoldermview.h"
#include "uiforms.h"

const char* const IEListOfDisks = "::ListOfDisks::";

TIEFolderTree::TIEFolderTree(QWidget* Parent) : QTreeView(Parent), fModel(new QFileSystemModel(this)) {
  fModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  fModel->setReadOnly(true);
  fModel->setRootPath(QStringLiteral("/"));
  setModel(fModel);
  for (int c = 1; c < fModel->columnCount(); ++c) hideColumn(c);
  header()->hide();
  // Rooting the tree at the parent of "/" makes "/" itself a visible node.
  setRootIndex(fModel->index(QStringLiteral("/")).parent());
  // Folders are read in the background: keep the selected one in sight as
  // its parents arrive.
  connect(fModel, &QFileSystemModel::directoryLoaded, this, [this] {
    if (currentIndex().isValid()) scrollTo(currentIndex());
  });
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current, const QModelIndex&) { CurrentChanged(Current); });
}

std::string TIEFolderTree::Folder() const {
  if (fAtTop) return IEListOfDisks;
  QModelIndex I = currentIndex();
  if (!I.isValid()) return {};
  std::string Path = StdStr(fModel->filePath(I));
  // The path ends in exactly one slash: "/home/a" becomes "/home/a/", while "/" stays as it is.
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

bool TIEFolderTree::SetFolder(const std::string& Folder) {
  if (Folder == IEListOfDisks) {
    fAtTop = true;
    // The blocked signal and the direct call make CurrentChanged run exactly once, even if nothing
    // was current before.
    QSignalBlocker B(selectionModel());
    setCurrentIndex(QModelIndex());
    CurrentChanged(QModelIndex());
    return true;
  }
  QString Path = QFileInfo(QStr(Folder)).absoluteFilePath();
  if (!QFileInfo(Path).isDir()) return false;
  QModelIndex I = fModel->index(Path);
  if (!I.isValid()) return false;
  for (QModelIndex P = I.parent(); P.isValid(); P = P.parent()) expand(P);
  // Reports through currentChanged, so choosing the folder that is already current does not list
  // it again.
  setCurrentIndex(I);
  scrollTo(I);
  return true;
}

void TIEFolderTree::UpdateNode() {
  QModelIndex I = currentIndex();
  if (!I.isValid()) return;
  // The model watches expanded folders itself; re-setting the root path
  // makes it read the selected folder again.
  fModel->setRootPath(fModel->filePath(I));
  fModel->setRootPath(QStringLiteral("/"));
}

void TIEFolderTree::CurrentChanged(const QModelIndex& Current) {
  // fAtTop must be set before Folder() reads it. At the top the view gets an empty path, which
  // empties it, while the signal carries IEListOfDisks.
  fAtTop = !Current.isValid();
  std::string F = Folder();
  if (fView) fView->SetFolder(fAtTop ? std::string() : F);
  emit FolderChanged(QStr(F));
}
