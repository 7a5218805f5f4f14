#include "urldownload.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "httpclient.h"

namespace {

// Room taken ahead of the data on the strength of an announced length
// before more than this has arrived: a server may announce a gigabyte and
// send a kilobyte.
constexpr int64_t kFirstRoom = int64_t(16) << 20;

struct TSchemeRow {
  const char* Prefix;
  TUrlScheme Scheme;
  const char* Name;
  int DefaultPort;
};

const TSchemeRow kSchemes[] = {
    {"http://", usHTTP, "http", 80},
    {"https://", usHTTPS, "https", 443},
    {"ftp://", usFTP, "ftp", 21},
};

const TSchemeRow* SchemeOf(const std::string& Address) {
  for (const TSchemeRow& S : kSchemes) {
    const size_t N = std::strlen(S.Prefix);
    if (Address.size() < N) continue;
    bool Same = true;
    for (size_t i = 0; i < N && Same; ++i) Same = std::tolower((unsigned char)Address[i]) == S.Prefix[i];
    if (Same) return &S;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsEscape(const std::string& S, size_t i) {
  return S[i] == '%' && i + 2 < S.size() && HexValue(S[i + 1]) >= 0 && HexValue(S[i + 2]) >= 0;
}

// "%40" becomes "@"; a "%" without two hex digits stays as it is.
std::string PercentDecode(const std::string& S) {
  std::string R;
  for (size_t i = 0; i < S.size(); ++i) {
    if (IsEscape(S, i)) {
      R += char(HexValue(S[i + 1]) * 16 + HexValue(S[i + 2]));
      i += 2;
    } else {
      R += S[i];
    }
  }
  return R;
}

// The port text after the host: a signed integer must lie in 1..65535; any
// other text gives 80.
bool PortOf(const std::string& Text, int& Port, std::string& Reason) {
  size_t i = (!Text.empty() && (Text[0] == '+' || Text[0] == '-')) ? 1 : 0;
  bool Digits = i < Text.size();
  for (size_t k = i; k < Text.size(); ++k) Digits = Digits && std::isdigit((unsigned char)Text[k]);
  if (!Digits) {
    Port = 80;
    return true;
  }
  // Leading zeros aside, more than five digits is out of range anyway.
  while (i + 1 < Text.size() && Text[i] == '0') ++i;
  const long Value = Text.size() - i > 5 ? 100000 : std::stol(Text.substr(i));
  if (Text[0] == '-' || Value < 1 || Value > 65535) {
    Reason = "port " + Text + " is outside 1 to 65535";
    return false;
  }
  Port = (int)Value;
  return true;
}

// Host and port of the host part (credentials already taken off).
bool SplitHostPort(const std::string& HostPart, const TSchemeRow& S, TUrlAddress& A, std::string& Reason) {
  std::string PortText;
  bool HasPort = false;
  if (!HostPart.empty() && HostPart[0] == '[') {
    const size_t Close = HostPart.find(']');
    if (Close == std::string::npos) {
      Reason = "the IPv6 address has no closing \"]\"";
      return false;
    }
    A.Host = HostPart.substr(1, Close - 1);
    const std::string After = HostPart.substr(Close + 1);
    if (!After.empty() && After[0] != ':') {
      Reason = "unexpected text after the IPv6 address";
      return false;
    }
    HasPort = !After.empty();
    if (HasPort) PortText = After.substr(1);
  } else {
    const size_t Colon = HostPart.find(':');
    A.Host = HostPart.substr(0, Colon);
    HasPort = Colon != std::string::npos;
    if (HasPort) PortText = HostPart.substr(Colon + 1);
  }
  if (A.Host.empty()) {
    Reason = "the address names no host";
    return false;
  }
  A.Port = S.DefaultPort;
  return !HasPort || PortOf(PortText, A.Port, Reason);
}

// Letters and digits only, 1 to 10 of them.
bool CleanExtension(const std::string& E) {
  if (E.empty() || E.size() > 10) return false;
  for (char c : E)
    if (!std::isalnum((unsigned char)c)) return false;
  return true;
}

std::string PathExtension(const std::string& Path) {
  const std::string Name = Path.substr(0, Path.find('?'));
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || Name.find('/', Dot) != std::string::npos) return {};
  const std::string E = Name.substr(Dot + 1);
  return CleanExtension(E) ? "." + E : std::string();
}

// "image/jpeg; charset=x" gives ".jpeg"; a subtype that is no clean
// extension gives none.
std::string TypeExtension(const std::string& ContentType) {
  const size_t Slash = ContentType.find('/');
  if (Slash == std::string::npos) return {};
  std::string Sub = ContentType.substr(Slash + 1);
  Sub = Sub.substr(0, Sub.find(';'));
  while (!Sub.empty() && std::isspace((unsigned char)Sub.back())) Sub.pop_back();
  return CleanExtension(Sub) ? "." + Sub : std::string();
}

}  // namespace

bool ParseUrlAddress(const std::string& Address, TUrlAddress& A, std::string& Reason) {
  A = TUrlAddress();
  const TSchemeRow* S = SchemeOf(Address);
  if (S == nullptr) {
    Reason = "not an http, https or ftp address";
    return false;
  }
  const std::string Rest = Address.substr(std::strlen(S->Prefix));
  const size_t Slash = Rest.find('/');
  if (Slash == std::string::npos) {
    Reason = "the address has no \"/\" after the host";
    return false;
  }
  std::string HostPart = Rest.substr(0, Slash);
  A.Path = Rest.substr(Slash);
  A.Path = A.Path.substr(0, A.Path.find('#'));
  const size_t At = HostPart.rfind('@');
  if (At != std::string::npos) {
    const std::string UserInfo = HostPart.substr(0, At);
    const size_t Colon = UserInfo.find(':');
    if (Colon == std::string::npos) {
      Reason = "the address gives a user without a password (user:password@host)";
      return false;
    }
    A.User = PercentDecode(UserInfo.substr(0, Colon));
    A.Password = PercentDecode(UserInfo.substr(Colon + 1));
    HostPart = HostPart.substr(At + 1);
  }
  A.Scheme = S->Scheme;
  return SplitHostPort(HostPart, *S, A, Reason);
}

std::string TransferUrl(const TUrlAddress& A) {
  static const char kHex[] = "0123456789ABCDEF";
  const char* Name = "";
  for (const TSchemeRow& S : kSchemes)
    if (S.Scheme == A.Scheme) Name = S.Name;
  std::string Url = std::string(Name) + "://";
  Url += A.Host.find(':') != std::string::npos ? "[" + A.Host + "]" : A.Host;
  Url += ":" + std::to_string(A.Port);
  for (size_t i = 0; i < A.Path.size(); ++i) {
    const unsigned char c = (unsigned char)A.Path[i];
    const bool Unsafe = c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr ||
                        (c == '%' && !IsEscape(A.Path, i));
    if (Unsafe) {
      Url += '%';
      Url += kHex[c >> 4];
      Url += kHex[c & 15];
    } else {
      Url += char(c);
    }
  }
  return Url;
}

std::string UrlPathName(const std::string& Address) {
  TUrlAddress A;
  std::string Reason;
  if (!ParseUrlAddress(Address, A, Reason)) return {};
  return A.Path.substr(0, A.Path.find('?'));
}

TUrlDownloadResult DownloadUrlToStream(const std::string& Address, TStream& Stream, const TUrlDownloadOptions& O) {
  TUrlDownloadResult R;
  TUrlAddress A;
  std::string Why;
  if (!ParseUrlAddress(Address, A, Why)) {
    R.Reason = "the address cannot be loaded: " + Why;
    return R;
  }
  THttpOptions H;
  H.AllowFtp = true;
  H.Accept2xx = true;
  // Servers send gzip unasked as well; the image is what is wanted.
  H.DecodeContent = true;
  H.MaxRedirects = 5;
  H.MaxBytes = O.MaxBytes;
  H.ConnectTimeout = O.ConnectTimeout;
  H.LowSpeedTime = O.LowSpeedTime;
  H.UserAgent = "MorvaLMR";
  H.Proxy = O.Proxy.Address;
  H.ProxyUser = O.Proxy.User;
  H.ProxyPassword = O.Proxy.Password;
  H.UserName = A.User;
  H.Password = A.Password;
  bool Aborted = false;
  auto Abort = [&] { return Aborted = Aborted || (O.Aborting != nullptr && O.Aborting->load()); };
  H.Progress = [&](int64_t Done, int64_t Total) {
    if (Abort()) return false;
    if (Total > 0 && O.Progress) O.Progress(int(Done * 100 / Total));
    return true;
  };
  // The announced length is a hint for a memory stream that the body is
  // appended to: it takes room for up to kFirstRoom of it at once and, when
  // the data outgrow that, for all of it, so that a large body is copied
  // once at most. Grown by doubling, a 200 MB body went through four
  // reallocations that copied 240 MB and faulted in 500 MB of fresh
  // memory: ten times the transfer itself. A length beyond the cap has
  // failed the transfer already, and a body that ends short fails it as
  // soon as the connection ends.
  auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
  int64_t Expected = 0;  // the memory stream's size at the announced end
  H.Announced = [&](int64_t Length) {
    if (Memory == nullptr || Length <= 0 || Memory->Position() != Memory->Size() ||
        Length > INT64_MAX - Memory->Size())
      return;
    Expected = Memory->Size() + Length;
    Memory->Reserve(Memory->Size() + std::min(Length, kFirstRoom));
  };
  std::string WriteError;
  const THttpResult T = HttpGetTo(
      TransferUrl(A),
      [&](const char* Data, size_t N) {
        if (Abort()) return false;
        if (Expected > 0 && Memory->Size() + int64_t(N) > int64_t(Memory->Bytes().capacity()))
          Memory->Reserve(Expected);
        // No exception may pass through the transfer library.
        try {
          Stream.WriteBuffer(Data, (int64_t)N);
          return true;
        } catch (const std::exception& E) {
          WriteError = E.what();
          return false;
        }
      },
      H);
  if (T.Ok && !Abort()) {
    R.Ok = true;
    R.Delimited = T.Delimited;
    if (A.Scheme != usFTP) R.Extension = TypeExtension(T.ContentType);
    if (R.Extension.empty()) R.Extension = PathExtension(A.Path);
    return R;
  }
  const std::string What = Aborted ? "cancelled" : !WriteError.empty() ? WriteError : T.Error;
  R.Reason = "the download from " + A.Host + " failed: " + What;
  return R;
}
