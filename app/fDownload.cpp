/*
 * Fetches an INI-style update list, compares the release it names with the running version and, on
 * request, downloads an archive. Both transfers go through RunTransfer: a worker thread does the
 * network call, posts its result to the GUI thread, and TransferEnded joins the thread before
 * CheckDone or DownloadDone sees that result. CheckDone hands a good list to TimerHTTP1Timer by
 * way of a one-second timer, and that method sets the two archive addresses which
 * actDLDownloadExecute later picks from. The threads share three atomics, fCancel, fDone and
 * fTotal. A joinable fWorker is what counts as busy, so a new transfer must not start before the
 * old thread is joined.
 */
#include "fDownload.h"

#include <QAction>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <memory>

#include "record/ieiolib.h"
#include "inifiles.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sharedroutines.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

namespace {

constexpr const char* kDefaultUpdateServer = "https://update.morva-lumora.example";
constexpr const char* kListPath = "/upd/updates.ini";
constexpr const char* kSupport = "support@morva-lumora.example";
constexpr const char* kUserAgent = "MORVA Lumora update check";
// The list is a small text; anything larger is not one.
constexpr int64_t kMaxListBytes = 1 << 20;
// Time-outs in seconds when the settings file names none, and the largest
// one it may set.
constexpr long kConnectTimeout = 15, kStallTime = 30, kMaxTimeout = 600;

// Major, minor and release of a version text "a.b[.c[...]]": each part a
// decimal number that fits; a missing third part counts 0. False for
// anything else (a missing dot included).
bool ParseVersion(const std::string& Text, long V[3]) {
  const QStringList Parts = QStr(Text).trimmed().split(QLatin1Char('.'));
  if (Parts.size() < 2) return false;
  for (int i = 0; i < 3; ++i) {
    V[i] = 0;
    if (i >= Parts.size()) break;
    const std::string P = StdStr(Parts[i]);
    const char* End = P.data() + P.size();
    auto [Ptr, Ec] = std::from_chars(P.data(), End, V[i]);
    // from_chars stops at the first character that does not fit, so Ptr must have reached the end,
    // or "5b" would pass as 5. It also accepts a minus sign, hence the test for negative values.
    if (P.empty() || Ec != std::errc() || Ptr != End || V[i] < 0) return false;
  }
  return true;
}

QString DateText(const QDate& D) { return QLocale().toString(D, QLocale::ShortFormat); }

}  // namespace

