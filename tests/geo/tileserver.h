// A tile server on loopback for the map tests: tiles z/x/y.png made with PIL
// on first request into its root folder, each filled with TileColor(z, x, y);
// every request is logged with its User-Agent and the most requests it ever
// served at once. And a silent server that takes connections and never
// answers.
#pragma once

#include <QColor>

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace geotest {

QColor TileColor(int Z, int X, int Y);

class TTileServer {
public:
  // Missing: request paths ("/2/1/1.png") answered with 404, or with status
  // 200 and a web page when written "text:/2/1/1.png"; DelayMs: the time
  // each answer takes.
  explicit TTileServer(const std::vector<std::string>& Missing = {}, int DelayMs = 0);
  ~TTileServer();
  int Port() const { return fPort; }
  std::string Template() const;  // http://127.0.0.1:port/{z}/{x}/{y}.png
  std::string Root() const { return fDir.path() + "/www"; }
  struct TRequest {
    std::string Path, UserAgent;
    int MaxConcurrent = 0;
  };
  std::vector<TRequest> Requests() const;

private:
  lmrtest::TempDir fDir;
  pid_t fPid = -1;
  int fPort = 0;
};

// Listens on loopback and never accepts: connections hang without an answer.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer();
  std::string Template() const;

private:
  int fFd = -1;
  int fPort = 0;
};

}  // namespace geotest
