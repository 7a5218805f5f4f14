/*
 * Runs two loopback servers for the map tests. One is a Python child process that paints tiles on
 * demand, refuses chosen paths and logs the requests; the other is a bare socket that listens and
 * never accepts, so clients connect but get no answer. Both take a free port from the system and
 * put it in the template handed to the map. The tests read the log back through a file, so it can
 * be checked while the child is running.
 */
#include "tileserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace geotest {

namespace {

// The log line is written before the delay, with the peak number of requests in progress so far.
// Tiles are put in place by a rename, so a parallel request never reads half a file. The port is
// flushed because the constructor waits for it.
const char* const kScript = R"PY(
import http.server, os, sys, threading, time
from PIL import Image
root, delay, log = sys.argv[1], float(sys.argv[2]) / 1000, sys.argv[3]
missing = set(sys.argv[4:])
lock = threading.Lock()
active = [0, 0]
def tile(z, x, y):
    p = os.path.join(root, z, x, y + '.png')
    if not os.path.isfile(p):
        os.makedirs(os.path.dirname(p), exist_ok=True)
        c = ((int(z) * 40 + 10) % 256, (int(x) * 60 + 10) % 256, (int(y) * 60 + 10) % 256)
        Image.new('RGB', (256, 256), c).save(p + '.tmp', 'PNG')
        os.replace(p + '.tmp', p)
    return open(p, 'rb').read()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        with lock:
            active[0] += 1
            active[1] = max(active[1], active[0])
            with open(log, 'a') as f:
                f.write('%s\t%s\t%d\n' % (self.path, self.headers.get('User-Agent', ''), active[1]))
        try:
            time.sleep(delay)
            parts = self.path.strip('/').split('/')
            if 'text:' + self.path in missing:
                data = b'<html>no tile here</html>'
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif len(parts) == 3 and parts[2].endswith('.png') and self.path not in missing:
                data = tile(parts[0], parts[1], parts[2][:-4])
                self.send_response(200)
                self.send_header('Content-Type', 'image/png')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_error(404)
        finally:
            with lock:
                active[0] -= 1
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

}  // namespace

// Must match the formula in the script: tile 1, 2 of zoom 2 is (90, 70, 130) in both.
QColor TileColor(int Z, int X, int Y) { return QColor((Z * 40 + 10) % 256, (X * 60 + 10) % 256, (Y * 60 + 10) % 256); }

TTileServer::TTileServer(const std::vector<std::string>& Missing, int DelayMs) {
  const std::string D = fDir.path() + "/";
  std::ofstream(D + "server.py") << kScript;
  std::vector<std::string> Args = {lmrtest::kPython, D + "server.py", Root(), std::to_string(DelayMs), D + "log"};
  Args.insert(Args.end(), Missing.begin(), Missing.end());
  std::vector<char*> Argv;
  // These point into the strings of Args, which must not change before execv.
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  int Fd[2];
  if (pipe(Fd) != 0) return;
  fPid = fork();
  if (fPid == 0) {
    dup2(Fd[1], 1);
    close(Fd[0]);
    execv(Argv[0], Argv.data());
    // Reached only if execv failed. The pipe then closes without a port, and the parent reports
    // it.
    _exit(127);
  }
  // With its own write end open, the parent would never see the end of the pipe if the child died.
  close(Fd[1]);
  FILE* F = fdopen(Fd[0], "r");
  if (fscanf(F, "%d", &fPort) != 1) ADD_FAILURE() << "the tile server did not start";
  fclose(F);
}

TTileServer::~TTileServer() {
  // A failed fork leaves -1, and kill with -1 would signal every process it may.
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    waitpid(fPid, nullptr, 0);
  }
}

std::string TTileServer::Template() const {
  return "http://127.0.0.1:" + std::to_string(fPort) + "/{z}/{x}/{y}.png";
}

std::vector<TTileServer::TRequest> TTileServer::Requests() const {
  std::vector<TRequest> R;
  std::ifstream In(fDir.path() + "/log");
  // Without a log, as before the first request, the loop does not run and the list is empty.
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream S(Line);
    TRequest Q;
    std::string Max;
    std::getline(S, Q.Path, '\t');
    std::getline(S, Q.UserAgent, '\t');
    std::getline(S, Max);
    Q.MaxConcurrent = std::atoi(Max.c_str());
    R.push_back(Q);
  }
  return R;
}

TSilentServer::TSilentServer() {
  fFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  if (fFd < 0 || bind(fFd, (sockaddr*)&A, sizeof A) != 0 || listen(fFd, 16) != 0 ||
      getsockname(fFd, (sockaddr*)&A, &L) != 0)
    ADD_FAILURE() << "no silent server";
  fPort = ntohs(A.sin_port);
}

TSilentServer::~TSilentServer() {
  if (fFd >= 0) close(fFd);
}

std::string TSilentServer::Template() const {
  return "http://127.0.0.1:" + std::to_string(fPort) + "/{z}/{x}/{y}.png";
}

}  // namespace geotest
