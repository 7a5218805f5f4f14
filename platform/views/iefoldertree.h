// TIEFolderTree: the folder tree over the file system (folders only). The
// thumbnail view attached to it follows the folder chosen in the tree.
#pragma once

#include <QTreeView>

#include <string>

class QFileSystemModel;
class TDerorIrFolderMView;

// The folder value that stands for the list of disks (the tree's top, where
// no folder is open). Never a path.
extern const char* const IEListOfDisks;

class TIEFolderTree : public QTreeView {
  Q_OBJECT
public:
  explicit TIEFolderTree(QWidget* Parent = nullptr);

  // The selected folder with a trailing "/" ("/" itself stays "/"),
  // IEListOfDisks at the top, or "" when none is selected.
  std::string Folder() const;
  // Selects Folder (expanding its parents); IEListOfDisks goes to the top.
  // A folder that does not exist leaves the selection as it was and answers
  // false.
  bool SetFolder(const std::string& Folder);
  // Re-reads the subfolders of the selected node.
  void UpdateNode();

  // The thumbnail view that shows the selected folder (not owned).
  void SetAttachedMView(TDerorIrFolderMView* View) { fView = View; }
  TDerorIrFolderMView* AttachedMView() const { return fView; }
  QFileSystemModel* Model() const { return fModel; }

signals:
  void FolderChanged(const QString& Folder);

private:
  void CurrentChanged(const QModelIndex& Current);
  QFileSystemModel* fModel;
  bool fAtTop = true;
  TDerorIrFolderMView* fView = nullptr;
};
