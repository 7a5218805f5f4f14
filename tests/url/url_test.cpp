// Image addresses: how an address is split and rebuilt, downloads against
// real loopback servers (one table), the proxy, and the image library's loads
// from an address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include "iebitmap.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/ieregistry.h"
#include "record/ielimits.h"
#include "front/url/ieurlload.h"
#include "platform/net/urldownload.h"
#include "urlservers.h"

namespace {

using lmrtest::ReadFileBytes;
using lmrtest::RunToolOk;

TEST(UrlAddress, SplitAndRebuilt) {
  const struct {
    const char* Address;
    bool Ok;
    TUrlScheme Scheme;
    const char *Host, *User, *Password;
    int Port;
    const char* Path;
    const char* Transfer;  // TransferUrl, or the reason's substring when refused
  } Rows[] = {
      {"http://example.com/a/b.jpg", true, usHTTP, "example.com", "", "", 80, "/a/b.jpg", "http://example.com:80/a/b.jpg"},
      // The scheme is compared without case; host and path keep theirs.
      {"HTTPS://Example.COM/Pic.JPG", true, usHTTPS, "Example.COM", "", "", 443, "/Pic.JPG",
       "https://Example.COM:443/Pic.JPG"},
      {"ftp://user:p%40ss@host/dir/x.tif", true, usFTP, "host", "user", "p@ss", 21, "/dir/x.tif",
       "ftp://host:21/dir/x.tif"},
      // Credentials end at the last "@"; the password may hold ":" and "@".
      {"http://u:p:w@h@host:81/x", true, usHTTP, "host", "u", "p:w@h", 81, "/x", "http://host:81/x"},
      {"http://host/", true, usHTTP, "host", "", "", 80, "/", "http://host:80/"},
      {"http://host:abc/x", true, usHTTP, "host", "", "", 80, "/x", "http://host:80/x"},
      {"https://host:/x", true, usHTTPS, "host", "", "", 80, "/x", "https://host:80/x"},
      {"http://host:65535/x", true, usHTTP, "host", "", "", 65535, "/x", "http://host:65535/x"},
      {"http://[::1]:8080/x", true, usHTTP, "::1", "", "", 8080, "/x", "http://[::1]:8080/x"},
      {"ftp://[fe80::2]/x", true, usFTP, "fe80::2", "", "", 21, "/x", "ftp://[fe80::2]:21/x"},
      // UTF-8 and blanks are encoded, the fragment goes, escapes stay, a
      // lone "%" is encoded.
      {"http://host/\xC3\xA4 b.jpg?q=a b#frag", true, usHTTP, "host", "", "", 80, "/\xC3\xA4 b.jpg?q=a b",
       "http://host:80/%C3%A4%20b.jpg?q=a%20b"},
      {"http://host/100%25/50%.jpg", true, usHTTP, "host", "", "", 80, "/100%25/50%.jpg",
       "http://host:80/100%25/50%25.jpg"},
      {"http://host:65536/x", false, usOther, "", "", "", 0, "", "outside 1 to 65535"},
      {"http://host:0/x", false, usOther, "", "", "", 0, "", "outside 1 to 65535"},
      {"http://host:-80/x", false, usOther, "", "", "", 0, "", "outside 1 to 65535"},
      {"http://host:000000080/x", true, usHTTP, "host", "", "", 80, "/x", "http://host:80/x"},
      {"http://host:99999999999999999999/x", false, usOther, "", "", "", 0, "", "outside 1 to 65535"},
      {"http://host", false, usOther, "", "", "", 0, "", "no \"/\""},
      {"ftp://anonymous@host/x", false, usOther, "", "", "", 0, "", "without a password"},
      {"http://[::1/x", false, usOther, "", "", "", 0, "", "closing"},
      {"http://[::1]x/y", false, usOther, "", "", "", 0, "", "after the IPv6"},
      {"http:///x", false, usOther, "", "", "", 0, "", "no host"},
      {"http://u:p@/x", false, usOther, "", "", "", 0, "", "no host"},
      {"gopher://host/x", false, usOther, "", "", "", 0, "", "not an http"},
      {"file:///etc/passwd", false, usOther, "", "", "", 0, "", "not an http"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Address);
    TUrlAddress A;
    std::string Reason;
    ASSERT_EQ(ParseUrlAddress(R.Address, A, Reason), R.Ok) << Reason;
    if (!R.Ok) {
      EXPECT_NE(Reason.find(R.Transfer), std::string::npos) << Reason;
      continue;
    }
    EXPECT_EQ(A.Scheme, R.Scheme);
    EXPECT_EQ(A.Host, R.Host);
    EXPECT_EQ(A.User, R.User);
    EXPECT_EQ(A.Password, R.Password);
    EXPECT_EQ(A.Port, R.Port);
    EXPECT_EQ(A.Path, R.Path);
    EXPECT_EQ(TransferUrl(A), R.Transfer);
  }
  EXPECT_EQ(UrlPathName("http://h/p/x.tga?y=1.png#z.gif"), "/p/x.tga");
  EXPECT_EQ(UrlPathName("http://h"), "");
}

class TUrlTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    S = new urltest::TServers;
    Why = S->Start();
    if (!Why.empty()) return;
    const std::string W = S->Root();
    RunToolOk("/usr/bin/convert", {"-size", "40x30", "gradient:red-blue", W + "pic.png"});
    RunToolOk("/usr/bin/convert", {"-size", "24x16", "xc:white", W + "pic.wbmp"});
    RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:red", "-size", "20x10", "xc:blue", W + "two.tif"});
    RunToolOk("/usr/bin/convert", {"-size", "32x32", "plasma:", W + "x.jpg"});
    // A body of many receive buffers, in which a misplaced piece shows.
    std::vector<uint8_t> Large(size_t(40) << 20);
    uint32_t State = 7;
    for (uint8_t& B : Large) B = uint8_t((State = State * 1664525u + 1013904223u) >> 24);
    lmrtest::WriteFileBytes(W + "large.bin", Large);
    LoadWinInet();
  }
  static void TearDownTestSuite() {
    delete S;
    S = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Why.empty()) << Why;
    setenv("CURL_CA_BUNDLE", S->CaFile().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("http_proxy");
    TDerorIrIO().SetProxyAddress("");
    TDerorIrIO().SetProxyUser("");
    TDerorIrIO().SetProxyPassword("");
  }
  static std::string File(const std::string& Name) {
    const std::vector<uint8_t> B = ReadFileBytes(S->Root() + Name);
    return std::string(B.begin(), B.end());
  }
  static TUrlDownloadResult Get(const std::string& Url, std::string& Body, TUrlDownloadOptions O = {}) {
    TMemoryStream M;
    TUrlDownloadResult R = DownloadUrlToStream(Url, M, O);
    Body.assign((const char*)M.Memory(), (size_t)M.Size());
    return R;
  }
  static urltest::TServers* S;
  static std::string Why;
};