TfDownload::TfDownload(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("fDownload"));
  setWindowTitle(QStringLiteral("Update-Checker"));
  setModal(true);
  // Besides creating the action, this adds it to the dialog itself, so that a shortcut such as
  // Escape works without a menu that holds the action.
  auto Act = [this](QAction*& A, const char* Name, const char* Caption) {
    A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    addAction(A);
  };
  Act(actDLCheck, "actDLCheck", "Auf Updates prüfen / Check for updates");
  Act(actDLDownload, "actDLDownload", "Herunterladen / Download");
  Act(actDLCancel, "actDLCancel", "Abbrechen / Cancel");
  Act(actDLClose, "actDLClose", "Schließen / Close");
  // Escape thus runs actDLCloseExecute, whose close() ends in reject(), where a running transfer
  // is cancelled and joined.
  actDLClose->setShortcut(QKeySequence(Qt::Key_Escape));

  auto* L = new QVBoxLayout(this);
  slblDLNote1 = Named(new QLabel(QStringLiteral("Prüfen Sie, ob eine neue Version verfügbar ist.\n"
                                                "Check whether a new version is available."),
                                 this),
                      "slblDLNote1");
  slblDLNote1->setWordWrap(true);
  slblDLNote2 = Named(new QLabel(this), "slblDLNote2");
  QFont Bold = slblDLNote2->font();
  Bold.setBold(true);
  slblDLNote2->setFont(Bold);
  smemDL = Named(new QPlainTextEdit(this), "smemDL");
  smemDL->setReadOnly(true);
  srgDL1 = Named(new TRadioGroup(this), "srgDL1");
  srgDL1->setTitle(QStringLiteral("Archiv / Archive"));
  srgDL1->SetItems({QStringLiteral("Zip-Datei"), QStringLiteral("7z-Datei")});
  srgDL1->SetItemIndex(0);
  slblDL2 = Named(new QLabel(QStringLiteral("Die Datei wird im Programm-Unterordner \"Update\" gespeichert.\n"
                                            "The file is stored in the program's subfolder \"Update\"."),
                             this),
                  "slblDL2");
  slblDL2->setWordWrap(true);
  sggDL = Named(new QProgressBar(this), "sggDL");
  sbbtnDLCheck = Named(new QPushButton(this), "sbbtnDLCheck");
  sbbtnDLDownload = Named(new QPushButton(this), "sbbtnDLDownload");
  sbbtnDLCancel = Named(new QPushButton(this), "sbbtnDLCancel");
  sbbtnDLClose = Named(new QPushButton(this), "sbbtnDLClose");
  LinkAction(sbbtnDLCheck, actDLCheck);
  LinkAction(sbbtnDLDownload, actDLDownload);
  LinkAction(sbbtnDLCancel, actDLCancel);
  LinkAction(sbbtnDLClose, actDLClose);
  L->addWidget(slblDLNote1);
  L->addWidget(slblDLNote2);
  L->addWidget(smemDL, 1);
  L->addWidget(srgDL1);
  L->addWidget(slblDL2);
  L->addWidget(sggDL);
  auto* B = new QHBoxLayout;
  B->addWidget(sbbtnDLCheck);
  B->addWidget(sbbtnDLDownload);
  B->addWidget(sbbtnDLCancel);
  B->addStretch(1);
  B->addWidget(sbbtnDLClose);
  L->addLayout(B);
  // These stay hidden until they have something to show: the progress bar during a transfer, the
  // others once TimerHTTP1Timer has found a newer release.
  for (QWidget* W : {static_cast<QWidget*>(slblDLNote2), static_cast<QWidget*>(smemDL),
                     static_cast<QWidget*>(srgDL1), static_cast<QWidget*>(slblDL2), static_cast<QWidget*>(sggDL)})
    W->hide();
  actDLDownload->setVisible(false);
  actDLCancel->setVisible(false);
  resize(480, 380);

  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  const std::pair<QObject*, CC> Items[] = {
      {slblDLNote1, CC::TsLabel},    {slblDLNote2, CC::TsLabel},     {smemDL, CC::TsMemo},
      {srgDL1, CC::TsRadioGroup},    {slblDL2, CC::TsLabel},         {sbbtnDLCheck, CC::TsBitBtn},
      {sbbtnDLDownload, CC::TsBitBtn}, {sbbtnDLClose, CC::TsBitBtn}, {actDLCheck, CC::TAction},
      {actDLDownload, CC::TAction},  {actDLClose, CC::TAction},
      {sbbtnDLCancel, CC::TsBitBtn}, {actDLCancel, CC::TAction},
  };
  for (const auto& [Object, Class] : Items) R.Add(Object, Class);

  GuardedAction(actDLCheck, this, "TfDownload.actDLCheckExecute", &TfDownload::actDLCheckExecute);
  GuardedConnect(actDLDownload, &QAction::triggered, this, "TfDownload.actDLDownloadExecute",
                 [this] { actDLDownloadExecute(); });
  GuardedAction(actDLCancel, this, "TfDownload.actDLCancelExecute", &TfDownload::actDLCancelExecute);
  GuardedAction(actDLClose, this, "TfDownload.actDLCloseExecute", &TfDownload::actDLCloseExecute);
  // The worker does not touch the bar; it just stores byte counts, and this timer reads them ten
  // times a second on the GUI thread.
  fProgressTimer.setInterval(100);
  connect(&fProgressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
  // Started by CheckDone after a successful fetch. Being single-shot, it evaluates a fetched list
  // once.
  TimerHTTP1.setInterval(1000);
  TimerHTTP1.setSingleShot(true);
  GuardedConnect(&TimerHTTP1, &QTimer::timeout, this, "TfDownload.TimerHTTP1Timer", [this] { TimerHTTP1Timer(); });

  // The size limit of 1 << 20 = 1048576 bytes is set for the list alone, as an archive may well be
  // larger. Cookies are switched on for the archive alone.
  ListOptions.UserAgent = ArchiveOptions.UserAgent = kUserAgent;
  ListOptions.MaxBytes = kMaxListBytes;
  ArchiveOptions.Cookies = true;
  FormCreate();
}

