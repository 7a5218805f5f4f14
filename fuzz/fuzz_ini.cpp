// TMemIniFile over a file holding the input: every section, key and value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "inifiles.h"
#include "stringlist.h"

namespace {

// One file per process, removed at exit.
struct TTempIni {
  std::string Path;
  TTempIni() {
    // mkstemp replaces the six X characters in place, so the name must be a writable array, not a
    // pointer to a literal.
    char Name[] = "/tmp/lmr-fuzz-ini-XXXXXX";
    int Fd = mkstemp(Name);
    if (Fd < 0) __builtin_trap();
    close(Fd);
    Path = Name;
  }
  ~TTempIni() { std::remove(Path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TTempIni Temp;
  // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
  FILE* F = std::fopen(Temp.Path.c_str(), "wb");
  if (!F) __builtin_trap();
  if (Size > 0 && std::fwrite(Data, 1, Size, F) != Size) __builtin_trap();
  // Closing flushes the buffered bytes; the reader below opens the file by its path.
  std::fclose(F);

  TMemIniFile Ini(Temp.Path);
  TStringList Sections;
  Ini.ReadSections(Sections);
  for (int s = 0; s < Sections.Count(); s++) {
    const std::string& Section = Sections[s];
    TStringList Keys, Values;
    Ini.ReadSection(Section, Keys);
    Ini.ReadSectionValues(Section, Values);
    for (int k = 0; k < Keys.Count(); k++) {
      Ini.ReadString(Section, Keys[k], "");
      Ini.ReadInteger(Section, Keys[k], 0);
      Ini.ReadBool(Section, Keys[k], false);
      Ini.ReadFloat(Section, Keys[k], 0.0);
      // No handler surrounds these reads, so an exception ends the run, as does a listed key that
      // cannot be found.
      if (!Ini.ValueExists(Section, Keys[k])) __builtin_trap();
    }
  }
  return 0;
}
