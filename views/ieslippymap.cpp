/*
 * Draws a web map into a bitmap from 256-pixel tiles and fetches the missing ones on a worker
 * thread. Render works out which tiles the bitmap covers, copies those held in memory, paints the
 * rest blank and hands their keys, nearest to the centre first, through Ask to TFetcher. The
 * worker tries the disk cache, then the server, and posts each answer to the map's thread, where
 * TileArrived stores the picture and raises the callbacks. A mutex guards the queue and the stop
 * flag the two threads share; the decoded tiles and the records of outstanding and failed keys
 * stay with the map's thread.
 */
#include "ieslippymap.h"

#include "platform/net/httpclient.h"

#include <QDateTime>
#include <QFont>
#include <QPainter>

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "netcommon.h"

namespace fs = std::filesystem;

const char* const IEDefaultTileServer = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

namespace {

constexpr double kPi = 3.14159265358979323846;
// Drawn where no tile is (yet): outside the world and while a tile loads.
constexpr uint8_t kBlankB = 0xDD, kBlankG = 0xDA, kBlankR = 0xD6;

int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Division rounded towards minus infinity, for B > 0. Render needs it left of and above the
// world's origin: pixel -1 lies in tile -1, where plain division would give tile 0.
int64_t FloorDiv(int64_t A, int64_t B) { return A >= 0 ? A / B : -((-A + B - 1) / B); }

bool StartsWith(const std::string& S, const char* P) { return S.rfind(P, 0) == 0; }

// The cache file's extension: the one of the template's last path part
// (".png" of ".../{y}.png?key=1"), else ".tile".
std::string ExtensionOf(const std::string& Template) {
  // The query goes first, since a key in it may hold dots and slashes of its own.
  std::string Path = Template.substr(0, Template.find('?'));
  const size_t Slash = Path.rfind('/');
  if (Slash != std::string::npos) Path.erase(0, Slash + 1);
  const size_t Dot = Path.rfind('.');
  if (Dot == std::string::npos || Dot + 1 == Path.size()) return ".tile";
  std::string Ext = Path.substr(Dot);
  // Only letters and digits may follow the dot, so a field such as "{y}" after the last dot never
  // ends up in a file name.
  for (size_t i = 1; i < Ext.size(); ++i)
    if (!std::isalnum((unsigned char)Ext[i])) return ".tile";
  return Ext;
}

// Replaces every occurrence. Each search starts again from the beginning, so Value must not
// contain Field or the loop would never end; the callers pass plain numbers.
void Replace(std::string& S, const char* Field, const std::string& Value) {
  for (size_t At; (At = S.find(Field)) != std::string::npos;) S.replace(At, std::strlen(Field), Value);
}

// The formats tile servers send, by their first bytes; anything else a
// server answers is not decoded at all.
const char* TileFormat(const std::string& Bytes) {
  if (Bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "PNG";
  if (Bytes.rfind("\xff\xd8\xff", 0) == 0) return "JPG";
  return nullptr;
}

// A tile's bytes as 256 x 256 pixels in the view bitmap's byte order
// (B, G, R); null when they are no PNG or JPEG picture.
QImage DecodeTile(const std::string& Bytes) {
  // The picture is returned at exactly TileSize x TileSize and three bytes per pixel, whatever the
  // server sent, because Render copies rows out of it without checking its size.
  const char* Format = TileFormat(Bytes);
  if (!Format) return QImage();
  QImage Img = QImage::fromData(reinterpret_cast<const uchar*>(Bytes.data()), (int)Bytes.size(), Format);
  if (Img.isNull()) return Img;
  const int S = TIESlippyMap::TileSize;
  if (Img.width() != S || Img.height() != S) Img = Img.scaled(S, S, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (Img.hasAlphaChannel()) {
    // Transparent parts over white, as a browser shows them.
    QImage Flat(S, S, QImage::Format_RGB32);
    Flat.fill(Qt::white);
    // The painter is a temporary that ends with this statement, so Flat is no longer being painted
    // on when it is assigned to Img.
    QPainter(&Flat).drawImage(0, 0, Img);
    Img = Flat;
  }
  return Img.convertToFormat(QImage::Format_BGR888);
}

// Bytes under a temporary name in the tile's folder, renamed to File when
// all are written, so a reader never meets half a tile. Not flushed to the
// disk: a tile lost in a crash reads as no picture and is fetched again. An
// unwritable cache costs the next run a download, nothing more.
void StoreTile(const std::string& File, const std::string& Bytes) {
  // The error is not looked at: if the folder could not be made, mkstemp fails next and the tile
  // is simply not stored.
  std::error_code E;
  fs::create_directories(fs::path(File).parent_path(), E);
  // mkstemp fills in the six X in place. The name lies beside File so that the rename stays within
  // one file system and replaces an older tile in one step.
  std::string Temp = File + ".XXXXXX";
  const int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) return;
  size_t Done = 0;
  while (Done < Bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from Done. An error leaves Done
    // short, which the check below turns into a removed temporary file.
    const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N <= 0) break;
    Done += (size_t)N;
  }
  // close stands first so that the descriptor is closed even after a short write; the rename is
  // reached only when closing succeeded and all bytes were written.
  const bool Ok = ::close(Fd) == 0 && Done == Bytes.size() && ::rename(Temp.c_str(), File.c_str()) == 0;
  if (!Ok) ::unlink(Temp.c_str());
}

// False for an empty file too, so the caller goes on to the server as if nothing were cached.
bool ReadFile(const std::string& Name, std::string& Bytes) {
  std::ifstream In(Name, std::ios::binary);
  if (!In) return false;
  std::ostringstream S;
  S << In.rdbuf();
  Bytes = S.str();
  return !Bytes.empty();
}

// Fills the pixels from X0, Y0 up to but not including X1, Y1. The caller has to clip them to the
// bitmap; nothing is checked here.
void FillBlank(TIEBitmap& Target, int X0, int Y0, int X1, int Y1) {
  for (int y = Y0; y < Y1; ++y) {
    uint8_t* P = Target.Scanline(y) + (size_t)X0 * 3;
    for (int x = X0; x < X1; ++x, P += 3) {
      P[0] = kBlankB;
      P[1] = kBlankG;
      P[2] = kBlankR;
    }
  }
}

}  // namespace

