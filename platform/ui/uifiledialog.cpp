#include "uifiledialog.h"

#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIcon>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMimeDatabase>

namespace {

// Runs on the dialog's file-information thread as well as on the GUI
// thread; it keeps no state of its own.
class TNameOnlyIconProvider : public QFileIconProvider {
public:
  using QFileIconProvider::icon;
  QIcon icon(const QFileInfo& Info) const override {
    if (!Info.isFile()) return QFileIconProvider::icon(Info.isRoot() ? Drive : Info.isDir() ? Folder : File);
    const QMimeType Type = TypeByName(Info);
    const QIcon Generic = QIcon::fromTheme(Type.genericIconName(), QFileIconProvider::icon(File));
    return QIcon::fromTheme(Type.iconName(), Generic);
  }
  // The dialog's "Type" column.
  QString type(const QFileInfo& Info) const override {
    if (!Info.isFile()) return QFileIconProvider::type(Info);
    const QMimeType Type = TypeByName(Info);
    return Type.comment().isEmpty() ? Type.name() : Type.comment();
  }

private:
  static QMimeType TypeByName(const QFileInfo& Info) {
    return QMimeDatabase().mimeTypeForFile(Info.fileName(), QMimeDatabase::MatchExtension);
  }
};

// The dialog's list with a file's size and date in the default locale's form
// (the program's language) in place of the system locale's.
class TLanguageSizesAndDates : public QIdentityProxyModel {
public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& Index, int Role) const override {
    const auto* Files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (Role != Qt::DisplayRole || Files == nullptr || (Index.column() != kSize && Index.column() != kDate))
      return QIdentityProxyModel::data(Index, Role);
    const QFileInfo Info = Files->fileInfo(mapToSource(Index));
    if (Index.column() == kDate) return QLocale().toString(Info.lastModified(), QLocale::ShortFormat);
    return Info.isFile() ? QLocale().formattedDataSize(Info.size()) : QString();
  }

private:
  static constexpr int kSize = 1, kDate = 3;  // the file system model's columns
};

}  // namespace

void SetUpFileDialog(QFileDialog& Dialog) {
  UseNameOnlyIcons(Dialog);
  // The dialog owns its proxy.
  Dialog.setProxyModel(new TLanguageSizesAndDates(&Dialog));
}

void UseNameOnlyIcons(QFileDialog& Dialog) {
  // One provider for every dialog, for the program's lifetime: a dialog
  // does not own its provider, and its thread may still ask while it closes.
  static TNameOnlyIconProvider* const Provider = new TNameOnlyIconProvider;
  Dialog.setIconProvider(Provider);
}

QString GetExistingFolder(QWidget* Parent, const QString& Caption, const QString& Start) {
  QFileDialog D(Parent, Caption, Start);
  SetUpFileDialog(D);
  D.setFileMode(QFileDialog::Directory);
  D.setOption(QFileDialog::ShowDirsOnly);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return {};
  return D.selectedFiles().first();
}

QString GetSaveFileName(QWidget* Parent, const QString& Start, const QString& Filters, bool ConfirmOverwrite) {
  QFileDialog D(Parent, QString(), Start, Filters);
  SetUpFileDialog(D);
  D.setAcceptMode(QFileDialog::AcceptSave);
  D.setOption(QFileDialog::DontConfirmOverwrite, !ConfirmOverwrite);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return {};
  return D.selectedFiles().first();
}
