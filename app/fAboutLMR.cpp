/*
 * Fills the base about box with the program's own texts, pictures, credits and translation notes.
 * The constructor takes over the main window's opener and then calls FormCreate, which reads the
 * language, the folders and the language list from the main window M. Fixed parts come first, then
 * the language file is applied to the form, and the texts looked up by key after that have the
 * last word. The credits rows put their address in column 1, where the base class's double-click
 * looks for it.
 */
#include "fAboutLMR.h"

#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSysInfo>
#include <QTreeWidget>

#include <dlfcn.h>

#include "derorirview.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "langtexts.h"
#include "sharedroutines.h"
#include "uicontrols.h"
#include "uiforms.h"

namespace {

// The version of the video libraries, when the program has loaded them
// ("" otherwise: they are loaded on demand, and only then is it known).
std::string LoadedFFmpegVersion() {
  // The majors are tried from the newest down, and RTLD_NOLOAD gives a handle only for a library
  // already in memory. With libavutil.so.58 loaded, 62 to 59 give null and 58 answers; the lookup
  // itself loads nothing.
  for (int Major = 62; Major >= 56; --Major) {
    const std::string Name = "libavutil.so." + std::to_string(Major);
    void* H = dlopen(Name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!H) continue;
    std::string V;
    if (auto* Info = reinterpret_cast<const char* (*)()>(dlsym(H, "av_version_info"))) V = Info();
    // Even with RTLD_NOLOAD a successful dlopen adds a reference, which is given back here. V is
    // already a copy, so it does not depend on the library staying loaded.
    dlclose(H);
    return V;
  }
  return {};
}

}  // namespace

// M is bound by dereferencing fMainLMR, so the main window must exist before this box is made.
TfAboutLMR::TfAboutLMR(QWidget* Parent) : TfAbout(Parent), M(*fMainLMR) {
  setObjectName(QStringLiteral("fAboutLMR"));
  ShellOpen = M.ShellOpen;
  // During construction the call reaches this class's FormCreate, not an override in a class
  // derived from it.
  FormCreate();
}

