/*
 * Helpers for lists, files, locale, text and times that work on their arguments and keep no state
 * between calls, apart from a random generator per thread for temporary names. Copies and moves
 * share one path: PrepareTarget checks the source, makes the target's folder and picks a free
 * name, then CopyInto or MoveInto works on it, and RenameNoReplace gives the result its final
 * name. The two calls for a free target enter that path after the checks. The size and date
 * lookups share FindFirstEntry, and the scrambler's two directions share NextKey. The list and
 * Shell routines turn exceptions from their work into return values.
 */
#include "sharedroutines.h"

#include <QGuiApplication>

#include <fenv.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "msgboxes.h"
#include "sysutils.h"

#ifndef LMR_EXE_VERSION
// Used when the build does not define the version itself.
#define LMR_EXE_VERSION "0.0.0.0"
#endif

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Floating-point mode

void MaskFPUExceptions() {
  fedisableexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  // FE_ALL_EXCEPT leaves out the x86 denormal exception, so all six mask bits (7 to 12) of the SSE
  // control register are set here as well.
  _mm_setcsr(_mm_getcsr() | 0x1F80u);
#endif
}

namespace {
// The constructor of this static object runs as the program loads, before main(). Threads started
// later inherit the mode from the thread that creates them.
struct TFPUInit {
  TFPUInit() { MaskFPUExceptions(); }
} gFPUInit;
}  // namespace

// ---------------------------------------------------------------------------
// Separated lists

int CountElements(const std::string& Text, const std::string& Separator) {
  try {
    if (Trim(Text).empty()) return 0;
    int Count = 1;
    if (Separator.empty()) return Count;
    size_t Pos = Text.find(Separator);
    while (Pos != std::string::npos) {
      ++Count;
      // The search resumes behind the whole separator, so "aaa" holds "aa" once and counts as two
      // parts. An empty part counts too: "a;;b" has three.
      Pos = Text.find(Separator, Pos + Separator.size());
    }
    return Count;
  } catch (...) {
    return -1;
  }
}

std::string GetElement(const std::string& Text, const std::string& Separator, uint16_t N) {
  std::string Result = "error";
  if (N == 0) {
    ShowInfoMessage("Elemente zählen bei 1 beginnen!", 0);
    return Result;
  }
  try {
    int Count = CountElements(Text, Separator);
    if (Count < 0) return Result;
    // Also ends the call for a blank text, whose count is 0.
    if (N > Count) return std::string();
    if (Separator.empty()) return Text;  // a single part
    if (N == 1) {
      size_t P = Text.find(Separator);
      return P == std::string::npos ? Text : Text.substr(0, P);
    }
    // Count is at least 2 here, so a separator exists and rfind cannot come back empty-handed.
    if (N == Count) {
      size_t P = Text.rfind(Separator);
      return Text.substr(P + Separator.size());
    }
    // Skips N - 1 separators. With "a;b;c" and N = 2, Start becomes 2, End is 3 and the result is
    // "b". Because 1 < N < Count, both searches find a separator.
    size_t Start = 0;
    for (int i = 1; i < N; ++i) Start = Text.find(Separator, Start) + Separator.size();
    size_t End = Text.find(Separator, Start);
    return Text.substr(Start, End - Start);
  } catch (...) {
    return Result;
  }
}

std::string SplitToList(const std::string& Text, const std::string& Separator, TStringList& List) {
  try {
    std::string S;
    if (Separator.empty()) {
      S = Text;
    } else {
      // Each separator becomes a line break and SetText receives the whole text at once: "a;b" is
      // handed over as two lines. The last part gets no break after it.
      size_t From = 0, P;
      while ((P = Text.find(Separator, From)) != std::string::npos) {
        S.append(Text, From, P - From);
        S += "\r\n";
        From = P + Separator.size();
      }
      S.append(Text, From, std::string::npos);
    }
    List.SetText(S);
    return std::string();
  } catch (...) {
    return "error";
  }
}

// ---------------------------------------------------------------------------
// File operations