// Destroying a std::thread that is still joinable ends the program, so the join is a must. The
// flag is raised first to make the worker give up early. A result that is still queued for this
// dialog is dropped by Qt together with the dialog.
TfDownload::~TfDownload() {
  fCancel = true;
  if (fWorker.joinable()) fWorker.join();
}

// ProgramFolder must end in a slash, because the file name is appended as it is. Trailing slashes
// are cut from the setting since kListPath starts with one; a setting of just "/" becomes empty
// and so falls back to the default.
std::string TfDownload::UpdateServer(const std::string& ProgramFolder) {
  TMemIniFile Ini(ProgramFolder + "MORVALMR.ini");
  std::string S = Ini.ReadString("GENERAL", "UpdateServer", "");
  while (!S.empty() && S.back() == '/') S.pop_back();
  return S.empty() ? kDefaultUpdateServer : S;
}

void TfDownload::DL_CheckForUpdates(const std::string& Prog, const std::string& LangFile) {
  if (Prog.empty()) {
    if (!LangFile.empty())
      ShowErrorMessage(GetLangMessage("MsgDLEmptyProgname", LangFile, false));
    else
      ShowErrorMessage("DE: Der Programmname darf nicht leer sein - bitte wenden Sie sich an den Support!\r\n"
                       "EN: The program name can not be empty - please contact the support!");
    return;
  }
  // The key and the language file must be set before exec(), because the first show runs
  // FormActivate, which reads sLangFile. The dialog lives on the stack and is gone when exec()
  // returns.
  TfDownload D;
  D.sProggi = Prog;
  D.sLangFile = LangFile;
  D.exec();
}

void TfDownload::FormCreate() {
  sPath = IEProgramFolder();
  // The rest of the class appends names such as "Update" straight to sPath and relies on this
  // closing slash.
  if (sPath.empty() || sPath.back() != '/') sPath += '/';
  sExeVersion = GetExeVersion();
  bStartDL = true;
  TMemIniFile Ini(sPath + "MORVALMR.ini");
  // Clamps to 1 to 600 seconds: a setting of 0 becomes 1 and 5000 becomes 600, so a transfer can
  // be given neither a zero nor an endless limit here.
  const auto Seconds = [&Ini](const char* Key, long Default) {
    return std::clamp<long>(Ini.ReadInteger("GENERAL", Key, int(Default)), 1, kMaxTimeout);
  };
  ListOptions.ConnectTimeout = ArchiveOptions.ConnectTimeout = Seconds("UpdateConnectTimeout", kConnectTimeout);
  ListOptions.LowSpeedTime = ArchiveOptions.LowSpeedTime = Seconds("UpdateTimeout", kStallTime);
}

std::string TfDownload::Filled(const char* Key, const std::string& Fixed,
                               std::initializer_list<std::string> Args) const {
  // An empty language text counts as missing here and gives way to Fixed, so a failure still has
  // words when the language file lacks the key.
  std::string T = bLang ? GetLangMessage(Key, sLangFile, false) : std::string();
  if (T.empty()) T = Fixed;
  int N = 0;
  // The first argument fills the first "%1", the second the first "%2". A mark the text doesn't
  // contain is skipped, so a translation may leave out a value.
  for (const std::string& A : Args) {
    const std::string Mark = "%" + std::to_string(++N);
    if (const size_t At = T.find(Mark); At != std::string::npos) T.replace(At, Mark.size(), A);
  }
  return T;
}