// ---- the worker: disk cache and downloads ----

struct TIESlippyMap::TFetcher {
  // One running download. It is held by pointer in Active because curl keeps its address for
  // Write, and the address must stay the same when the vector grows or shrinks.
  struct TTransfer {
    uint64_t Key = 0;
    CURL* Curl = nullptr;
    std::string File, Body;
    bool HaveOld = false;  // a stale cached tile was shown already
    // Set by Write when it stops the transfer itself; FailureReason reads it before curl's code,
    // which would only tell of a write error.
    bool TooLarge = false;
  };

  TIESlippyMap* Map;
  std::string Template, Cache, Ext, UserAgent;
  // The map's own counter: the worker raises it while the map's thread may read it, hence atomic.
  std::atomic<int>& Requests;
  // Guards Queue and Stop only. Active belongs to the worker and is touched by the destructor only
  // after the join.
  std::mutex Mx;
  std::deque<uint64_t> Queue;
  bool Stop = false;
  CURLM* Multi = nullptr;
  std::vector<std::unique_ptr<TTransfer>> Active;
  std::thread Thread;

  TFetcher(TIESlippyMap* M, const std::string& T, const std::string& C, std::string Agent)
      : Map(M), Template(T), Cache(C + HostOf(T) + "/"), Ext(ExtensionOf(T)), UserAgent(std::move(Agent)),
        Requests(M->fRequests) {
    NetGlobalInit();
    Multi = curl_multi_init();
    curl_multi_setopt(Multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, (long)MaxConnections);
    curl_multi_setopt(Multi, CURLMOPT_MAX_HOST_CONNECTIONS, (long)MaxConnections);
    // Started last, when the members and the multi handle that Run uses are ready.
    Thread = std::thread([this] { Run(); });
  }