namespace {

// Looks at the entry itself without following a link, so a symbolic link whose target is gone
// still counts as occupying its name.
bool Exists(const fs::path& P) {
  std::error_code EC;
  return fs::exists(fs::symlink_status(P, EC));
}

// Renames without ever replacing an existing target.
bool RenameNoReplace(const fs::path& From, const fs::path& To, int& Err) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  Err = errno;
  // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without the
  // call. Other errors go back to the caller: EEXIST for a taken name, EXDEV for MoveInto to
  // answer with a copy.
  if (Err != EINVAL && Err != ENOSYS) return false;
  // File system without the flag: test, then rename.
  if (Exists(To)) {
    Err = EEXIST;
    return false;
  }
  if (::rename(From.c_str(), To.c_str()) == 0) return true;
  Err = errno;
  return false;
}

// A temporary name beside Target, drawn at random.
fs::path TempCandidate(const fs::path& Target) {
  thread_local std::mt19937_64 Rng{std::random_device{}()};  // callers may run on several threads
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, ".lmrcopy-%08llx", (unsigned long long)(Rng() & 0xFFFFFFFFull));
  // The name stays in the target's own folder, so the closing rename remains within one file
  // system and does not fail with EXDEV.
  return Target.parent_path() / (Target.filename().string() + Buf);
}

// For folder copies, where fs::copy creates the entry itself. CopyFileInto claims its name with
// O_EXCL instead.
fs::path TempNameBeside(const fs::path& Target) {
  for (;;) {
    fs::path P = TempCandidate(Target);
    if (!Exists(P)) return P;
  }
}

// The target itself when it is free; with Rename the first free
// "stem (k)ext"; else empty (collision).
fs::path FreeTarget(const fs::path& Target, bool Rename) {
  if (!Exists(Target)) return Target;
  if (!Rename) return {};
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (2).gz". A name such as
  // ".profile" has no extension here and becomes ".profile (2)". After k = 99999 the search gives
  // up with an empty path.
  fs::path Stem = Target.stem(), Ext = Target.extension();
  for (int k = 2; k < 100000; ++k) {
    fs::path P = Target.parent_path() / (Stem.string() + " (" + std::to_string(k) + ")" + Ext.string());
    if (!Exists(P)) return P;
  }
  return {};
}

bool IsInside(const fs::path& Inner, const fs::path& Outer) {
  std::error_code EC;
  // weakly_canonical resolves links and ".." and accepts a path whose end does not exist yet, as
  // is normal for a copy target.
  fs::path A = fs::weakly_canonical(Inner, EC);
  if (EC) return false;
  fs::path B = fs::weakly_canonical(Outer, EC);
  if (EC) return false;
  // Compares whole path components: "/a/b/c" lies inside "/a/b", but "/a/bc" does not. Equal paths
  // count as inside.
  auto M = std::mismatch(B.begin(), B.end(), A.begin(), A.end());
  return M.first == B.end();
}

// Copies the regular file Source to Target (which must be free) through a
// new file of a temporary name beside it: the bytes, the permission bits and
// the modification time; the rename never replaces a file that appeared
// meanwhile. A failed copy leaves nothing behind (errno says why).
bool CopyFileInto(const fs::path& Source, const fs::path& Target) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then tested on the open descriptor, so
  // the answer holds for exactly what will be read.
  const int In = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (In < 0) return false;
  struct stat St;
  int Err = 0;
  if (::fstat(In, &St) != 0)
    Err = errno;
  else if (!S_ISREG(St.st_mode))
    Err = EINVAL;  // a device or pipe opened meanwhile
  if (Err != 0) {
    ::close(In);
    // close() may change errno, so the saved reason is put back after it.
    errno = Err;
    return false;
  }
  // A fresh name of our own: O_EXCL, not a test before it, says it is free.
  fs::path Tmp;
  int Out = -1;
  // Only a name already taken is worth another draw; errors such as a full disk or a missing
  // permission end the loop at once.
  for (int Try = 0; Out < 0 && Try < 100; ++Try) {
    Tmp = TempCandidate(Target);
    // Mode 0600 keeps the new file private to the user until fchmod below gives it the source's
    // bits.
    Out = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (Out < 0 && errno != EEXIST) break;
  }
  if (Out < 0) {
    Err = errno;
    ::close(In);
    errno = Err;
    return false;
  }
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the source's
  // modification time.
  const struct timespec Times[2] = {{0, UTIME_OMIT}, St.st_mtim};
  bool Ok = ::fchmod(Out, St.st_mode & 07777) == 0;
  if (Ok) {
    const int64_t Got = IECopyFileBytes(In, Out, (uint64_t)St.st_size);
    // A negative count keeps the errno of the failed copy; a short one sets its own, because no
    // system call has failed then.
    if (Got != St.st_size) {
      if (Got >= 0) errno = EIO;  // the source shrank meanwhile: the copy would not be whole
      Ok = false;
    }
  }
  // The time is set after the last byte, since each write would move it to the present again.
  Ok = Ok && ::futimens(Out, Times) == 0;
  Err = Ok ? 0 : errno;
  if (::close(Out) != 0 && Ok) {  // a write-back that failed
    Ok = false;
    Err = errno;
  }
  ::close(In);
  // A refused rename puts its reason in Err and falls through to the cleanup, as does a failed
  // copy.
  if (Ok && RenameNoReplace(Tmp, Target, Err)) return true;
  ::unlink(Tmp.c_str());
  errno = Err;
  return false;
}

