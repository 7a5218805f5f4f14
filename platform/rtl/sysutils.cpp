/*
 * Gathers path splitting, file checks and copies, ASCII text comparison, number conversion and the
 * lookup of the program folder. The routines are mostly independent and report failure through
 * their result, while StrToInt raises EConvertError. The path routines work on the text of the
 * name alone, except ExpandFileName, which also needs the current directory. Integer parsing runs
 * through ParseInteger, which checks the range for a given bit width before a value is stored.
 * State kept between calls is the program folder set by the caller, guarded by a mutex, and the
 * executable's folder, cached at first use.
 */
#include "sysutils.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// ---- paths ----

std::string ExtractFilePath(const std::string& FileName) {
  size_t p = FileName.rfind(PathDelim);
  return p == std::string::npos ? std::string() : FileName.substr(0, p + 1);
}

std::string ExtractFileDir(const std::string& FileName) {
  size_t p = FileName.rfind(PathDelim);
  if (p == std::string::npos) return std::string();
  if (p == 0) return "/";  // the root keeps its delimiter
  return FileName.substr(0, p);
}

std::string ExtractFileName(const std::string& FileName) {
  size_t p = FileName.rfind(PathDelim);
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

// Position of the extension's dot, or npos.
static size_t ExtDot(const std::string& FileName) {
  size_t dot = FileName.rfind('.');
  if (dot == std::string::npos) return dot;
  // A dot before the last delimiter belongs to a folder: in "/a.b/c" the dot is at 2 and the
  // delimiter at 4, so there is no extension.
  size_t delim = FileName.rfind(PathDelim);
  if (delim != std::string::npos && delim > dot) return std::string::npos;
  return dot;
}

std::string ExtractFileExt(const std::string& FileName) {
  size_t dot = ExtDot(FileName);
  return dot == std::string::npos ? std::string() : FileName.substr(dot);
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Extension) {
  size_t dot = ExtDot(FileName);
  // Extension is appended as given, so it must bring its own dot; an empty one strips the old
  // extension.
  return (dot == std::string::npos ? FileName : FileName.substr(0, dot)) + Extension;
}

std::string IncludeTrailingPathDelimiter(const std::string& S) {
  if (!S.empty() && S.back() == PathDelim) return S;
  return S + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& S) {
  // The length test keeps the root "/" whole, which would otherwise become an empty name.
  if (S.size() > 1 && S.back() == PathDelim) return S.substr(0, S.size() - 1);
  return S;
}

std::string ExpandFileName(const std::string& FileName) {
  if (FileName.empty()) return FileName;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(FileName), ec);
  if (ec) p = fs::path(FileName);
  // Normalising is purely textual: with the current directory "/home", "a/../b" gives "/home/b".
  // The file need not exist, and symbolic links are not resolved.
  std::string r = p.lexically_normal().string();
  // "a/b/" normalises to "a/b/"; keep the trailing delimiter only when given.
  if (r.size() > 1 && r.back() == PathDelim && FileName.back() != PathDelim) r.pop_back();
  return r;
}

// ---- files ----

