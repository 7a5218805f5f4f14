// The image window's Encrypt and Decrypt: the round trip of every kind of
// source through the "crypt_" PNG in every view mode, the target names, a
// failed save, empty and cancelled passwords, and the password's bytes.
#include <QAction>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>

#include <cstring>

#include "derorirview.h"
#include "iecipher.h"
#include "imagewin_fixture.h"
#include "front/deroririo.h"
#include "record/ioparams.h"

namespace {

class TCipherWinTest : public TImageWinTest {
protected:
  // Answers the next input query with Text (nullptr: cancel).
  static void AnswerInput(const char* Text) {
    const std::string T = Text ? Text : "";
    const bool Cancel = Text == nullptr;
    WhenModal<QInputDialog>([T, Cancel](QInputDialog& D) {
      if (Cancel) {
        D.reject();
        return;
      }
      D.setTextValue(QStr(T));
      D.accept();
    });
  }
  // Opens the window on File (already in the folder) in view mode Mode.
  void OpenOn(const std::string& Name, int Mode, const std::function<void(TfImage&)>& Body) {
    if (!Main) {
      WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
      Start();
      Show();
    }
    Main->sFilename = File(Name);
    Main->Load2();
    Main->iSelected = Main->iefmvMain->ImageIndexOf(File(Name));
    Main->iefmvMain->SetSelectedImage(Main->iSelected);
    Main->iMode = Mode;
    InWindow(Body);
  }
};

// A bitmap read as the image window reads files.
std::unique_ptr<TIEBitmap> LoadLikeTheWindow(const std::string& FileName) {
  auto B = std::make_unique<TIEBitmap>();
  auto IO = TDerorIrIO::CreateFromBitmap(*B);
  IO->LoadFromFile(FileName, true);
  EXPECT_FALSE(IO->Aborting()) << FileName << ": " << IO->LastError();
  return B;
}

// The pixel bytes of every row (padding aside), the alpha plane's after.
std::string Bytes(const TIEBitmap& B) {
  std::string S = std::to_string(B.PixelFormat()) + ":" + std::to_string(B.Width()) + "x" + std::to_string(B.Height()) + ":";
  const size_t L = ((size_t)B.Width() * B.BitCount() + 7) / 8;
  for (int y = 0; y < B.Height(); ++y) S.append((const char*)B.GetScanLine(y), L);
  if (B.HasAlphaChannel()) S += "|alpha|" + Bytes(*B.GetAlphaChannel());
  return S;
}

}  // namespace

TEST(CipherWinNames, CryptTargetReplacesTheLastExtension) {
  const std::pair<const char*, const char*> Table[] = {
      {"/p/photo.JPG", "/p/crypt_photo.png"},    {"/p/scan.Tiff", "/p/crypt_scan.png"},
      {"/p/x.jpg.jpg", "/p/crypt_x.jpg.png"},    {"/p/noext", "/p/crypt_noext.png"},
      {"/p.d/name", "/p.d/crypt_name.png"},      {"/p/.hidden", "/p/crypt_.hidden.png"},
      {"/p/crypt_a.png", "/p/crypt_crypt_a.png"}, {"/p/Bild ä.webp", "/p/crypt_Bild ä.png"},
  };
  for (const auto& [In, Out] : Table) EXPECT_EQ(TfImage::CryptTargetName(In), Out) << In;
}

