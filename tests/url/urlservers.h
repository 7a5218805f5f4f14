// Loopback servers for the download tests: one python process serving HTTP,
// HTTPS (a certificate of the test's own CA for 127.0.0.1, and one for
// another name) and FTP (a user with a password), and tinyproxy asking for a
// password of its own. Every request the web servers get is logged with its
// headers.
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport.h"

namespace urltest {

using lmrtest::FreePort;

struct TServers {
  // Starts everything; "" on success, else why not.
  std::string Start();
  void Stop();
  ~TServers() { Stop(); }

  std::string Root() const { return Dir.path() + "/www/"; }  // served under /ok/ and by FTP
  std::string CaFile() const { return Dir.path() + "/ca.pem"; }
  // Every request line and header the web servers got so far.
  std::string RequestLog() const;
  std::string Http(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(HttpPort) + Path; }
  std::string Https(const std::string& Path) const { return "https://127.0.0.1:" + std::to_string(HttpsPort) + Path; }

  lmrtest::TempDir Dir;
  int HttpPort = 0, HttpsPort = 0, WrongPort = 0, FtpPort = 0, ProxyPort = 0;
  const std::string FtpUser = "pics", FtpPassword = "ftp:secret";
  const std::string ProxyUser = "puser", ProxyPassword = "ppass-7";

private:
  pid_t fWeb = -1, fProxy = -1;
};

}  // namespace urltest