  // Stop is set under the lock, then the worker is woken and joined, and only then are its
  // transfers freed. Transfers still running are dropped without an answer to the map. The easy
  // handles leave the multi handle before it is cleaned up.
  ~TFetcher() {
    {
      std::lock_guard<std::mutex> L(Mx);
      Stop = true;
    }
    // Without this the worker could sleep out its poll of up to a second. A wake-up sent just
    // before the poll begins is not lost: that poll returns at once.
    curl_multi_wakeup(Multi);
    if (Thread.joinable()) Thread.join();
    for (auto& T : Active) {
      curl_multi_remove_handle(Multi, T->Curl);
      curl_easy_cleanup(T->Curl);
    }
    curl_multi_cleanup(Multi);
  }

  // Takes apart what KeyOf packed: the zoom from bit 48 up, x in bits 24 to 47, y in the low 24.
  // At MaxZoom 19 the tile numbers stay below 2^19, so they fit with room to spare.
  static void Split(uint64_t Key, int& Z, int& X, int& Y) {
    Z = (int)(Key >> 48);
    X = (int)(Key >> 24 & 0xFFFFFF);
    Y = (int)(Key & 0xFFFFFF);
  }

  std::string FileOf(uint64_t Key) const {
    int Z, X, Y;
    Split(Key, Z, X, Y);
    return Cache + std::to_string(Z) + "/" + std::to_string(X) + "/" + std::to_string(Y) + Ext;
  }

  std::string UrlOf(uint64_t Key) const {
    int Z, X, Y;
    Split(Key, Z, X, Y);
    std::string U = Template;
    Replace(U, "{z}", std::to_string(Z));
    Replace(U, "{x}", std::to_string(X));
    Replace(U, "{y}", std::to_string(Y));
    return U;
  }

  // Keys: the tiles in sight that the map lacks, most wanted first. Tiles
  // queued before and no longer in sight are dropped (answered as such).
  void Want(const std::vector<uint64_t>& Keys) {
    // With A, B, C queued and B, D wanted, A and C are answered as dropped and the queue becomes
    // B, D. Keys the worker has already taken are no longer in Queue; their transfers run on and
    // answer for themselves.
    std::vector<uint64_t> Dropped;
    {
      std::lock_guard<std::mutex> L(Mx);
      const std::unordered_set<uint64_t> Now(Keys.begin(), Keys.end());
      for (uint64_t K : Queue)
        if (!Now.count(K)) Dropped.push_back(K);
      Queue.assign(Keys.begin(), Keys.end());
    }
    // Final without Failed: the key stops being outstanding but gets no retry delay, so it is
    // asked for again as soon as it is back in sight.
    for (uint64_t K : Dropped) Post(K, QImage(), true, false);
    curl_multi_wakeup(Multi);
  }

  // Hands an answer to the map's thread through its event loop. Being queued, it never runs inside
  // the caller, even when Want calls it on the map's own thread, so Ask finishes before
  // TileArrived changes the records. Qt discards calls still waiting when the map is destroyed.
  void Post(uint64_t Key, const QImage& Tile, bool Final, bool Failed, const TTileFailure& Why = {}) {
    QMetaObject::invokeMethod(
        Map, [M = Map, Key, Tile, Final, Failed, Why] { M->TileArrived(Key, Tile, Final, Failed, Why); },
        Qt::QueuedConnection);
  }

  bool Busy(uint64_t Key) const {
    return std::any_of(Active.begin(), Active.end(), [Key](const auto& T) { return T->Key == Key; });
  }

