// File, path and number routines. Paths use "/" as separator.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "rtlexcept.h"

constexpr char PathDelim = '/';

std::string ExtractFilePath(const std::string& FileName);   // with trailing "/"
std::string ExtractFileDir(const std::string& FileName);    // without trailing "/"
std::string ExtractFileName(const std::string& FileName);
std::string ExtractFileExt(const std::string& FileName);    // with the dot, "" when none
std::string ChangeFileExt(const std::string& FileName, const std::string& Extension);
std::string IncludeTrailingPathDelimiter(const std::string& S);
std::string ExcludeTrailingPathDelimiter(const std::string& S);
std::string ExpandFileName(const std::string& FileName);

bool FileExists(const std::string& FileName);       // a regular file (or a link to one)
bool DirectoryExists(const std::string& Name);
bool ForceDirectories(const std::string& Dir);
bool DeleteFile(const std::string& FileName);        // exactly that file, no wildcards
bool RenameFile(const std::string& OldName, const std::string& NewName);
// The program folder, with a trailing "/": where the program's own shared
// libraries and data lie. The folder set by IESetProgramFolder, else the
// environment's LMR_PROGRAM_DIR, else the executable's folder.
std::string IEProgramFolder();
void IESetProgramFolder(const std::string& Folder);

int64_t FileSizeOf(const std::string& FileName);     // -1 when missing
// Count bytes from In's position onto Out's (both advance): inside the kernel
// where it can (on one file system without the bytes coming up to this
// process), else through a buffer. Returns the bytes copied, fewer than Count
// when In ends first; -1 (errno set) on an error.
int64_t IECopyFileBytes(int In, int Out, uint64_t Count);
bool FileAge(const std::string& FileName, std::time_t& Time);  // modification time
// Whether two names reach one existing file (another spelling, a symbolic or
// hard link); false when either is missing.
bool SameFile(const std::string& A, const std::string& B);

// ASCII case handling, as the image library compares extensions and names.
std::string UpperCase(const std::string& S);
std::string LowerCase(const std::string& S);
bool SameText(const std::string& A, const std::string& B);
int CompareText(const std::string& A, const std::string& B);
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);

std::string IntToStr(int64_t Value);
std::string IntToHex(uint64_t Value, int Digits);
// Decimal, or hexadecimal with "$", "0x" or "0X"; surrounding blanks allowed.
bool TryStrToInt(const std::string& S, int& Value);
bool TryStrToInt64(const std::string& S, int64_t& Value);
int StrToIntDef(const std::string& S, int Default);
int StrToInt(const std::string& S);                   // raises EConvertError
bool TryStrToFloat(const std::string& S, double& Value); // '.' as decimal separator
std::string FloatToStr(double Value);
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
