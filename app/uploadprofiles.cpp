#include "uploadprofiles.h"

#include "inifiles.h"
#include "sharedroutines.h"
#include "sysutils.h"

const char* const kFtpProfilesSection = "FTPPROFILES";

namespace {
const char* const kSep = "@@@";
}

std::string FtpProfileValue(const TFtpProfile& P) {
  return P.Host + kSep + P.Port + kSep + P.User + kSep + ScrambleText(P.Password, kFtpPasswordKey) + kSep +
         (P.Sftp ? "1" : "0");
}

TFtpProfile ParseFtpProfileValue(const std::string& Value) {
  TStringList L;
  SplitToList(Value, kSep, L);
  TFtpProfile P;
  std::string* Fields[] = {&P.Host, &P.Port, &P.User};
  for (int i = 0; i < 3 && i < L.Count(); ++i) *Fields[i] = L[i];
  if (L.Count() > 3) P.Password = UnscrambleText(L[3], kFtpPasswordKey);
  P.Sftp = L.Count() > 4 && L[4] == "1";
  return P;
}

bool IsStorableProfileName(const std::string& Name) {
  const std::string T = Trim(Name);
  return !T.empty() && Name.find('=') == std::string::npos && T[0] != ';' && T[0] != '[' &&
         Name.find_first_of("\r\n") == std::string::npos;
}

int FindFtpProfile(const TStringList& Profiles, const std::string& Name) { return Profiles.IndexOfName(Name); }

int StoreFtpProfile(TStringList& Profiles, const std::string& Name, const TFtpProfile& P) {
  const std::string Line = Name + "=" + FtpProfileValue(P);
  int I = FindFtpProfile(Profiles, Name);
  if (I >= 0) {
    Profiles.SetStrings(I, Line);
    return I;
  }
  return Profiles.Add(Line);
}

void ReadFtpProfiles(const std::string& IniName, TStringList& Profiles) {
  Profiles.Clear();
  TMemIniFile Ini(IniName);
  Ini.ReadSectionValues(kFtpProfilesSection, Profiles);
}

void WriteFtpProfiles(const std::string& IniName, const TStringList& Profiles) {
  TMemIniFile Ini(IniName);
  Ini.EraseSection(kFtpProfilesSection);
  for (int i = 0; i < Profiles.Count(); ++i)
    Ini.AppendValue(kFtpProfilesSection, Profiles.Names(i), Profiles.ValueFromIndex(i));
  Ini.UpdateFile();
}

TPortText ParseUploadPort(const std::string& Text, int& Port) {
  const std::string T = Trim(Text);
  if (T.empty()) return TPortText::Blank;
  if (T.size() > 5) return TPortText::Invalid;
  int V = 0;
  for (char c : T) {
    if (c < '0' || c > '9') return TPortText::Invalid;
    V = V * 10 + (c - '0');
  }
  if (V < 1 || V > 65535) return TPortText::Invalid;
  Port = V;
  return TPortText::Valid;
}

// No entry chosen means the login folder itself (never the server's root).
std::string FtpRemoteName(const std::string& Entry, const std::string& LocalFile) {
  return (Entry.empty() ? "" : Entry + "/") + ExtractFileName(LocalFile);
}

std::string SftpRemoteName(const std::string& LoginFolder, const std::string& Entry, const std::string& LocalFile) {
  std::string Folder = LoginFolder;
  while (!Folder.empty() && Folder.back() == '/') Folder.pop_back();  // "/" itself too
  return Folder + "/" + (Entry.empty() ? "" : Entry + "/") + ExtractFileName(LocalFile);
}