// Copies Source to Target (which must be free) through a temporary name in the
// target folder, so a failed copy never leaves a partial target.
bool CopyInto(const fs::path& Source, const fs::path& Target) {
  std::error_code EC;
  // A link to a file is followed and its contents are copied. A link to a folder goes to fs::copy,
  // which with copy_symlinks creates a link again.
  if (!fs::is_directory(Source, EC)) return CopyFileInto(Source, Target);
  // A folder copied below itself would meet its own growing copy while being walked.
  if (IsInside(Target, Source)) return false;
  fs::path Tmp = TempNameBeside(Target);
  fs::copy(Source, Tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, EC);
  int Err = 0;
  if (!EC && RenameNoReplace(Tmp, Target, Err)) return true;
  // Removes what was copied so far, also when only the rename was refused.
  fs::remove_all(Tmp, EC);
  return false;
}

// Moves Source to Target (which must be free): a rename, or across file
// systems a copy and then the source deleted (when the source cannot be
// deleted the copy stays and the move reports failure).
bool MoveInto(const fs::path& Source, const fs::path& Target) {
  int Err = 0;
  if (RenameNoReplace(Source, Target, Err)) return true;
  // Only EXDEV, source and target on different file systems, can be answered with a copy; after
  // other errors nothing has been moved.
  if (Err != EXDEV) {
    errno = Err;
    return false;
  }
  // The source is deleted only once the complete copy stands under its final name.
  if (!CopyInto(Source, Target)) return false;
  std::error_code EC;
  fs::remove_all(Source, EC);
  return !EC;
}

// Fills Free with the name to write to. Refuses empty names and a missing source, and creates the
// missing folders above the target. Those folders remain if the copy or move fails later.
bool PrepareTarget(const std::string& Source, const std::string& Target, bool Rename, fs::path& Free) {
  if (Source.empty() || Target.empty()) return false;
  fs::path S(Source), T(Target);
  if (!Exists(S)) return false;
  // A target that exists (the source itself among them) is refused by
  // FreeTarget without Rename.
  std::error_code EC;
  if (T.has_parent_path() && !fs::exists(T.parent_path(), EC)) {
    fs::create_directories(T.parent_path(), EC);
    if (EC) return false;
  }
  Free = FreeTarget(T, Rename);
  return !Free.empty();
}

}  // namespace

bool ShellCopyFiles(const std::string& Source, const std::string& Target, bool RenameOnCollision) {
  try {
    fs::path Free;
    if (!PrepareTarget(Source, Target, RenameOnCollision, Free)) return false;
    return CopyInto(fs::path(Source), Free);
  } catch (...) {
    return false;
  }
}

bool ShellMoveFiles(const std::string& Source, const std::string& Target, bool RenameOnCollision) {
  try {
    fs::path S(Source);
    std::error_code EC;
    // Without this test a move onto itself with RenameOnCollision would rename the file to "name
    // (2)". A target that does not exist yet is not equivalent, and the move goes on.
    if (fs::equivalent(S, fs::path(Target), EC)) return false;  // onto itself
    fs::path Free;
    if (!PrepareTarget(Source, Target, RenameOnCollision, Free)) return false;
    return MoveInto(S, Free);
  } catch (...) {
    return false;
  }
}

