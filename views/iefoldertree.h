// TIEFolderTree: the folder tree (folders only). Its top node is the list of
// disks: the root folder "/" and every mounted disk. The thumbnail view
// attached to it follows the folder chosen in the tree.
#pragma once

#include <QPersistentModelIndex>
#include <QTreeView>

#include <string>
#include <utility>
#include <vector>

class TIEFolderModel;
class TDerorIrFolderMView;

// The folder value that stands for the list of disks (the tree's top node).
// Never a path.
extern const char* const IEListOfDisks;

// A mounted file system as the system reports it.
struct TIEMountedVolume {
  std::string RootPath, Device, Name;
};
// The disks of the list of disks, as (folder, text shown): "/" first, then
// the folders where block devices are mounted, by folder; loop devices
// (snaps, images), boot partitions, file systems without a device and
// mounts of single files are left out. A labelled disk shows
// "label (folder)".
std::vector<std::pair<std::string, std::string>> IEListOfDisksFrom(const std::vector<TIEMountedVolume>& Mounts);

class TIEFolderTree : public QTreeView {
  Q_OBJECT
public:
  explicit TIEFolderTree(QWidget* Parent = nullptr);
  ~TIEFolderTree() override;

  // The selected folder with a trailing "/" ("/" itself stays "/"),
  // IEListOfDisks on the top node, or "" when none is selected.
  std::string Folder() const;
  // Selects Folder (expanding its parents); IEListOfDisks selects the top
  // node. A folder that does not exist leaves the selection as it was and
  // answers false.
  bool SetFolder(const std::string& Folder);
  // Re-reads the subfolders of the selected node (on the top node: the
  // mounted disks).
  void UpdateNode();
  // The text of the top node (the language's name for the list of disks).
  void SetTopCaption(const QString& Caption);

  // The thumbnail view that shows the selected folder (not owned).
  void SetAttachedMView(TDerorIrFolderMView* View) { fView = View; }
  TDerorIrFolderMView* AttachedMView() const { return fView; }

signals:
  void FolderChanged(const QString& Folder);

protected:
  void showEvent(QShowEvent* Event) override;
  bool viewportEvent(QEvent* Event) override;

private:
  void CurrentChanged(const QModelIndex& Current);
  // Folders that come or go elsewhere leave the rows in sight where they
  // were: the row drawn at the top is noted with every drawing and brought
  // back to the top after a change.
  void NoteTopRow();
  void KeepTopRow();
  TIEFolderModel* fModel;
  QPersistentModelIndex fTopRow;
  bool fInChange = false;
  TDerorIrFolderMView* fView = nullptr;
};