  // False once Stop is set, even with tiles still queued, so that the worker quits without working
  // through the rest.
  bool NextKey(uint64_t& Key) {
    std::lock_guard<std::mutex> L(Mx);
    if (Stop || Queue.empty()) return false;
    Key = Queue.front();
    Queue.pop_front();
    return true;
  }

  // A cached tile is shown at once; a fresh one needs no request.
  void Fetch(uint64_t Key) {
    // No answer is posted here: the transfer already running for this key will give it. This
    // happens when a draw asks again for a tile that is on its way.
    if (Busy(Key)) return;
    const std::string File = FileOf(Key);
    bool Shown = false;
    std::error_code E;
    // E is set when there is no such file; the age counts from the file's last write, which is
    // when the tile was stored.
    const auto Time = fs::last_write_time(File, E);
    std::string Bytes;
    if (!E && ReadFile(File, Bytes)) {
      const QImage Tile = DecodeTile(Bytes);
      if (!Tile.isNull()) {
        const bool Fresh = fs::file_time_type::clock::now() - Time < std::chrono::hours(24 * CacheMaxAgeDays);
        // A tile younger than 168 hours is the final answer. An older one is shown meanwhile with
        // Final false, so the key stays outstanding until the download ends. A cached file that
        // does not decode is skipped and fetched anew.
        Post(Key, Tile, Fresh, false);
        if (Fresh) return;
        Shown = true;
      }
    }
    Start(Key, File, Shown);
  }

  static size_t Write(char* Data, size_t Size, size_t Count, void* User) {
    auto& T = *static_cast<TTransfer*>(User);
    const size_t N = Size * Count;
    // Checked before appending, so Body never grows beyond MaxTileBytes (4194304). Returning 0 for
    // a non-empty block makes curl end the transfer.
    if ((int64_t)(T.Body.size() + N) > MaxTileBytes) {
      T.TooLarge = true;
      return 0;
    }
    T.Body.append(Data, N);
    return N;
  }

