// Text conversions. Inside the program every text is UTF-8; "wide" texts are
// UTF-16 and "system code page" texts are Windows-1252.
#pragma once

#include <string>

std::u16string Utf8ToUtf16(const std::string& S);
std::string Utf16ToUtf8(const std::u16string& S);
// Little- or big-endian UTF-16 bytes (no BOM) to UTF-8.
std::string Utf16BytesToUtf8(const std::string& Bytes, bool BigEndian);
std::string Utf8ToUtf16Bytes(const std::string& S, bool BigEndian);

std::string AnsiToUtf8(const std::string& S);       // Windows-1252 -> UTF-8
std::string Utf8ToAnsi(const std::string& S);       // characters not in 1252 become '?'
bool IsValidUtf8(const std::string& S);
