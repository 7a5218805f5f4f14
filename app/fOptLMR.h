// TfOptLMR: the options dialog. It edits the settings the main window loaded
// and writes its keys of MORVALMR.ini itself at OK; a language change and a
// skin change apply to the running program at once (and survive Cancel).
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QToolButton;
class QPushButton;
class TfMainLMR;
class TWebLabel;

class TfOptLMR : public QDialog {
  Q_OBJECT
public:
  explicit TfOptLMR(QWidget* Parent = nullptr);

  bool bOptChanged = false;
  bool bStart = true;

  QComboBox* scbSprache;
  QToolButton* sbbtnSkin;
  QLabel *slblSprache, *slblSkin, *slblSkinname, *slblOptSkinversion1, *slblOptSkinversion2, *slblJPGQual,
      *slblPathImageEditor, *slblPathEBook1;
  TWebLabel *swlblSkinDownload, *swlblEBookInfo;
  QCheckBox *sckbOpenWithLastUsedFolder, *sckbRemoveCorrupted, *sckbMaxSize, *sckbOLM, *sckbThunderbird;
  QSpinBox* spnedtJPGQual;
  QLineEdit *sedtPathImageEditor, *sedtPathEBook1;
  QPushButton *sbbtnOptImgEditor, *sbbtnOptEBook1, *sbbtnOK, *sbbtnCancel;
  QAction *actSkin, *actOptEBook1, *actOptImgEditor, *actOptOK, *actOptCancel;

  void FormCreate();
  void FormActivate();
  void scbSpracheChange();
  void actSkinExecute();
  void actOptEBook1Execute();
  void actOptImgEditorExecute();
  void actOptOKExecute();
  void actOptCancelExecute();
  void sckbOLMClick();
  void sckbThunderbirdClick();
  void sckbOpenWithLastUsedFolderClick();
  void sedtPathEBook1Change();
  void spnedtJPGQualChange();
  void swlblEBookInfoClick();
  void swlblSkinDownloadClick();

  // The file dialog of both browse actions: (current name, filter, filter
  // index, title) to the chosen name, "" when cancelled. Tests replace it.
  std::function<std::string(const std::string&, const std::string&, int, const std::string&)> OpenDialogRunner;

  // The version text of the skin engine.
  static std::string SkinVersion();

  void reject() override;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  void Changed();
  // Switches the running program to the language Code (its file must exist).
  void ApplyLanguage(const std::string& Code);
  void ApplySkin(const std::string& Name);
  void ShowSkin();
  std::string Msg(const char* Key) const;
  TfMainLMR& M;
  // The language and skin the dialog found, for Cancel.
  std::string fOldLang, fOldSkin;
};
