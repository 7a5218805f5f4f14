// Shared by the information tree's units (fImageInfo.cpp, fImageInfoMaker.cpp).
#pragma once

#include <memory>
#include <string>

#include "stringlist.h"

class QTreeWidget;
class QTreeWidgetItem;
class TMemIniFile;
struct TImageInfoSource;

namespace imageinfo {

// The language file, read once per refresh.
class TInfoTexts {
public:
  TInfoTexts();
  ~TInfoTexts();
  // The value of Key in section MESSAGES, "" when missing.
  std::string Msg(const std::string& Key) const;
  // The name=value lines of Section in file order (none when missing).
  void Section(const std::string& Name, TStringList& Lines) const;
  // The maker list ("canon=1", "nikon=2").
  const TStringList& Makers() const;

private:
  std::unique_ptr<TMemIniFile> fIni;
};

// Text of a number in the user's format: shortest form, the user's decimal
// separator (FloatToStr).
std::string FloatText(double Value);
// An 8-bit text of the file as UTF-8 (kept when it is UTF-8 already, else
// taken as the system code page).
std::string Text8(const std::string& S);

// Writes Value into column 1 of the Index-th child of Node; nothing when the
// node has no such row.
void SetRow(QTreeWidgetItem* Node, int Index, const std::string& Value);

// Property names of the state kept on the tree widget.
extern const char* const kPropMakerNotes;

// Chooses, builds and fills the maker-note node (root node 2).
void ShowMakerNotes(QTreeWidget& Tree, const TImageInfoSource& Src, const TInfoTexts& Texts);

}  // namespace imageinfo