std::string TfDownload::FailureText(const THttpResult& R, const THttpOptions& Options) const {
  const std::string Host = R.Host.empty() ? std::string("?") : R.Host;
  // Turns the kind of failure into a sentence with the host in it. Kinds without a sentence of
  // their own fall through to the raw error text of the transfer.
  switch (R.Failure) {
    case THttpFailure::Resolve:
      return Filled("MsgUpdFailResolve", "The update server could not be reached (%1): its name could not be resolved.",
                    {Host});
    case THttpFailure::Connect:
      // The transfer library's own words are English: ours say what it met.
      return Filled("MsgUpdFailConnect",
                    "No connection to the update server (%1): the server does not accept connections or cannot be "
                    "reached.",
                    {Host});
    // With the default limits, a server that connects and then stalls is reported with 30 seconds,
    // while one that never completes the connection is reported with 15.
    case THttpFailure::Timeout:
      // The library says "too slow" when the stall limit ended it; else the
      // look-up and connection took longer than their limit.
      return Filled("MsgUpdFailTimeout", "The update server (%1) did not answer within %2 seconds.",
                    {Host, std::to_string(R.Error.find("too slow") != std::string::npos ? Options.LowSpeedTime
                                                                                         : Options.ConnectTimeout)});
    case THttpFailure::Certificate:
      return Filled("MsgUpdFailCertificate", "The certificate of the update server (%1) was not accepted: %2",
                    {Host, R.Error});
    case THttpFailure::Status:
      return Filled("MsgUpdFailStatus", "The update server (%1) answered with HTTP status %2.",
                    {Host, std::to_string(R.Status)});
    case THttpFailure::ShortBody:
      return Filled("MsgUpdFailShort", "The answer of the update server (%1) ended early: %2", {Host, R.Error});
    default: return R.Error;
  }
}

// Callers must have checked Busy() first: assigning to a std::thread that is still joinable ends
// the program. Options is taken by value, so the hook added here does not end up in ListOptions or
// ArchiveOptions.
void TfDownload::RunTransfer(std::function<THttpResult(const THttpOptions&)> Work, THttpOptions Options,
                             std::function<void(const THttpResult&)> Done) {
  // Must be cleared before the thread starts. A cancel left over from an earlier transfer would
  // otherwise make the first progress call stop the new one.
  fCancel = false;
  fDone = 0;
  fTotal = 0;
  // Runs on the worker thread, which is why it touches nothing but atomics. Returning false asks
  // the transfer to stop, so a cancel takes effect at the next progress call.
  Options.Progress = [this](int64_t Got, int64_t Total) {
    fDone = Got;
    fTotal = Total;
    return !fCancel.load();
  };
  // With both starting actions disabled, the user can't begin a second transfer while this one
  // holds fWorker.
  actDLCheck->setEnabled(false);
  actDLDownload->setEnabled(false);
  actDLCancel->setVisible(true);
  actDLCancel->setEnabled(true);
  // Called before the bar is shown: with fTotal at 0 it switches to the running bar, so the end
  // state of an earlier transfer does not flash up.
  ShowProgress();
  sggDL->show();
  fProgressTimer.start();
  // The worker's last act is to post the result; the dialog joins it there.
  fWorker = std::thread([this, Work = std::move(Work), Options = std::move(Options), Done = std::move(Done)] {
    // Widgets may be used on the GUI thread only, so the result is copied into a queued call
    // instead of being handled here.
    const THttpResult R = Work(Options);
    QMetaObject::invokeMethod(
        this,
        [this, R, Done] {
          // Has to come before Done: it joins the thread and resets the buttons, so Busy() is
          // already false while Done shows its message boxes.
          TransferEnded();
          Guarded(this, "TfDownload.TransferDone", [&] { Done(R); });
        },
        Qt::QueuedConnection);
  });
}

void TfDownload::TransferEnded() {
  // The wait is short, because posting this call was the last thing the worker did. The test
  // covers a thread that reject() has joined already.
  if (fWorker.joinable()) fWorker.join();
  fProgressTimer.stop();
  sggDL->hide();
  actDLCancel->setVisible(false);
  actDLCheck->setEnabled(true);
  // Enabling leaves visibility alone: after a check that found nothing newer, the download action
  // is enabled but still hidden.
  actDLDownload->setEnabled(true);
}

void TfDownload::ShowProgress() {
  // Both atomics are copied once, so the test, the division and the label work with the same
  // numbers even if the worker stores new ones meanwhile.
  const int64_t Total = fTotal, Got = fDone;
  if (Total <= 0) {
    // No length announced yet: a running bar.
    sggDL->setRange(0, 0);
    return;
  }
  sggDL->setRange(0, 1000);
  // Scaled to thousandths because the bar takes int values while sizes are 64-bit. 3145728 of
  // 12582912 bytes gives 250, with the label "3072 / 12288 KB". The minimum keeps the bar at its
  // end if more arrives than was announced.
  sggDL->setValue(int(std::min<int64_t>(Got, Total) * 1000 / Total));
  sggDL->setFormat(QStr(std::to_string(Got / 1024) + " / " + std::to_string(Total / 1024) + " KB"));
}

