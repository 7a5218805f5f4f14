// Small routines shared by the windows: separated lists, file operations,
// version and locale, the upload-password scrambler, file names and file
// information, the video-extension test and the duration text. Loading this
// unit masks every floating-point exception of the process.
#pragma once

#include <cstdint>
#include <string>

#include "stringlist.h"

// Days since 1899-12-30, local time; the fraction is the time of day.
using TDateTime = double;

// Number of parts of Text separated by Separator (case-sensitive): 0 for a
// blank text, else 1 + the non-overlapping occurrences; -1 on an error.
int CountElements(const std::string& Text, const std::string& Separator);
// The N-th part (from 1): the empty text beyond the last part, "error" for
// N = 0 (after an information box) or an error.
std::string GetElement(const std::string& Text, const std::string& Separator, uint16_t N);
// One line per part in List; returns "" on success, "error" on failure.
std::string SplitToList(const std::string& Text, const std::string& Separator, TStringList& List);

// Copies or moves one file or folder to the full target name. An existing
// target is never replaced: with RenameOnCollision the copy gets the first
// free name "name (2).ext", "name (3).ext", ..., else the call fails. A move
// across file systems copies and then deletes the source. True on success.
bool ShellCopyFiles(const std::string& Source, const std::string& Target, bool RenameOnCollision);
bool ShellMoveFiles(const std::string& Source, const std::string& Target, bool RenameOnCollision);
// The two for a file (not a folder) and a Target the caller found free, in a
// folder that exists: the same copy or move without the checks before it (a
// target that appears meanwhile is still never replaced). On failure errno
// says why.
bool ShellCopyToFreeTarget(const std::string& Source, const std::string& Target);
bool ShellMoveToFreeTarget(const std::string& Source, const std::string& Target);
// Deletes exactly the named file (no trash, no wildcards). A name whose last
// part is "*.*" empties that folder (files and subfolders); the folder must be
// given as an absolute path. True on success.
bool ShellDeleteFiles(const std::string& Name);

// The program's version: four decimal numbers joined by ".".
std::string GetExeVersion();
// True while the main mouse button is down.
bool IsMouseButtonDown();
// The language part of the user's locale in upper case ("DE" for de_DE.UTF-8),
// or "" when the locale names no language (C, POSIX).
std::string GetLocaleLanguageCode();
// The same for a given locale name ("de-DE", "pt_BR.UTF-8", "fr").
std::string LanguageCodeOfLocaleName(const std::string& LocaleName);

std::string ScrambleText(const std::string& Text, uint16_t StartKey);
// "" when Text holds a pair that is not hexadecimal.
std::string UnscrambleText(const std::string& Text, uint16_t StartKey);

// The extension with its dot, or "" (a dot before the last "/", "\" or ":"
// does not count).
std::string ExtractFileExtW(const std::string& FileName);
// True when the name's extension (lower-cased, without dot) is one of the
// comma-separated List (lower case, without dots).
bool IsExtInList(const std::string& FileName, const std::string& List);

// Size of the file, or of the first entry matching "*" and "?" in the last
// part of the name when no entry has the exact name; -1 when none.
int64_t GetFileSizeByName(const std::string& FileName);
// Last-write time (local) of the same entry; 0 when none or the name is blank.
TDateTime GetFileDateByName(const std::string& FileName);

extern const char* const VideoExtensions;
bool IsVideoFile(const std::string& FileName);
// "hh:mm:ss" from microseconds; the hours may have more than two digits.
std::string FormatDuration(int64_t Microseconds);

// Masks all floating-point exceptions (invalid, denormal, division by zero,
// overflow, underflow, inexact); done once when the program starts.
void MaskFPUExceptions();