urltest::TServers* TUrlTest::S = nullptr;
std::string TUrlTest::Why;

TEST_F(TUrlTest, DownloadTable) {
  const std::string Ftp = "ftp://" + S->FtpUser + ":ftp%3Asecret@127.0.0.1:" + std::to_string(S->FtpPort);
  const std::string Http = S->Http(""), Https = S->Https("");
  std::atomic<bool> Abort{false};
  const struct {
    std::string Name, Url;
    std::string Body;     // the expected body when it succeeds
    std::string Failure;  // a substring of the reason when it fails
    std::string Extension = "";
    int64_t MaxBytes = 0;
    bool Aborts = false;
  } Rows[] = {
      {"http", Http + "/ok/pic.png", File("pic.png"), "", ".png"},
      {"40 MB", Http + "/ok/large.bin", File("large.bin"), "", ".bin"},
      {"https", Https + "/ok/x.jpg", File("x.jpg"), "", ".jpeg"},
      {"ftp login", Ftp + "/two.tif", File("two.tif"), "", ".tif"},
      {"five redirects", Http + "/redir/5/pic.png", File("pic.png"), "", ".png"},
      {"address credentials", "http://web:w%3Ab%20pw@127.0.0.1:" + std::to_string(S->HttpPort) + "/auth/pic.png",
       File("pic.png"), "", ".png"},
      {"404", Http + "/nothing.png", "", "404"},
      {"500", Http + "/e500/pic.png", "", "500"},
      {"six redirects", Http + "/redir/6/pic.png", "", "redirects"},
      {"https to http", Https + "/tohttp/pic.png", "", "http"},
      {"bad certificate", "https://127.0.0.1:" + std::to_string(S->WrongPort) + "/ok/pic.png", "", "certificate"},
      {"short body", Http + "/short", "", "bytes remaining"},
      {"announces 1000 MiB, sends 1 KiB", Http + "/huge", "", "bytes remaining", "", int64_t(1) << 30},
      {"oversize, announced", Http + "/big", "", "", "", 1000},
      {"oversize, unannounced", Http + "/bignolen", "", "larger than 1000 bytes", "", 1000},
      {"abort", Http + "/slow", "", "cancelled", "", 0, true},
      {"no credentials", Http + "/auth/pic.png", "", "401"},
      {"ftp wrong password", "ftp://" + S->FtpUser + ":nope@127.0.0.1:" + std::to_string(S->FtpPort) + "/two.tif",
       "", "530"},
      {"ftp missing file", Ftp + "/none.tif", "", "does not exist"},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(urltest::FreePort()) + "/x", "", "127.0.0.1"},
      {"chunked", Http + "/chunked/pic.png", File("pic.png"), "", ".png"},
      {"chunked, the last chunk missing", Http + "/chunkedcut/pic.png", "", "outstanding read data"},
      // A content coding is undone, asked for or not; the bound is the
      // decoded body's.
      {"gzip", Http + "/gzip/pic.png", File("pic.png"), "", ".png"},
      {"coding of nobody's", Http + "/coded/pic.png", "",
       "the server sent the data in a content coding the program does not read (Content-Encoding: x-lmr-packed"},
      {"gzip, decoded oversize", Http + "/gzipbig", "", "larger than 1000 bytes", "", 1000},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TUrlDownloadOptions O;
    O.MaxBytes = R.MaxBytes;
    O.Aborting = &Abort;
    int Percent = -1;
    O.Progress = [&](int P) {
      EXPECT_GE(P, Percent);
      Percent = P;
    };
    Abort = false;
    std::thread Aborter;
    if (R.Aborts) Aborter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Abort = true;
      });
    const auto T0 = std::chrono::steady_clock::now();
    std::string Body;
    const TUrlDownloadResult D = Get(R.Url, Body, O);
    if (Aborter.joinable()) Aborter.join();
    // A guard against a transfer that never ends (/slow trickles forever),
    // not a speed check: loaded machines are slow.
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(30));
    EXPECT_EQ(D.Ok, !R.Body.empty()) << D.Reason;
    if (D.Ok) {
      EXPECT_TRUE(Body == R.Body);
      EXPECT_EQ(D.Extension, R.Extension);
    } else {
      EXPECT_NE(D.Reason.find(R.Failure), std::string::npos) << D.Reason;
      EXPECT_EQ(D.Reason.find("secret"), std::string::npos) << D.Reason;
    }
  }
}