// Raises the flag and returns at once. The transfer then ends by its usual route through
// TransferEnded, and the Done handlers stay silent on a Cancelled result.
void TfDownload::actDLCancelExecute() { fCancel = true; }

void TfDownload::reject() {
  // Esc or the window's close button while a transfer runs: cancel it first.
  actDLCancelExecute();
  // Blocks the GUI thread until the worker has finished, so that no thread still uses the dialog
  // when exec() returns and its owner destroys it.
  if (fWorker.joinable()) fWorker.join();
  QDialog::reject();
}

void TfDownload::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded(this, "TfDownload.FormActivate", [this] { FormActivate(); });
}

void TfDownload::FormActivate() {
  // showEvent comes with each show, but the set-up must run once; bStartDL is cleared at the end
  // for that.
  if (!bStartDL) return;
  // A name of blanks counts as no language file. From here on bLang decides whether Text, Filled
  // and the message boxes use the language file or the fixed texts.
  bLang = !QStr(sLangFile).trimmed().isEmpty();
  if (bLang) {
    if (QFileInfo(QStr(sLangFile)).isFile())
      TranslateForm(this, sLangFile, false);
    else
      ShowErrorMessage("DE: Die Sprachdatei \"" + sLangFile + "\" wurde nicht gefunden!\r\nEN: The language file \"" +
                       sLangFile + "\" was not found!");
  }
  setWindowTitle(QStr("Update-Checker: " + ApplicationTitle()));
  bStartDL = false;
}

std::string TfDownload::Text(const char* Key, const std::string& Fixed) const {
  // Unlike Filled, this returns the language file's answer as it is and uses Fixed only when no
  // language file was given.
  return bLang ? GetLangMessage(Key, sLangFile, false) : Fixed;
}

void TfDownload::actDLCheckExecute() {
  // Covers a check that is triggered before the dialog was first shown; without it bLang would not
  // be set yet.
  if (bStartDL) FormActivate();
  if (Busy()) return;
  // Shared by the two callbacks: the worker fills the text, and the GUI thread moves it out after
  // TransferEnded has joined the worker, so no lock is needed. A shared pointer also keeps the
  // closures copyable, as std::function demands.
  auto Body = std::make_shared<std::string>();
  RunTransfer([Url = UpdateServer(sPath) + kListPath,
               Body](const THttpOptions& O) { return HttpGet(Url, *Body, O); },
              ListOptions, [this, Body](const THttpResult& R) {
                sList = std::move(*Body);
                CheckDone(R);
              });
}

void TfDownload::CheckDone(const THttpResult& R) {
  // Kept in a member because the timer handler may have to name the server later, when this result
  // is gone.
  sListHost = R.Host.empty() ? std::string("?") : R.Host;
  if (!R.Ok) {
    // A failed transfer may have left part of the list behind; it must not be evaluated.
    sList.clear();
    if (R.Failure == THttpFailure::Cancelled) return;
    ShowErrorMessage(Text("MsgErrorUpdate", "DE: Beim Prüfen auf neue Updates ist ein Fehler aufgetreten:\r\n"
                                            "EN: On checking for updates an error occurred:") +
                     "\r\n" + FailureText(R, ListOptions));
    return;
  }
  TimerHTTP1.start();
}

