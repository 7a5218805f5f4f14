#include "desktopopen.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QUrl>
#include <chrono>
#include <thread>

#include "langtexts.h"

extern char** environ;

namespace {

thread_local std::string LastFailure;

// How long xdg-open may take to answer before it counts as a handler that
// runs in the foreground. Its own failures (no handler, no file) come well
// within this.
constexpr auto kAnswerWait = std::chrono::milliseconds(2500);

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

std::string ReasonText(int ExitCode, const std::string& LangFile) {
  const TOpenReason* R = &kReasons[3];
  for (const TOpenReason& C : kReasons)
    if (C.ExitCode == ExitCode) R = &C;
  std::string Text = LangFile.empty() ? std::string() : GetLangMessage(R->Key, LangFile, false);
  return Text.empty() ? R->English : Text;
}

bool Fail(int ExitCode, const std::string& LangFile) {
  LastFailure = ReasonText(ExitCode, LangFile);
  return false;
}

}  // namespace

bool DesktopOpen(const std::string& Target, const std::string& LangFile) {
  LastFailure.clear();
  if (Target.empty()) return Fail(2, LangFile);
  const QString T = QString::fromStdString(Target);
  const bool IsUrl = QUrl(T).scheme().size() > 1;
  if (!IsUrl && !QFileInfo::exists(T)) return Fail(2, LangFile);
  const char* Argv[] = {"xdg-open", Target.c_str(), nullptr};
  pid_t Pid = 0;
  if (posix_spawnp(&Pid, "xdg-open", nullptr, nullptr, const_cast<char**>(Argv), environ) != 0)
    return Fail(-1, LangFile);
  const auto Deadline = std::chrono::steady_clock::now() + kAnswerWait;
  int Status = 0;
  for (;;) {
    const pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) break;
    if (Done < 0) return true;  // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= Deadline) {
      std::thread([Pid] { waitpid(Pid, nullptr, 0); }).detach();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 127: the shell of the script or the script itself is missing.
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) return true;
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 127) return Fail(-1, LangFile);
  return Fail(WIFEXITED(Status) ? WEXITSTATUS(Status) : 4, LangFile);
}

std::string DesktopOpenFailure() { return LastFailure; }

std::string DesktopOpenFailureLines(const std::string& Target) {
  if (Target.empty()) return {};
  return "\r\n" + Target + (LastFailure.empty() ? std::string() : "\r\n" + LastFailure);
}
