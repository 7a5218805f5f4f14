// TIESlippyMap: a web map of 256-pixel Web Mercator tiles from a tile server
// whose addresses follow a template with {z}, {x} and {y}. As the virtual
// bitmap provider of a view it draws the tiles of the current zoom around
// the centre (Latitude, Longitude), which stands at PointPosition of the
// view's bitmap; longitudes wrap around the world, latitudes stop at the
// projection's limit (MaxLatitude).
//
// Tiles come from memory, else from the disk cache CachePath/<host>/z/x/y.ext
// (the server's bytes as they came, refreshed when older than
// CacheMaxAgeDays), else from the server. One worker thread fetches them
// over at most two connections, with a User-Agent naming the program, and
// posts each tile to the map's thread; a tile that arrives repaints through
// OnTileArrived. A tile the server refuses (404 and the like) is not cached
// and not asked for again for RetrySeconds. Destroying the map (or Close)
// ends the transfers and joins the worker at once.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "derorirview.h"

// The tile server the program uses when the settings name none; its usage
// policy asks for a User-Agent naming the program, at most two connections,
// a local cache kept for 7 days and the attribution on the map.
extern const char* const IEDefaultTileServer;

class QPainter;

// Why a tile could not be had: the kind for the user's words, the server's
// status for tfHttp, and the transfer's own reason in a few English words
// ("Couldn't connect to server", "the server answered HTTP 404").
enum TTileFailureKind { tfNoConnection, tfTimeout, tfHttp, tfNotPicture, tfOther };
struct TTileFailure {
  TTileFailureKind Kind = tfOther;
  long Status = 0;
  std::string Text;
};

class TIESlippyMap : public QObject, public TIEVirtualBitmapProvider {
  Q_OBJECT
public:
  static constexpr int TileSize = 256;
  static constexpr int MinZoom = 0, MaxZoom = 19;
  static constexpr double MaxLatitude = 85.0511;
  static constexpr int MaxConnections = 2;
  static constexpr int CacheMaxAgeDays = 7;
  static constexpr int RetrySeconds = 60;
  // Tiles kept decoded in memory.
  static constexpr int MemoryTiles = 256;
  // Largest tile accepted from a server.
  static constexpr int64_t MaxTileBytes = 4 << 20;

  // ProviderURL: http(s) address template with {z}, {x} and {y}; CachePath:
  // the cache folder (made when missing). A template without the three
  // fields or not on http(s) draws an empty map and fetches nothing.
  TIESlippyMap(const std::string& ProviderURL, const std::string& CachePath, QObject* Parent = nullptr);
  ~TIESlippyMap() override;

  std::string ProviderURL() const { return fTemplate; }
  // The host of the template (the cache's subfolder); "" when it has none.
  std::string Host() const { return fHost; }
  // The text drawn in the bottom right corner.
  QString Attribution;
  // Sent with every request; set before the first draw.
  std::string UserAgent;

  // The point drawn at PointPosition, in decimal degrees. Latitude is kept
  // within +-MaxLatitude and Longitude within -180..180; NaN is ignored.
  double Latitude() const { return fLat; }
  double Longitude() const { return fLon; }
  void SetLatitude(double Value);
  void SetLongitude(double Value);
  int Zoom() const { return fZoom; }
  // Clamped to MinZoom..MaxZoom.
  void SetZoom(int Value);
  QPoint PointPosition;

  // Bitmap pixels to degrees and back at the current centre and zoom.
  // LongitudeToBmpX answers the copy of the meridian nearest to the centre.
  double BmpXToLongitude(int X) const;
  double BmpYToLatitude(int Y) const;
  int LongitudeToBmpX(double Longitude) const;
  int LatitudeToBmpY(double Latitude) const;

  // Draws Width x Height of the map into Target (ie24RGB) and asks for the
  // tiles it lacks.
  void Render(TIEBitmap& Target, int Width, int Height) override;

  // Raised on the map's thread: when tiles start to be fetched, when none
  // is outstanding any more, and after each tile that arrived.
  std::function<void()> OnBeginWork, OnFinishWork, OnTileArrived;
  // Raised on the map's thread for each tile that could not be had and has
  // no older copy to show.
  std::function<void(const TTileFailure& Why)> OnTileFailed;
  // Tiles asked for and not yet answered.
  int Outstanding() const { return (int)fOutstanding.size(); }
  // Requests sent to the server since the map was made.
  int RequestsSent() const { return fRequests.load(); }
  // Ends the transfers and joins the worker (also done by the destructor).
  void Close();

private:
  struct TFetcher;
  static uint64_t KeyOf(int Z, int X, int Y) { return (uint64_t)Z << 48 | (uint64_t)X << 24 | (uint64_t)Y; }
  double WorldX(double Longitude) const;
  double WorldY(double Latitude) const;
  // Final: the tile's request is answered; Failed: without a picture.
  void TileArrived(uint64_t Key, const QImage& Tile, bool Final, bool Failed, const TTileFailure& Why);
  void Ask(const std::vector<uint64_t>& Keys);
  const QImage* Cached(uint64_t Key);
  void DrawAttribution(TIEBitmap& Target);

  std::string fTemplate, fHost, fCache;
  bool fUsable = false;
  double fLat = 0, fLon = 0;
  int fZoom = 0;
  struct TMemTile {
    QImage Image;
    std::list<uint64_t>::iterator Use;
  };
  std::unordered_map<uint64_t, TMemTile> fTiles;
  std::list<uint64_t> fUse;  // most recent first
  std::unordered_map<uint64_t, int64_t> fOutstanding;  // key -> msecs asked
  std::unordered_map<uint64_t, int64_t> fFailed;       // key -> msecs failed
  std::atomic<int> fRequests{0};
  std::unique_ptr<TFetcher> fFetcher;
};

// Draws Pin with its pixel Tip on each of Points; pins wholly outside Area
// are left out.
void IEDrawPins(QPainter& Painter, const QRect& Area, const QImage& Pin, QPoint Tip, const std::vector<QPoint>& Points);
