// The upload panel's connection profiles and the rules it applies to its
// fields, kept apart from the dialog so that they can be checked alone.
//
// A profile is one name=value line (in the dialog's list and, one key per
// profile, in section FTPPROFILES of the settings file): the value holds host,
// port, user, the scrambled password and the protocol ("1" SFTP, "0" FTP),
// joined by "@@@".
#pragma once

#include <cstdint>
#include <string>

#include "stringlist.h"

// The scrambler's start key for profile passwords. It never changes: every
// stored password depends on it.
constexpr uint16_t kFtpPasswordKey = 472;

extern const char* const kFtpProfilesSection;  // "FTPPROFILES"

struct TFtpProfile {
  std::string Host, Port, User, Password;
  bool Sftp = false;
};

std::string FtpProfileValue(const TFtpProfile& P);
// The fields present, in order; a value with fewer than five fields leaves the
// missing ones empty (and FTP). Only "1" in the fifth field selects SFTP.
TFtpProfile ParseFtpProfileValue(const std::string& Value);

// A name the settings file can hold as a key: not blank, no "=", not starting
// with ";" (a comment) or "[" (a section).
bool IsStorableProfileName(const std::string& Name);
// The first profile of that name (without regard to case), or -1.
int FindFtpProfile(const TStringList& Profiles, const std::string& Name);
// Replaces the profile of that name in place, or appends it; its index.
int StoreFtpProfile(TStringList& Profiles, const std::string& Name, const TFtpProfile& P);

// Every line of the section, in file order (empty list when none).
void ReadFtpProfiles(const std::string& IniName, TStringList& Profiles);
// Replaces the section by the list (no section for an empty list) and writes
// the file.
void WriteFtpProfiles(const std::string& IniName, const TStringList& Profiles);

// The port field: Blank keeps the client's current port, Valid sets Port
// (1 to 65535), Invalid is anything else (no wrap-around of large numbers).
enum class TPortText { Blank, Valid, Invalid };
TPortText ParseUploadPort(const std::string& Text, int& Port);

// Remote names of an uploaded file in the chosen entry of the login folder
// (the login folder itself when no entry is chosen):
// FTP takes a path relative to the login folder, SFTP the login folder's
// canonical path joined with the entry and the file's bare name.
std::string FtpRemoteName(const std::string& Entry, const std::string& LocalFile);
std::string SftpRemoteName(const std::string& LoginFolder, const std::string& Entry, const std::string& LocalFile);
