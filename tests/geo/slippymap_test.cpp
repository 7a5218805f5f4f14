// The tile map: its maths against hand-computed positions, and tiles from a
// loopback server drawn, cached and served from the cache.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "iebitmap.h"
#include "ieslippymap.h"
#include "tileserver.h"

namespace fs = std::filesystem;
using geotest::TileColor;
using geotest::TTileServer;

namespace {

bool WaitIdle(TIESlippyMap& Map, int Ms = 15000) {
  QElapsedTimer T;
  T.start();
  while (Map.Outstanding() > 0 && T.elapsed() < Ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return Map.Outstanding() == 0;
}

QColor PixelOf(const TIEBitmap& B, int X, int Y) {
  const uint8_t* P = B.Scanline(Y) + X * 3;
  return QColor(P[2], P[1], P[0]);
}

// Draws the map, waits for its tiles and draws it again.
void RenderLoaded(TIESlippyMap& Map, TIEBitmap& B, int W, int H) {
  Map.Render(B, W, H);
  ASSERT_TRUE(WaitIdle(Map));
  Map.Render(B, W, H);
}

// Every tile of zoom 2 in an 800 x 600 view centred at 0, 0 (its top left is
// world pixel 112, 212) shows its own colour at its centre.
void ExpectZoom2Tiles(const TIEBitmap& B, int SkipX = -1, int SkipY = -1) {
  for (int TY = 0; TY < 4; ++TY)
    for (int TX = 0; TX < 4; ++TX) {
      const int X = std::clamp(TX * 256 + 128 - 112, 0, 799), Y = std::clamp(TY * 256 + 128 - 212, 0, 570);  // above the attribution
      if (TX == SkipX && TY == SkipY) continue;
      EXPECT_EQ(PixelOf(B, X, Y), TileColor(2, TX, TY)) << TX << "," << TY;
    }
}

TIESlippyMap& Centre(TIESlippyMap& Map, int W, int H, int Zoom) {
  Map.PointPosition = QPoint(W / 2, H / 2);
  Map.SetZoom(Zoom);
  Map.SetLatitude(0);
  Map.SetLongitude(0);
  return Map;
}

TEST(SlippyMapMaths, PositionsLimitsAndWrap) {
  lmrtest::TempDir D;
  TIESlippyMap Map("http://127.0.0.1:9/{z}/{x}/{y}.png", D.path());
  Centre(Map, 800, 600, 2);
  const struct {
    double Lon, Lat;
    int X, Y;
  } Rows[] = {
      {90, 0, 656, 300},
      {0, 66.51326, 400, 44},
      {2.2945, 48.8584, 407, 140},
      {-180, 85.0511, -112, -212},  // the world's top left corner
      {0, 89.9, 400, -212},         // beyond the projection's limit: at the limit
  };
  for (const auto& R : Rows) {
    EXPECT_EQ(Map.LongitudeToBmpX(R.Lon), R.X) << R.Lon;
    EXPECT_EQ(Map.LatitudeToBmpY(R.Lat), R.Y) << R.Lat;
  }
  EXPECT_NEAR(Map.BmpXToLongitude(656), 90, 1e-9);
  EXPECT_NEAR(Map.BmpYToLatitude(44), 66.51326, 1e-3);

  Map.SetLatitude(89);
  EXPECT_EQ(Map.Latitude(), TIESlippyMap::MaxLatitude);
  Map.SetLatitude(-1000);
  EXPECT_EQ(Map.Latitude(), -TIESlippyMap::MaxLatitude);
  Map.SetLatitude(std::nan(""));
  EXPECT_EQ(Map.Latitude(), -TIESlippyMap::MaxLatitude);
  Map.SetLongitude(190);
  EXPECT_DOUBLE_EQ(Map.Longitude(), -170);
  // The other side of the date line is the near one, not a world away.
  Map.SetLongitude(170);
  EXPECT_EQ(Map.LongitudeToBmpX(-170), 400 + (int)std::lround(20 / 360.0 * 1024));
  Map.SetZoom(25);
  EXPECT_EQ(Map.Zoom(), 19);
  Map.SetZoom(-1);
  EXPECT_EQ(Map.Zoom(), 0);
  // At the deepest zoom one pixel is 360 / 2^27 degrees and still counts.
  Map.SetZoom(19);
  Map.SetLatitude(48.8584);
  Map.SetLongitude(2.2945);
  EXPECT_NEAR(Map.BmpXToLongitude(401) - 2.2945, 360.0 / 134217728, 1e-10);
  EXPECT_EQ(Map.LongitudeToBmpX(Map.BmpXToLongitude(401)), 401);
  EXPECT_EQ(Map.LatitudeToBmpY(Map.BmpYToLatitude(299)), 299);
}

TEST(SlippyMapTiles, DrawnCachedAndServedFromTheCacheNextTime) {
  TTileServer Server({}, 40);
  lmrtest::TempDir Cache;
  TIEBitmap B;
  int Begin = 0, Finish = 0;
  {
    TIESlippyMap Map(Server.Template(), Cache.path());
    Map.OnBeginWork = [&] { ++Begin; };
    Map.OnFinishWork = [&] { ++Finish; };
    RenderLoaded(Centre(Map, 800, 600, 2), B, 800, 600);
    ExpectZoom2Tiles(B);
    EXPECT_EQ(Map.RequestsSent(), 16);
  }
  EXPECT_EQ(Begin, 1);
  EXPECT_EQ(Finish, 1);
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 16u);
  for (const auto& R : Requests) {
    EXPECT_NE(R.UserAgent.find("MorvaLMR"), std::string::npos);
    EXPECT_LE(R.MaxConcurrent, TIESlippyMap::MaxConnections);
  }
  // The cache holds the server's bytes.
  const std::string Tiles = Cache.path() + "/127.0.0.1/2/";
  for (int X = 0; X < 4; ++X)
    for (int Y = 0; Y < 4; ++Y) {
      const std::string Name = std::to_string(X) + "/" + std::to_string(Y) + ".png";
      EXPECT_EQ(lmrtest::ReadFileBytes(Tiles + Name), lmrtest::ReadFileBytes(Server.Root() + "/2/" + Name)) << Name;
    }

  // A second map sends nothing.
  {
    TIESlippyMap Map(Server.Template(), Cache.path());
    TIEBitmap C;
    RenderLoaded(Centre(Map, 800, 600, 2), C, 800, 600);
    ExpectZoom2Tiles(C);
    EXPECT_EQ(Map.RequestsSent(), 0);
  }
  EXPECT_EQ(Server.Requests().size(), 16u);

  // A tile older than the cache's age is fetched again.
  fs::last_write_time(Tiles + "0/0.png", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  {
    TIESlippyMap Map(Server.Template(), Cache.path());
    TIEBitmap C;
    RenderLoaded(Centre(Map, 800, 600, 2), C, 800, 600);
    EXPECT_EQ(Map.RequestsSent(), 1);
  }
  ASSERT_EQ(Server.Requests().size(), 17u);
  EXPECT_EQ(Server.Requests().back().Path, "/2/0/0.png");
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(Tiles + "0/0.png"), std::chrono::hours(1));
}

TEST(SlippyMapTiles, RefusedTileIsNeitherCachedNorAskedForAgain) {
  // 1/1 answers 404, 2/2 a web page with status 200.
  TTileServer Server({"/2/1/1.png", "text:/2/2/2.png"});
  lmrtest::TempDir Cache;
  TIESlippyMap Map(Server.Template(), Cache.path());
  int Finish = 0;
  Map.OnFinishWork = [&] { ++Finish; };
  TIEBitmap B;
  RenderLoaded(Centre(Map, 800, 600, 2), B, 800, 600);
  EXPECT_EQ(Finish, 1);
  for (int T : {1, 2}) {
    EXPECT_EQ(PixelOf(B, T * 256 + 128 - 112, T * 256 + 128 - 212), QColor(0xD6, 0xDA, 0xDD)) << T;  // blank
    EXPECT_FALSE(fs::exists(Cache.path() + "/127.0.0.1/2/" + std::to_string(T) + "/" + std::to_string(T) + ".png"));
  }
  EXPECT_EQ(PixelOf(B, 256 + 128 - 112, 2 * 256 + 128 - 212), TileColor(2, 1, 2));
  EXPECT_TRUE(fs::exists(Cache.path() + "/127.0.0.1/2/1/2.png"));
  const int Sent = Map.RequestsSent();
  RenderLoaded(Map, B, 800, 600);
  EXPECT_EQ(Map.RequestsSent(), Sent);
}

TEST(SlippyMapTiles, LongitudesWrapAndTheAttributionIsDrawn) {
  TTileServer Server;
  lmrtest::TempDir Cache;
  TIESlippyMap Map(Server.Template(), Cache.path());
  Map.Attribution = QStringLiteral("Test tiles");
  TIEBitmap B;
  // The whole world is 256 pixels wide at zoom 0: the view shows it thrice.
  RenderLoaded(Centre(Map, 800, 256, 0), B, 800, 256);
  for (int X : {0, 143, 144, 400, 655, 656, 790})
    EXPECT_EQ(PixelOf(B, X, 100), TileColor(0, 0, 0)) << X;
  EXPECT_EQ(Map.RequestsSent(), 1);
  int Other = 0;
  for (int X = 700; X < 800; ++X)
    for (int Y = 236; Y < 256; ++Y) Other += PixelOf(B, X, Y) != TileColor(0, 0, 0);
  EXPECT_GT(Other, 100);
}

TEST(SlippyMapTiles, CloseDuringASilentServerReturnsAtOnce) {
  geotest::TSilentServer Silent;
  lmrtest::TempDir Cache;
  TIESlippyMap Map(Silent.Template(), Cache.path());
  TIEBitmap B;
  Centre(Map, 800, 600, 2).Render(B, 800, 600);
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_EQ(Map.Outstanding(), 16);
  EXPECT_EQ(Map.RequestsSent(), 2);
  QElapsedTimer T;
  T.start();
  Map.Close();
  EXPECT_LT(T.elapsed(), 1000);
  EXPECT_TRUE(fs::is_empty(Cache.path()) || !fs::exists(Cache.path() + "/127.0.0.1/2/0/0.png"));
}

}  // namespace
