#include "desktopopen.h"

#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <set>

#include "langtexts.h"
#include "msgboxes.h"

namespace {

thread_local std::string LastFailure;

struct TOpenReason {
  int ExitCode;  // xdg-open's exit status; -1: it could not be started
  const char* Key;
  const char* English;
};

// xdg-open's documented exit codes.
constexpr TOpenReason kReasons[] = {
    {-1, "MsgOpenNoOpener", "The desktop's opener (xdg-open) could not be started."},
    {2, "MsgOpenMissing", "The file does not exist."},
    {3, "MsgOpenNoHandler", "No program is installed that can open it."},
    {4, "MsgOpenFailed", "The program that should open it reported a failure."},
    {5, "MsgOpenNoPermission", "There is no permission to read it."},
};

std::string LangText(const char* Key, const char* English, const std::string& LangFile) {
  std::string Text = LangFile.empty() ? std::string() : GetLangMessage(Key, LangFile, false);
  return Text.empty() ? English : Text;
}

std::string ReasonText(int ExitCode, const std::string& LangFile) {
  const TOpenReason* R = &kReasons[3];
  for (const TOpenReason& C : kReasons)
    if (C.ExitCode == ExitCode) R = &C;
  return LangText(R->Key, R->English, LangFile);
}

bool Fail(int ExitCode, const std::string& LangFile) {
  LastFailure = ReasonText(ExitCode, LangFile);
  return false;
}

// The openers that have not ended yet; kept (never freed) past the
// program's end, as the openers themselves are: the set keeps a running one
// reachable, so that the leak checker does not count it.
std::set<QProcess*>& Running() {
  static auto* const Openers = new std::set<QProcess*>;
  return *Openers;
}

// The reason of an opener that ended: 127 is a missing shell or script.
int ReasonCode(int ExitCode, QProcess::ExitStatus Status) {
  if (Status != QProcess::NormalExit) return 4;
  return ExitCode == 127 ? -1 : ExitCode;
}

}  // namespace

bool DesktopOpen(const std::string& Target, const std::string& LangFile) {
  LastFailure.clear();
  if (Target.empty()) return Fail(2, LangFile);
  const QString T = QString::fromStdString(Target);
  const bool IsUrl = QUrl(T).scheme().size() > 1;
  if (!IsUrl && !QFileInfo::exists(T)) return Fail(2, LangFile);
  // The opener belongs to no window: a failure that comes after the window
  // that asked closed is still shown. Nor does it belong to the application,
  // whose end would kill a handler still running in the foreground (and
  // report that as a failure); one that runs on is left to run.
  auto* Opener = new QProcess;
  Running().insert(Opener);
  Opener->setProgram(QStringLiteral("xdg-open"));
  Opener->setArguments({T});
  Opener->setProcessChannelMode(QProcess::ForwardedChannels);
  Opener->setInputChannelMode(QProcess::ForwardedInputChannel);
  QObject::connect(Opener, &QProcess::finished, Opener,
                   [Opener, Target, LangFile](int ExitCode, QProcess::ExitStatus Status) {
                     Running().erase(Opener);
                     Opener->deleteLater();
                     if (Status == QProcess::NormalExit && ExitCode == 0) return;
                     ShowErrorMessage(LangText("MsgErrorGeneral", "An error occurred!", LangFile) + "\r\n" + Target +
                                      "\r\n" + ReasonText(ReasonCode(ExitCode, Status), LangFile));
                   });
  Opener->start();
  if (!Opener->waitForStarted()) {
    Running().erase(Opener);
    delete Opener;
    return Fail(-1, LangFile);
  }
  return true;
}

std::string DesktopOpenFailureLines(const std::string& Target) {
  if (Target.empty()) return {};
  return "\r\n" + Target + (LastFailure.empty() ? std::string() : "\r\n" + LastFailure);
}
