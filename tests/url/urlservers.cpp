/*
 * Runs the loopback servers as two child processes whose files all live in one temporary
 * directory. Start writes the python script there, has openssl make a CA and two server
 * certificates, then forks python, which picks its own ports and prints them back through a pipe.
 * Only then does it write the proxy's configuration and fork tinyproxy on a port chosen here. The
 * certificates have to exist before python starts, because the script loads them while it sets up
 * its HTTPS servers. Stop ends both children, and RequestLog reads back the file that the script's
 * GET handler appends to.
 */
#include "urlservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace urltest {

namespace {

// Paths: /ok/NAME serves www/NAME; /e404, /e500; /redir/N/NAME redirects N
// times, then to /ok/NAME; /tohttp/NAME sends https to http; /short announces
// 1000 bytes and sends 10; /big sends 5000 bytes with their length,
// /bignolen without; /silent never answers; /slow trickles forever;
// /auth/NAME wants user "web" with password "w:b pw"; /huge announces
// 1000 MiB, sends 1 KiB and closes; /http10/NAME answers as HTTP/1.0
// without a length (the closing of the connection ends the body),
// /http10cut/NAME the same with the first half of the file only;
// /chunked/NAME sends the file in chunks of 1000 bytes, /chunkedcut/NAME
// its first half so and closes without the last chunk; /gzip/NAME sends it
// gzip-coded whether asked or not, /coded/NAME in a coding of nobody's
// ("x-lmr-packed"); /gzipbig is 5000 bytes coded into a few dozen. Used as a
// proxy (a request for a whole address, or CONNECT), the web server refuses
// every credential with 407.
const char* const kServer = R"PY(
import http.server, ssl, sys, time, os, threading, json, gzip
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
d = sys.argv[1]; root = os.path.join(d, 'www'); ports = {}
types = {'.png': 'image/png', '.jpg': 'image/jpeg', '.tif': 'image/tiff'}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self, code, body=b'', ctype='application/octet-stream', length=None, headers=()):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        if length != -1: self.send_header('Content-Length', str(len(body) if length is None else length))
        for k, v in headers: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        if length is not None: self.close_connection = True
    def refuse_as_proxy(self):
        self.answer(407, b'no', 'text/plain', headers=[('Proxy-Authenticate', 'Basic realm="p"')])
    def do_CONNECT(self): self.refuse_as_proxy()
    def do_GET(self):
        with open(os.path.join(d, 'requests.log'), 'a') as f:
            f.write(self.requestline + '\n' + str(self.headers) + '\n')
        if self.path.startswith('http://'): return self.refuse_as_proxy()
        path = self.path.partition('?')[0]
        parts = path.split('/', 3) + ['', '']
        seg, rest = parts[1], '/'.join(p for p in parts[2:] if p)
        if seg == 'ok':
            p = os.path.join(root, rest)
            if os.path.isfile(p):
                return self.answer(200, open(p, 'rb').read(), types.get(os.path.splitext(p)[1], 'application/octet-stream'))
        if seg == 'e500': return self.answer(500, b'<html>broken</html>', 'text/html')
        if seg == 'redir':
            n = int(parts[2]); name = parts[3]
            to = '/redir/%d/%s' % (n - 1, name) if n > 1 else '/ok/' + name
            return self.answer(302, headers=[('Location', to)])
        if seg == 'tohttp':
            return self.answer(302, headers=[('Location', 'http://127.0.0.1:%d/ok/%s' % (ports['http'], rest))])
        if seg == 'short':
            return self.answer(200, b'0123456789', length=1000)
        if seg == 'huge': return self.answer(200, b'x' * 1024, length=1000 << 20)
        if seg in ('http10', 'http10cut'):
            body = open(os.path.join(root, rest), 'rb').read()
            if seg == 'http10cut': body = body[:len(body) // 2]
            self.wfile.write(b'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n' + body)
            self.close_connection = True
            return
        if seg in ('chunked', 'chunkedcut'):
            body = open(os.path.join(root, rest), 'rb').read()
            if seg == 'chunkedcut': body = body[:len(body) // 2]
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for i in range(0, len(body), 1000):
                self.wfile.write(b'%x\r\n' % len(body[i:i + 1000]) + body[i:i + 1000] + b'\r\n')
            if seg == 'chunked': self.wfile.write(b'0\r\n\r\n')
            self.close_connection = True
            return
        if seg in ('gzip', 'coded', 'gzipbig'):
            body = b'x' * 5000 if seg == 'gzipbig' else open(os.path.join(root, rest), 'rb').read()
            coding = 'x-lmr-packed' if seg == 'coded' else 'gzip'
            return self.answer(200, gzip.compress(body), 'image/png', headers=[('Content-Encoding', coding)])
        if seg == 'big': return self.answer(200, b'x' * 5000)
        if seg == 'bignolen': return self.answer(200, b'x' * 5000, length=-1)
        if seg == 'silent':
            time.sleep(60); return
        if seg == 'slow':
            self.send_response(200); self.send_header('Content-Length', '100000000'); self.end_headers()
            try:
                while True:
                    self.wfile.write(b'x' * 1024); self.wfile.flush(); time.sleep(0.05)
            except OSError: return
        if seg == 'auth':
            import base64
            want = 'Basic ' + base64.b64encode(b'web:w:b pw').decode()
            if self.headers.get('Authorization') != want:
                return self.answer(401, b'no', 'text/plain', headers=[('WWW-Authenticate', 'Basic realm="x"')])
            return self.answer(200, open(os.path.join(root, rest), 'rb').read())
        return self.answer(404, b'<html>not here</html>', 'text/html')
def serve(cert, name):
    s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
    s.daemon_threads = True
    if cert:
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.load_cert_chain(os.path.join(d, cert + '.pem'), os.path.join(d, cert + '.key'))
        s.socket = c.wrap_socket(s.socket, server_side=True)
    ports[name] = s.server_address[1]
    threading.Thread(target=s.serve_forever, daemon=True).start()
serve('', 'http'); serve('good', 'https'); serve('wrong', 'wrong')
a = DummyAuthorizer(); a.add_user(sys.argv[2], sys.argv[3], root, perm='elr')
FTPHandler.authorizer = a
f = FTPServer(('127.0.0.1', 0), FTPHandler)
print(ports['http'], ports['https'], ports['wrong'], f.address[1], flush=True)
f.serve_forever()
)PY";

// Polls by connecting: up to 100 tries with 50 ms between them, so a port that keeps refusing
// costs about five seconds before the result is false.
bool WaitForPort(int Port) {
  for (int i = 0; i < 100; ++i) {
    // Each try takes a new socket, since one whose connect failed can't portably be used again.
    int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons((uint16_t)Port);
    const bool Up = ::connect(S, (sockaddr*)&A, sizeof A) == 0;
    ::close(S);
    if (Up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The wait after SIGTERM reaps the child, so it has really ended when this returns and leaves no
// zombie behind.
void StopChild(pid_t& Pid) {
  // Beyond skipping a child that was never started, this keeps kill from getting -1 or 0, which
  // would signal every process it may reach or the test's own process group.
  if (Pid <= 0) return;
  ::kill(Pid, SIGTERM);
  ::waitpid(Pid, nullptr, 0);
  // Makes a second call harmless: the destructor calls Stop again after an explicit one.
  Pid = -1;
}

}  // namespace

// A failure after a fork returns with the child's pid still stored, so Stop or the destructor ends
// whatever had been started.
std::string TServers::Start() {
  const std::string D = Dir.path() + "/";
  std::filesystem::create_directories(D + "www");
  std::ofstream(D + "server.py") << kServer;
  using lmrtest::RunTool;
  auto Run = [](const std::vector<std::string>& Args) { return RunTool("openssl", Args).exitCode == 0; };
  // The CA signs itself. Its extensions mark it as allowed to issue certificates, which clients
  // check before accepting the two signed below, and -nodes leaves the key unencrypted so that no
  // passphrase is asked for.
  bool Ok = Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", D + "ca.key", "-out", D + "ca.pem",
                 "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
  for (const std::string Name : {"good", "wrong"}) {
    std::ofstream(D + Name + ".ext") << (Name == "good" ? "subjectAltName=IP:127.0.0.1\n"
                                                        : "subjectAltName=DNS:other.example\n");
    Ok = Ok && Run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", D + Name + ".key", "-out", D + Name + ".csr",
                    "-subj", "/CN=" + Name});
    // The alternative name is given here through -extfile, as the signing request carries none.
    Ok = Ok && Run({"x509", "-req", "-in", D + Name + ".csr", "-CA", D + "ca.pem", "-CAkey", D + "ca.key",
                    "-CAcreateserial", "-out", D + Name + ".pem", "-days", "2", "-extfile", D + Name + ".ext"});
  }
  if (!Ok) return "openssl could not make the certificates";
  int Fd[2];
  if (::pipe(Fd) != 0) return "no pipe";
  fWeb = ::fork();
  // In the child, standard output becomes the pipe. The script receives the directory, FTP user
  // and FTP password as argv[1] to argv[3]. If python can't be run, _exit leaves without flushing
  // stdio buffers copied from the test program.
  if (fWeb == 0) {
    ::dup2(Fd[1], 1);
    ::close(Fd[0]);
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 2);
    const std::string Script = D + "server.py";
    ::execl(lmrtest::kPython, lmrtest::kPython, Script.c_str(), Dir.path().c_str(), FtpUser.c_str(),
            FtpPassword.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(Fd[1]);
  // The parent's copy of the write end is closed by now, so a python that dies early gives end of
  // file here instead of a read that blocks forever.
  FILE* F = ::fdopen(Fd[0], "r");
  // The order matches the script's print: http, https, wrong, FTP. It prints after creating all
  // four servers and flushes at once, because output to a pipe is otherwise held in a buffer.
  const int Got = std::fscanf(F, "%d %d %d %d", &HttpPort, &HttpsPort, &WrongPort, &FtpPort);
  std::fclose(F);
  if (Got != 4) return "the web and FTP servers did not start (python3-pyftpdlib?)";
  ProxyPort = FreePort();
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before tinyproxy is forked.
  std::ofstream(D + "proxy.conf") << "Port " << ProxyPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                  << "BasicAuth " << ProxyUser << " " << ProxyPassword
                                  << "\nLogLevel Critical\nMaxClients 20\nDisableViaHeader Yes\n";
  // The -d option keeps tinyproxy in the foreground. Without it the proxy would detach into
  // another process, and fProxy would no longer name the one to stop.
  fProxy = ::fork();
  if (fProxy == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (D + "proxy.conf").c_str(), nullptr);
    ::_exit(127);
  }
  // The proxy reports nothing back, so its port is probed. If tinyproxy isn't installed, the child
  // exits with 127 and this wait runs its full length.
  if (!WaitForPort(ProxyPort)) return "tinyproxy did not listen";
  return {};
}

// Called from the destructor's body, this finishes before the member Dir is destroyed, so neither
// child outlives the directory it works in.
void TServers::Stop() {
  StopChild(fProxy);
  StopChild(fWeb);
}

// The script writes and closes its entry before it answers a GET, so a request whose response has
// arrived is already included. Before the first GET there is no file, and the result is empty.
std::string TServers::RequestLog() const {
  std::ifstream F(Dir.path() + "/requests.log");
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

}  // namespace urltest