// Whether the protocol marked where the body ends: a length or the last
// chunk does, the closing of an HTTP/1.0 connection does not.
TEST_F(TUrlTest, BodyEndsMarkedByTheProtocol) {
  for (const auto& [Path, Marked] : std::vector<std::pair<std::string, bool>>{
           {"/ok/pic.png", true}, {"/chunked/pic.png", true}, {"/gzip/pic.png", true}, {"/http10/pic.png", false}}) {
    SCOPED_TRACE(Path);
    std::string Body;
    const TUrlDownloadResult D = Get(S->Http(Path), Body);
    ASSERT_TRUE(D.Ok) << D.Reason;
    EXPECT_TRUE(Body == File("pic.png"));
    EXPECT_EQ(D.Delimited, Marked);
  }
}

TEST_F(TUrlTest, SilentServerTimesOut) {
  TUrlDownloadOptions O;
  O.LowSpeedTime = 2;
  const auto T0 = std::chrono::steady_clock::now();
  std::string Body;
  const TUrlDownloadResult D = Get(S->Http("/silent"), Body, O);
  EXPECT_FALSE(D.Ok);
  EXPECT_NE(D.Reason.find("too slow"), std::string::npos) << D.Reason;
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(10));
}

// The proxy gets its own password and the server its own; the server never
// sees the proxy's, over http (forwarded) nor https (tunnelled).
TEST_F(TUrlTest, ProxyCredentialsGoToTheProxyOnly) {
  const std::string Proxy = "127.0.0.1:" + std::to_string(S->ProxyPort);
  const std::string Port = std::to_string(S->HttpPort), SPort = std::to_string(S->HttpsPort);
  for (const std::string& Url : {"http://web:w%3Ab%20pw@127.0.0.1:" + Port + "/auth/pic.png",
                                "https://web:w%3Ab%20pw@127.0.0.1:" + SPort + "/auth/pic.png"}) {
    SCOPED_TRACE(Url);
    TUrlDownloadOptions O;
    O.Proxy = {Proxy, S->ProxyUser, S->ProxyPassword};
    std::string Body;
    const TUrlDownloadResult D = Get(Url, Body, O);
    ASSERT_TRUE(D.Ok) << D.Reason;
    EXPECT_TRUE(Body == File("pic.png"));
    O.Proxy.Password = "wrong";
    // tinyproxy answers a wrong password with 401.
    const std::string Refused = Get(Url, Body, O).Reason;
    EXPECT_NE(Refused.find(" 401"), std::string::npos) << Refused;
  }
  const std::string Log = S->RequestLog();
  EXPECT_NE(Log.find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(Log.find("Proxy-Authorization"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("cHVzZXI6cHBhc3MtNw"), std::string::npos) << Log;  // puser:ppass-7
  EXPECT_EQ(Log.find(S->ProxyPassword), std::string::npos) << Log;
  // An empty proxy is a direct connection, whatever the environment says.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(urltest::FreePort())).c_str(), 1);
  std::string Body;
  EXPECT_TRUE(Get(S->Http("/ok/pic.png"), Body).Ok);
}

TEST_F(TUrlTest, ImageLibraryLoadsFromAddresses) {
  TDerorIrIO IO;
  // Detection decides; a WBMP (no signature) falls back to the address's
  // extension, its query ignored.
  const std::string Wbmp = File("pic.wbmp");
  TIEMemStream WbmpData(Wbmp.data(), (int64_t)Wbmp.size());
  ASSERT_EQ(DetectStreamFormat(WbmpData), 0);
  const struct {
    std::string Url;
    int Width, Height;
    std::string Failure;
  } Rows[] = {
      {S->Http("/ok/pic.png"), 40, 30, ""},
      {S->Http("/ok/pic.wbmp?v=2.png"), 24, 16, ""},
      {S->Https("/redir/2/x.jpg"), 32, 32, ""},
      {S->Http("/e404/pic.png"), 0, 0, "404"},
      {S->Http("/ok/missing.png"), 0, 0, "404"},
      // A server that codes the picture unasked.
      {S->Http("/gzip/pic.png"), 40, 30, ""},
      {S->Http("/coded/pic.png"), 0, 0, "does not read (Content-Encoding: x-lmr-packed"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Url);
    for (bool ThroughFile : {false, true}) {
      IO.GetIEBitmap()->Allocate(1, 1, ie24RGB);
      const bool Ok = ThroughFile ? IO.LoadFromFile(R.Url) : IO.LoadFromURL(R.Url);
      EXPECT_EQ(Ok, R.Failure.empty()) << IO.LastError();
      EXPECT_EQ(IO.Aborting(), !R.Failure.empty());
      if (Ok) {
        EXPECT_EQ(IO.GetIEBitmap()->Width(), R.Width);
        EXPECT_EQ(IO.GetIEBitmap()->Height(), R.Height);
      } else {
        EXPECT_NE(IO.LastError().find(R.Failure), std::string::npos) << IO.LastError();
      }
    }
  }
  // The proxy is the process's: another component sees it, and a wrong one
  // makes every load fail.
  TDerorIrIO Other;
  Other.SetProxyAddress("127.0.0.1:" + std::to_string(S->ProxyPort));
  EXPECT_EQ(IO.ProxyAddress(), Other.ProxyAddress());
  EXPECT_FALSE(IO.LoadFromURL(S->Http("/ok/pic.png")));
  EXPECT_NE(IO.LastError().find("407"), std::string::npos) << IO.LastError();
  IO.SetProxyUser(S->ProxyUser);
  IO.SetProxyPassword(S->ProxyPassword);
  EXPECT_TRUE(IO.LoadFromURL(S->Http("/ok/pic.png"))) << IO.LastError();
}

// A length announced and not sent costs what arrived, not what was
// announced: the stream grows with the data, and the end of the connection
// ends the transfer at once.
TEST_F(TUrlTest, AnnouncedLengthIsNoAllocation) {
  rusage Before{}, After{};
  getrusage(RUSAGE_SELF, &Before);
  TUrlDownloadOptions O;
  O.MaxBytes = int64_t(1) << 30;  // the limits record's bound for downloads
  std::string Body;
  const TUrlDownloadResult D = Get(S->Http("/huge"), Body, O);
  getrusage(RUSAGE_SELF, &After);
  EXPECT_FALSE(D.Ok);
  EXPECT_NE(D.Reason.find("bytes remaining"), std::string::npos) << D.Reason;
  EXPECT_LT(After.ru_maxrss - Before.ru_maxrss, 64 * 1024) << "KB more at the peak";
}

// An HTTP/1.0 answer without a length ends when the connection closes,
// which a connection lost half-way does too. Real files of the formats
// whose readers go on leniently over short data, served so: whole, each
// loads as it is; cut at half, the load fails with "the download ended
// early" and the reader's own words (where the cut file itself loads with
// them as a warning) instead of showing half a picture. A body whose end
// the protocol marks (a length, the last chunk) is the file the server has:
// the cut file served with its length loads as the file does.
TEST_F(TUrlTest, BodyWithoutLengthCutHalfWayFails) {
  const std::string W = S->Root();
  const std::string Hopper = lmrtest::CorpusPath("pillow/hopper.png");
  RunToolOk("/usr/bin/convert", {"-size", "64x64", "pattern:checkerboard", "-depth", "8", W + "board.png"});
  RunToolOk("/usr/bin/convert", {"-size", "64x64", "pattern:checkerboard", "-quality", "90", W + "board.jpg"});
  RunToolOk("/usr/bin/convert", {"-size", "64x64", "pattern:checkerboard", "-compress", "none", W + "board.bmp"});
  RunToolOk("/usr/bin/convert", {Hopper, "PSB:" + W + "hopper.psb"});
  RunToolOk("/usr/bin/convert", {Hopper, "-colors", "200", W + "single.gif"});
  RunToolOk("/usr/bin/convert", {Hopper, "-compress", "rle", W + "rle.tga"});
  // A lossless JPEG: DCMTK's coding of a DICOM image, taken out of it.
  RunToolOk("/usr/bin/convert", {Hopper, "-type", "truecolor", "BMP3:" + W + "l.bmp"});
  RunToolOk("img2dcm", {"-i", "BMP", W + "l.bmp", W + "l.dcm"});
  RunToolOk("dcmcjpeg", {"+e1", W + "l.dcm", W + "ll.dcm"});
  const std::vector<uint8_t> Dcm = ReadFileBytes(W + "ll.dcm");
  const std::string D(Dcm.begin(), Dcm.end());
  const size_t Soi = D.find("\xFF\xD8\xFF"), Eoi = D.rfind("\xFF\xD9");
  ASSERT_TRUE(Soi != std::string::npos && Eoi != std::string::npos && Soi < Eoi);
  lmrtest::WriteFileBytes(W + "lossless.jpg", D.substr(Soi, Eoi + 2 - Soi));
  const char* const Corpus[] = {"rgb32rle.tga",      "p_16.tga",         "hopper_8bit.ppm",     "hopper_16bit.pgm",
                                "hopper_1bit.pbm",   "hopper_8bit_plain.ppm", "9bit.j2k",     "test-card-lossless.jp2",
                                "black_and_white.ico", "deerstalker.cur", "pil184.pcx",         "hopper_rle8.bmp",
                                "hopper.psd",        "rgba.psd"};
  std::vector<std::string> Names = {"board.png", "board.jpg", "board.bmp", "hopper.psb",
                                    "single.gif", "rle.tga", "lossless.jpg"};
  for (const char* Name : Corpus) {
    lmrtest::WriteFileBytes(W + Name, ReadFileBytes(lmrtest::CorpusPath(std::string("pillow/") + Name)));
    Names.push_back(Name);
  }
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    for (const char* Whole : {"/http10/", "/chunked/"}) {
      EXPECT_TRUE(IO.LoadFromURL(S->Http(Whole + Name))) << Whole << IO.LastError();
      EXPECT_TRUE(IO.LastWarnings().empty()) << Whole << IO.LastWarnings().front();
    }
    const int Width = Target.Width();
    // The same half as a file: a failure, or a lenient load with the
    // reader's warning.
    const std::vector<uint8_t> File = ReadFileBytes(W + Name);
    lmrtest::WriteFileBytes(W + "cut-" + Name, File.data(), File.size() / 2);
    const bool FileLoads = IO.LoadFromFile(W + "cut-" + Name);
    ASSERT_TRUE(FileLoads ? !IO.LastWarnings().empty() : !IO.LastError().empty());
    // A lenient load is refused on its first warning that the data end early.
    const std::vector<std::string> FileSaid = IO.LastWarnings();
    const std::string Said =
        FileLoads ? IEFirstDataEndWarning(IO.LastWarnings(), IO.LastWarningKinds()) : IO.LastError();
    // Downloaded without a length, it is a failure in the reader's words,
    // and says why when the reader alone would have shown it.
    EXPECT_FALSE(IO.LoadFromURL(S->Http("/http10cut/" + Name)));
    EXPECT_TRUE(IO.Aborting());
    const std::string Why = IO.LastError();
    EXPECT_NE(Why.find(Said), std::string::npos) << Why;
    if (FileLoads) {
      EXPECT_NE(Why.find("the download ended early: the data from 127.0.0.1 stopped after " +
                         std::to_string(File.size() / 2) + " bytes with the image incomplete"),
                std::string::npos)
          << Why;
    }
    // With its length, the cut file is what the server holds: as the file.
    EXPECT_EQ(IO.LoadFromURL(S->Http("/ok/cut-" + Name)), FileLoads) << IO.LastError();
    if (FileLoads) {
      EXPECT_EQ(Target.Width(), Width);
      EXPECT_EQ(IO.LastWarnings(), FileSaid);
    }
  }
}

// 407 comes from the proxy: it refused the credentials it was given, or
// wants some; forwarded (http) and tunnelled (https) alike.
TEST_F(TUrlTest, ProxyThatRefusesTheCredentials) {
  const std::string Strict = "127.0.0.1:" + std::to_string(S->HttpPort);  // answers 407 to proxy requests
  for (const std::string& Url : {S->Http("/ok/pic.png"), S->Https("/ok/pic.png")}) {
    SCOPED_TRACE(Url);
    TUrlDownloadOptions O;
    O.Proxy = {Strict, S->ProxyUser, "secret-of-the-proxy"};
    std::string Body;
    const TUrlDownloadResult Refused = Get(Url, Body, O);
    EXPECT_FALSE(Refused.Ok);
    EXPECT_NE(Refused.Reason.find("the proxy refused the user name and password (HTTP status 407)"), std::string::npos)
        << Refused.Reason;
    EXPECT_EQ(Refused.Reason.find("secret"), std::string::npos) << Refused.Reason;
    O.Proxy = {Strict, "", ""};
    const TUrlDownloadResult Asks = Get(Url, Body, O);
    EXPECT_NE(Asks.Reason.find("the proxy asks for a user name and password (HTTP status 407)"), std::string::npos)
        << Asks.Reason;
  }
}

// iedump loads addresses as the program does: the server is asked, the
// picture written is the served one, and a refusal gives the server's
// status.
TEST_F(TUrlTest, IedumpLoadsAddresses) {
  lmrtest::TempDir Out;
  RunToolOk("/usr/bin/convert", {"-size", "40x30", "gradient:red-blue", "-depth", "8", S->Root() + "pic8.png"});
  const auto Loaded = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {S->Http("/ok/pic8.png?from=iedump"), Out.file("o.pam")});
  ASSERT_EQ(Loaded.exitCode, 0) << Loaded.err;
  EXPECT_NE(S->RequestLog().find("GET /ok/pic8.png?from=iedump"), std::string::npos);
  const std::vector<uint8_t> Pam = ReadFileBytes(Out.file("o.pam"));
  const std::string Text(Pam.begin(), Pam.end());
  const size_t Body = Text.find("ENDHDR\n");
  ASSERT_NE(Body, std::string::npos);
  EXPECT_NE(Text.find("WIDTH 40\nHEIGHT 30\n"), std::string::npos) << Text.substr(0, Body);
  const std::string Rgb = RunToolOk("/usr/bin/convert", {S->Root() + "pic8.png", "-depth", "8", "rgb:-"}).out;
  EXPECT_TRUE(Text.substr(Body + 7) == Rgb);
  const auto Refused = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {S->Http("/e404/pic.png"), Out.file("e.pam")});
  EXPECT_EQ(Refused.exitCode, 1);
  EXPECT_NE(Refused.err.find("404"), std::string::npos) << Refused.err;
  EXPECT_EQ(Refused.err.find("no such file"), std::string::npos) << Refused.err;
}