// Evaluates the fetched list in steps that each end with a message on failure: store it, find
// sections, find the program's section, read the versions, compare them.
void TfDownload::TimerHTTP1Timer() {
  TimerHTTP1.stop();
  // The ini reader works on files: the list goes to a private temporary
  // file that is gone when the evaluation ends.
  QTemporaryFile Tmp;
  // The flush matters because the reader opens the file by name and would miss bytes still held in
  // Qt's buffer. A short write, as on a full disk, counts as failure.
  if (!Tmp.open() || Tmp.write(sList.data(), (qint64)sList.size()) != (qint64)sList.size() || !Tmp.flush()) {
    ShowErrorMessage(Text("MsgErrorUpdate", "DE: Beim Prüfen auf neue Updates ist ein Fehler aufgetreten:\r\n"
                                            "EN: On checking for updates an error occurred:"));
    return;
  }
  sList.clear();
  TMemIniFile Ini(StdStr(Tmp.fileName()));
  // An answer without a single section is no update list (a page of the
  // server, a damaged file): the server's answer is at fault, not the
  // program.
  TStringList Sections;
  Ini.ReadSections(Sections);
  if (Sections.Count() == 0) {
    ShowErrorMessage(Text("MsgErrorUpdate", "DE: Beim Prüfen auf neue Updates ist ein Fehler aufgetreten:\r\n"
                                            "EN: On checking for updates an error occurred:") +
                     "\r\n" +
                     Filled("MsgUpdFailUnreadable",
                            "The answer of the update server (%1) could not be read: it is no update list.",
                            {sListHost}));
    return;
  }
  if (!Ini.SectionExists(sProggi)) {
    ShowInfoMessage(Text("MsgUpdError3",
                         std::string("Fehler: Ihr Programm wurde in der Update-Tabelle nicht gefunden. Bitte wenden "
                                     "Sie sich an ") +
                             kSupport + "."));
    return;
  }
  // A section without a release reads as 0.0.0, which parses well and is never newer than the
  // installed version, so the user is told that the program is up to date.
  const std::string Release = Ini.ReadString(sProggi, "Release", "0.0.0");
  QDate Date;
  // Date2 counts days from 30 December 1899, so 45292 is 1 January 2024, whatever the user's
  // locale. -1 stands for a missing key.
  const int Date2 = Ini.ReadInteger(sProggi, "Date2", -1);
  if (Date2 != -1) {
    Date = QDate(1899, 12, 30).addDays(Date2);
  } else {
    // The text is read in the short date format of the user's locale, so the same entry may parse
    // on one system and not on another. If it doesn't, 31 December 1899 takes its place.
    Date = QLocale().toDate(QStr(Ini.ReadString(sProggi, "Date", "")), QLocale::ShortFormat);
    if (!Date.isValid()) Date = QDate(1899, 12, 31);
  }
  sDL = Ini.ReadString(sProggi, "UpdateDL", "");
  sDLZip = Ini.ReadString(sProggi, "UpdateDLZip", "");

  // Release notes: German without a language file or with a German one
  // (told by the file's name), else English. The count is bounded by the
  // keys the section holds.
  const bool German = !bLang || QFileInfo(QStr(sLangFile)).fileName().contains(QStringLiteral("_DE"));
  const char* Prefix = German ? "DE" : "EN";
  TStringList Keys;
  Ini.ReadSection(sProggi, Keys);
  // A list that claims 1000000 notes in a section of 12 keys leads to 12 rounds at most. The limit
  // counts keys of any kind, so it is just an upper bound; notes missing below it are added as
  // empty lines.
  const int Count = std::min(Ini.ReadInteger(sProggi, German ? "CountDE" : "CountEN", 0), Keys.Count());
  if (Count >= 1) {
    smemDL->appendPlainText(QStr(German ? "Versionshinweise:" : "Version Notes:"));
    smemDL->appendPlainText(QStringLiteral(" "));
    for (int k = 1; k <= Count; ++k)
      smemDL->appendPlainText(QStr(Ini.ReadString(sProggi, Prefix + std::to_string(k), "")));
  }

  long New[3], Exe[3];
  // Runs after the notes were filled in, but the memo is still hidden at this point. An unreadable
  // version on either side gives the same message.
  if (!ParseVersion(Release, New) || !ParseVersion(sExeVersion, Exe)) {
    ShowInfoMessage(Text("MsgUpdError2",
                         std::string("Fehler: Ihre Version ist nicht lesbar. Bitte wenden Sie sich an ") + kSupport +
                             "."));
    return;
  }
  const std::string Installed =
      std::to_string(Exe[0]) + "." + std::to_string(Exe[1]) + "." + std::to_string(Exe[2]);
  // Compares part by part as numbers: 2.10.0 is newer than 2.9.5 because 9 < 10, where a
  // comparison of the texts would say the opposite. Equal versions, and an installed one ahead of
  // the list, count as not newer.
  const bool Newer = Exe[0] < New[0] || (Exe[0] == New[0] && Exe[1] < New[1]) ||
                     (Exe[0] == New[0] && Exe[1] == New[1] && Exe[2] < New[2]);
  const std::string Day = StdStr(DateText(Date));
  if (Newer) {
    const std::string Result =
        bLang ? GetLangMessage("MsgUpdReleaseInstall", sLangFile, false) + " " + Installed + " \r\n\r\n" +
                    GetLangMessage("MsgUpdReleaseNew", sLangFile, false) + " " + Release + "\r\n" +
                    GetLangMessage("MsgUpdReleaseDate", sLangFile, false) + " " + Day
              : "Aktuell installiertes Release: " + Installed + "\r\n\r\nVerfügbares Release: " + Release +
                    "\r\nReleasedatum: " + Day;
    slblDLNote2->setText(QStr(Result));
    slblDLNote2->show();
    srgDL1->show();
    actDLDownload->setVisible(true);
    slblDL2->show();
    // The memo appears only if the list has notes in the chosen language, so no empty box is
    // shown.
    smemDL->setVisible(Count >= 1);
  } else {
    ShowInfoMessage(bLang ? GetLangMessage("MsgUpdAktRelease", sLangFile, false) + "\r\n" +
                                GetLangMessage("MsgUpdReleaseDate", sLangFile, false) + ": " + Day
                          : "Sie haben die aktuellste Version installiert!\r\nReleasedatum: " + Day);
  }
}