  void Start(uint64_t Key, const std::string& File, bool HaveOld) {
    auto T = std::make_unique<TTransfer>();
    T->Key = Key;
    T->File = File;
    T->HaveOld = HaveOld;
    T->Curl = curl_easy_init();
    // Even here the key must get a final answer, or it would stay outstanding and OnFinishWork
    // would not come.
    if (!T->Curl) return Post(Key, QImage(), true, !HaveOld, {tfOther, 0, "the transfer could not be set up"});
    CURL* C = T->Curl;
    const std::string Url = UrlOf(Key);
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    // Keeps curl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https");
    // A template on https may be redirected only to https; one on http may go to either.
    curl_easy_setopt(C, CURLOPT_REDIR_PROTOCOLS_STR, StartsWith(Url, "https:") ? "https" : "http,https");
    curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(C, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* Ca = std::getenv("CURL_CA_BUNDLE"); Ca && *Ca) curl_easy_setopt(C, CURLOPT_CAINFO, Ca);
    curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT, 15L);
    // Ends a transfer that stays below one byte per second for 30 seconds. There is no limit on
    // the total time, so a slow but steady server is waited for.
    curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, 30L);
    // Refuses a tile by its announced length; Write counts the bytes as well, for answers that
    // announce none.
    curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)MaxTileBytes);
    curl_easy_setopt(C, CURLOPT_USERAGENT, UserAgent.c_str());
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, T.get());
    curl_easy_setopt(C, CURLOPT_PRIVATE, T.get());
    curl_multi_add_handle(Multi, C);
    ++Requests;
    // Moving the pointer leaves the TTransfer where it is, so the address given to curl above
    // stays valid.
    Active.push_back(std::move(T));
  }

  // A tile is cached only when it came whole with status 200 and is a
  // picture; anything else leaves the cache as it was.
  void Finish(TTransfer& T, CURLcode Code) {
    // Has to run before the easy handle is cleaned up, since the status is read from it.
    long Status = 0;
    curl_easy_getinfo(T.Curl, CURLINFO_RESPONSE_CODE, &Status);
    QImage Tile;
    if (Code == CURLE_OK && Status == 200) Tile = DecodeTile(T.Body);
    if (!Tile.isNull()) StoreTile(T.File, T.Body);
    // Failed only when there is no older copy on show: a stale tile that could not be refreshed
    // stays in view without an error. The reason is worked out in any case, but TileArrived uses
    // it only when Failed is set.
    Post(T.Key, Tile, true, Tile.isNull() && !T.HaveOld, FailureReason(T, Code, Status));
  }

  // Why a transfer brought no tile, in a few words.
  static TTileFailure FailureReason(const TTransfer& T, CURLcode Code, long Status) {
    if (T.TooLarge) return {tfNotPicture, 0, "the tile is larger than " + std::to_string(MaxTileBytes) + " bytes"};
    // Only CURLE_OK leaves the switch, so the HTTP status is judged only for transfers that ran to
    // their end.
    switch (Code) {
      case CURLE_OK: break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT: return {tfNoConnection, 0, curl_easy_strerror(Code)};
      case CURLE_OPERATION_TIMEDOUT: return {tfTimeout, 0, curl_easy_strerror(Code)};
      default: return {tfOther, 0, curl_easy_strerror(Code)};
    }
    if (Status != 200) return {tfHttp, Status, "the server answered HTTP " + std::to_string(Status)};
    return {tfNotPicture, 0, "the server's answer is not a picture"};
  }

  // The transfers that ended, handled; answers how many.
  int Reap() {
    int Ended = 0, Left = 0;
    while (CURLMsg* Msg = curl_multi_info_read(Multi, &Left)) {
      if (Msg->msg != CURLMSG_DONE) continue;
      CURL* C = Msg->easy_handle;
      // Copied now, because the message is no longer valid once the handle is removed from the
      // multi handle.
      const CURLcode Code = Msg->data.result;
      auto It = std::find_if(Active.begin(), Active.end(), [C](const auto& T) { return T->Curl == C; });
      curl_multi_remove_handle(Multi, C);
      if (It == Active.end()) {
        curl_easy_cleanup(C);
        continue;
      }
      Finish(**It, Code);
      curl_easy_cleanup(C);
      Active.erase(It);
      ++Ended;
    }
    return Ended;
  }

  // The worker's loop: fill the free transfer slots from the queue, look at Stop, move the
  // transfers on, finish those that ended, then sleep. Tiles fresh in the disk cache take no slot,
  // so a run of them is answered in one go before any network work.
  void Run() {
    for (;;) {
      uint64_t Key;
      while ((int)Active.size() < MaxConnections && NextKey(Key)) Fetch(Key);
      {
        std::lock_guard<std::mutex> L(Mx);
        if (Stop) return;
      }
      int Running = 0;
      curl_multi_perform(Multi, &Running);
      // A connection that came free takes the next tile at once.
      if (Reap() > 0) continue;
      // Sleeps until a socket is ready, Want or the destructor wakes it, or a second has passed.
      curl_multi_poll(Multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// ---- the map ----

TIESlippyMap::TIESlippyMap(const std::string& ProviderURL, const std::string& CachePath, QObject* Parent)
    : QObject(Parent), fTemplate(ProviderURL), fHost(HostOf(ProviderURL)), fCache(CachePath) {
  // The host's folder name is simply appended to this path, so it must end in a slash.
  if (!fCache.empty() && fCache.back() != '/') fCache += '/';
  fUsable = (StartsWith(fTemplate, "http://") || StartsWith(fTemplate, "https://")) && !fHost.empty() &&
            fTemplate.find("{z}") != std::string::npos && fTemplate.find("{x}") != std::string::npos &&
            fTemplate.find("{y}") != std::string::npos;
  Attribution = fTemplate == IEDefaultTileServer ? QString::fromUtf8("© OpenStreetMap contributors")
                                                 : QString::fromStdString(fHost);
  UserAgent = "MorvaLMR (MORVA Lumora image viewer)";
}

TIESlippyMap::~TIESlippyMap() { Close(); }

void TIESlippyMap::Close() { fFetcher.reset(); }

void TIESlippyMap::SetLatitude(double Value) {
  // clamp would hand a NaN through, and every later position would be NaN; infinities are clamped
  // to the limit.
  if (!std::isnan(Value)) fLat = std::clamp(Value, -MaxLatitude, MaxLatitude);
}

// Values outside the range are wrapped by whole turns: 190 becomes 190 - 360 * floor(370 / 360) =
// -170, and -190 becomes 170.
void TIESlippyMap::SetLongitude(double Value) {
  if (!std::isfinite(Value)) return;
  // -180 and 180 are one meridian; both are kept as given.
  if (Value < -180 || Value > 180) Value -= 360 * std::floor((Value + 180) / 360);
  fLon = Value;
}

void TIESlippyMap::SetZoom(int Value) { fZoom = std::clamp(Value, MinZoom, MaxZoom); }

// Pixels east of the 180th meridian in a world 256 * 2^zoom pixels wide: at zoom 1, longitude 0
// lies at 256 of 512.
double TIESlippyMap::WorldX(double Longitude) const {
  return (Longitude + 180) / 360 * TileSize * std::ldexp(1.0, fZoom);
}

// Web Mercator, counted in pixels down from the north edge; the equator gives S = 0 and so half
// the world's height. The clamp keeps S away from 1 and -1, where the logarithm is infinite.
double TIESlippyMap::WorldY(double Latitude) const {
  const double S = std::sin(std::clamp(Latitude, -MaxLatitude, MaxLatitude) * kPi / 180);
  return (0.5 - std::log((1 + S) / (1 - S)) / (4 * kPi)) * TileSize * std::ldexp(1.0, fZoom);
}

// Wrapped to -180 up to but not including 180. At zoom 0 with the centre on longitude 0, a pixel
// 200 to the right of it gives 328 / 256 * 360 - 180 = 281.25, which becomes -78.75.
double TIESlippyMap::BmpXToLongitude(int X) const {
  const double World = TileSize * std::ldexp(1.0, fZoom);
  double L = (WorldX(fLon) + (X - PointPosition.x())) / World * 360 - 180;
  L -= 360 * std::floor((L + 180) / 360);
  return L;
}

// The inverse of WorldY: N runs from pi at the north edge through 0 at the equator to -pi at the
// south edge. Rows beyond the world answer the latitude limit.
double TIESlippyMap::BmpYToLatitude(int Y) const {
  const double World = TileSize * std::ldexp(1.0, fZoom);
  const double N = kPi - 2 * kPi * (WorldY(fLat) + (Y - PointPosition.y())) / World;
  return std::clamp(std::atan(std::sinh(N)) * 180 / kPi, -MaxLatitude, MaxLatitude);
}

int TIESlippyMap::LongitudeToBmpX(double Longitude) const {
  if (!std::isfinite(Longitude)) Longitude = 0;
  const double World = TileSize * std::ldexp(1.0, fZoom);
  double D = WorldX(Longitude) - WorldX(fLon);
  // Brings D within half a world of the centre. At zoom 0 with the centre at 170, longitude -170
  // is first 241.8 pixels to the left; adding one world of 256 puts it 14.2 to the right, across
  // the date line.
  D -= World * std::floor(D / World + 0.5);
  return (int)std::lround(PointPosition.x() + D);
}

int TIESlippyMap::LatitudeToBmpY(double Latitude) const {
  if (std::isnan(Latitude)) Latitude = 0;
  return (int)std::lround(PointPosition.y() + WorldY(Latitude) - WorldY(fLat));
}

// Finding a tile also marks it as the last used. splice moves the list node without invalidating
// iterators, so the one kept in the tile stays good. The pointer holds only until the tile is
// evicted, so it is for use at once.
const QImage* TIESlippyMap::Cached(uint64_t Key) {
  auto It = fTiles.find(Key);
  if (It == fTiles.end()) return nullptr;
  fUse.splice(fUse.begin(), fUse, It->second.Use);
  return &It->second.Image;
}

void TIESlippyMap::Render(TIEBitmap& Target, int Width, int Height) {
  if (Target.Width() != Width || Target.Height() != Height || Target.PixelFormat() != ie24RGB)
    Target.AllocateForOverwrite(Width, Height, ie24RGB);
  // Leaves without drawing when the bitmap did not get the size asked for; the loops below rely on
  // that size.
  if (Target.Width() != Width || Target.Height() != Height) return;
  const int64_t N = int64_t(1) << fZoom;
  // The world pixel at the bitmap's top left corner, negative when the bitmap reaches beyond the
  // world. At zoom 1, centred on 0, 0 with PointPosition (400, 300), OX is 256 - 400 = -144, and a
  // width of 800 takes in tile columns -1 to 2.
  const int64_t OX = (int64_t)std::floor(WorldX(fLon)) - PointPosition.x();
  const int64_t OY = (int64_t)std::floor(WorldY(fLat)) - PointPosition.y();
  const int64_t TX0 = FloorDiv(OX, TileSize), TX1 = FloorDiv(OX + Width - 1, TileSize);
  const int64_t TY0 = FloorDiv(OY, TileSize), TY1 = FloorDiv(OY + Height - 1, TileSize);
  std::vector<std::pair<int64_t, uint64_t>> Missing;  // distance from the centre, key
  const int64_t CX = OX + PointPosition.x(), CY = OY + PointPosition.y();
  for (int64_t TY = TY0; TY <= TY1; ++TY) {
    for (int64_t TX = TX0; TX <= TX1; ++TX) {
      const int X0 = (int)std::max<int64_t>(0, TX * TileSize - OX), Y0 = (int)std::max<int64_t>(0, TY * TileSize - OY);
      const int X1 = (int)std::min<int64_t>(Width, (TX + 1) * TileSize - OX);
      const int Y1 = (int)std::min<int64_t>(Height, (TY + 1) * TileSize - OY);
      const QImage* Tile = nullptr;
      if (TY >= 0 && TY < N && fUsable) {
        // Columns repeat around the world while rows do not. The double modulo brings negative
        // columns into range: with N = 2, column -1 becomes 1 and column 2 becomes 0.
        const uint64_t Key = KeyOf(fZoom, (int)(((TX % N) + N) % N), (int)TY);
        Tile = Cached(Key);
        if (!Tile) {
          // From the tile's middle to the centre point; the squared distance is enough for
          // sorting.
          const int64_t DX = TX * TileSize + TileSize / 2 - CX, DY = TY * TileSize + TileSize / 2 - CY;
          Missing.emplace_back(DX * DX + DY * DY, Key);
        }
      }
      if (!Tile) {
        FillBlank(Target, X0, Y0, X1, Y1);
        continue;
      }
      // Where in the tile the copy starts, not 0 only for tiles cut by the left or top edge. With
      // OX = -144, column -1 fills bitmap columns 0 to 143 from tile columns 112 to 255.
      const int SX = (int)(X0 + OX - TX * TileSize), SY = (int)(Y0 + OY - TY * TileSize);
      for (int y = Y0; y < Y1; ++y)
        std::memcpy(Target.Scanline(y) + (size_t)X0 * 3, Tile->constScanLine(SY + y - Y0) + (size_t)SX * 3,
                    (size_t)(X1 - X0) * 3);
    }
  }
  std::sort(Missing.begin(), Missing.end());
  std::vector<uint64_t> Keys;
  const int64_t Now = NowMs();
  for (const auto& M : Missing) {
    auto F = fFailed.find(M.second);
    // A tile that failed less than RetrySeconds ago is left out, or each repaint would ask the
    // server for it again.
    if (F != fFailed.end() && Now - F->second < RetrySeconds * 1000) continue;
    Keys.push_back(M.second);
  }
  // Called even with no keys, so that tiles queued for an earlier view and now out of sight are
  // dropped.
  Ask(Keys);
  DrawAttribution(Target);
}

void TIESlippyMap::Ask(const std::vector<uint64_t>& Keys) {
  // With nothing wanted and nothing outstanding there is no queue to change, so no worker is
  // started for a map fully in memory.
  if (Keys.empty() && fOutstanding.empty()) return;
  const bool WasIdle = fOutstanding.empty();
  const int64_t Now = NowMs();
  // emplace keeps the first time of a key that is already outstanding, and a key that occurs
  // twice, as when the world repeats across the bitmap, counts once.
  for (uint64_t K : Keys) fOutstanding.emplace(K, Now);
  if (!fFetcher) fFetcher = std::make_unique<TFetcher>(this, fTemplate, fCache, UserAgent);
  fFetcher->Want(Keys);
  // Raised only on the step from idle to busy, to pair with OnFinishWork; further draws during the
  // work stay silent.
  if (WasIdle && !fOutstanding.empty() && OnBeginWork) OnBeginWork();
}

// Takes one answer of the worker. A stale tile comes here twice: first as a picture that is not
// final, then with the download's result. The records are brought up to date before the callbacks
// run, so a callback already finds the new tile.
void TIESlippyMap::TileArrived(uint64_t Key, const QImage& Tile, bool Final, bool Failed, const TTileFailure& Why) {
  if (!Tile.isNull()) {
    auto It = fTiles.find(Key);
    if (It != fTiles.end()) {
      It->second.Image = Tile;
    } else {
      fUse.push_front(Key);
      fTiles.emplace(Key, TMemTile{Tile, fUse.begin()});
      // One tile was added, so evicting one, the least recently used, is enough to keep the limit.
      if ((int)fTiles.size() > MemoryTiles) {
        fTiles.erase(fUse.back());
        fUse.pop_back();
      }
    }
  }
  if (Failed) fFailed[Key] = NowMs();
  // An answer that comes when nothing is outstanding must not raise OnFinishWork a second time.
  const bool Was = !fOutstanding.empty();
  if (Final) fOutstanding.erase(Key);
  if (!Tile.isNull() && OnTileArrived) OnTileArrived();
  if (Failed && OnTileFailed) OnTileFailed(Why);
  if (Was && fOutstanding.empty() && OnFinishWork) OnFinishWork();
}

void TIESlippyMap::DrawAttribution(TIEBitmap& Target) {
  if (Attribution.isEmpty()) return;
  // Over the bitmap's own rows (a const wrap would paint into a copy).
  QImage Img(Target.Bits(), Target.Width(), Target.Height(), Target.RowLen(), QImage::Format_BGR888);
  QPainter P(&Img);
  QFont F = P.font();
  F.setPixelSize(11);
  P.setFont(F);
  const QRect Text = P.fontMetrics().boundingRect(Attribution);
  const QRect Box(Img.width() - Text.width() - 8, Img.height() - Text.height() - 4, Text.width() + 8,
                  Text.height() + 4);
  P.fillRect(Box, QColor(255, 255, 255, 190));
  P.setPen(QColor(40, 40, 40));
  P.drawText(Box, Qt::AlignCenter, Attribution);
}

// Tip is the pixel inside Pin that marks the place: with Tip (12, 40), a point at (100, 100) puts
// the picture's corner at (88, 60). Later points are drawn over earlier ones.
void IEDrawPins(QPainter& Painter, const QRect& Area, const QImage& Pin, QPoint Tip, const std::vector<QPoint>& Points) {
  if (Pin.isNull()) return;
  for (const QPoint& Pt : Points) {
    const QPoint TopLeft = Pt - Tip;
    if (QRect(TopLeft, Pin.size()).intersects(Area)) Painter.drawImage(TopLeft, Pin);
  }
}