// A video by address loads as the program loads the file: downloaded, then
// read by the video reader (AVI by its content, others by the address's
// extension); the frame written is the local file's, and a frame the video
// does not hold is refused in the reader's words. Without a length, a
// video the reader finds cut is refused as a cut image is.
TEST_F(TUrlTest, IedumpLoadsVideosByAddress) {
  lmrtest::TempDir Out;
  const std::string W = S->Root();
  for (const auto& [Name, Codec] : std::vector<std::pair<std::string, std::string>>{{"clip.avi", "mjpeg"},
                                                                                   {"clip.mp4", "mpeg4"}})
    RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "8",
                         "-c:v", Codec, W + Name});
  // MPEG program and transport streams state no frame count: a cut one
  // ends wherever the data stop, and only its last pictures show the cut.
  // The decoder's notices about its threads are no data warnings. A cut
  // Matroska file holds whole frames only, the first as whole as ever: its
  // reader says that the file ends before the stream does.
  for (const auto& [Name, Codec] : std::vector<std::pair<std::string, std::string>>{
           {"clip.mpg", "mpeg2video"}, {"clip.ts", "mpeg2video"}, {"h264.avi", "libx264"}, {"h264.mkv", "libx264"}})
    RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v",
                         "100", "-c:v", Codec, "-g", "12", W + Name});
  // A whole program stream whose last packet is damaged (bytes changed
  // inside its data, away from the pack headers): no cut, it loads.
  {
    RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "30",
                         "-c:v", "mpeg2video", "-b:v", "3M", W + "end.mpg"});
    const std::string Packets = RunToolOk("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                      "packet=size,pos", "-of", "csv=p=0", W + "end.mpg"})
                                    .out;
    const size_t Line = Packets.rfind('\n', Packets.size() - 2) + 1;
    const long long Size = std::atoll(Packets.c_str() + Line);
    const long long Pos = std::atoll(Packets.c_str() + Packets.find(',', Line) + 1);
    ASSERT_GT(Size, 1000);
    std::vector<uint8_t> Bytes = ReadFileBytes(W + "end.mpg");
    int Changed = 0;
    for (long long At = Pos + Size / 4; At < Pos + Size * 3 / 4 && Changed < 8; At += std::max(1LL, Size / 16))
      if (At % 2048 > 100 && At % 2048 < 1900) {
        Bytes[size_t(At)] ^= 0xFF;
        ++Changed;
      }
    ASSERT_GE(Changed, 4);
    lmrtest::WriteFileBytes(W + "damaged-end.mpg", Bytes);
  }
  const struct {
    const char* Path;
    const char* Name;
    int Page;
    const char* Refused;  // "" when it loads
  } Rows[] = {
      {"/ok/", "clip.avi", 5, ""},
      {"/ok/", "clip.mp4", 5, ""},
      {"/http10/", "clip.avi", 0, ""},
      {"/ok/", "clip.avi", 8, "frame 8 is outside 0..7"},
      {"/http10cut/", "clip.avi", 0, "the download ended early: the data from 127.0.0.1 stopped after"},
      {"/http10/", "clip.mpg", 0, ""},
      {"/http10/", "clip.ts", 0, ""},
      {"/http10/", "h264.avi", 0, ""},
      {"/http10/", "h264.mkv", 0, ""},
      {"/http10/", "damaged-end.mpg", 0, ""},
      {"/http10cut/", "clip.mpg", 0, "the download ended early: the data from 127.0.0.1 stopped after"},
      {"/http10cut/", "clip.ts", 0, "the download ended early: the data from 127.0.0.1 stopped after"},
      {"/http10cut/", "h264.avi", 0, "the download ended early: the data from 127.0.0.1 stopped after"},
      {"/http10cut/", "h264.mkv", 0, "the download ended early: the data from 127.0.0.1 stopped after"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.Path) + R.Name + " " + std::to_string(R.Page));
    const std::string Page = std::to_string(R.Page);
    const auto Remote =
        lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {S->Http(R.Path + std::string(R.Name)), Out.file("r.pam"), "--page", Page});
    EXPECT_EQ(Remote.exitCode, *R.Refused ? 1 : 0) << Remote.err;
    EXPECT_NE(Remote.err.find(R.Refused), std::string::npos) << Remote.err;
    EXPECT_EQ(Remote.err.find("whitelist"), std::string::npos) << Remote.err;
    if (*R.Refused) continue;
    const auto Local = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {W + R.Name, Out.file("l.pam"), "--page", Page});
    ASSERT_EQ(Local.exitCode, 0) << Local.err;
    EXPECT_EQ(ReadFileBytes(Out.file("l.pam")), ReadFileBytes(Out.file("r.pam")));
  }
  // The damaged last frame itself loads by address, with its warning.
  const auto Damaged =
      lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {S->Http("/http10/damaged-end.mpg"), Out.file("d.pam"), "--page", "29"});
  EXPECT_EQ(Damaged.exitCode, 0) << Damaged.err;
  EXPECT_NE(Damaged.err.find("frame 29 is damaged"), std::string::npos) << Damaged.err;
}

