// The container dialog on a started main window: the list and its count,
// writing the container back, deleting exactly the listed files, and the
// mail hand-over through the real xdg-email (MAILER set to a recorder), the
// zuz program and the zip archive (checked with zipinfo).
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fMulti2.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "outlookmail.h"
#include "uicontrols.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the scope.
class TEnv {
public:
  TEnv(const char* Name, const std::string& Value) : fName(Name) {
    if (const char* Old = std::getenv(Name)) fOld = Old, fHad = true;
    setenv(Name, Value.c_str(), 1);
  }
  ~TEnv() { fHad ? setenv(fName, fOld.c_str(), 1) : unsetenv(fName); }

private:
  const char* fName;
  std::string fOld;
  bool fHad = false;
};

// The attach= entries of the mailto addresses a recorder wrote, decoded.
// The hand-over does not wait for a slow composer, so on a busy machine the
// recorder may write after the dialog returned: wait for its file.
std::vector<std::string> RecordedAttachments(const std::string& Record) {
  std::vector<std::string> R;
  for (int i = 0; i < 400 && !fs::exists(Record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(Record)) return R;
  auto B = lmrtest::ReadFileBytes(Record);
  const QString Text = QString::fromUtf8((const char*)B.data(), (int)B.size());
  for (const QString& Line : Text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QString Query = Line.mid(Line.indexOf(QLatin1Char('?')) + 1);
    for (const QString& Part : Query.split(QLatin1Char('&'), Qt::SkipEmptyParts))
      if (Part.startsWith(QLatin1String("attach=")))
        R.push_back(StdStr(QUrl::fromPercentEncoding(Part.mid(7).toUtf8())));
  }
  return R;
}

class TMulti2Test : public TMainWinTest {
protected:
  void SetUp() override {
    TMainWinTest::SetUp();
    WriteIni(kInstalledIni);
    Start();
    Boxes.clear();  // the start-up's own boxes
    // A recorder in place of the mail program: xdg-email hands it the
    // mailto address, which it appends to a file.
    fRecord = fWork.file("mail.txt");
    const std::string Rec = fWork.file("recorder.sh");
    lmrtest::WriteFileBytes(Rec, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + fRecord + "'\n");
    fs::permissions(Rec, fs::perms::owner_all);
    fMailer = std::make_unique<TEnv>("MAILER", Rec);
    fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/zuz", Prog() + "zuz");
    // A failing mail program must be seen failing on a loaded machine too;
    // the recorder ends at once, so a long wait costs nothing.
    gHandOverWaitMs = 30000;
  }
  void TearDown() override {
    gHandOverWaitMs = 1500;
    fMailer.reset();
    TMainWinTest::TearDown();
  }
  std::string File(const std::string& Name, const std::string& Bytes = "x") {
    fs::create_directories(fs::path(fWork.file(Name)).parent_path());
    lmrtest::WriteFileBytes(fWork.file(Name), Bytes);
    return fWork.file(Name);
  }
  std::unique_ptr<TfMulti2> Dialog(int Kind, const std::vector<std::string>& Files) {
    TStringList& C = Kind == 0 ? *Main->slContMail : Kind == 1 ? *Main->slContUpload : *Main->slContDelete;
    C.Clear();
    for (const std::string& F : Files) C.Add(ContainerFreeNumber(C) + "=" + F);
    auto D = std::make_unique<TfMulti2>(*Main, Kind);
    D->show();
    QApplication::processEvents();
    return D;
  }
  static std::vector<std::string> Items(const TfMulti2& D) {
    std::vector<std::string> R;
    for (int i = 0; i < D.Count(); ++i) R.push_back(D.Item(i));
    return R;
  }
  std::vector<std::string> Attachments() const { return RecordedAttachments(fRecord); }
  std::string Key(const char* K) const { return GetLangMessage(K, Main->sLangFile, false); }

  lmrtest::TempDir fWork;
  std::string fRecord;
  std::unique_ptr<TEnv> fMailer;
};

TEST_F(TMulti2Test, ListCountAndWriteBack) {
  const std::string A = File("a.jpg"), B = File("b.jpg"), C = File("c.jpg");
  auto D = Dialog(1, {A, B, C});
  EXPECT_EQ(Items(*D), (std::vector<std::string>{A, B, C}));
  EXPECT_TRUE(D->spnBottomFTP->isVisibleTo(D.get()));
  // Upload waits for a connection that lists a target folder.
  EXPECT_FALSE(D->actUploadM->isEnabled());
  EXPECT_EQ(D->slblCheckedCount->text(), QStringLiteral("0  "));
  // More unchecks than checks never give a negative count.
  D->scklbMultiCheckChanging(false);
  EXPECT_EQ(D->slblCheckedCount->text(), QStringLiteral("0  "));
  D->SetChecked(1, true);
  EXPECT_EQ(D->slblCheckedCount->text(), QStringLiteral("1  "));
  D->actReverseSelection->trigger();
  EXPECT_EQ(D->iChecked, 2);
  D->actRemoveAllNotCheckedFromList->trigger();
  EXPECT_EQ(Items(*D), (std::vector<std::string>{A, C}));
  // A re-activation does not fill the list a second time.
  const int H = D->height();
  D->hide();
  D->show();
  QApplication::processEvents();
  EXPECT_EQ(D->Count(), 2);
  EXPECT_EQ(D->height(), H);
  D->close();
  EXPECT_EQ(Main->slContUpload->Text(), "1=" + A + "\n2=" + C + "\n");
  EXPECT_EQ(Main->sgbContUpload->title(), QStr(Key("MsgContUpload") + " - 2"));
  EXPECT_TRUE(fs::exists(A) && fs::exists(B) && fs::exists(C));
}

// Deleting removes exactly the listed regular files; a file gone already
// leaves the list too; what cannot be deleted stays in it, still checked.
TEST_F(TMulti2Test, DeleteTable) {
  const std::string Keep = File("dir/keep.jpg");
  const std::string Plain = File("plain.jpg");
  const std::string Blank = File("with blank;#%.jpg");
  struct {
    std::string Name;
    bool Deleted;
  } const Rows[] = {
      {Plain, true},
      {Blank, true},
      {fWork.file("missing.jpg"), true},  // deleted elsewhere: done
      {fWork.file("dir"), false},      // a folder is never emptied or removed
      {fWork.file("dir/*.*"), true},   // no such file; the pattern is not expanded (keep.jpg stays)
  };
  std::vector<std::string> Names;
  for (const auto& R : Rows) Names.push_back(R.Name);
  auto D = Dialog(2, Names);
  EXPECT_FALSE(D->sgbAttachment->isVisibleTo(D.get()));
  D->actSelectAll->trigger();
  D->sbbtnDoIt->click();
  std::vector<std::string> Left;
  for (const auto& R : Rows) {
    if (R.Deleted) {
      EXPECT_FALSE(fs::exists(R.Name)) << R.Name;
    }
    if (!R.Deleted) Left.push_back(R.Name);
  }
  EXPECT_EQ(Items(*D), Left);
  for (int i = 0; i < D->Count(); ++i) EXPECT_TRUE(D->Checked(i));
  EXPECT_TRUE(fs::exists(Keep));
  EXPECT_EQ(D->iChecked, 1);
}

// Single files through zuz and xdg-email: the names survive blanks, ";",
// "#", "%" and non-ASCII; only the checked items leave the list.
TEST_F(TMulti2Test, MailSingleFilesThroughZuz) {
  const std::string Odd[] = {File("one two.jpg"), File("semi;colon.jpg"), File("hash#.jpg"), File("pct%41.jpg"),
                             File("Größe ü.jpg")};
  const std::string Other = File("unchecked.jpg");
  std::vector<std::string> All(std::begin(Odd), std::end(Odd));
  All.insert(All.begin() + 1, Other);
  auto D = Dialog(0, All);
  for (int i = 0; i < D->Count(); ++i) D->SetChecked(i, D->Item(i) != Other);
  D->actMailM->trigger();
  EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
  EXPECT_EQ(Attachments(), std::vector<std::string>(std::begin(Odd), std::end(Odd)));
  EXPECT_EQ(Items(*D), std::vector<std::string>{Other});
}

// The archive: Deflate, UTF-8 names, equal bare names made distinct.
TEST_F(TMulti2Test, MailZipArchive) {
  const std::string A = File("x/a.jpg", std::string(3000, 'a')), B = File("y/a.jpg", "bbb"),
                    C = File("y/Ä b.jpg", "ccc");
  auto D = Dialog(0, {A, B, C});
  D->srbZip->setChecked(true);
  D->actSelectAll->trigger();
  D->actMailM->trigger();
  ASSERT_TRUE(Boxes.empty()) << Boxes[0].Text;
  const std::string Zip = Main->sPathTemp + "mailattachment.zip";
  EXPECT_EQ(Attachments(), std::vector<std::string>{Zip});
  const auto Info = lmrtest::RunToolOk("zipinfo", {Zip});
  EXPECT_NE(Info.out.find(" def"), std::string::npos) << Info.out;
  const auto Names = lmrtest::RunToolOk("zipinfo", {"-1", Zip});
  EXPECT_EQ(Names.out, "a.jpg\na (2).jpg\nÄ b.jpg\n");
  const auto Content = lmrtest::RunToolOk("unzip", {"-p", Zip, "a (2).jpg"});
  EXPECT_EQ(Content.out, "bbb");
  EXPECT_EQ(D->Count(), 0);
  // The composer reads the archive when the mail is sent: it outlives the
  // dialog; an archive that was not handed over goes with it.
  D->close();
  EXPECT_TRUE(fs::exists(Zip));
  auto D2 = Dialog(0, {A});
  D2->srbZip->setChecked(true);
  D2->actSelectAll->trigger();
  setenv("MAILER", "false", 1);
  D2->actMailM->trigger();
  EXPECT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(D2->Count(), 1);
  D2->close();
  EXPECT_FALSE(fs::exists(Zip));
}

// Staging for the mail handler: the folder is emptied, the copies are
// checked and equal bare names get distinct names; the handler (a stand-in
// xdg-open on PATH) gets "mailto:?subject=Images".
TEST_F(TMulti2Test, StagingFolder) {
  Main->bTB = true;
  const std::string Bin = fWork.file("bin");
  fs::create_directories(Bin);
  const std::string Opened = fWork.file("opened.txt");
  lmrtest::WriteFileBytes(Bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + Opened + "'\n");
  fs::permissions(Bin + "/xdg-open", fs::perms::owner_all);
  TEnv Path("PATH", Bin + ":" + std::getenv("PATH"));
  fs::create_directories(Main->sPathTB + "old");
  lmrtest::WriteFileBytes(Main->sPathTB + "old.jpg", "old");
  const std::string A = File("x/a.jpg", "1"), B = File("y/a.jpg", "2");
  auto D = Dialog(0, {A, B});
  D->actSelectAll->trigger();
  D->actMailM->trigger();
  ASSERT_TRUE(Boxes.empty()) << Boxes[0].Text;
  std::vector<std::string> Staged;
  for (const auto& E : fs::directory_iterator(Main->sPathTB)) Staged.push_back(E.path().filename().string());
  std::sort(Staged.begin(), Staged.end());
  EXPECT_EQ(Staged, (std::vector<std::string>{"a (2).jpg", "a.jpg"}));
  EXPECT_EQ(lmrtest::ReadFileBytes(Main->sPathTB + "a (2).jpg").size(), 1u);
  for (int i = 0; i < 400 && !fs::exists(Opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto Rec = lmrtest::ReadFileBytes(Opened);
  EXPECT_EQ(std::string(Rec.begin(), Rec.end()), "mailto:?subject=Images\n");
  EXPECT_EQ(D->Count(), 0);
}

// A hand-over that cannot start keeps the items and says why: zuz missing,
// the composer missing (bOLM), the composer refusing at once.
TEST_F(TMulti2Test, FailedHandOverKeepsItems) {
  const std::string A = File("a.jpg");
  struct {
    const char* Name;
    std::function<void()> Arrange;
    const char* Reason;
  } const Rows[] = {
      {"zuz missing", [&] { fs::remove(Prog() + "zuz"); }, "could not be started"},
      {"composer missing", [&] { Main->bOLM = true; setenv("PATH", fWork.file("nothing").c_str(), 1); },
       "xdg-email could not be started"},
      {"composer fails", [&] { Main->bOLM = true; setenv("MAILER", "false", 1); }, "xdg-email ended with exit status"},
  };
  const std::string OldPath = std::getenv("PATH");
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    Boxes.clear();
    auto D = Dialog(0, {A});
    D->SetChecked(0, true);
    R.Arrange();
    D->actMailM->trigger();
    setenv("PATH", OldPath.c_str(), 1);
    Main->bOLM = false;
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].Text.find("TfMulti2.actMailMExecute"), std::string::npos);
    EXPECT_NE(Boxes[0].Text.find(R.Reason), std::string::npos) << Boxes[0].Text;
    EXPECT_EQ(Items(*D), std::vector<std::string>{A});
    EXPECT_TRUE(D->Checked(0));
  }
}