void TfDownload::actDLDownloadExecute() {
  const int Item = srgDL1->ItemIndex();
  if (Item < 0 || Busy()) return;
  // Item 0 is the zip archive, the other one the 7z archive, in the order set by the constructor.
  // An address missing from the list is empty and is refused below for naming no file.
  const std::string Url = Item == 0 ? sDLZip : sDL;
  sURL2 = Url;
  // The file name is the last segment of the address's path.
  const QString Name = QUrl(QStr(Url)).fileName();
  const auto Fail = [this](const std::string& Why) {
    ShowFunctionError("TfDownload.actDLDownloadExecute",
                      Text("MsgErrorUpdate", "DE: Beim Herunterladen ist ein Fehler aufgetreten:\r\n"
                                             "EN: On downloading an error occurred:") +
                          "\r\n" + Why);
  };
  // The name comes from the server's list and becomes part of a local path. Something like ".." or
  // a name with a slash would lead out of the Update folder.
  if (Name.isEmpty() || Name == QLatin1String(".") || Name == QLatin1String("..") ||
      Name.contains(QLatin1Char('/')))
    return Fail(Filled("MsgUpdFailNoFile", "The address names no file: %1", {Url}));
  // mkpath also succeeds when the folder exists already, so a second download passes this step.
  const QString Folder = QStr(sPath + "Update");
  if (!QDir().mkpath(Folder))
    return Fail(Filled("MsgUpdFailFolder", "The folder cannot be made: %1", {StdStr(Folder)}));
  // The closure holds its own copies of address and target, because the worker goes on after this
  // method has returned.
  RunTransfer([Url, Target = StdStr(Folder + QLatin1Char('/') + Name)](
                  const THttpOptions& O) { return HttpDownloadFile(Url, Target, O); },
              ArchiveOptions, [this](const THttpResult& R) { DownloadDone(R); });
}

void TfDownload::DownloadDone(const THttpResult& R) {
  // The user asked for the end, so no message follows.
  if (R.Failure == THttpFailure::Cancelled) return;
  if (!R.Ok)
    return ShowFunctionError("TfDownload.actDLDownloadExecute",
                             Text("MsgErrorUpdate", "DE: Beim Herunterladen ist ein Fehler aufgetreten:\r\n"
                                                    "EN: On downloading an error occurred:") +
                                 "\r\n" + FailureText(R, ArchiveOptions));
  ShowInfoMessage(bLang ? GetLangMessage("MsgUpdateDownloadReady1", sLangFile, false) + "\r\n\r\n" +
                              GetLangMessage("MsgUpdateDownloadReady2", sLangFile, false)
                        : "Das Herunterladen der Updatedatei wurde erfolgreich beendet.\r\n\r\nHinweise: Die "
                          "heruntergeladene Datei wurde im Programm-Unterordner \"Update\" gespeichert. Bitte "
                          "sichern Sie VOR dem Start der Updatedatei Ihren Programmordner!");
}

// Closing a visible QDialog calls reject(), so the button cancels a running transfer just as
// Escape does.
void TfDownload::actDLCloseExecute() { close(); }
