// The upload profiles and the field rules of the upload panel.
#include <gtest/gtest.h>

#include "inifiles.h"
#include "sharedroutines.h"
#include "testsupport.h"
#include "uploadprofiles.h"

namespace {

// Checks reading a stored value and writing one. Most rows scramble the password with the
// program's own routine and so test the splitting; the fixed hexadecimal text pins the scrambling
// itself.
TEST(UploadProfiles, ValuesAndTheirFields) {
  const std::string Pw = ScrambleText("s3cret", kFtpPasswordKey);
  struct Row { const char* Case; std::string Value; TFtpProfile Want; };
  // Just the exact text "1" as fifth field means SFTP; "2", nothing and " 1" give FTP. A password
  // that is not hexadecimal comes out empty, and the field after it is still read.
  const Row Rows[] = {
      {"FTP with port", "ftp.example.org@@@2121@@@anna@@@" + Pw + "@@@0", {"ftp.example.org", "2121", "anna", "s3cret", false}},
      {"SFTP, empty port", "host@@@@@@bob@@@" + Pw + "@@@1", {"host", "", "bob", "s3cret", true}},
      {"protocol 2 is FTP", "h@@@1@@@u@@@" + Pw + "@@@2", {"h", "1", "u", "s3cret", false}},
      {"protocol blank is FTP", "h@@@1@@@u@@@" + Pw + "@@@", {"h", "1", "u", "s3cret", false}},
      {"protocol ' 1' is FTP", "h@@@1@@@u@@@" + Pw + "@@@ 1", {"h", "1", "u", "s3cret", false}},
      // Values with fewer than five fields (not written by the dialog).
      {"four fields", "h@@@22@@@u@@@" + Pw, {"h", "22", "u", "s3cret", false}},
      {"two fields", "h@@@22", {"h", "22", "", "", false}},
      {"one field", "h", {"h", "", "", "", false}},
      {"nothing", "", {"", "", "", "", false}},
      {"password not hexadecimal", "h@@@22@@@u@@@XYZ@@@1", {"h", "22", "u", "", true}},
      // A line as an older settings file holds it, scrambled independently.
      {"older settings line", "ftp.example.org@@@21@@@anna@@@511AAA3C5101F6F586@@@0",
       {"ftp.example.org", "21", "anna", "Passwort!", false}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Case);
    // Parsing has no error result: missing fields come out empty and the protocol falls back to
    // FTP.
    TFtpProfile P = ParseFtpProfileValue(R.Value);
    EXPECT_EQ(P.Host, R.Want.Host);
    EXPECT_EQ(P.Port, R.Want.Port);
    EXPECT_EQ(P.User, R.Want.User);
    EXPECT_EQ(P.Password, R.Want.Password);
    EXPECT_EQ(P.Sftp, R.Want.Sftp);
  }
  // Written form: the fields joined, the password in upper-case hexadecimal.
  EXPECT_EQ(FtpProfileValue({"host", "", "bob", "Passwort!", true}), "host@@@@@@bob@@@511AAA3C5101F6F586@@@1");
  // An empty password is written as an empty field, so six @ stand before the protocol digit.
  EXPECT_EQ(FtpProfileValue({"h", "21", "u", "", false}), "h@@@21@@@u@@@@@@0");
}

TEST(UploadProfiles, NamesStoreAndOrder) {
  struct Row { const char* Name; bool Ok; };
  // "=" is refused anywhere in a name, but ";" and "[" just at its start: "x;y" and "x[1]" pass.
  // Leading blanks do not hide a bracket, so " [x" is refused.
  const Row Names[] = {{"Home", true},  {"my server 2", true}, {"Ünïcødé", true}, {"", false},
                       {"   ", false},   {"a=b", false},       {"=", false},       {";comment", false},
                       {"[SECTION]", false}, {" [x", false},   {"x;y", true},      {"x[1]", true}};
  for (const auto& R : Names) EXPECT_EQ(IsStorableProfileName(R.Name), R.Ok) << R.Name;

  TStringList L;
  // The result is the profile's position in the list: a new name goes to the end, a known one
  // keeps its place.
  EXPECT_EQ(StoreFtpProfile(L, "Home", {"a", "21", "u", "p", false}), 0);
  EXPECT_EQ(StoreFtpProfile(L, "Work", {"b", "", "v", "q", true}), 1);
  EXPECT_EQ(StoreFtpProfile(L, "Third", {"c", "", "w", "r", false}), 2);
  // The same name, in other case: replaced in place, the order stays.
  EXPECT_EQ(StoreFtpProfile(L, "WORK", {"b2", "22", "v", "q", true}), 1);
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(L.Names(0), "Home");
  EXPECT_EQ(L.Names(1), "WORK");
  EXPECT_EQ(ParseFtpProfileValue(L.ValueFromIndex(1)).Host, "b2");
  EXPECT_EQ(L.Names(2), "Third");
  // Finding ignores case as storing does, and -1 reports an unknown name.
  EXPECT_EQ(FindFtpProfile(L, "third"), 2);
  EXPECT_EQ(FindFtpProfile(L, "nobody"), -1);
}

// Checks that the profiles survive a trip through the settings file and that the other sections
// are left alone.
TEST(UploadProfiles, SettingsSection) {
  lmrtest::TempDir Dir;
  const std::string Ini = Dir.file("MORVALMR.ini");
  // The profiles stand between two other sections, so a write that reaches too far in either
  // direction would show.
  lmrtest::WriteFileBytes(Ini, std::string("[GENERAL]\nMode=2\n[FTPPROFILES]\nOld=ftp.example.org@@@21@@@anna@@@"
                                           "511AAA3C5101F6F586@@@0\nShort=h@@@22\n[CONTUPLOAD]\n1=/a.jpg\n"));
  TStringList L;
  ReadFtpProfiles(Ini, L);
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(ParseFtpProfileValue(L.Values("Old")).Password, "Passwort!");
  StoreFtpProfile(L, "New", {"n", "", "x", "pw", true});
  // Removes Short, so the list now holds Old and New.
  L.Delete(1);
  WriteFtpProfiles(Ini, L);
  TStringList Back;
  ReadFtpProfiles(Ini, Back);
  // Short must be gone from the file too: writing replaces the section's old lines instead of
  // merging with them.
  ASSERT_EQ(Back.Count(), 2);
  EXPECT_EQ(Back.Names(0), "Old");
  EXPECT_EQ(Back.Names(1), "New");
  EXPECT_EQ(ParseFtpProfileValue(Back.Values("New")).Password, "pw");
  TMemIniFile F(Ini);
  EXPECT_EQ(F.ReadString("GENERAL", "Mode", ""), "2");
  EXPECT_EQ(F.ReadString("CONTUPLOAD", "1", ""), "/a.jpg");
  // No profiles: no section.
  WriteFtpProfiles(Ini, TStringList());
  EXPECT_FALSE(TMemIniFile(Ini).SectionExists("FTPPROFILES"));
}

TEST(UploadProfiles, PortFieldAndRemoteNames) {
  struct Row { const char* Text; TPortText Want; int Port; };
  // Valid ports run from 1 to 65535, with blanks around the number allowed. 99999999999 does not
  // fit a 32-bit int and must be refused, not wrapped into range.
  const Row Rows[] = {{"abc", TPortText::Invalid, 7},    {"", TPortText::Blank, 7},
                      {"   ", TPortText::Blank, 7},      {"65536", TPortText::Invalid, 7},
                      {"0", TPortText::Invalid, 7},      {"-1", TPortText::Invalid, 7},
                      {"99999999999", TPortText::Invalid, 7}, {"21x", TPortText::Invalid, 7},
                      {"21", TPortText::Valid, 21},      {" 2222 ", TPortText::Valid, 2222},
                      {"65535", TPortText::Valid, 65535}, {"1", TPortText::Valid, 1}};
  for (const auto& R : Rows) {
    // Starts at 7 so that the table can show that blank and invalid texts leave the caller's port
    // as it was.
    int Port = 7;
    EXPECT_EQ(ParseUploadPort(R.Text, Port), R.Want) << R.Text;
    EXPECT_EQ(Port, R.Port) << R.Text;
  }
  // The FTP name is relative to the login folder, while the SFTP name starts with that folder's
  // full path. Both take just the file name from the local path.
  EXPECT_EQ(FtpRemoteName("pics", "/home/me/b.jpg"), "pics/b.jpg");
  EXPECT_EQ(SftpRemoteName("/home/u", "pics", "/home/me/b.jpg"), "/home/u/pics/b.jpg");
  // A login folder that already ends in a slash, here "/" and below "/srv/", must not give a
  // double slash.
  EXPECT_EQ(SftpRemoteName("/", "pics", "/home/me/b.jpg"), "/pics/b.jpg");
  EXPECT_EQ(SftpRemoteName("/srv/", "a b", "/x/#1.jpg"), "/srv/a b/#1.jpg");
  // No entry chosen: the login folder itself.
  EXPECT_EQ(FtpRemoteName("", "/home/me/b.jpg"), "b.jpg");
  EXPECT_EQ(SftpRemoteName("/home/u", "", "/home/me/b.jpg"), "/home/u/b.jpg");
}

}  // namespace