// The transfer library is opened by the first transfer: iedump on a local
// file never loads libcurl (nor the libraries it needs), on an address it
// does. The dynamic loader's own trace tells which files it opened.
TEST_F(TUrlTest, IedumpOpensTheTransferLibraryOnlyForAnAddress) {
  lmrtest::TempDir Out;
  RunToolOk("/usr/bin/convert", {"-size", "8x6", "xc:red", "-depth", "8", S->Root() + "local.png"});
  const auto Local =
      lmrtest::RunTool("/usr/bin/env", {"LD_DEBUG=files", LMR_IEDUMP_PROGRAM, S->Root() + "local.png", Out.file("l.pam")});
  ASSERT_EQ(Local.exitCode, 0) << Local.err;
  EXPECT_NE(Local.err.find("libpng"), std::string::npos) << "the loader's trace is missing";
  EXPECT_EQ(Local.err.find("libcurl"), std::string::npos);
  const auto Remote = lmrtest::RunTool(
      "/usr/bin/env", {"LD_DEBUG=files", LMR_IEDUMP_PROGRAM, S->Http("/ok/local.png"), Out.file("r.pam")});
  ASSERT_EQ(Remote.exitCode, 0) << Remote.err.substr(Remote.err.size() > 2000 ? Remote.err.size() - 2000 : 0);
  EXPECT_NE(Remote.err.find("libcurl"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(Out.file("l.pam")), ReadFileBytes(Out.file("r.pam")));
}

TEST_F(TUrlTest, AsynchronousLoadAndMultiImageLoad) {
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  IO.SetAsyncMode(true);
  EXPECT_TRUE(IO.LoadFromURL(S->Http("/ok/pic.png")));
  IO.WaitThreads(false);
  EXPECT_EQ(Target.Width(), 40);
  EXPECT_FALSE(IO.Aborting());

  TDerorIrMIO M;
  EXPECT_TRUE(M.LoadFromURL(S->Http("/ok/two.tif"))) << M.LastError();
  EXPECT_EQ(M.IEMBitmap()->Count(), 2);
  TDerorIrMIO Failing;
  EXPECT_FALSE(Failing.LoadFromURL(S->Http("/e500/two.tif")));
  EXPECT_NE(Failing.LastError().find("500"), std::string::npos) << Failing.LastError();
}

}  // namespace

