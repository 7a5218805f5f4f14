// The resource section of Windows executable modules (programs and
// libraries in the PE32 or PE32+ layout), read as data: the module is never
// loaded or run, only its headers and its resource section are read.
//
// A module's resources form a three-level tree: resource types, the names
// of each type, and the languages of each name, whose leaves point at the
// bytes. The section that holds the tree is read into memory once (bounded
// by the limits record's largest resource block); the tree is then walked
// with every offset, relative address, size and entry count checked against
// that copy. Types and names list named entries first, in the file's order,
// then numbered ones ascending, one entry per identifier; each name keeps the
// bytes of one language: neutral, else US English (1033), else the first.
//
// Anything that is not such a module (an ELF library, a text file, a DOS
// program), or a module whose headers or tree are broken, gives an invalid
// section with a reason that says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/ielimitsrec.h"
#include "platform/rtl/rtlstreams.h"

// A type or name: a 16-bit number, or a name (UTF-8 text of the
// Windows-1252 name a system's 8-bit interface gives, characters outside
// that code page as '?').
struct TPEResourceId {
  bool Named = false;
  uint16_t Number = 0;
  std::string Name;
};

struct TPEResource {
  TPEResourceId Id;
  // Language of the chosen leaf (0: neutral).
  uint16_t Language = 0;
  // Where the bytes lie in the section copy; Readable is false when the
  // name has no language leaf or its leaf points outside the section.
  bool Readable = false;
  uint32_t Offset = 0;
  uint32_t Size = 0;
};

struct TPEResourceType {
  TPEResourceId Id;
  std::vector<TPEResource> Names;
};

class TPEResourceSection {
public:
  // An invalid section with no reason (a module not yet read).
  TPEResourceSection() = default;
  // Reads the module FileName; a failure's reason names the file.
  static TPEResourceSection FromFile(const std::string& FileName, const TIELimits& Limits);
  // Reads a module held in Stream (from its start).
  static TPEResourceSection FromStream(TStream& Stream, const TIELimits& Limits);

  bool Valid() const { return fValid; }
  // Why the module could not be read; "" when Valid.
  const std::string& Reason() const { return fReason; }
  // "PE32" or "PE32+" when Valid.
  const char* Layout() const { return fLayout; }
  const std::vector<TPEResourceType>& Types() const { return fTypes; }
  // The bytes of R (R.Size of them), valid while the section lives; null
  // when R is not readable.
  const uint8_t* Data(const TPEResource& R) const;

private:
  friend class TPEModuleReader;
  bool fValid = false;
  std::string fReason;
  const char* fLayout = "";
  std::vector<uint8_t> fBytes;
  std::vector<TPEResourceType> fTypes;
};