bool FileExists(const std::string& FileName) {
  struct stat st;
  return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& Name) {
  struct stat st;
  return !Name.empty() && ::stat(Name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& Dir) {
  if (Dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(Dir), ec);
  // The answer comes from a fresh check instead of ec, so a folder that already existed counts as
  // success.
  return DirectoryExists(Dir);
}

bool DeleteFile(const std::string& FileName) {
  struct stat st;
  // lstat looks at a link itself, so a link to a folder passes the test and unlink removes only
  // the link.
  if (FileName.empty() || ::lstat(FileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(FileName.c_str()) == 0;
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
  if (OldName.empty() || NewName.empty()) return false;
  // An existing target is never replaced.
  if (::renameat2(AT_FDCWD, OldName.c_str(), AT_FDCWD, NewName.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two codes lead to the fallback; another error, such as EEXIST for a taken target,
  // is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without no-replace renames: link and unlink, which also
  // refuses an existing target.
  if (::link(OldName.c_str(), NewName.c_str()) != 0) return false;
  ::unlink(OldName.c_str());
  return true;
}

// Two stages share Done: the kernel copy runs first, and the buffered loop takes over only if the
// kernel refuses before the first byte. A Count of 0 passes both loops and returns 0.
int64_t IECopyFileBytes(int In, int Out, uint64_t Count) {
  uint64_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::copy_file_range(In, nullptr, Out, nullptr, (size_t)std::min<uint64_t>(Count - Done, 1 << 30), 0);
    if (N < 0 && errno == EINTR) continue;
    // Done == 0 limits the fallback to a refusal at the start; the same error after some progress
    // is reported as -1.
    if (N < 0 && Done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (N < 0) return -1;
    if (N == 0) return (int64_t)Done;
    Done += (uint64_t)N;
  }
  // Stays empty when the first loop has copied everything, so no memory is taken for nothing.
  std::vector<char> Buffer(Done < Count ? 1 << 20 : 0);
  while (Done < Count) {
    const ssize_t N = ::read(In, Buffer.data(), (size_t)std::min<uint64_t>(Count - Done, Buffer.size()));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -1;
    if (N == 0) break;
    // write may take fewer bytes than offered, so the rest of the block is offered again from At.
    for (ssize_t At = 0; At < N;) {
      const ssize_t W = ::write(Out, Buffer.data() + At, (size_t)(N - At));
      if (W < 0 && errno == EINTR) continue;
      if (W <= 0) {
        // A write of 0 bytes sets no errno, but callers are promised one with -1.
        if (W == 0) errno = EIO;
        return -1;
      }
      At += W;
    }
    Done += (uint64_t)N;
  }
  return (int64_t)Done;
}

int64_t FileSizeOf(const std::string& FileName) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return (int64_t)st.st_size;
}

bool FileAge(const std::string& FileName, std::time_t& Time) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Time = st.st_mtime;
  return true;
}

bool SameFile(const std::string& A, const std::string& B) {
  struct stat SA, SB;
  if (A.empty() || B.empty() || ::stat(A.c_str(), &SA) != 0 || ::stat(B.c_str(), &SB) != 0) return false;
  // Inode numbers are unique only within one file system, so the device must match too.
  return SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

// ---- case and blanks ----

static inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }
static inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

std::string UpperCase(const std::string& S) {
  std::string r(S);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(const std::string& S) {
  std::string r(S);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

// Compares byte by byte after folding to lower case, which decides where signs between the two
// cases sort: "_" (95) comes before "B", folded to 98. When one text begins the other, the shorter
// sorts first.
int CompareText(const std::string& A, const std::string& B) {
  size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = (unsigned char)AsciiLower(A[i]), b = (unsigned char)AsciiLower(B[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

// Blanks are the control characters and the space, as the class library trims.
static inline bool IsBlank(char c) { return (unsigned char)c <= ' '; }

// Text made only of blanks ends with i equal to the size, for which substr gives an empty string.
std::string TrimLeft(const std::string& S) {
  size_t i = 0;
  while (i < S.size() && IsBlank(S[i])) ++i;
  return S.substr(i);
}

std::string TrimRight(const std::string& S) {
  size_t n = S.size();
  while (n > 0 && IsBlank(S[n - 1])) --n;
  return S.substr(0, n);
}

std::string Trim(const std::string& S) { return TrimRight(TrimLeft(S)); }

// ---- numbers ----

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

std::string IntToHex(uint64_t Value, int Digits) {
  char buf[32];
  // Digits is a minimum width and never cuts: 255 with 4 digits gives "00FF", 4096 with 2 gives
  // "1000".
  std::snprintf(buf, sizeof buf, "%0*llX", std::clamp(Digits, 0, 16), (unsigned long long)Value);
  return buf;
}

// Parses an optionally signed decimal or hexadecimal ("$", "0x", "0X") integer
// with surrounding blanks. Hexadecimal digits may fill all Bits bits (the value
// is then taken as two's complement, as "$FFFFFFFF" reads as -1); decimal
// values must fit the signed range.
static bool ParseInteger(const std::string& S, int Bits, int64_t& Value) {
  std::string t = Trim(S);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  bool hex = false;
  if (i < t.size() && t[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Refuses empty text, a lone sign and a prefix without digits.
  if (i >= t.size()) return false;
  // The largest magnitude allowed. For 32 bits it is 4294967295 in hexadecimal, 2147483647 in
  // decimal and 2147483648 after a minus. 64-bit hexadecimal is a case of its own because shifting
  // by the full width is undefined.
  const uint64_t maxMag = hex ? (Bits == 64 ? UINT64_MAX : ((uint64_t)1 << Bits) - 1)
                              : ((uint64_t)1 << (Bits - 1)) - (neg ? 0 : 1);
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    uint64_t base = hex ? 16 : 10;
    // Tests v * base + d > maxMag without computing the product, which could overflow. With a
    // limit of 2147483647 and v at 214748364, the digit 7 passes (2147483640 / 10 = 214748364) and
    // 8 fails (the quotient is 214748363).
    if (v > (maxMag - (uint64_t)d) / base) return false;
    v = v * base + (uint64_t)d;
  }
  if (hex) {
    // Reinterpret the bit pattern in the target width.
    if (Bits == 32) {
      int64_t s = (int64_t)(int32_t)(uint32_t)v;
      if (neg) {
        // The lowest value has no positive counterpart in this width, so "-$80000000" is refused,
        // while "-$FFFFFFFF" negates -1 and gives 1.
        if (s == INT32_MIN) return false;
        s = -s;
      }
      Value = s;
    } else {
      int64_t s = (int64_t)v;
      if (neg) {
        if (s == INT64_MIN) return false;
        s = -s;
      }
      Value = s;
    }
    return true;
  }
  // Negating in unsigned arithmetic lets the magnitude 2^63 become the lowest int64_t without a
  // signed overflow.
  Value = neg ? (int64_t)(0 - v) : (int64_t)v;
  return true;
}

bool TryStrToInt(const std::string& S, int& Value) {
  int64_t v;
  if (!ParseInteger(S, 32, v)) return false;
  Value = (int)v;
  return true;
}

bool TryStrToInt64(const std::string& S, int64_t& Value) { return ParseInteger(S, 64, Value); }

int StrToIntDef(const std::string& S, int Default) {
  int v;
  return TryStrToInt(S, v) ? v : Default;
}

int StrToInt(const std::string& S) {
  int v;
  if (!TryStrToInt(S, v)) throw EConvertError("'" + S + "' is not a valid integer value");
  return v;
}

bool TryStrToFloat(const std::string& S, double& Value) {
  std::string t = Trim(S);
  const char* b = t.data();
  const char* e = b + t.size();
  if (b < e && *b == '+') ++b;
  // from_chars takes no leading "+" and would accept words such as "inf" and "nan", hence the skip
  // above and this test of the first character.
  if (b == e || !((*b >= '0' && *b <= '9') || *b == '.' || *b == '-')) return false;
  double v;
  auto r = std::from_chars(b, e, v);
  // The whole text must be consumed, so "1.5x" fails; isfinite catches "-inf", which gets past the
  // first-character test. Value is untouched on failure.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
  Value = v;
  return true;
}

std::string FloatToStr(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  char buf[64];
  // Fifteen significant digits hide binary rounding noise, so 0.1 prints as "0.1". %G switches to
  // an exponent from 1E15 upwards and below 0.0001.
  std::snprintf(buf, sizeof buf, "%.15G", Value);
  std::string s = buf;
  // "1.5E+20" -> "1.5E20", "1E-05" -> "1E-5"
  size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negExp = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (negExp ? "-" : "") + exp;
  }
  return s;
}

std::string Format(const char* Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the writing pass needs its own copy of the arguments.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, Fmt, ap);
  va_end(ap);
  std::string r;
  // An encoding error (negative n) and an empty result both return an empty string.
  if (n > 0) {
    std::vector<char> buf((size_t)n + 1);
    std::vsnprintf(buf.data(), buf.size(), Fmt, ap2);
    r.assign(buf.data(), (size_t)n);
  }
  va_end(ap2);
  return r;
}

// ---- the program folder ----

namespace {

// Guards gProgramFolder, which may be set and read on different threads.
std::mutex gFolderLock;
std::string gProgramFolder;  // set by IESetProgramFolder

// The folder of the program's file, asked of the kernel at the first use
// only (every load of a codec library asks for it).
const std::string& ExecutableFolder() {
  // A local static is initialised once even when several threads arrive together, so no lock is
  // needed here.
  static const std::string Folder = [] {
    char Buf[4096];
    const ssize_t n = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
    if (n <= 0) return std::string("./");
    // readlink adds no terminating zero, so the string is built from the returned length.
    return ExtractFilePath(std::string(Buf, size_t(n)));
  }();
  return Folder;
}

}  // namespace

std::string IEProgramFolder() {
  {
    std::lock_guard<std::mutex> G(gFolderLock);
    // Returned by value: the copy is made while the lock is still held.
    if (!gProgramFolder.empty()) return gProgramFolder;
  }
  // A variable set to nothing counts as unset. It is read anew at each call that gets this far,
  // unlike the cached executable folder.
  if (const char* Env = std::getenv("LMR_PROGRAM_DIR"); Env != nullptr && *Env != 0)
    return IncludeTrailingPathDelimiter(Env);
  return ExecutableFolder();
}

void IESetProgramFolder(const std::string& Folder) {
  std::lock_guard<std::mutex> G(gFolderLock);
  // An empty Folder removes the override, so the environment or the executable's folder applies
  // again.
  gProgramFolder = Folder.empty() ? std::string() : IncludeTrailingPathDelimiter(Folder);
}