namespace {

// A 64 x 64 palette page whose colour map lies after its pixels, as some
// writers place it: cut at half, the map is gone.
std::vector<uint8_t> PaletteMapAtEnd() {
  const uint32_t W = 64, H = 64, N = 8, Pixels = 8 + 2 + N * 12 + 4, Map = Pixels + W * H;
  std::vector<uint8_t> B = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto U16 = [&B](uint32_t V) { B.push_back(uint8_t(V)), B.push_back(uint8_t(V >> 8)); };
  auto U32 = [&](uint32_t V) { U16(V & 0xFFFF), U16(V >> 16); };
  auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) {
    U16(Tag), U16(Type), U32(Count);
    Type == 3 && Count == 1 ? (U16(Value), U16(0)) : U32(Value);
  };
  U16(N);
  Entry(256, 3, 1, W), Entry(257, 3, 1, H), Entry(258, 3, 1, 8), Entry(259, 3, 1, 1), Entry(262, 3, 1, 3);
  Entry(273, 4, 1, Pixels), Entry(279, 4, 1, W * H), Entry(320, 3, 3 * 256, Map);
  U32(0);
  for (uint32_t i = 0; i < W * H; ++i) B.push_back(uint8_t(i / 64 % 16));
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) U16(uint32_t(i * (c + 1) * 4000 % 65536));
  return B;
}

