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
// True when every character of the UTF-8 text S has a Windows-1252 byte, so
// that Utf8ToAnsi loses nothing.
bool IsAnsiRepresentable(const std::string& S);

// Encodings of text files.
enum TTextEncoding { teUtf8, teUtf8Bom, teUtf16LE, teUtf16BE, teAnsi };

// A text file's bytes as UTF-8: a BOM selects UTF-8 or UTF-16 (LE/BE);
// without one the bytes are UTF-8 when valid, else Windows-1252. The encoding
// found goes to *Encoding when given.
std::string DecodeTextBytes(const std::string& Bytes, TTextEncoding* Encoding);
// UTF-8 text as the bytes of a file in Encoding (with its BOM).
std::string EncodeTextBytes(const std::string& Text, TTextEncoding Encoding);
