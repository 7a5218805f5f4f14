/*
 * Hands a mail to the desktop's composer by starting xdg-email and watching it for a short time.
 * SendOutlookMail takes the command line from MailComposerArgs and gives it to StartHandOver,
 * which throws EMailHandOver when the program cannot start or ends with a failure within the wait.
 * A program still running after the wait counts as handed over.
 */
#include "outlookmail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::string StatusText(int Status) {
  if (WIFEXITED(Status)) return "exit status " + std::to_string(WEXITSTATUS(Status));
  if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
  return "status " + std::to_string(Status);
}

// The first line-ish part of a program's error output, for a message box.
std::string Excerpt(std::string S) {
  while (!S.empty() && (S.back() == '\n' || S.back() == '\r' || S.back() == ' ')) S.pop_back();
  if (S.size() > 400) S = S.substr(0, 400) + "...";
  return S;
}

}  // namespace

int gHandOverWaitMs = 1500;

void StartHandOver(const std::vector<std::string>& Args, int WaitMs) {
  if (Args.empty() || Args[0].empty()) throw EMailHandOver("no program to start");
  int Pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor 2
  // stays open there.
  if (pipe2(Pipe, O_CLOEXEC) != 0) throw EMailHandOver(Args[0] + " could not be started: " + std::strerror(errno));
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_adddup2(&Fa, Pipe[1], 2);
  posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  // The child leaves the program's process group, so a Ctrl+C in the
  // program's terminal does not close the user's mail.
  posix_spawnattr_t At;
  posix_spawnattr_init(&At);
  // The group and the mask set below take effect only with these flags. Group 0 gives the child a
  // group of its own, and the empty mask stops it from inheriting blocked signals.
  posix_spawnattr_setflags(&At, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&At, 0);
  sigset_t None;
  sigemptyset(&None);
  posix_spawnattr_setsigmask(&At, &None);
  std::vector<char*> Argv;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  // posix_spawnp returns the error number itself, so the text below comes from Rc and not from
  // errno.
  const int Rc = posix_spawnp(&Pid, Args[0].c_str(), &Fa, &At, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Fa);
  posix_spawnattr_destroy(&At);
  // While the parent held this write end, read could never report end of file.
  close(Pipe[1]);
  if (Rc != 0) {
    close(Pipe[0]);
    throw EMailHandOver(Args[0] + " could not be started: " + std::strerror(Rc));
  }
  std::string Err;
  int Status = 0;
  bool Ended = false;
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  for (;;) {
    // A match means the child has been reaped: Status is valid and Pid must not be waited for
    // again.
    if (waitpid(Pid, &Status, WNOHANG) == Pid) {
      Ended = true;
      break;
    }
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
    if (Left.count() <= 0) break;
    pollfd P{Pipe[0], POLLIN, 0};
    // Slices of at most 20 ms let the loop notice an exit that comes without output; with 7 ms
    // left it waits 7.
    if (poll(&P, 1, (int)std::min<long long>(Left.count(), 20)) > 0) {
      char Buf[512];
      const ssize_t n = read(Pipe[0], Buf, sizeof Buf);
      // Output beyond the limit is still read, then dropped, so a talkative child does not block
      // on a full pipe.
      if (n > 0 && Err.size() < 4096) Err.append(Buf, (size_t)n);
      // At end of file the program may still run (it closed its error
      // output); the loop keeps polling the process alone then.
      if (n == 0) {
        close(Pipe[0]);
        Pipe[0] = -1;
      }
    }
    // Without a descriptor to poll, this pause keeps the loop from spinning.
    if (Pipe[0] < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!Ended) {
    // Still running: the composer is open. Its end (and the rest of its
    // error output) is collected by a thread of its own.
    std::thread([Pid, Fd = Pipe[0]] {
      int S = 0;
      if (Fd >= 0) {
        char Buf[512];
        // Draining goes on as long as the composer writes: closing the read end early could end it
        // with SIGPIPE.
        while (read(Fd, Buf, sizeof Buf) > 0) {
        }
        close(Fd);
      }
      // Reaps the child, which would otherwise remain a zombie until this program ends.
      waitpid(Pid, &S, 0);
    }).detach();
    return;
  }
  if (Pipe[0] >= 0) {
    char Buf[512];
    ssize_t n;
    while ((n = read(Pipe[0], Buf, sizeof Buf)) > 0 && Err.size() < 4096) Err.append(Buf, (size_t)n);
    close(Pipe[0]);
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) return;
  std::string Text = Args[0] + " ended with " + StatusText(Status);
  // 127 is the shell's status for a command it did not find.
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 127) Text += " (program not found)";
  if (!Excerpt(Err).empty()) Text += ": " + Excerpt(Err);
  throw EMailHandOver(Text);
}

std::vector<std::string> MailComposerArgs(const std::string& Subject, const std::string& Body,
                                          const std::vector<std::string>* Recipients,
                                          const std::vector<std::string>* Attachments) {
  // Options come first and bare recipients last; a null list adds nothing, and empty recipients
  // are left out.
  std::vector<std::string> A{"xdg-email", "--utf8"};
  if (!Subject.empty()) A.insert(A.end(), {"--subject", Subject});
  if (!Body.empty()) A.insert(A.end(), {"--body", Body});
  if (Attachments)
    for (const std::string& F : *Attachments) A.insert(A.end(), {"--attach", F});
  if (Recipients)
    for (const std::string& R : *Recipients)
      if (!R.empty()) A.push_back(R);
  return A;
}

bool SendOutlookMail(const std::string& Subject, const std::string& Body,
                     const std::vector<std::string>* Recipients, const std::vector<std::string>* Attachments,
                     bool Display) {
  if (!Display)
    throw EMailHandOver("sending a mail without showing it is not available: the mail composer shows every mail");
  StartHandOver(MailComposerArgs(Subject, Body, Recipients, Attachments));
  return true;
}
