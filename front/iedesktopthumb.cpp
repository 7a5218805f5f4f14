// The desktop's thumbnail cache, read (iedesktopthumb.h).
#include "front/iedesktopthumb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "front/ieinit.h"
#include "record/iecodecs.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/md5.h"
#include "platform/rtl/rtlstreams.h"

namespace {

struct TCacheSize {
  const char* Folder;
  int Side;  // the longest side the folder's thumbnails have at most
};
// The sides must stay in ascending order: SizesFor walks the table forwards for the sizes that are
// large enough and backwards for the rest, without sorting.
constexpr TCacheSize kCacheSizes[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

// Bytes an address path keeps as they are; every other is escaped.
bool KeptInUri(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
         std::strchr("-_.!~*'()/:@&=+$,", C) != nullptr;
}

// A relative XDG_CACHE_HOME is ignored like an unset one. With HOME unset as well, the result is
// "/.cache/thumbnails".
std::string CacheRoot() {
  const char* Xdg = std::getenv("XDG_CACHE_HOME");
  if (Xdg != nullptr && Xdg[0] == '/') return std::string(Xdg) + "/thumbnails";
  const char* Home = std::getenv("HOME");
  return std::string(Home != nullptr ? Home : "") + "/.cache/thumbnails";
}

// The cache folders in the order they are tried for a picture of Want pixels.
std::vector<TCacheSize> SizesFor(int Want) {
  // For Want 200 the order is large, x-large, xx-large, normal. For Want 2000 no folder is big
  // enough, so it runs from xx-large down to normal.
  std::vector<TCacheSize> Order;
  for (const TCacheSize& S : kCacheSizes)
    if (S.Side >= Want) Order.push_back(S);
  for (auto S = std::rbegin(kCacheSizes); S != std::rend(kCacheSizes); ++S)
    if (S->Side < Want) Order.push_back(*S);
  return Order;
}

// Keys and values are parallel lists, so the index stays below both counts. The first entry with
// the key wins, and Found tells a stored empty text from a missing key.
std::string TextOf(const TIOParams& P, const std::string& Key, bool& Found) {
  for (int i = 0; i < P.PNG_TextKeys.Count() && i < P.PNG_TextValues.Count(); ++i)
    if (P.PNG_TextKeys[i] == Key) {
      Found = true;
      return P.PNG_TextValues[i];
    }
  Found = false;
  return {};
}

// Reads the thumbnail at Path and checks it against the file; Why gets the
// reason when it does not count.
bool ReadValid(const std::string& Path, const std::string& Uri, long long MTime, TIEBitmap& Picture,
               std::string& Why) {
  TMemoryStream Stream;
  try {
    Stream.LoadFromFile(Path);
  } catch (const std::exception& E) {
    Why = "the thumbnail " + Path + " cannot be read: " + E.what();
    return false;
  }
  // Progress is given the flag's address, so the flag is declared first and outlives it. The check
  // after the read looks at this flag.
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TIOParams Params;
  // The PNG reader's slot of the codec table, where every PNG read of the
  // program goes.
  IEInitialiseImageLibrary();
  if (IECodecs.ReadPngStream == nullptr) {
    Why = "the thumbnail " + Path + " cannot be read: the PNG reader is not part of the program";
    return false;
  }
  try {
    IECodecs.ReadPngStream(Stream, Picture, Params, Progress, false);
  } catch (const std::exception& E) {
    // An exception is turned into the abort state, so one check below covers both ways of failing.
    // A reason already in Progress is kept over the exception's text.
    Progress.SetAborting();
    if (Progress.Reason.empty()) Progress.Reason = E.what();
  }
  if (Aborting.load() || Picture.IsEmpty()) {
    Why = "the thumbnail " + Path + " is not a readable PNG picture" +
          (Progress.Reason.empty() ? std::string() : ": " + Progress.Reason);
    return false;
  }
  bool Found = false;
  const std::string Stamp = TextOf(Params, "Thumb::MTime", Found);
  if (!Found) {
    Why = "the thumbnail " + Path + " does not say which modification time it was made for (no Thumb::MTime)";
    return false;
  }
  // The comparison is by text against whole decimal seconds: a stamp of "1700000000.0" does not
  // match 1700000000.
  if (Stamp != std::to_string(MTime)) {
    Why = "the thumbnail " + Path + " is out of date: made for the modification time " + Stamp +
          ", the file has " + std::to_string(MTime);
    return false;
  }
  const std::string Named = TextOf(Params, "Thumb::URI", Found);
  if (Named != Uri) {
    Why = "the thumbnail " + Path + " belongs to " + (Found ? Named : std::string("no file (no Thumb::URI)")) +
          ", not to " + Uri;
    return false;
  }
  return true;
}

}  // namespace

std::string IEDesktopThumbnailUri(const std::string& FileName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::error_code Error;
  std::filesystem::path Path = std::filesystem::absolute(FileName, Error);
  if (Error) Path = FileName;
  std::string Uri = "file://";
  for (unsigned char C : Path.lexically_normal().string()) {
    if (KeptInUri(C)) {
      Uri += char(C);
    } else {
      Uri += '%';
      // High half first: a space (0x20) becomes "%20". The loop variable is unsigned, which keeps
      // the shifted index within 0 to 15 for bytes above 127 too.
      Uri += kHex[C >> 4];
      Uri += kHex[C & 15];
    }
  }
  return Uri;
}

bool IELoadDesktopThumbnail(TIEBitmap& Bitmap, const std::string& FileName, int Width, int Height,
                            std::string& Reason) {
  struct stat Info;
  if (stat(FileName.c_str(), &Info) != 0) {
    Reason = "cannot read " + FileName + ": " + std::strerror(errno);
    return false;
  }
  const std::string Uri = IEDesktopThumbnailUri(FileName);
  const std::string Root = CacheRoot();
  const std::string Name = IEMd5Hex(Uri) + ".png";
  std::string FirstWhy;
  for (const TCacheSize& Size : SizesFor(std::max(Width, Height))) {
    const std::string Path = Root + "/" + Size.Folder + "/" + Name;
    if (access(Path.c_str(), F_OK) != 0) continue;
    // Each candidate is decoded into its own bitmap, so a rejected one leaves nothing behind in
    // Bitmap or in the next try.
    TIEBitmap Picture;
    std::string Why;
    if (ReadValid(Path, Uri, (long long)Info.st_mtime, Picture, Why)) {
      Bitmap.Assign(Picture);
      return true;
    }
    // The reason reported is that of the first thumbnail present but rejected, the one from the
    // most suitable folder. Folders without the file add no reason.
    if (FirstWhy.empty()) FirstWhy = Why;
  }
  Reason = !FirstWhy.empty() ? FirstWhy : "the desktop's thumbnail cache (" + Root + ") has no thumbnail of " + FileName;
  return false;
}
