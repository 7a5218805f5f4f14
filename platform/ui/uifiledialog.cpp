#include "uifiledialog.h"

#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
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

}  // namespace

void UseNameOnlyIcons(QFileDialog& Dialog) {
  // One provider for every dialog, for the program's lifetime: a dialog
  // does not own its provider, and its thread may still ask while it closes.
  static TNameOnlyIconProvider* const Provider = new TNameOnlyIconProvider;
  Dialog.setIconProvider(Provider);
}

QString GetExistingFolder(QWidget* Parent, const QString& Caption, const QString& Start) {
  QFileDialog D(Parent, Caption, Start);
  UseNameOnlyIcons(D);
  D.setFileMode(QFileDialog::Directory);
  D.setOption(QFileDialog::ShowDirsOnly);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return {};
  return D.selectedFiles().first();
}

QString GetSaveFileName(QWidget* Parent, const QString& Start, const QString& Filters, bool ConfirmOverwrite) {
  QFileDialog D(Parent, QString(), Start, Filters);
  UseNameOnlyIcons(D);
  D.setAcceptMode(QFileDialog::AcceptSave);
  D.setOption(QFileDialog::DontConfirmOverwrite, !ConfirmOverwrite);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return {};
  return D.selectedFiles().first();
}
