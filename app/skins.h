// The skin manager: a skin is a Qt style sheet (".qss") applied to the whole
// application. Skins whose name ends in " (internal)" live in the program
// folder's Skins/; other names are looked for in SkinDirectory. The empty
// name, or a skin that cannot be found, leaves the platform's own style.
// The colours the windows take from a skin are given in the sheet as comment
// lines "/* @pcMainColor: #rrggbb */" (pcEditBG, pcEditText, ...).
#pragma once

#include <QColor>
#include <QDialog>
#include <QEvent>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

class QListWidget;
class QMenu;

constexpr const char* kInternalSkinSuffix = " (internal)";

class TsSkinManager : public QObject {
  Q_OBJECT
public:
  explicit TsSkinManager(const std::string& ProgramFolder, QObject* Owner = nullptr);

  std::string SkinDirectory;
  std::string SkinName;
  bool Active() const { return fActive; }
  // Switching on applies SkinName; switching off returns to the platform style.
  void SetActive(bool Value);
  // The applied skin's file ("" when none is applied).
  std::string SkinFile() const { return fFile; }
  // A colour of the applied skin (pcMainColor, pcEditBG, pcEditText,
  // pcSelectionBG_Focused, pcSelectionText_Focused, pcEditText_Highlight1,
  // GlobalColor, GlobalFontColor); Default when the skin names none.
  QColor Palette(const std::string& Name, const QColor& Default) const;
  // Every skin on offer: the internal ones, then those of SkinDirectory.
  QStringList SkinNames() const;
  // Runs after every change of skin.
  std::function<void()> OnAfterChange;
  // Asked for each popup menu of the application as it opens: whether it
  // draws a side line along its left edge, and the line's caption (written
  // upwards). Unassigned: no menu has one.
  std::function<void(QMenu* Menu, std::string& Caption, bool& UseExtraLine)> OnGetMenuExtraLineData;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // Gives the menu its side line (and the room for it) or takes it away.
  void UpdateSideLine(QMenu* Menu);
  std::string ResolveFile() const;
  void Apply();
  std::string fProgramFolder;
  std::string fFile;
  bool fActive = false;
  std::map<std::string, QColor> fColors;
};

// The skin selection: a list of SkinNames() with "no skin" first, each
// shown as SkinCaption gives it in the language of LangFile, the current
// skin selected.
class TSkinSelection : public QDialog {
  Q_OBJECT
public:
  TSkinSelection(TsSkinManager& Manager, const std::string& Current, const std::string& LangFile,
                 QWidget* Parent = nullptr);
  QListWidget* List;
  // The selected name ("" for no skin).
  std::string Chosen() const;
};

// The status bar's skin text in the language of LangFile: "Skin: <name>",
// "no skin" named as such.
std::string SkinStatusText(const std::string& SkinName, const std::string& LangFile);
// A skin's name as the windows show it in the language of LangFile (the
// empty name as "no skin", the program's own skins by the language's
// section SKINS); the stored name stays.
QString SkinCaption(const std::string& SkinName, const std::string& LangFile);

// Runs the skin selection modally: the chosen name, or Current when cancelled.
std::string SelectSkin(TsSkinManager& Manager, const std::string& Current, const std::string& LangFile,
                       QWidget* Parent);