// A whole TIFF page whose directory chain loops back to itself.
std::vector<uint8_t> LoopingTiff() {
  std::vector<uint8_t> B = {'I', 'I', 42, 0, 8, 0, 0, 0, 6, 0};
  auto Entry = [&B](uint16_t Tag, uint16_t Type, uint32_t Value) {
    const uint8_t E[12] = {uint8_t(Tag), uint8_t(Tag >> 8), uint8_t(Type), 0, 1, 0, 0, 0,
                           uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), 0};
    B.insert(B.end(), E, E + 12);
  };
  Entry(256, 3, 8), Entry(257, 3, 4), Entry(258, 3, 8), Entry(262, 3, 1), Entry(273, 4, 8 + 2 + 6 * 12 + 4),
      Entry(279, 4, 32);
  B.insert(B.end(), {8, 0, 0, 0});  // the next directory is this one
  B.insert(B.end(), 32, 0x80);
  return B;
}

// The JPEG with four stray bytes before its quantisation tables (djpeg
// warns of them).
std::vector<uint8_t> JunkBeforeDqt(const std::vector<uint8_t>& Jpeg) {
  std::vector<uint8_t> J = Jpeg;
  for (size_t i = 2; i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == 0xDB) {
      J.insert(J.begin() + long(i), {0x12, 0x34, 0x56, 0x78});
      break;
    }
  return J;
}

}  // namespace