void TfAboutLMR::FormCreate() {
  // Has to come first: it clears the labels filled below and sets sDBPath, from which the picture
  // paths are made.
  TfAbout::FormCreate();
  if (M.bRTL) SetRightToLeft(this, true);
  setWindowTitle(QStringLiteral("MORVA Lumora - Info"));
  const auto Msg = [this](const char* Key) { return GetLangMessage(Key, M.sLangFile, false); };
  // The version, then what it runs on.
  slblVersion->setText(QStr("Version " + GetExeVersion() + "\r\nQt " + qVersion() + ", " +
                            StdStr(QSysInfo::prettyProductName()) + " (" +
                            StdStr(QSysInfo::currentCpuArchitecture()) + ")"));
  slblProgname->setText(QStr(Msg("MsgAboutCaption1") + "\r\n" + Msg("MsgAboutCaption2") + "\r\n" +
                             Msg("MsgAboutCaption3") + "\r\n" + Msg("MsgAboutCaption4")));
  // A missing or broken icon leaves its place empty; the box still opens.
  try {
    ievAbout->IO().LoadFromFile(sDBPath + "MorvaLMR.ico", true);
  } catch (const std::exception&) {
    ievAbout->Blank();
  }
  ievAbout->ImageChanged();
  if (QFileInfo(QStr(sDBPath + "Morva_3_1.png")).isFile()) {
    ievAbout2->IO().LoadFromFile(sDBPath + "Morva_3_1.png", true);
    ievAbout2->ImageChanged();
  } else {
    ievAbout2->hide();
  }
  // Runs before the titles and headers below are set, so those replace whatever the language file
  // gave the same controls.
  if (!M.sLang.empty() && QFileInfo(QStr(M.sLangFile)).isFile()) TranslateForm(this, M.sLangFile, false);
  // With the language "DE" the name looked for is history_morva_lmr_de.pdf. If that is no file,
  // the English history is taken without a check; should it be missing as well,
  // OpenProgramDocument says so at the click.
  sHistory = TfMainLMR::FindFileNoCase(M.sPathDoc, "history_morva_lmr_" + StdStr(QStr(M.sLang).toLower()) + ".pdf");
  if (!QFileInfo(QStr(sHistory)).isFile()) sHistory = M.sPathDoc + "history_morva_lmr_en.pdf";
  sDocNotFound = Msg("MsgDocNotFound");
  sErrorGeneral = Msg("MsgErrorGeneral");
  sgbThanks->setTitle(QStr(Msg("MsgAboutThanks")));
  slvCompo->headerItem()->setText(0, QStr(Msg("MsgAboutCompo1")));
  slvCompo->headerItem()->setText(1, QStr(Msg("MsgAboutCompo2")));

  // What this build uses, in the order of their roles: image library, tree
  // view, skins, video layer, video libraries, icon set, font, icon tool.
  const std::string Ffmpeg = LoadedFFmpegVersion();
  const std::string Qt = qVersion();
  // Free becomes the X in the third column. Address is passed to ShellOpen on a double-click, so
  // it has to be something the opener accepts.
  const struct {
    std::string Name, Address;
    bool Free;
  } Rows[] = {
      {Msg("MsgAboutCreditLibrary") + " " + GetExeVersion(), kMakerWebAddress, false},
      {Msg("MsgAboutCreditTree") + " " + Qt, "https://www.qt.io", true},
      {Msg("MsgAboutCreditSkins") + " " + Qt, "https://www.qt.io", true},
      {Msg("MsgAboutCreditVideo") + " " + GetExeVersion(), kMakerWebAddress, false},
      {"FFmpeg " + (Ffmpeg.empty() ? Msg("MsgAboutCreditVideoLater") : Ffmpeg), "https://ffmpeg.org", true},
      {Msg("MsgAboutCreditIcons"), "https://gitlab.gnome.org/GNOME/adwaita-icon-theme", true},
      {Msg("MsgAboutCreditFont") + " " + StdStr(QFontInfo(font()).family()),
       "https://www.freedesktop.org/wiki/Software/fontconfig/", true},
      {Msg("MsgAboutCreditResources") + " " + Qt, "https://www.qt.io", true},
  };
  // Emptying the list first keeps the rows from doubling if FormCreate runs again. Each new item
  // is appended to the tree, which owns it.
  slvCompo->clear();
  for (const auto& R : Rows)
    new QTreeWidgetItem(slvCompo, {QStr(R.Name), QStr(R.Address), R.Free ? QStringLiteral("   X") : QString()});

  smemTranslations->clear();
  smemTranslations->appendPlainText(QStr(Msg("MsgAboutTransOriginal")));
  smemTranslations->appendPlainText(QString());
  smemTranslations->appendPlainText(QStr(Msg("MsgAboutTrans1")));
  smemTranslations->appendPlainText(QString());
  smemTranslations->appendPlainText(QStr(Msg("MsgAboutTransReviewed")));
  smemTranslations->appendPlainText(QString());
  static const char* const Reviewed[] = {"DE", "EN", "ES", "FR", "IT", "NL", "PL", "PT", "BR", "RU"};
  QStringList Others;
  for (int i = 0; i < M.slLang->Count(); ++i) {
    const QString Code = QStr(M.slLang->Names(i)).toUpper();
    // Codes are compared in upper case, so "de" matches "DE" and is left out, while a code such as
    // "SV" adds its language's name to Others.
    bool Listed = false;
    for (const char* R : Reviewed) Listed = Listed || Code == QLatin1String(R);
    if (!Listed) Others << QStr(M.slLang->ValueFromIndex(i));
  }
  // The names replace the %1 in the message; a dash stands there when no other language is left.
  smemTranslations->appendPlainText(QStr(Msg("MsgAboutTransOthers"))
                                        .arg(Others.isEmpty() ? QStringLiteral("-") : Others.join(QStringLiteral(", "))));
  smemTranslations->appendPlainText(QString());
  swlblTrans->setText(QStr(Msg("MsgAboutTransLink")));
  slblHint2->hide();
}
