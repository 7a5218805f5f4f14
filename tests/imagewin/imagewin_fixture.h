// The image window opened through the real main window and driven from
// inside its modal loop: images in a fresh folder, the window opened by a
// double-click, message boxes answered and recorded, file dialogs answered.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "derorirfoldermview.h"
#include "fImage.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "uiforms.h"

class TImageWinTest : public TMainWinTest {
protected:
  void SetUp() override {
    TMainWinTest::SetUp();
    std::filesystem::copy_file(lmrtest::SourceDir() + "/data/error.png", Prog() + "error.png");
    InstallCodecLibrary();
    fAnswers = std::make_unique<TScopedMessageDlgHandler>([this](const TMessageDlgRequest& R) {
      Boxes.push_back(R);
      return Answer;
    });
  }
  void TearDown() override {
    fAnswers.reset();
    TMainWinTest::TearDown();
  }

  // Images of the given sizes as 24-bit BMP files a.bmp, b.bmp, ... in a
  // fresh folder, shown by the started main window with the item Index
  // selected.
  TfMainLMR& StartWith(const std::vector<std::pair<int, int>>& Sizes, int Index = 0,
                       const std::string& Ini = "[GENERAL]\nShowToolBar=1\n") {
    WriteIni(std::string(kInstalledIni) + Ini);
    for (size_t i = 0; i < Sizes.size(); ++i) {
      const std::string Name = fImages.file(std::string(1, char('a' + i)) + ".bmp");
      lmrtest::RunToolOk("/usr/bin/convert", {"-size", std::to_string(Sizes[i].first) + "x" +
                                              std::to_string(Sizes[i].second),
                                              "gradient:red-blue", "BMP3:" + Name});
    }
    return Open(Index);
  }
  TfMainLMR& Open(int Index) {
    if (!Main) {
      Start();
      Show();
    }
    Main->sFilename = fImages.file("a.bmp");
    Main->Load2();
    Main->iSelected = Index;
    Main->iefmvMain->SetSelectedImage(Index);
    return *Main;
  }
  std::string File(const std::string& Name) const { return fImages.file(Name); }
  // Writes Name in the image folder from hand-made PDF objects (1 0 obj is
  // the catalog); qpdf adds the cross-reference table such a file lacks.
  void WritePdf(const std::string& Name, const std::string& Objects) {
    lmrtest::WriteFileBytes(File("raw.pdf"), "%PDF-1.7\n" + Objects + "trailer<</Root 1 0 R>>\n%%EOF\n");
    const lmrtest::ToolResult Fixed = lmrtest::RunTool("qpdf", {File("raw.pdf"), File(Name)});
    ASSERT_TRUE(Fixed.exitCode == 0 || Fixed.exitCode == 3) << Fixed.err;
    std::filesystem::remove(File("raw.pdf"));
  }
  // A 300 x 200 pt page with one text field "name" whose text is FontSize pt.
  void WriteFormPdf(const std::string& Name, int FontSize) {
    WritePdf(Name,
             "1 0 obj<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[4 0 R]/DA(/Helv 12 Tf 0 g)"
             "/DR<</Font<</Helv 5 0 R>>>>>>>>endobj\n"
             "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Annots[4 0 R]>>endobj\n"
             "4 0 obj<</Type/Annot/Subtype/Widget/FT/Tx/T(name)/Rect[50 80 250 120]/F 4"
             "/DA(/Helv " + std::to_string(FontSize) + " Tf 0 g)/P 3 0 R>>endobj\n"
             "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n");
  }
  // The main window in the PDF display mode with the view mode Mode, the
  // PDF engine of the program folder Built in the program folder and
  // form.pdf (WriteFormPdf, text of FontSize pt) selected; Others: more
  // files of the folder made before it is listed.
  TfMainLMR& StartWithForm(const std::string& Built, int Mode, int FontSize,
                           const std::function<void()>& Others = {}) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nMode=" + std::to_string(Mode) + "\n");
    std::filesystem::copy_file(Built + "/libdudav64.so", Prog() + "libdudav64.so");
    WriteFormPdf("form.pdf", FontSize);
    if (Others) Others();
    Start();
    Show();
    TfMainLMR& M = *Main;
    M.scbDisplay->setCurrentIndex(2);
    M.scbDisplayChange();
    M.sFilename = File("form.pdf");
    M.Load2();
    M.iSelected = M.iefmvMain->ImageIndexOf(File("form.pdf"));
    M.iefmvMain->SetSelectedImage(M.iSelected);
    return M;
  }
  std::string Key(const char* K) const { return GetLangMessage(K, Main->sLangFile, false); }

  // Runs Body inside the image window's own loop once the window runs it,
  // then closes the window. The poll goes on while a window exists and gives
  // up only when none opened within a minute: a loaded machine opens windows
  // late, and a window that opens after the poll gave up would never close.
  void WhenWindowRuns(std::function<void(TfImage&)> Body, bool& Ran) {
    fSince.start();
    fPoll = [this, Body = std::move(Body), &Ran] {
      if (!fImage || fImage->bStart || QApplication::activeModalWidget() != fImage) {
        if (fImage || fSince.elapsed() < kWindowWaitMs) QTimer::singleShot(5, fPoll);
        return;
      }
      Body(*fImage);
      Ran = true;
      // Whatever a test left unsaved is dropped when the window closes.
      const int Kept = Answer;
      Answer = mrNo;
      if (fImage) fImage->close();
      Answer = Kept;
    };
    QTimer::singleShot(0, fPoll);
  }

  // Opens the image window by a double-click and runs Body inside its loop;
  // the window is closed afterwards. The double-click returns only after the
  // window closed, so the references stay valid while the poll runs.
  void InWindow(const std::function<void(TfImage&)>& Body, const std::function<void()>& OpenIt = {}) {
    bool Ran = false;
    WhenWindowRuns(Body, Ran);
    if (OpenIt)
      OpenIt();
    else
      Main->iefmvMainDblClick();
    EXPECT_TRUE(Ran);
    EXPECT_EQ(fImage, nullptr);
  }

  // Answers the next modal file dialog with Name (empty: cancel).
  static void AnswerFileDialog(const std::string& Name) {
    QTimer::singleShot(0, [Name] {
      auto* D = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(D, nullptr);
      if (Name.empty()) {
        D->reject();
        return;
      }
      D->selectFile(QStr(Name));
      QMetaObject::invokeMethod(D, "accept");
    });
  }

  // Runs Body with the next modal dialog of class T once that runs its own
  // loop (a dialog that translates itself runs events while it is made).
  template <class T> static void WhenModal(std::function<void(T&)> Body) {
    auto Tries = std::make_shared<int>(0);
    auto Poll = std::make_shared<std::function<void()>>();
    *Poll = [Tries, Poll, Body] {
      if (auto* D = qobject_cast<T*>(QApplication::activeModalWidget())) {
        Body(*D);
        *Poll = nullptr;  // ends the self-reference
      } else if (++*Tries < 1000) {
        QTimer::singleShot(5, [Poll] { if (*Poll) (*Poll)(); });
      } else {
        ADD_FAILURE() << "no modal dialog came up";
      }
    };
    QTimer::singleShot(0, [Poll] { (*Poll)(); });
  }

  int Answer = mrYes;
  lmrtest::TempDir fImages;

  // How long a test waits for the image window to come up.
  static constexpr qint64 kWindowWaitMs = 60000;

private:
  std::unique_ptr<TScopedMessageDlgHandler> fAnswers;
  std::function<void()> fPoll;
  QElapsedTimer fSince;
};