TEST(OutlookMail, ArgumentsAndSendAtOnce) {
  const std::vector<std::string> To{"a@example.org"}, Files{"/x/1.jpg", "/x/2 b.jpg"};
  EXPECT_EQ(MailComposerArgs("Hi", "", &To, &Files),
            (std::vector<std::string>{"xdg-email", "--utf8", "--subject", "Hi", "--attach", "/x/1.jpg", "--attach",
                                      "/x/2 b.jpg", "a@example.org"}));
  EXPECT_EQ(MailComposerArgs("", "", nullptr, nullptr), (std::vector<std::string>{"xdg-email", "--utf8"}));
  EXPECT_THROW(SendOutlookMail("", "", nullptr, &Files, false), EMailHandOver);
}

// zuz splits its one argument into existing files; a ";" inside a name
// survives, a piece naming no file is an error exit.
TEST(Zuz, SplitsIntoExistingFiles) {
  lmrtest::TempDir W;
  const std::string Rec = W.file("rec.sh"), Out = W.file("out.txt");
  lmrtest::WriteFileBytes(Rec, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + Out + "'\n");
  fs::permissions(Rec, fs::perms::owner_all);
  TEnv M("MAILER", Rec);
  const std::string A = W.file("a;b.jpg"), B = W.file("c.jpg");
  lmrtest::WriteFileBytes(A, "1");
  lmrtest::WriteFileBytes(B, "2");
  const std::string Zuz = std::string(LMR_BUILT_PROGRAM_DIR) + "/zuz";
  auto R = lmrtest::RunTool(Zuz, {A + ";" + B + ";"});
  EXPECT_EQ(R.exitCode, 0) << R.err;
  EXPECT_EQ(RecordedAttachments(Out), (std::vector<std::string>{A, B}));
  R = lmrtest::RunTool(Zuz, {W.file("nope.jpg") + ";"});
  EXPECT_EQ(R.exitCode, 2);
  EXPECT_NE(R.err.find("nope.jpg"), std::string::npos);
  R = lmrtest::RunTool(Zuz, {""});  // an empty list opens an empty mail
  EXPECT_EQ(R.exitCode, 0) << R.err;
}

}  // namespace