// Every kind of source in every view mode: the enciphered picture is the
// full-size image, the crypt_ file gives back exactly those bytes, and
// deciphering them gives the picture of the source.
TEST_F(TCipherWinTest, RoundTripThroughTheCryptFileInEveryViewMode) {
  struct TSource {
    const char* Name;
    std::vector<std::string> Args;
    int W, H;
  };
  const TSource Sources[] = {
      {"grey.jpg", {"-size", "203x151", "gradient:black-white", "-colorspace", "Gray"}, 203, 151},
      {"pal.gif", {"-size", "30x20", "gradient:red-blue", "-colors", "16"}, 30, 20},
      {"deep.png", {"-size", "33x21", "gradient:red-blue", "-depth", "16", "PNG48:"}, 33, 21},
      {"bw.tif", {"-size", "45x17", "pattern:checkerboard", "-monochrome", "-compress", "none"}, 45, 17},
      {"alpha.png",
       {"-size", "29x19", "gradient:red-blue", "(", "-size", "29x19", "gradient:white-black", ")", "-alpha", "off",
        "-compose", "CopyOpacity", "-composite", "PNG32:"},
       29, 19},
      {"cmyk.tif", {"-size", "31x22", "gradient:red-blue", "-colorspace", "CMYK", "-compress", "none"}, 31, 22},
  };
  for (const TSource& S : Sources) {
    std::vector<std::string> Args = S.Args;
    // The output name goes after the options; a "PNG48:"-style prefix is
    // joined with it.
    if (Args.back().back() == ':') {
      Args.back() += File(S.Name);
    } else {
      Args.push_back(File(S.Name));
    }
    lmrtest::RunToolOk("/usr/bin/convert", Args);
  }
  const std::string Pass = "Passw\xc3\xb6rt";  // "Passwört": Windows-1252 bytes
  for (const TSource& S : Sources)
    for (int Mode : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(S.Name) + " mode " + std::to_string(Mode));
      const std::string Target = TfImage::CryptTargetName(File(S.Name));
      std::string Enciphered, Plain;
      OpenOn(S.Name, Mode, [&](TfImage& W) {
        const size_t Before = Boxes.size();
        AnswerInput(Pass.c_str());
        W.actEncrypt->trigger();
        ASSERT_EQ(Boxes.size(), Before + 1);
        EXPECT_EQ(Boxes.back().Text, Key("MsgEncSaved") + "\r\n" + Target);
        const TIEBitmap& V = W.ievMain->IEBitmap();
        EXPECT_EQ(V.Width(), S.W);
        EXPECT_EQ(V.Height(), S.H);
        EXPECT_TRUE(V.PixelFormat() == ie24RGB || V.PixelFormat() == ie1g) << V.PixelFormat();
        EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
        EXPECT_FALSE(W.actUndo->isEnabled());
        Enciphered = Bytes(V);
        AnswerInput(Pass.c_str());
        W.actDecrypt->trigger();
        Plain = Bytes(W.ievMain->IEBitmap());
      });
      // The file gives back the enciphered bytes; the cipher of the stored
      // bytes with the password's Windows-1252 form restores the picture.
      auto Back = LoadLikeTheWindow(Target);
      EXPECT_EQ(Bytes(*Back), Enciphered);
      TDerorIrProc P(Back.get());
      P.Decrypt(std::string("Passw\xf6rt"), ieeaTEA2);
      EXPECT_EQ(Bytes(*Back), Plain);
      // The picture is the source's own at full size.
      auto Src = LoadLikeTheWindow(File(S.Name));
      ASSERT_EQ(Src->Width(), Back->Width());
      ASSERT_EQ(Src->Height(), Back->Height());
      int Off = 0;
      for (int y = 0; y < Src->Height(); ++y)
        for (int x = 0; x < Src->Width(); ++x) {
          const TRGB a = Src->GetPixelRGB(x, y), b = Back->GetPixelRGB(x, y);
          Off += a.r != b.r || a.g != b.g || a.b != b.b;
        }
      EXPECT_EQ(Off, 0);
      EXPECT_EQ(Src->HasAlphaChannel(), Back->HasAlphaChannel());
      if (Src->HasAlphaChannel() && Back->HasAlphaChannel()) {
        EXPECT_EQ(Bytes(*Src->GetAlphaChannel()), Bytes(*Back->GetAlphaChannel()));
      }
    }
}

// A save that fails shows an error and leaves the plain picture in the view,
// so that Save cannot write scrambled pixels over the source; an empty
// password and a cancelled query change nothing.
TEST_F(TCipherWinTest, FailedSaveEmptyAndCancelledPasswordsLeaveThePicture) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "21x13", "gradient:red-blue", "BMP3:" + File("a.bmp")});
  // A folder in the target's place: the file cannot be written.
  std::filesystem::create_directory(File("crypt_a.png"));
  const std::vector<uint8_t> Source = lmrtest::ReadFileBytes(File("a.bmp"));
  OpenOn("a.bmp", 4, [&](TfImage& W) {
    const std::string Before = Bytes(W.ievMain->IEBitmap());
    const bool SaveBefore = W.actSave->isEnabled();
    size_t N = Boxes.size();
    AnswerInput("secret");
    W.actEncrypt->trigger();
    ASSERT_EQ(Boxes.size(), N + 1);
    EXPECT_EQ(Boxes.back().DlgType, mtError);
    EXPECT_EQ(Boxes.back().Text.rfind(Key("MsgErrorGeneral"), 0), 0u) << Boxes.back().Text;
    EXPECT_EQ(Bytes(W.ievMain->IEBitmap()), Before);
    EXPECT_EQ(W.actSave->isEnabled(), SaveBefore);
    EXPECT_FALSE(W.actUndo->isEnabled());
    EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
    EXPECT_TRUE(std::filesystem::is_directory(File("crypt_a.png")));

    N = Boxes.size();
    AnswerInput("");
    W.actEncrypt->trigger();
    ASSERT_EQ(Boxes.size(), N + 1);
    EXPECT_EQ(Boxes.back().Text, Key("MsgEncNoEmptyPW"));
    AnswerInput(nullptr);
    W.actEncrypt->trigger();
    AnswerInput(nullptr);
    W.actDecrypt->trigger();
    EXPECT_EQ(Boxes.size(), N + 1);
    EXPECT_EQ(Bytes(W.ievMain->IEBitmap()), Before);

    // Decrypt only changes the view (a wrong password gives another
    // scrambled picture); the file stays as it is.
    AnswerInput("other");
    W.actDecrypt->trigger();
    EXPECT_NE(Bytes(W.ievMain->IEBitmap()), Before);
    EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(File("a.bmp")), Source);
}

// Two passwords of letters outside Windows-1252 give two different files
// (a lossy conversion would turn both into "??????").
TEST_F(TCipherWinTest, CyrillicPasswordsGiveDifferentKeys) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x4", "xc:gray50", "BMP3:" + File("a.bmp")});
  std::vector<std::string> Files;
  for (const char* Pass : {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", "\xd1\x81\xd0\xb5\xd0\xba\xd1\x80\xd0\xb5\xd1\x82"}) {
    OpenOn("a.bmp", 4, [&](TfImage& W) {
      AnswerInput(Pass);
      W.actEncrypt->trigger();
    });
    Files.push_back(Bytes(*LoadLikeTheWindow(File("crypt_a.png"))));
  }
  EXPECT_NE(Files[0], Files[1]);
}