bool ShellCopyToFreeTarget(const std::string& Source, const std::string& Target) {
  try {
    // A folder as source fails here with EINVAL, from the file type test in CopyFileInto.
    return CopyFileInto(fs::path(Source), fs::path(Target));
  } catch (...) {
    return false;
  }
}

bool ShellMoveToFreeTarget(const std::string& Source, const std::string& Target) {
  try {
    return MoveInto(fs::path(Source), fs::path(Target));
  } catch (...) {
    return false;
  }
}

bool ShellDeleteFiles(const std::string& Name) {
  try {
    if (Name.empty()) return false;
    fs::path P(Name);
    std::error_code EC;
    // This exact last part is the only pattern recognised; other names are taken literally, "*"
    // included.
    if (P.filename() == "*.*") {
      // Every entry of the folder; only for an absolute folder path.
      fs::path Dir = P.parent_path();
      if (Dir.empty() || !Dir.is_absolute() || Dir == Dir.root_path() || Dir.relative_path().empty()) return false;
      if (!fs::is_directory(Dir, EC)) return false;
      // The entries are listed in full before the first deletion, because what an iterator reports
      // while its folder changes is unspecified. A listing that breaks off deletes nothing.
      std::vector<fs::path> Entries;
      for (fs::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) Entries.push_back(It->path());
      if (EC) return false;
      bool Ok = true;
      for (const auto& E : Entries) {
        fs::remove_all(E, EC);
        // One entry that cannot be removed does not stop the others; the result just turns false.
        if (EC) Ok = false;
      }
      return Ok;
    }
    auto St = fs::symlink_status(P, EC);
    // A folder given by its name is refused. A link to a folder is not a folder here, and only the
    // link itself is removed.
    if (EC || !fs::exists(St) || fs::is_directory(St)) return false;
    return fs::remove(P, EC) && !EC;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Version, mouse, locale

std::string GetExeVersion() { return LMR_EXE_VERSION; }

bool IsMouseButtonDown() {
  // Without a GUI application, for example in a console test, there is no mouse state to ask for.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
}

std::string LanguageCodeOfLocaleName(const std::string& LocaleName) {
  // "pt_BR.UTF-8" is cut to "pt_BR", then to "pt", and returned as "PT". The length test below
  // drops "C" (one letter) and "POSIX" (five).
  std::string S = LocaleName.substr(0, LocaleName.find_first_of(".@"));
  S = S.substr(0, S.find_first_of("_-"));
  if (S.size() < 2 || S.size() > 3) return std::string();  // also C and POSIX
  for (char c : S)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::string();
  return UpperCase(S);
}

std::string GetLocaleLanguageCode() {
  for (const char* Var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* V = std::getenv(Var);
    // The first variable that is set and not empty decides, even when it names no language:
    // LC_ALL=C gives "" although LANG may say de_DE.
    if (V && *V) return LanguageCodeOfLocaleName(V);
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Scrambler

namespace {

// Valid UTF-8 stays; each invalid byte becomes U+FFFD.
std::string SanitizeUtf8(const std::string& S) {
  std::string R;
  size_t i = 0, n = S.size();
  while (i < n) {
    unsigned char c = (unsigned char)S[i];
    // The lead byte fixes the length. C0 and C1 could only start overlong forms and F5 to FF lie
    // beyond Unicode, so they get 0, as stray continuation bytes do.
    size_t Len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool Ok = Len > 0 && i + Len <= n;
    for (size_t k = 1; Ok && k < Len; ++k) Ok = ((unsigned char)S[i + k] & 0xC0) == 0x80;
    if (Ok && Len == 3) {
      unsigned char d = (unsigned char)S[i + 1];
      // Rejects overlong forms (E0 followed by less than A0) and the surrogates U+D800 to U+DFFF
      // (ED followed by A0 or more). The four-byte test below does the same for overlong forms and
      // values above U+10FFFF.
      Ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    } else if (Ok && Len == 4) {
      unsigned char d = (unsigned char)S[i + 1];
      Ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (Ok) {
      R.append(S, i, Len);
      i += Len;
    } else {
      R += "\xEF\xBF\xBD";
      // Advances a single byte, so a valid character right after a broken one survives: C3 41
      // becomes U+FFFD and "A".
      ++i;
    }
  }
  return R;
}

// The next key depends on the current key and the scrambled byte C. Both directions know C, so
// they step through the same keys. Unsigned overflow does no harm, as only the low 16 bits are
// kept.
inline uint32_t NextKey(uint32_t Key, uint32_t C) { return ((C + Key) * 64942u + 97827u) & 0xFFFFu; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string ScrambleText(const std::string& Text, uint16_t StartKey) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  R.reserve(Text.size() * 2);
  uint32_t Key = StartKey;
  for (unsigned char B : Text) {
    // Only the key's high byte is mixed in. With StartKey 0x1234 the text "AA" gives 0x41 ^ 0x12 =
    // 0x53; the key becomes 0x80E5, and the second "A" gives 0xC1, so the result is "53C1".
    uint32_t C = (B ^ (Key >> 8)) & 0xFFu;
    Key = NextKey(Key, C);
    R += Hex[C >> 4];
    R += Hex[C & 15];
  }
  return R;
}

std::string UnscrambleText(const std::string& Text, uint16_t StartKey) {
  std::string Bytes;
  uint32_t Key = StartKey;
  // A single digit left over at the end is ignored.
  for (size_t i = 0; i + 1 < Text.size(); i += 2) {
    int Hi = HexDigit(Text[i]), Lo = HexDigit(Text[i + 1]);
    if (Hi < 0 || Lo < 0) return std::string();
    uint32_t C = (uint32_t)(Hi * 16 + Lo);
    Bytes += (char)((C ^ (Key >> 8)) & 0xFFu);
    // The key advances with the byte as read, not with the decoded one, or it would part from
    // ScrambleText after the first character.
    Key = NextKey(Key, C);
  }
  // A wrong key yields arbitrary bytes, so the result is made valid UTF-8. Text that was not valid
  // UTF-8 before scrambling therefore does not come back unchanged.
  return SanitizeUtf8(Bytes);
}

// ---------------------------------------------------------------------------
// File names and file information

std::string ExtractFileExtW(const std::string& FileName) {
  // Whichever of the four characters comes last decides: "a.b/c" has no extension. A leading dot
  // counts, so ".profile" is its own extension, unlike in FreeTarget.
  size_t P = FileName.find_last_of(".\\:/");
  if (P == std::string::npos || FileName[P] != '.') return std::string();
  return FileName.substr(P);
}

bool IsExtInList(const std::string& FileName, const std::string& List) {
  std::string Ext = LowerCase(ExtractFileExtW(FileName));
  if (!Ext.empty()) Ext.erase(0, 1);
  // The added commas make only whole entries match, so "mp" is not found in "mp4". A name without
  // an extension searches for ",,", which is there only if the list is empty or has an empty
  // entry.
  return ("," + List + ",").find("," + Ext + ",") != std::string::npos;
}

namespace {

// Turns UTF-8 into code points so that "?" in WildMatch stands for one character, not one byte: C3
// A4 becomes 0xE4. A byte that starts no sequence, or whose sequence would run past the end, is
// taken as its own value.
std::u32string Decode(const std::string& S) {
  std::u32string R;
  for (size_t i = 0; i < S.size();) {
    unsigned char c = (unsigned char)S[i];
    size_t Len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + Len > S.size()) Len = 1;
    char32_t V = Len == 1 ? c : (c & (0x7F >> Len));
    for (size_t k = 1; k < Len; ++k) V = (V << 6) | ((unsigned char)S[i + k] & 0x3F);
    R += V;
    i += Len;
  }
  return R;
}

// "*" matches any run, "?" one character; nothing else is special.
bool WildMatch(const std::u32string& Name, const std::u32string& Mask) {
  size_t n = 0, m = 0, StarM = std::u32string::npos, StarN = 0;
  while (n < Name.size()) {
    if (m < Mask.size() && (Mask[m] == U'?' || Mask[m] == Name[n])) {
      ++n;
      ++m;
    } else if (m < Mask.size() && Mask[m] == U'*') {
      // Remembers the star and where its run began, and first lets it match nothing.
      StarM = m++;
      StarN = n;
    } else if (StarM != std::u32string::npos) {
      // On a mismatch the latest star takes one more character and matching restarts behind it.
      // For "abcb" and "*b", the first "b" fits but the name goes on, so the star grows to "abc".
      // Earlier stars need no second try.
      m = StarM + 1;
      n = ++StarN;
    } else {
      return false;
    }
  }
  while (m < Mask.size() && Mask[m] == U'*') ++m;
  return m == Mask.size();
}

// The entry the name stands for: the exact entry when it exists, else the
// first (by name) entry of its folder matching the wildcards of its last part.
bool FindFirstEntry(const std::string& FileName, fs::path& Found) {
  if (FileName.empty()) return false;
  fs::path P(FileName);
  if (Exists(P)) {
    Found = P;
    return true;
  }
  std::string Mask = P.filename().string();
  if (Mask.find_first_of("*?") == std::string::npos) return false;
  // A plain match of "*.*" would miss names without a dot.
  if (Mask == "*.*") Mask = "*";
  fs::path Dir = P.parent_path().empty() ? fs::path(".") : P.parent_path();
  std::u32string M = Decode(Mask);
  std::vector<std::string> Names;
  std::error_code EC;
  for (fs::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) {
    std::string N = It->path().filename().string();
    if (WildMatch(Decode(N), M)) Names.push_back(N);
  }
  if (Names.empty()) return false;
  // Folder listings come in no fixed order; sorting by bytes makes the choice repeatable.
  std::sort(Names.begin(), Names.end());
  // Uses the folder as given, so a bare pattern yields a bare name and not "./name".
  Found = P.parent_path() / Names.front();
  return true;
}

}  // namespace

int64_t GetFileSizeByName(const std::string& FileName) {
  fs::path P;
  if (!FindFirstEntry(FileName, P)) return -1;
  struct stat St;
  // stat follows a link; when its target is gone, lstat describes the link itself.
  if (::stat(P.c_str(), &St) != 0 && ::lstat(P.c_str(), &St) != 0) return -1;
  return S_ISDIR(St.st_mode) ? 0 : (int64_t)St.st_size;
}

TDateTime GetFileDateByName(const std::string& FileName) {
  if (Trim(FileName).empty()) return 0;
  fs::path P;
  if (!FindFirstEntry(FileName, P)) return 0;
  struct stat St;
  if (::stat(P.c_str(), &St) != 0 && ::lstat(P.c_str(), &St) != 0) return 0;
  std::time_t T = St.st_mtim.tv_sec;
  std::tm Local{};
  if (!localtime_r(&T, &Local)) return 0;
  // Adds the offset from UTC that applied at that moment, daylight saving included. 25569 is the
  // number of days from 1899-12-30 to 1970-01-01. For T = 43200 one hour east of UTC, Secs is
  // 46800 and the result about 25569.54, which is 13:00.
  double Secs = (double)T + (double)Local.tm_gmtoff + St.st_mtim.tv_nsec / 1e9;
  return Secs / 86400.0 + 25569.0;
}

// Entries must be lower case, without dots or spaces, because IsExtInList compares them exactly
// between the commas.
const char* const VideoExtensions =
    "3gp2,3gpp,3gp,3g2,asf,amv,avi,avs,div,divx,flv,f4v,mkv,mov,mp4,mpeg,mpg,nsv,ogv,rm,rmvb,swf,ts,vob,vro,webm,wmv";

bool IsVideoFile(const std::string& FileName) {
  // A quoted path would otherwise end in a quote and its extension would not match.
  std::string S;
  for (char c : FileName)
    if (c != '"') S += c;
  return IsExtInList(S, VideoExtensions);
}

std::string FormatDuration(int64_t Microseconds) {
  // Fractions of a second are cut off, not rounded: 3725900000 microseconds give 3725 seconds and
  // "01:02:05".
  int64_t S = Microseconds / 1000000;
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.2lld:%.2lld:%.2lld", (long long)(S / 3600), (long long)((S / 60) % 60),
                (long long)(S % 60));
  return Buf;
}
