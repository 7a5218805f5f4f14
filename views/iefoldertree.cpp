#include "iefoldertree.h"

#include <QCollator>
#include <QDirIterator>
#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QScrollBar>
#include <QHeaderView>
#include <QMultiHash>
#include <QSet>
#include <QSocketNotifier>
#include <QStorageInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "derorirfoldermview.h"
#include "uiforms.h"
#include "uiguard.h"

const char* const IEListOfDisks = "::ListOfDisks::";

namespace {

enum class TNodeKind { Top, Disk, Folder };

struct TNode {
  TNodeKind Kind = TNodeKind::Folder;
  QString Path;  // absolute, without a trailing "/" ("/" itself); empty on the top
  QString Name;  // the key among its siblings: the folder's name, a disk's path
  QString Text;  // what the tree shows
  TNode* Parent = nullptr;
  int Row = 0;
  bool Listed = false;
  bool JustListed = false;  // listed by the expansion that is running
  bool Pinned = false;      // asked for by name although the listing leaves it out (hidden)
  std::vector<std::unique_ptr<TNode>> Kids;
};

struct TEntry {
  QString Name, Path, Text;
  TNodeKind Kind;
};

QString JoinPath(const QString& Folder, const QString& Name) {
  return Folder == QLatin1String("/") ? Folder + Name : Folder + QLatin1Char('/') + Name;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> IEListOfDisksFrom(const std::vector<TIEMountedVolume>& Mounts) {
  auto Starts = [](const std::string& S, const char* P) { return S.rfind(P, 0) == 0; };
  std::vector<std::pair<std::string, std::string>> R = {{"/", "/"}};
  for (const TIEMountedVolume& V : Mounts) {
    const std::string& Root = V.RootPath;
    if (Root == "/" || !Starts(V.Device, "/dev/") || Starts(V.Device, "/dev/loop") || Starts(Root, "/boot") ||
        Starts(Root, "/efi") || Starts(Root, "/snap/") || !QFileInfo(QStr(Root)).isDir())
      continue;
    if (std::any_of(R.begin(), R.end(), [&](const auto& D) { return D.first == Root; })) continue;
    R.emplace_back(Root, V.Name.empty() ? Root : V.Name + " (" + Root + ")");
  }
  std::sort(R.begin() + 1, R.end());
  return R;
}

// The tree's model: one invisible root holding the top node; below it the
// disks, below them their folders, each read when it is first expanded and
// kept up to date by a file-system watcher while it is listed.
class TIEFolderModel : public QAbstractItemModel {
public:
  using TLess = std::function<bool(const QString&, const QString&)>;

  explicit TIEFolderModel(QObject* Owner) : QAbstractItemModel(Owner), fCollator(IENameCollator()), fWatcher(this) {
    auto Top = std::make_unique<TNode>();
    Top->Kind = TNodeKind::Top;
    Top->Text = QStringLiteral("Computer");
    Top->Parent = &fRoot;
    Top->Listed = true;
    fTop = Top.get();
    fRoot.Kids.push_back(std::move(Top));
    fRoot.Listed = true;
    RefreshDisks();
    // A folder that changes often (downloads, temporary files) is read again
    // once per burst of changes.
    fChangedQuiet.setSingleShot(true);
    fChangedQuiet.setInterval(100);
    connect(&fWatcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString& Path) {
      fChanged.insert(Path);
      fChangedQuiet.start();
    });
    GuardedConnect(&fChangedQuiet, &QTimer::timeout, this, "TIEFolderTree.DirectoryChanged", [this] {
      const QSet<QString> Paths = std::exchange(fChanged, {});
      for (const QString& Path : Paths)
        for (TNode* N : fWatched.values(Path)) Relist(N);
    });
    // The kernel marks the mount table with a priority event on every mount
    // and unmount; a burst of them is read once.
    fMountsFd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (fMountsFd >= 0) {
      fMountsQuiet.setSingleShot(true);
      fMountsQuiet.setInterval(200);
      GuardedConnect(&fMountsQuiet, &QTimer::timeout, this, "TIEFolderTree.RefreshDisks", [this] { RefreshDisks(); });
      fMounts = new QSocketNotifier(fMountsFd, QSocketNotifier::Exception, this);
      connect(fMounts, &QSocketNotifier::activated, this, [this] { fMountsQuiet.start(); });
    }
  }
  ~TIEFolderModel() override {
    delete fMounts;
    if (fMountsFd >= 0) ::close(fMountsFd);
  }

  TNode* Top() const { return fTop; }
  void SetTopText(const QString& Text) {
    fTop->Text = Text;
    QModelIndex I = IndexOf(fTop);
    emit dataChanged(I, I, {Qt::DisplayRole});
  }

  static TNode* NodeOf(const QModelIndex& I) { return I.isValid() ? static_cast<TNode*>(I.internalPointer()) : nullptr; }
  QModelIndex IndexOf(TNode* N) const { return N && N != &fRoot ? createIndex(N->Row, 0, N) : QModelIndex(); }

  QModelIndex index(int Row, int Column, const QModelIndex& Parent) const override {
    const TNode* P = Parent.isValid() ? NodeOf(Parent) : &fRoot;
    if (Column != 0 || Row < 0 || Row >= int(P->Kids.size())) return {};
    return createIndex(Row, 0, P->Kids[size_t(Row)].get());
  }
  QModelIndex parent(const QModelIndex& Child) const override {
    TNode* N = NodeOf(Child);
    return N ? IndexOf(N->Parent) : QModelIndex();
  }
  int rowCount(const QModelIndex& Parent) const override {
    if (Parent.column() > 0) return 0;
    const TNode* P = Parent.isValid() ? NodeOf(Parent) : &fRoot;
    return int(P->Kids.size());
  }
  int columnCount(const QModelIndex&) const override { return 1; }
  bool hasChildren(const QModelIndex& Parent) const override {
    const TNode* P = Parent.isValid() ? NodeOf(Parent) : &fRoot;
    return !P->Listed || !P->Kids.empty();
  }
  bool canFetchMore(const QModelIndex& Parent) const override {
    const TNode* P = NodeOf(Parent);
    return P && !P->Listed;
  }
  void fetchMore(const QModelIndex& Parent) override {
    if (TNode* P = NodeOf(Parent); P && !P->Listed) {
      List(P);
      P->JustListed = true;
    }
  }
  QVariant data(const QModelIndex& I, int Role) const override {
    const TNode* N = NodeOf(I);
    if (!N) return {};
    switch (Role) {
      case Qt::DisplayRole:
        return N->Text;
      case Qt::ToolTipRole:
        return N->Kind == TNodeKind::Folder ? QVariant() : QVariant(N->Path);
      case Qt::DecorationRole:
        return fIcons.icon(N->Kind == TNodeKind::Top    ? QFileIconProvider::Computer
                           : N->Kind == TNodeKind::Disk ? QFileIconProvider::Drive
                                                        : QFileIconProvider::Folder);
      default:
        return {};
    }
  }

  // Reads a folder node's subfolders for the first time.
  void List(TNode* N) {
    if (N->Listed || N->Kind == TNodeKind::Top) return;
    N->Listed = true;
    Relist(N);
  }
  // Brings a listed node's children in line with the disk.
  void Relist(TNode* N) {
    if (N->Kind == TNodeKind::Top) return RefreshDisks();
    if (!N->Listed) return;
    if (!fWatched.contains(N->Path, N)) {
      fWatched.insert(N->Path, N);
      fWatcher.addPath(N->Path);
    }
    std::vector<TEntry> Entries;
    QSet<QString> Seen;
    QDirIterator It(N->Path, QDir::Dirs | QDir::NoDotAndDotDot);
    while (It.hasNext()) {
      It.next();
      QString Name = It.fileName();
      Seen.insert(Name);
      Entries.push_back({Name, JoinPath(N->Path, Name), Name, TNodeKind::Folder});
    }
    // A child the listing did not give stays while it is a folder: a hidden
    // folder the user went to, and one a listing of a folder that changes as
    // it is read passed over (its row, and the tree's current folder with
    // it, would go to a neighbour).
    for (const auto& K : N->Kids)
      if (!Seen.contains(K->Name) && QFileInfo(K->Path).isDir()) Entries.push_back({K->Name, K->Path, K->Text, K->Kind});
    Merge(N, std::move(Entries), NameLess());
  }
  // The mounted disks under the top node: "/" first, then real block devices
  // by their mount folder (loop devices and boot partitions left out).
  void RefreshDisks() {
    std::vector<TIEMountedVolume> Mounts;
    for (const QStorageInfo& V : QStorageInfo::mountedVolumes())
      if (V.isValid() && V.isReady())
        Mounts.push_back({StdStr(V.rootPath()), V.device().toStdString(), StdStr(V.name())});
    std::vector<TEntry> Entries;
    for (const auto& [Path, Text] : IEListOfDisksFrom(Mounts))
      Entries.push_back({QStr(Path), QStr(Path), QStr(Text), TNodeKind::Disk});
    Merge(fTop, std::move(Entries), DiskLess());
  }

  // The node of Folder (absolute, clean), reading folders on the way; null
  // when a part of it is not a folder.
  TNode* Find(const QString& Folder) {
    TNode* Best = nullptr;
    for (const auto& D : fTop->Kids) {
      const QString& P = D->Path;
      bool Inside = P == QLatin1String("/") || Folder == P || Folder.startsWith(P + QLatin1Char('/'));
      if (Inside && (!Best || P.size() > Best->Path.size())) Best = D.get();
    }
    if (!Best) return nullptr;
    TNode* N = Best;
    const QStringList Parts = Folder.mid(N->Path.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& Part : Parts) {
      List(N);
      auto It = std::find_if(N->Kids.begin(), N->Kids.end(), [&](const auto& K) { return K->Name == Part; });
      if (It == N->Kids.end()) {
        QString Path = JoinPath(N->Path, Part);
        if (!QFileInfo(Path).isDir()) return nullptr;
        std::vector<TEntry> Entries;
        for (const auto& K : N->Kids) Entries.push_back({K->Name, K->Path, K->Text, K->Kind});
        Entries.push_back({Part, Path, Part, TNodeKind::Folder});
        Merge(N, std::move(Entries), NameLess());
        It = std::find_if(N->Kids.begin(), N->Kids.end(), [&](const auto& K) { return K->Name == Part; });
        (*It)->Pinned = true;
      }
      N = It->get();
    }
    return N;
  }

private:
  TLess NameLess() const {
    return [this](const QString& A, const QString& B) {
      int C = fCollator.compare(A, B);
      return C != 0 ? C < 0 : A < B;
    };
  }
  static TLess DiskLess() {
    return [](const QString& A, const QString& B) {
      bool RootA = A == QLatin1String("/"), RootB = B == QLatin1String("/");
      return RootA != RootB ? RootA : A < B;
    };
  }

  // Makes N's children the entries: children that are gone are removed,
  // new ones inserted in order; those that stay keep their nodes (and with
  // them the view's selection and expansion).
  void Merge(TNode* N, std::vector<TEntry> Entries, const TLess& Less) {
    std::sort(Entries.begin(), Entries.end(), [&](const TEntry& A, const TEntry& B) { return Less(A.Name, B.Name); });
    Entries.erase(std::unique(Entries.begin(), Entries.end(), [](const TEntry& A, const TEntry& B) { return A.Name == B.Name; }),
                  Entries.end());
    auto Has = [&](const QString& Name) {
      auto It = std::lower_bound(Entries.begin(), Entries.end(), Name,
                                 [&](const TEntry& E, const QString& V) { return Less(E.Name, V); });
      return It != Entries.end() && It->Name == Name;
    };
    const QModelIndex Parent = IndexOf(N);
    for (int Last = int(N->Kids.size()) - 1; Last >= 0;) {
      if (Has(N->Kids[size_t(Last)]->Name)) {
        --Last;
        continue;
      }
      int First = Last;
      while (First > 0 && !Has(N->Kids[size_t(First - 1)]->Name)) --First;
      beginRemoveRows(Parent, First, Last);
      for (int k = First; k <= Last; ++k) Forget(N->Kids[size_t(k)].get());
      N->Kids.erase(N->Kids.begin() + First, N->Kids.begin() + Last + 1);
      Renumber(N, First);
      endRemoveRows();
      Last = First - 1;
    }
    size_t k = 0;
    for (size_t e = 0; e < Entries.size();) {
      if (k < N->Kids.size() && N->Kids[k]->Name == Entries[e].Name) {
        ++k, ++e;
        continue;
      }
      // Entries up to the next child that stays go in as one block.
      size_t End = e;
      while (End < Entries.size() && (k >= N->Kids.size() || Less(Entries[End].Name, N->Kids[k]->Name))) ++End;
      if (End == e) {  // out of step (cannot happen with one order); skip the child
        ++k;
        continue;
      }
      beginInsertRows(Parent, int(k), int(k + (End - e)) - 1);
      for (size_t i = e; i < End; ++i) {
        auto C = std::make_unique<TNode>();
        C->Kind = Entries[i].Kind;
        C->Name = Entries[i].Name;
        C->Path = Entries[i].Path;
        C->Text = Entries[i].Text;
        C->Parent = N;
        N->Kids.insert(N->Kids.begin() + ptrdiff_t(k + (i - e)), std::move(C));
      }
      Renumber(N, int(k));
      endInsertRows();
      k += End - e;
      e = End;
    }
  }
  static void Renumber(TNode* N, int From) {
    for (size_t r = size_t(From); r < N->Kids.size(); ++r) N->Kids[r]->Row = int(r);
  }
  // Stops watching a node that leaves the tree, and its subtree.
  void Forget(TNode* N) {
    for (const auto& K : N->Kids) Forget(K.get());
    if (fWatched.remove(N->Path, N) > 0 && !fWatched.contains(N->Path)) fWatcher.removePath(N->Path);
  }

  TNode fRoot;
  TNode* fTop = nullptr;
  QCollator fCollator;
  QFileIconProvider fIcons;
  QFileSystemWatcher fWatcher;
  QMultiHash<QString, TNode*> fWatched;
  QSet<QString> fChanged;
  QTimer fChangedQuiet;
  int fMountsFd = -1;
  QSocketNotifier* fMounts = nullptr;
  QTimer fMountsQuiet;
};

TIEFolderTree::TIEFolderTree(QWidget* Parent) : QTreeView(Parent), fModel(new TIEFolderModel(this)) {
  setModel(fModel);
  header()->hide();
  QModelIndex Top = fModel->IndexOf(fModel->Top());
  expand(Top);
  setCurrentIndex(Top);
  // Expanding a folder that was read before reads it again (the collapse and
  // expand of the refresh command rely on it).
  GuardedConnect(this, &QTreeView::expanded, this, "TIEFolderTree.Expanded", [this](const QModelIndex& I) {
    if (TNode* N = TIEFolderModel::NodeOf(I)) {
      if (N->JustListed)
        N->JustListed = false;
      else
        fModel->Relist(N);
    }
  });
  GuardedConnect(selectionModel(), &QItemSelectionModel::currentChanged, this, "TIEFolderTree.CurrentChanged",
                 [this](const QModelIndex& Current, const QModelIndex&) { CurrentChanged(Current); });
  connect(fModel, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { NoteTopRow(); });
  connect(fModel, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { NoteTopRow(); });
  connect(fModel, &QAbstractItemModel::rowsInserted, this, [this] { KeepTopRow(); });
  connect(fModel, &QAbstractItemModel::rowsRemoved, this, [this] { KeepTopRow(); });
}

void TIEFolderTree::NoteTopRow() {
  // The row drawn at the top was noted when it was drawn: the tree forgets
  // its rows before a change reaches this point.
  if (fInChange) return;
  fInChange = true;
  // One change of the folders may come as several blocks of rows.
  QTimer::singleShot(0, this, [this] { fInChange = false; });
}

void TIEFolderTree::KeepTopRow() {
  if (!fTopRow.isValid()) return;
  executeDelayedItemsLayout();
  scrollTo(fTopRow, PositionAtTop);
}

bool TIEFolderTree::viewportEvent(QEvent* Event) {
  const bool R = QTreeView::viewportEvent(Event);
  // At the top the tree stays at the top, whatever comes first.
  if (Event->type() == QEvent::Paint && !fInChange)
    fTopRow = verticalScrollBar()->value() > 0 ? QPersistentModelIndex(indexAt(QPoint(1, 1))) : QPersistentModelIndex();
  return R;
}

TIEFolderTree::~TIEFolderTree() = default;

std::string TIEFolderTree::Folder() const {
  TNode* N = TIEFolderModel::NodeOf(currentIndex());
  if (!N) return {};
  if (N->Kind == TNodeKind::Top) return IEListOfDisks;
  std::string Path = StdStr(N->Path);
  if (Path.back() != '/') Path += '/';
  return Path;
}

bool TIEFolderTree::SetFolder(const std::string& Folder) {
  QModelIndex I;
  if (Folder == IEListOfDisks) {
    I = fModel->IndexOf(fModel->Top());
  } else {
    QFileInfo Info(QStr(Folder));
    if (Folder.empty() || !Info.isDir()) return false;
    TNode* N = fModel->Find(QDir::cleanPath(Info.absoluteFilePath()));
    if (!N) return false;
    I = fModel->IndexOf(N);
  }
  for (QModelIndex P = I.parent(); P.isValid(); P = P.parent()) expand(P);
  // Going to the list of disks always clears the attached view, also when
  // the top node was selected already.
  if (I == currentIndex() && Folder == IEListOfDisks)
    CurrentChanged(I);
  else
    setCurrentIndex(I);
  scrollTo(I);
  // The tree lays its rows out later (and a window being shown resizes it):
  // bring the folder into sight again once that has happened.
  QTimer::singleShot(0, this, [this] { scrollTo(currentIndex(), PositionAtCenter); });
  return true;
}

void TIEFolderTree::showEvent(QShowEvent* Event) {
  QTreeView::showEvent(Event);
  QTimer::singleShot(0, this, [this] { scrollTo(currentIndex(), PositionAtCenter); });
}

void TIEFolderTree::UpdateNode() {
  if (TNode* N = TIEFolderModel::NodeOf(currentIndex())) N->Listed ? fModel->Relist(N) : fModel->List(N);
}

void TIEFolderTree::SetTopCaption(const QString& Caption) {
  if (!Caption.isEmpty()) fModel->SetTopText(Caption);
}

void TIEFolderTree::CurrentChanged(const QModelIndex& Current) {
  std::string F = Folder();
  if (fView) fView->SetFolder(F == IEListOfDisks ? std::string() : F);
  emit FolderChanged(QStr(F));
}