// A reader warning has a kind: only one that says the data end early fails
// a body without a length. Cut at half and served without a length, each
// of these fails with "the download ended early" first, through the single
// load and through the multi-image component (which keeps no picture of
// it); whole and served without a length, each file whose reader warns of
// something else (stray bytes before a marker, RLE codes that skip pixels,
// a directory chain that loops, a metafile record left out) loads whole
// with its warning, as the file does, and cut at half fails as the others.
TEST_F(TUrlTest, OnlyDataThatEndEarlyFailABodyWithoutALength) {
  const std::string W = S->Root();
  RunToolOk("/usr/bin/convert", {"-size", "96x96", "plasma:fractal", "-seed", "5", "-compress", "lzw", W + "lzw.tif"});
  RunToolOk("/usr/bin/convert",
            {"-size", "96x96", "plasma:fractal", "-seed", "5", "-compress", "jpeg", W + "jpeg.tif"});
  RunToolOk("/usr/bin/convert", {"-size", "64x48", "plasma:fractal", "-seed", "5", "-quality", "90", W + "cut.jpg"});
  RunToolOk("/usr/bin/convert", {"-size", "96x96", "xc:red", "-size", "96x96", "plasma:fractal", "-size", "96x96",
                                 "xc:blue", "-compress", "lzw", W + "pages.tif"});
  lmrtest::WriteFileBytes(W + "palette.tif", PaletteMapAtEnd());
  lmrtest::WriteFileBytes(W + "loop.tif", LoopingTiff());
  lmrtest::WriteFileBytes(W + "junk.jpg", JunkBeforeDqt(ReadFileBytes(W + "cut.jpg")));
  // 12-bit samples go through a decoder of their own.
  const std::vector<uint8_t> Twelve = ReadFileBytes(lmrtest::FixturePath("jpeg/rgb-12bit-48x32.jpg"));
  lmrtest::WriteFileBytes(W + "cut12.jpg", Twelve);
  lmrtest::WriteFileBytes(W + "junk12.jpg", JunkBeforeDqt(Twelve));
  lmrtest::WriteFileBytes(W + "rle.bmp", ReadFileBytes(lmrtest::CorpusPath("bmpsuite/q/pal8rletrns.bmp")));
  lmrtest::WriteFileBytes(W + "text.emf", ReadFileBytes(lmrtest::FixturePath("metafile/metafile-basic.emf")));
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  const std::string Ended = "the download ended early: the data from 127.0.0.1 stopped after ";
  for (const char* Name : {"lzw.tif", "jpeg.tif", "palette.tif", "cut.jpg", "cut12.jpg", "pages.tif"}) {
    SCOPED_TRACE(Name);
    ASSERT_TRUE(IO.LoadFromURL(S->Http(std::string("/http10/") + Name))) << IO.LastError();
    EXPECT_TRUE(IO.LastWarnings().empty()) << IO.LastWarnings().front();
    const std::string Half = std::to_string(ReadFileBytes(W + Name).size() / 2) + " bytes";
    // The first page of the pages is whole in the first half: a single
    // load of it stands; the component's load of every page does not.
    if (std::string(Name) != "pages.tif") {
      EXPECT_FALSE(IO.LoadFromURL(S->Http(std::string("/http10cut/") + Name)));
      EXPECT_EQ(IO.LastError().rfind(Ended + Half, 0), 0u) << IO.LastError();
    }
    TDerorIrMIO M;
    EXPECT_TRUE(M.LoadFromURL(S->Http(std::string("/http10/") + Name))) << M.LastError();
    EXPECT_TRUE(M.LastWarnings().empty()) << M.LastWarnings().front();
    const int Pictures = M.IEMBitmap()->Count();
    EXPECT_FALSE(M.LoadFromURL(S->Http(std::string("/http10cut/") + Name)));
    EXPECT_EQ(M.LastError().rfind(Ended + Half, 0), 0u) << M.LastError();
    EXPECT_EQ(M.IEMBitmap()->Count(), Pictures);
  }
  for (const char* Name : {"junk.jpg", "junk12.jpg", "rle.bmp", "loop.tif", "text.emf"}) {
    SCOPED_TRACE(Name);
    ASSERT_TRUE(IO.LoadFromFile(W + Name)) << IO.LastError();
    const std::vector<std::string> Said = IO.LastWarnings();
    EXPECT_FALSE(Said.empty()) << "the file's reader should warn for this row";
    const int Width = Target.Width(), Height = Target.Height();
    EXPECT_TRUE(IO.LoadFromURL(S->Http(std::string("/http10/") + Name))) << IO.LastError();
    EXPECT_EQ(IO.LastWarnings(), Said);
    EXPECT_EQ(Target.Width(), Width);
    EXPECT_EQ(Target.Height(), Height);
    TDerorIrMIO M;
    EXPECT_TRUE(M.LoadFromURL(S->Http(std::string("/http10/") + Name))) << M.LastError();
    EXPECT_EQ(M.IEMBitmap()->Count(), 1);
    // Cut at half, the same file fails: its other fault does not hide the
    // cut (the JPEG's first warning is the stray bytes, not the end).
    const std::string Half = std::to_string(ReadFileBytes(W + Name).size() / 2) + " bytes";
    EXPECT_FALSE(IO.LoadFromURL(S->Http(std::string("/http10cut/") + Name)));
    EXPECT_EQ(IO.LastError().rfind(Ended + Half, 0), 0u) << IO.LastError();
  }
}
