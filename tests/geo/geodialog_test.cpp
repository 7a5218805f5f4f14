// The geo map dialog offscreen, driven through its widgets: a folder of
// exiftool-tagged JPEGs, tiles from a loopback server.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "derorirfoldermview.h"
#include "fGeo.h"
#include "iebitmapqt.h"
#include "iefoldertree.h"
#include "ieslippymap.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "tileserver.h"

namespace fs = std::filesystem;
using lmrtest::RunToolOk;

namespace {

constexpr double kParisLat = 48.8584, kParisLon = 2.2945, kSydneyLat = -33.8568, kSydneyLon = 151.2153;
// The colour looked for at the tip of a pin. No tile of the test server has it: red is Z * 40 + 10
// mod 256, and 40 would need a multiple of 8 to leave 30.
const QColor kTip(40, 40, 40);

// The dialog is built on the main window and reads the folder, so it has to go before both.
// TearDown sees to the window, and Dlg being declared after Folder sees to the folder.
class TGeoTest : public TMainWinTest {
protected:
  // 1nogps, 2paris, 3sydney, 4zero (0, 0 written), 5beyond (latitude 95).
  void MakeTaggedFolder() {
    // The digit in front of a name fixes its place in the list: entry index = digit - 1, so
    // 3sydney.jpg is entry 2 in the tests.
    const std::string F = Folder.path() + "/";
    RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:#4080c0", F + "1nogps.jpg"});
    const struct {
      const char* Name;
      double Lat, Lon;
    } Tags[] = {{"2paris.jpg", kParisLat, kParisLon},
                {"3sydney.jpg", kSydneyLat, kSydneyLon},
                {"4zero.jpg", 0, 0},
                {"5beyond.jpg", 95, 2}};
    for (const auto& T : Tags) {
      fs::copy_file(F + "1nogps.jpg", F + T.Name);
      // The tags hold a magnitude and a hemisphere letter, not a sign: -33.8568 is written as
      // 33.856800 and S. The six decimals of to_string are enough for the constants above.
      RunToolOk("exiftool", {"-q", "-overwrite_original", "-GPSLatitude=" + std::to_string(std::fabs(T.Lat)),
                             std::string("-GPSLatitudeRef=") + (T.Lat < 0 ? "S" : "N"),
                             "-GPSLongitude=" + std::to_string(std::fabs(T.Lon)),
                             std::string("-GPSLongitudeRef=") + (T.Lon < 0 ? "W" : "E"), F + T.Name});
    }
  }
  // The settings must be on disk before Start, and sFolderPath set before the dialog is built,
  // since the dialog is given nothing but the main window. The reference returned is good until
  // Dlg is reset.
  TfGeo& Open(const std::string& Tiles, const std::string& MoreSettings = "") {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nMapTiles=" + Tiles + "\n" + MoreSettings);
    InstallCodecLibrary();
    Start();
    Main->sFolderPath = Folder.path();
    Dlg = std::make_unique<TfGeo>(*Main);
    Dlg->show();
    // EXPECT and not ASSERT, which can only be used in a function returning void.
    EXPECT_TRUE(Dlg->iemvGeo->WaitAllLoaded(20000));
    QApplication::processEvents();
    return *Dlg;
  }
  void TearDown() override {
    Dlg.reset();
    TMainWinTest::TearDown();
  }
  // Waits for the map's tiles; the view's picture afterwards.
  QImage MapPicture() {
    // Painting is what asks for tiles, so the loop paints once before it first looks at
    // Outstanding. After 20 seconds it gives up without failing, and the caller's pixel checks
    // then decide. The grab paints once more, which brings in the tiles that came last.
    QElapsedTimer T;
    T.start();
    do {
      Dlg->ievMap->repaint();
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(2);
    } while (Dlg->map->Outstanding() > 0 && T.elapsed() < 20000);
    return Dlg->ievMap->grab().toImage();
  }
  void ClickEntry(int Index) {
    TDerorIrFolderMView* L = Dlg->iemvGeo;
    // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to the
    // list itself.
    QTest::mouseClick(L->viewport(), Qt::LeftButton, {}, L->visualItemRect(L->item(Index)).center());
    QApplication::processEvents();
  }
  // The pixel at which the map's own latitude and longitude lie. A pin at that position has its
  // tip exactly here.
  QPoint Centre() const { return Dlg->map->PointPosition; }
  lmrtest::TempDir Folder;
  std::unique_ptr<TfGeo> Dlg;
};

TEST_F(TGeoTest, PinsOnlyForUsablePositionsAndPickingCentres) {
  MakeTaggedFolder();
  geotest::TTileServer Server;
  TfGeo& D = Open(Server.Template());
  ASSERT_EQ(D.iemvGeo->ImageCount(), 5);
  EXPECT_EQ(D.iemvGeo->MultiSelectedImagesCount(), 5);
  // A tile template from the settings file overrides the choice of provider: the box shows it and
  // cannot be changed.
  EXPECT_FALSE(D.scbMapProvider->isEnabled());
  EXPECT_EQ(D.scbMapProvider->currentText().toStdString(), Server.Template());
  // Entry 0 has no position: an empty label, and the map on the first entry
  // that has one.
  EXPECT_TRUE(D.slblMapSelect->text().isEmpty());
  EXPECT_NEAR(D.map->Latitude(), kParisLat, 1e-6);
  EXPECT_NEAR(D.map->Longitude(), kParisLon, 1e-6);
  EXPECT_EQ(D.map->Zoom(), 4);
  QImage Shot = MapPicture();
  EXPECT_EQ(Shot.pixelColor(Centre()), kTip);
  // 45 pixels above the tip is the pin's red head. The tile beneath is 8, 5 of zoom 4, coloured
  // (170, 234, 54), so it would fail both bounds below.
  const QColor Head = Shot.pixelColor(Centre() - QPoint(0, 45));
  EXPECT_GT(Head.red(), 180);
  EXPECT_LT(Head.green(), 80);
  double Lat, Lon;
  std::string A, B;
  // No tags, 0, 0 and latitude 95: all three are refused, for different reasons.
  for (int i : {0, 3, 4}) EXPECT_FALSE(D.EntryPosition(i, Lat, Lon, A, B)) << i;

  // Picking the 0, 0 entry leaves the map where it was, without a pin there.
  ClickEntry(3);
  EXPECT_TRUE(D.slblMapSelect->text().isEmpty());
  EXPECT_NEAR(D.map->Latitude(), kParisLat, 1e-6);
  // Moved to 0, 0 by hand, so that a pin wrongly drawn for this entry would have its tip on the
  // pixel checked.
  D.map->SetLatitude(0);
  D.map->SetLongitude(0);
  EXPECT_NE(MapPicture().pixelColor(Centre()), kTip);

  ClickEntry(2);
  EXPECT_NEAR(D.map->Latitude(), kSydneyLat, 1e-6);
  EXPECT_NEAR(D.map->Longitude(), kSydneyLon, 1e-6);
  // rfind with start 0 giving 0 means "begins with". The text goes on in the parentheses with a
  // second form of the number, which is not checked here.
  EXPECT_EQ(D.slblMapSelect->text().toStdString().rfind("Latitude: -33.85680000 (", 0), 0u)
      << D.slblMapSelect->text().toStdString();
  EXPECT_NE(D.slblMapSelect->text().toStdString().find("), Longitude: 151.21530000 ("), std::string::npos);
  EXPECT_EQ(MapPicture().pixelColor(Centre()), kTip);
  EXPECT_FALSE(D.ievPreview->IsEmpty2());
  // Deselected, it loses its pin; the map stays.
  TDerorIrFolderMView* L = D.iemvGeo;
  QTest::mouseClick(L->viewport(), Qt::LeftButton, Qt::ControlModifier, L->visualItemRect(L->item(2)).center());
  EXPECT_EQ(L->MultiSelectedImagesCount(), 0);
  // The map is still centred on Sydney, so this is the pixel that showed the tip before the
  // deselection.
  EXPECT_NE(MapPicture().pixelColor(Centre()), kTip);
  EXPECT_NEAR(D.map->Latitude(), kSydneyLat, 1e-6);
}

TEST_F(TGeoTest, DragButtonsZoomBoundsAndResize) {
  MakeTaggedFolder();
  geotest::TTileServer Server;
  TfGeo& D = Open(Server.Template());
  TIESlippyMap& Map = *D.map;
  const QPoint C = Centre();
  ASSERT_EQ(C, QPoint(D.ievMap->width() / 2, D.ievMap->height() / 2));
  const double Lat0 = Map.Latitude(), Lon0 = Map.Longitude();
  // Dragging 100 pixels to the right shows what was 100 pixels to the west.
  QTest::mousePress(D.ievMap, Qt::LeftButton, {}, C);
  // Two moves, to tell a drag that follows the mouse from one that adds the whole way from the
  // press at each move: that one would end at 50 + 100 = 150 pixels, not 100.
  QTest::mouseMove(D.ievMap, C + QPoint(50, 0));
  QTest::mouseMove(D.ievMap, C + QPoint(100, 0));
  QTest::mouseRelease(D.ievMap, Qt::LeftButton, {}, C + QPoint(100, 0));
  EXPECT_EQ(Map.LongitudeToBmpX(Lon0), C.x() + 100);
  EXPECT_NEAR(Map.Latitude(), Lat0, 1e-9);
  EXPECT_EQ(D.slblStatus0->text().toStdString().rfind("Latitude: 48.", 0), 0u) << D.slblStatus0->text().toStdString();
  // A move without a button pressed only reports the position.
  const double Lon1 = Map.Longitude();
  QTest::mouseMove(D.ievMap, C + QPoint(-30, 20));
  EXPECT_EQ(Map.Longitude(), Lon1);

  QTest::mouseClick(D.sbtnMapRight, Qt::LeftButton);
  // A button moves the view by 64 pixels, so the old centre lies 64 pixels to the left, and after
  // the next click 64 pixels up, as y grows downwards.
  EXPECT_EQ(Map.LongitudeToBmpX(Lon1), C.x() - 64);
  QTest::mouseClick(D.sbtnMapDown, Qt::LeftButton);
  EXPECT_EQ(Map.LatitudeToBmpY(Lat0), C.y() - 64);

  // From zoom 4 four clicks reach 0, and the other two must change nothing. Likewise 22 clicks up
  // from 0 go past the deepest zoom, 19.
  for (int i = 0; i < 6; ++i) QTest::mouseClick(D.sbtnMapMinus, Qt::LeftButton);
  EXPECT_EQ(Map.Zoom(), 0);
  for (int i = 0; i < 22; ++i) QTest::mouseClick(D.sbtnMapPlus, Qt::LeftButton);
  EXPECT_EQ(Map.Zoom(), TIESlippyMap::MaxZoom);
  QTest::mouseClick(D.sbtnMapMinus, Qt::LeftButton);
  EXPECT_EQ(Map.Zoom(), 18);

  const double Lat2 = Map.Latitude(), Lon2 = Map.Longitude();
  // A maximized window would not keep the size asked for, so it is made a normal one first.
  D.showNormal();
  D.resize(640, 480);
  QApplication::processEvents();
  EXPECT_EQ(Centre(), QPoint(D.ievMap->width() / 2, D.ievMap->height() / 2));
  // Compared exactly: a resize moves the centre pixel but must not recompute the position from
  // pixels, which would round it.
  EXPECT_EQ(Map.Latitude(), Lat2);
  EXPECT_EQ(Map.Longitude(), Lon2);
}

TEST_F(TGeoTest, SavesInTheChosenFormatElseBitmap) {
  MakeTaggedFolder();
  geotest::TTileServer Server;
  TfGeo& D = Open(Server.Template());
  const QImage Shown = MapPicture();
  // The extension chooses the format; xyz names none and so gets the bitmap. identify tells the
  // format from the contents, so a file merely named .png would be found out.
  const struct {
    const char* Name;
    const char* Format;
  } Rows[] = {{"map.png", "PNG"}, {"map.jpg", "JPEG"}, {"map.tif", "TIFF"}, {"map.xyz", "BMP3"}};
  for (const auto& R : Rows) {
    const std::string Name = Folder.path() + "/" + R.Name;
    // Stands in for the file dialog. It holds Name by reference, so it is good for this pass only
    // and is set anew in the next.
    D.SaveDialogRunner = [&](const std::string&) { return Name; };
    QTest::keyClick(&D, Qt::Key_S, Qt::ControlModifier);
    const std::string Info = RunToolOk("/usr/bin/identify", {"-format", "%m %w %h", Name}).out;
    EXPECT_EQ(Info, std::string(R.Format) + " " + std::to_string(D.ievMap->width()) + " " +
                        std::to_string(D.ievMap->height()));
  }
  // The saved map is the map as shown, pins included (the buttons are not
  // part of it).
  const QImage Saved(QString::fromStdString(Folder.path() + "/map.png"));
  // Read back from the PNG because it is lossless; in the JPEG the colours would only be near.
  EXPECT_EQ(Saved.pixelColor(Centre()), kTip);
  const QPoint Corner(D.ievMap->width() - 20, D.ievMap->height() / 3);
  EXPECT_EQ(Saved.pixelColor(Corner), Shown.pixelColor(Corner));
  EXPECT_TRUE(Boxes.size() <= 1) << (Boxes.empty() ? "" : Boxes.back().Text);  // the codec library note at most
}

TEST_F(TGeoTest, EmptyFolderOpensAndSavesInGerman) {
  geotest::TTileServer Server;
  TfGeo& D = Open(Server.Template(), "Language=DE\n");
  EXPECT_EQ(D.windowTitle().toStdString(), "MORVA Lumora - Geomapping");
  EXPECT_EQ(D.sbtnSave->text().toStdString(), "Karte speichern");
  // Every section of the language file names a component of the dialog.
  Boxes.clear();
  TranslateForm(&D, Main->sLangFile, true);
  // The text after << is evaluated only when the check fails, that is when there is a box, so
  // front() is not called on an empty list.
  EXPECT_TRUE(Boxes.empty()) << Boxes.front().Text;
  EXPECT_EQ(D.iemvGeo->ImageCount(), 0);
  EXPECT_TRUE(D.slblMapSelect->text().isEmpty());
  EXPECT_EQ(D.map->Latitude(), 0);
  EXPECT_EQ(D.map->Longitude(), 0);
  // Called for its wait alone, so that the map is saved with its tiles loaded.
  MapPicture();
  const std::string Name = Folder.path() + "/empty.png";
  D.SaveDialogRunner = [&](const std::string&) { return Name; };
  QTest::keyClick(&D, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(RunToolOk("/usr/bin/identify", {"-format", "%m", Name}).out, "PNG");
}

// In German the picked picture's position and the one under the mouse are
// in German words too.
TEST_F(TGeoTest, PositionsAreNamedInTheUsersLanguage) {
  MakeTaggedFolder();
  geotest::TTileServer Server;
  TfGeo& D = Open(Server.Template(), "Language=DE\n");
  ClickEntry(2);
  // Numbers in the interface language's form too (a decimal comma).
  const auto Number = [](double V) { return QLocale().toString(V, 'f', 8).toStdString(); };
  const std::string Picked = D.slblMapSelect->text().toStdString();
  EXPECT_EQ(Picked.rfind("Breitengrad: " + Number(kSydneyLat) + " (", 0), 0u) << Picked;
  EXPECT_NE(Picked.find("), Längengrad: " + Number(kSydneyLon) + " ("), std::string::npos) << Picked;
  // At zoom 4 a pixel is 360 / 4096 = 0.088 degrees, so 10 pixels change the position by less than
  // one degree: the latitude stays negative and the longitude still begins with 1.
  QTest::mouseMove(D.ievMap, Centre() + QPoint(10, 10));
  const std::string Under = D.slblStatus0->text().toStdString();
  EXPECT_EQ(Under.rfind("Breitengrad: -", 0), 0u) << Under;
  EXPECT_NE(Under.find(", Längengrad: 1"), std::string::npos) << Under;
  // The ending shared by Latitude and Longitude, found in neither German word.
  for (const std::string& T : {Picked, Under}) EXPECT_EQ(T.find("itude"), std::string::npos) << T;
}

TEST_F(TGeoTest, EscapeDuringASilentServerClosesAtOnce) {
  MakeTaggedFolder();
  geotest::TSilentServer Silent;
  TfGeo& D = Open(Silent.Template());
  // The paint sends the requests. This server never answers them, so they are still outstanding
  // when Escape is pressed.
  D.ievMap->repaint();
  QApplication::processEvents();
  EXPECT_GT(D.map->Outstanding(), 0);
  EXPECT_NE(QApplication::overrideCursor(), nullptr);
  QElapsedTimer T;
  T.start();
  QTest::keyClick(&D, Qt::Key_Escape);
  EXPECT_LT(T.elapsed(), 1000);
  EXPECT_FALSE(D.isVisible());
  Dlg.reset();
  // D refers to a deleted dialog by now, so only the application's state is looked at. The reset
  // in TearDown then finds nothing to delete.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(TGeoTest, GeoCommandOpensTheDialog) {
  MakeTaggedFolder();
  geotest::TTileServer Server;
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nMapTiles=" + Server.Template() + "\n");
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  Show();
  EXPECT_TRUE(M.actGeo->isEnabled());
  // The thumbnail view follows the folder tree.
  M.IEFolderTree1->SetFolder(Folder.path());
  M.iefmvMain->SelectImage(1, true);
  ASSERT_GT(M.iefmvMain->MultiSelectedImagesCount(), 0);
  // Stays -1 if the timer never got to see the dialog, which the check for 5 then reports.
  int Entries = -1;
  // Closes the dialog once it is shown (modal, in its own event loop).
  QTimer Closer;
  QObject::connect(&Closer, &QTimer::timeout, [&] {
    if (!fGeo || !fGeo->isVisible()) return;
    // Stopped before the wait, so that a further timeout cannot enter this function again while
    // events are processed.
    Closer.stop();
    fGeo->iemvGeo->WaitAllLoaded(20000);
    Entries = fGeo->iemvGeo->ImageCount();
    QTest::keyClick(fGeo, Qt::Key_Escape);
  });
  // Must run before the trigger, which returns only after the dialog has been closed.
  Closer.start(20);
  M.actGeo->trigger();
  EXPECT_EQ(Entries, 5);
  EXPECT_EQ(fGeo, nullptr);
}

}  // namespace

namespace {

// A loopback port with nothing listening: connections are refused, as on a
// machine without network.
int ClosedPort() {
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof(A);
  // Port 0, left by the zeroed address, lets the system pick a free one, and getsockname tells
  // which. The socket never listens and is closed before the port is used.
  bind(Fd, reinterpret_cast<sockaddr*>(&A), Len);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
  const int Port = ntohs(A.sin_port);
  close(Fd);
  return Port;
}

// The band the map draws its problem line on (bottom left): dark over the
// blank grey.
bool HasDarkBand(const QImage& Shot) {
  // The blank map is (214, 218, 221), and tiles have red 170 at zoom 4 and 210 at zoom 5, so
  // neither passes for the band.
  const QColor C = Shot.pixelColor(2, Shot.height() - 3);
  return C.red() < 90 && C.green() < 90 && C.blue() < 90;
}

}  // namespace

TEST_F(TGeoTest, NoNetworkIsWrittenOnTheMapInTheUsersLanguage) {
  MakeTaggedFolder();
  const std::string Tiles = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/{z}/{x}/{y}.png";
  TfGeo& D = Open(Tiles, "Language=DE\n");
  const QImage Shot = MapPicture();
  const std::string Line = D.ievMap->ProblemText().toStdString();
  EXPECT_EQ(Line, "Die Kartenkacheln können nicht geladen werden: der Kachelserver ist nicht erreichbar (keine "
                  "Netzverbindung?)");
  EXPECT_TRUE(HasDarkBand(Shot));
  // The pins are still drawn, and the saved map has no such line.
  EXPECT_EQ(Shot.pixelColor(Centre()), kTip);
  TIEBitmap Saved;
  ASSERT_TRUE(D.RenderMap(Saved));
  EXPECT_FALSE(HasDarkBand(IEBitmapToQImage(Saved)));
}

TEST_F(TGeoTest, MissingTilesAreWrittenOnTheMapUntilTilesArrive) {
  MakeTaggedFolder();
  std::vector<std::string> Missing;
  // All 16 x 16 tiles of zoom 4, the zoom the dialog opens at, so no tile can load wherever the
  // view lies.
  for (int X = 0; X < 16; ++X)
    for (int Y = 0; Y < 16; ++Y) Missing.push_back("/4/" + std::to_string(X) + "/" + std::to_string(Y) + ".png");
  geotest::TTileServer Server(Missing);
  TfGeo& D = Open(Server.Template());
  QImage Shot = MapPicture();
  EXPECT_EQ(D.ievMap->ProblemText().toStdString(),
            "Map tiles cannot be loaded: the tile server answered with HTTP status 404");
  EXPECT_TRUE(HasDarkBand(Shot));
  // One zoom step in: the server has those tiles, and the line goes.
  QTest::mouseClick(D.sbtnMapPlus, Qt::LeftButton);
  Shot = MapPicture();
  EXPECT_EQ(D.map->Zoom(), 5);
  EXPECT_TRUE(D.ievMap->ProblemText().isEmpty()) << D.ievMap->ProblemText().toStdString();
  EXPECT_FALSE(HasDarkBand(Shot));
}
