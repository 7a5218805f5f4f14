/*
 * Puts the texts of an INI-style language file into forms, messages, file dialog filters and
 * dates. TranslateForm walks the registered components of a form and finds each one's section by
 * name. It passes the section's Kind number to ApplyKind, whose cases copy the keys into the
 * widget directly or through the small Apply helpers. The lookups for single messages, names and
 * sections open the file anew on each call, so no parsed file is shared between them. UseQtTexts
 * sets the default locale that DateTimeToText reads later, so the language has to be chosen before
 * such dates are formatted.
 */
#include "langtexts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QDate>
#include <QLocale>
#include <QTime>
#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "inifiles.h"
#include "msgboxes.h"
#include "sysutils.h"
#include "uicontrols.h"
#include "uiforms.h"

namespace {

// Reported for a blank key or section, an empty file name or a missing file. It cannot come from
// the language file, because that file may be the very thing that is not there.
const char* const kInvalidParams = "FEHLER: ungültige Parameter bei Suche nach Message";
const char* const kCRLF = "\r\n";

using CC = TComponentClass;

// Reads the keys of one section.
class TSection {
public:
  // Only a reference to Ini is kept, so a section must not outlive its file object. TranslateForm
  // builds one as a temporary for a single ApplyKind call.
  TSection(const TMemIniFile& Ini, std::string Name) : fIni(Ini), fName(std::move(Name)) {}
  std::string Str(const std::string& Key, const std::string& Default = std::string()) const {
    return fIni.ReadString(fName, Key, Default);
  }
  QString Q(const std::string& Key, const std::string& Default = std::string()) const { return QStr(Str(Key, Default)); }
  int Int(const std::string& Key, int Default) const { return fIni.ReadInteger(fName, Key, Default); }
  // Value is written only when the result is true. Blanks alone count as no text, but a text that
  // has other characters is handed over untrimmed.
  bool NotBlank(const std::string& Key, QString& Value) const {
    std::string S = Str(Key);
    if (Trim(S).empty()) return false;
    Value = QStr(S);
    return true;
  }

private:
  const TMemIniFile& fIni;
  std::string fName;
};

// Never returns null: a component of another class ends in an exception, which is why callers use
// the result without a test.
template <class T> T* Obj(const TComponent& C) {
  T* O = C.As<T>();
  if (!O) throw EInvalidCast("Invalid class typecast: " + C.Name());
  return O;
}

// A QAction is not a QWidget, so it is tried first. It gets the status tip as well as the tooltip.
// A section without the hint key yields an empty string, which clears a designed hint.
void SetHint(const TComponent& C, const QString& Hint) {
  if (auto* A = C.As<QAction>()) {
    A->setToolTip(Hint);
    A->setStatusTip(Hint);
  } else {
    Obj<QWidget>(C)->setToolTip(Hint);
  }
}

// The bound label's caption from Key: Always, or only when the label is active.
void SetBoundLabel(const TComponent& C, const TSection& S, const std::string& Key, bool Always) {
  // Without a bound label there is nothing to do. Where one is set, a missing key empties its
  // caption, since Q falls back to an empty string.
  QLabel* L = C.BoundLabel();
  if (!L || (!Always && !C.BoundLabelActive())) return;
  L->setText(S.Q(Key));
}

// The item list keys (ItemCount, Item1..n); false when the designed items stay.
bool ReadItems(const TSection& S, QStringList& Items) {
  // ItemCount=3 reads Item1, Item2 and Item3. A missing number in between still adds an empty
  // entry, so later items keep their index.
  int N = S.Int("ItemCount", 0);
  if (N < 1) return false;
  for (int k = 1; k <= N; ++k) Items << S.Q("Item" + std::to_string(k));
  return true;
}

// After replacing the items: the index selected before stays, else the
// section's ItemIndex.
int KeptIndex(int Before, const TSection& S) { return Before != -1 ? Before : S.Int("ItemIndex", -1); }

// Replaces the entries of a combo box without telling its change handlers. When the section lists
// no items, the designed ones stay and ItemIndex is used only if nothing is selected yet.
void ApplyComboItems(QComboBox* Box, const TSection& S, bool WithIndex) {
  QStringList Items;
  if (!ReadItems(S, Items)) {
    if (WithIndex && Box->currentIndex() == -1) {
      QSignalBlocker B(Box);
      Box->setCurrentIndex(S.Int("ItemIndex", -1));
    }
    return;
  }
  QSignalBlocker B(Box);
  // Has to be read before clear(), which resets the index to -1. With index 2 selected and four
  // new items, entry 2 is selected again in the new language.
  int Before = Box->currentIndex();
  Box->clear();
  Box->addItems(Items);
  // Set explicitly even for -1, because filling an empty combo box may select its first entry by
  // itself.
  Box->setCurrentIndex(WithIndex ? KeptIndex(Before, S) : -1);
}

// Unlike the combo box, a list does not get its selection back: clear() drops it, and the entries
// of a checkable list all start unchecked.
void ApplyListItems(QListWidget* List, const TSection& S, bool Checkable) {
  QStringList Items;
  if (!ReadItems(S, Items)) return;
  QSignalBlocker B(List);
  List->clear();
  for (const QString& T : Items) {
    // Passing List as the parent appends the item and makes the list its owner.
    auto* It = new QListWidgetItem(T, List);
    if (Checkable) {
      It->setFlags(It->flags() | Qt::ItemIsUserCheckable);
      It->setCheckState(Qt::Unchecked);
    }
  }
}

// A single line is stored under Caption, several under numbered keys. CaptionCount=3 joins
// Caption1, Caption2 and Caption3 with line breaks, and Caption itself is then not read.
void ApplyCaptionLines(QLabel* L, const TSection& S) {
  int N = S.Int("CaptionCount", 1);
  if (N < 2) {
    L->setText(S.Q("Caption"));
    return;
  }
  std::string Text = S.Str("Caption1");
  for (int k = 2; k <= N; ++k) Text += kCRLF + S.Str("Caption" + std::to_string(k));
  L->setText(QStr(Text));
}

// A button, radio button or speed button linked to an action shows the
// action's texts; only an unlinked one takes the section's.
void ApplyButton(const TComponent& C, const TSection& S, const char* HintKey) {
  if (C.Action()) return;
  auto* B = Obj<QAbstractButton>(C);
  B->setText(S.Q("Caption"));
  B->setToolTip(S.Q(HintKey));
}

// A QTabWidget keeps its pages in an inner stacked widget, so the tab widget is two parents above
// the page. The tab's text and hint belong to the tab widget and are set by index; the page gets
// the hint too.
void SetTabSheet(const TComponent& C, const TSection& S) {
  auto* Page = Obj<QWidget>(C);
  auto* Tabs = Page->parentWidget() ? qobject_cast<QTabWidget*>(Page->parentWidget()->parentWidget()) : nullptr;
  if (!Tabs) throw EInvalidCast("Invalid class typecast: " + C.Name());
  int I = Tabs->indexOf(Page);
  Tabs->setTabText(I, S.Q("Caption"));
  Tabs->setTabToolTip(I, S.Q("HINT"));
  Page->setToolTip(S.Q("HINT"));
}

void ApplyListView(const TComponent& C, const TSection& S) {
  auto* View = Obj<QTreeWidget>(C);
  int Cols = S.Int("ColCount", 0);
  for (int k = 0; k < Cols; ++k) {
    // Columns are counted from 0 but their keys from 1, so COL1 fills column 0. A ColCount larger
    // than the view's column count ends the translation with an exception, whereas ApplyStringGrid
    // ignores the surplus.
    if (k >= View->columnCount()) throw EListError("List index out of bounds (" + std::to_string(k) + ")");
    View->headerItem()->setText(k, S.Q("COL" + std::to_string(k + 1)));
  }
  int Rows = S.Int("RowCount", 0);
  if (Rows >= 1) {
    // clear() removes the rows but leaves the header texts set above. The blocker keeps selection
    // handlers from running while the rows are exchanged.
    QSignalBlocker B(View);
    View->clear();
    for (int k = 1; k <= Rows; ++k) new QTreeWidgetItem(View, QStringList{S.Q("ROW" + std::to_string(k))});
  }
  SetBoundLabel(C, S, "BoundLabel", true);
}

// The grid's fixed first row is its header row.
void ApplyStringGrid(const TComponent& C, const TSection& S) {
  auto* Grid = Obj<QTableWidget>(C);
  int Cols = S.Int("ColCount", 0);
  // The grid takes ownership of each new header item and deletes the one it replaces. Columns
  // beyond the grid's own count are skipped.
  for (int k = 0; k < Cols && k < Grid->columnCount(); ++k)
    Grid->setHorizontalHeaderItem(k, new QTableWidgetItem(S.Q("COL" + std::to_string(k + 1))));
}

// Here an empty or missing key keeps the designed text, for captions and hints alike. Keys count
// from 1 and the bar's items from 0, so ItemCaption1 goes to Item(0).
void ApplyTitleBar(const TComponent& C, const TSection& S) {
  auto* Bar = Obj<TTitleBar>(C);
  int N = S.Int("ItemCount", 0);
  for (int k = 1; k <= N; ++k) {
    QString Caption = S.Q("ItemCaption" + std::to_string(k));
    if (!Caption.isEmpty()) Bar->Item(k - 1)->setText(Caption);
    QString Hint = S.Q("ItemHint" + std::to_string(k));
    if (!Hint.isEmpty()) Bar->Item(k - 1)->setToolTip(Hint);
  }
}

// The slider takes its captions and is repainted; its state is left alone, so
// no change handler runs.
void ApplySlider(const TComponent& C, const TSection& S) {
  auto* Sl = Obj<TSlider>(C);
  Sl->setText(S.Q("Caption"));
  // Only the two state captions have a fallback text; a missing Caption or HINT leaves that
  // property empty.
  Sl->SetCaptionOff(S.Q("CaptionOff", "Off"));
  Sl->SetCaptionOn(S.Q("CaptionOn", "On"));
  Sl->setToolTip(S.Q("HINT"));
  SetBoundLabel(C, S, "BoundLabel", false);
  Sl->update();
}

// Applies the keys of Kind; false when Kind is not one of the table.
bool ApplyKind(int Kind, const TComponent& C, const TComponent& Form, const TSection& S) {
  QString T;
  // Kind comes from the language file, so each case except 11 names the component class it expects
  // through Require before it changes a widget. Case 11 is the form itself and works on Form
  // instead of C. Kinds that share a body differ in that class and in small details such as the
  // bound label.
  switch (Kind) {
    case 1:
      C.Require(CC::TsLabel);
      ApplyCaptionLines(Obj<QLabel>(C), S);
      SetHint(C, S.Q("HINT"));
      return true;
    case 2:
    case 29:
      C.Require(CC::TsEdit);
      // A blank Text keeps what the edit field holds now, so translating a form does not wipe its
      // contents.
      if (S.NotBlank("Text", T)) Obj<QLineEdit>(C)->setText(T);
      SetHint(C, S.Q("HINT"));
      SetBoundLabel(C, S, "BoundLabel", true);
      return true;
    case 3:
      C.Require(CC::TsPanel);
      Obj<TPanel>(C)->SetCaption(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      return true;
    case 4: C.Require(CC::TsButton); ApplyButton(C, S, "HINT"); return true;
    case 5:
      C.Require(CC::TsCheckBox);
      Obj<QAbstractButton>(C)->setText(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      return true;
    case 6: C.Require(CC::TsRadioButton); ApplyButton(C, S, "HINT"); return true;
    case 7:
    case 49:
      C.Require(Kind == 7 ? CC::TsGroupBox : CC::TGroupBox);
      Obj<QGroupBox>(C)->setTitle(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      return true;
    case 8: {
      C.Require(CC::TsRadioGroup);
      auto* G = Obj<TRadioGroup>(C);
      G->setTitle(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      QStringList Items;
      // Stays in force until the return, so it covers both the new items and the index that is set
      // after them.
      QSignalBlocker B(G);
      if (ReadItems(S, Items)) {
        // Taken before SetItems, so that the user's choice survives a change of language;
        // ItemIndex from the file counts only when nothing was chosen.
        int Before = G->ItemIndex();
        G->SetItems(Items);
        G->SetItemIndex(KeptIndex(Before, S));
      } else if (G->ItemIndex() == -1) {
        G->SetItemIndex(S.Int("ItemIndex", -1));
      }
      return true;
    }
    case 9:
    case 10: {
      C.Require(Kind == 9 ? CC::TMenuItem : CC::TAction);
      auto* A = Obj<QAction>(C);
      A->setText(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      return true;
    }
    case 11: {
      auto* F = Obj<QWidget>(Form);
      F->setWindowTitle(S.Q("Caption"));
      F->setToolTip(S.Q("HINT"));
      return true;
    }
    case 12: C.Require(CC::TFrame); SetHint(C, S.Q("HINT")); return true;
    case 13: {
      C.Require(CC::TsMemo);
      auto* M = Obj<QPlainTextEdit>(C);
      SetHint(C, S.Q("HINT"));
      int N = S.Int("RowCount", 0);
      // Without rows in the section the memo keeps its present text; otherwise Row1 to the last
      // row replace it completely.
      if (N >= 1) {
        QStringList Rows;
        for (int k = 1; k <= N; ++k) Rows << S.Q("Row" + std::to_string(k));
        M->setPlainText(Rows.join(QLatin1Char('\n')));
      }
      SetBoundLabel(C, S, "BoundLabel", false);
      return true;
    }
    case 14:
    case 50:
      C.Require(Kind == 14 ? CC::TsComboBox : CC::TComboBox);
      SetHint(C, S.Q("HINT"));
      ApplyComboItems(Obj<QComboBox>(C), S, true);
      if (Kind == 14) SetBoundLabel(C, S, "BoundLabel", false);
      return true;
    case 15:
    case 16:
      C.Require(Kind == 15 ? CC::TsListBox : CC::TsCheckListBox);
      SetHint(C, S.Q("HINT"));
      ApplyListItems(Obj<QListWidget>(C), S, Kind == 16);
      if (Kind == 15) SetBoundLabel(C, S, "BoundLabel", true);
      return true;
    case 17: C.Require(CC::TsPageControl); SetHint(C, S.Q("HINT")); return true;
    case 18: C.Require(CC::TsTabSheet); SetTabSheet(C, S); return true;
    case 19: C.Require(CC::TsListView); ApplyListView(C, S); return true;
    case 20: C.Require(CC::TsBitBtn); ApplyButton(C, S, "HINT"); return true;
    case 21:
      C.Require(CC::TsSpinEdit);
      SetHint(C, S.Q("HINT"));
      SetBoundLabel(C, S, "BoundLabelCaption", false);
      return true;
    case 22: {
      C.Require(CC::TsDecimalSpinEdit);
      auto* Spin = Obj<QDoubleSpinBox>(C);
      // The line edit of a spin box is not publicly accessible in Qt, so it is looked up as a
      // child object.
      if (auto* E = Spin->findChild<QLineEdit*>()) E->setText(S.Q("Text"));
      SetHint(C, S.Q("HINT"));
      SetBoundLabel(C, S, "BoundLabelCaption", false);
      return true;
    }
    case 23:
    case 34:
      C.Require(Kind == 23 ? CC::TsOpenDialog : CC::TsPathDialog);
      Obj<QFileDialog>(C)->setWindowTitle(S.Q("Caption"));
      return true;
    case 25:
      C.Require(CC::TsDirectoryEdit);
      Obj<TDirectoryEdit>(C)->SetDialogText(S.Q("DialogText"));
      SetHint(C, S.Q("Hint"));
      return true;
    case 26: C.Require(CC::TsTrackBar); SetHint(C, S.Q("Hint")); return true;
    case 27: C.Require(CC::TsSpeedButton); ApplyButton(C, S, "Hint"); return true;
    case 28: C.Require(CC::TsTitleBar); ApplyTitleBar(C, S); return true;
    case 30: C.Require(CC::TsSlider); ApplySlider(C, S); return true;
    case 35:
    case 38:
      C.Require(Kind == 35 ? CC::TsColorBox : CC::TsFontComboBox);
      SetBoundLabel(C, S, "BoundLabel", true);
      return true;
    case 36: C.Require(CC::TStringGrid); ApplyStringGrid(C, S); return true;
    case 37: C.Require(CC::TsColorSelect); Obj<QAbstractButton>(C)->setText(S.Q("Caption")); return true;
    case 39: {
      C.Require(CC::TsWebLabel);
      auto* L = Obj<TWebLabel>(C);
      L->setText(S.Q("Caption"));
      L->setToolTip(S.Q("Hint"));
      L->SetURL(S.Q("URL"));
      return true;
    }
    case 43:
      C.Require(CC::TsRollOutPanel);
      Obj<QGroupBox>(C)->setTitle(S.Q("Caption"));
      SetHint(C, S.Q("Hint"));
      return true;
    case 44:
      C.Require(CC::TSearchBox);
      Obj<QLineEdit>(C)->setText(S.Q("Text"));
      SetHint(C, S.Q("Hint"));
      return true;
    case 47:
      C.Require(CC::TLabel);
      Obj<QLabel>(C)->setText(S.Q("Caption"));
      SetHint(C, S.Q("HINT"));
      return true;
    case 48: C.Require(CC::TButton); ApplyButton(C, S, "HINT"); return true;
    case 51:
      C.Require(CC::TsEditLabel);
      if (S.NotBlank("Caption", T)) Obj<QLabel>(C)->setText(T);
      SetHint(C, S.Q("HINT"));
      return true;
    case 52: {
      C.Require(CC::TsDateEdit);
      auto* D = Obj<QDateEdit>(C);
      if (S.NotBlank("Text", T)) {
        // The text must fit the widget's own display format. With dd.MM.yyyy, 31.12.2020 is taken,
        // while 2020-12-31 gives an invalid date and the present one stays.
        QDate Date = QDate::fromString(T.trimmed(), D->displayFormat());
        if (Date.isValid()) D->setDate(Date);
      }
      SetHint(C, S.Q("HINT"));
      SetBoundLabel(C, S, "BoundLabel", true);
      return true;
    }
    default:
      // Nothing has been changed at this point; TranslateForm turns the false into a "not found"
      // line for the section.
      return false;
  }
}

// The first line gets no break in front of it, so the collected text never starts with an empty
// line.
std::string Join(const std::string& A, const std::string& Line) { return A.empty() ? Line : A + kCRLF + Line; }

}  // namespace

// Returns an empty string both on failure and for a key the file does not have. Only a failure is
// shown, and only when ShowError is set, so callers that need a text must test for an empty
// result.
std::string GetLangMessage(const std::string& Key, const std::string& FileName, bool ShowError) {
  std::string Result, Error;
  if (Trim(Key).empty() || FileName.empty() || !FileExists(FileName)) {
    Error = kInvalidParams;
  } else {
    try {
      TMemIniFile Ini(FileName);
      Result = Ini.ReadString("MESSAGES", Key, "");
    } catch (const std::exception& E) {
      Result.clear();
      Error = std::string("FEHLER: ") + kCRLF + E.what();
    }
  }
  if (ShowError && !Error.empty()) ShowErrorMessage(Error, 0);
  return Result;
}

// Chooses the text shown when a file could not be changed: the translated read-only message if
// that is the cause, otherwise Why as given.
std::string ChangeFailureText(const std::string& FileName, const std::string& Why, const std::string& LangFile) {
  // Read-only as the image library's rewrites judge it: no write bit (which
  // does not stop the administrator's writes), or no write access.
  struct stat St;
  // A file that is missing, cannot be examined or is not a regular file is not judged read-only,
  // so the original reason stands.
  if (FileName.empty() || ::stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return Why;
  // Both conditions must hold for the file to count as writable. Mode 0444 is read-only even for
  // root, for whom access() succeeds; mode 0644 owned by somebody else is read-only because
  // access() fails.
  if ((St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(FileName.c_str(), W_OK) == 0) return Why;
  const std::string Text = GetLangMessage("MsgFileReadOnly", LangFile, false);
  // A language file without this message must not hide the reason, so Why is used again.
  return Text.empty() ? Why : Text;
}

// True means that the file was read, not that the section held any lines.
bool ReadLangSection(const std::string& Section, const std::string& FileName, TStringList& List, bool ShowError) {
  bool Ok = false;
  std::string Error;
  if (Trim(Section).empty() || FileName.empty() || !FileExists(FileName)) {
    Error = kInvalidParams;
  } else {
    try {
      TMemIniFile Ini(FileName);
      // Read into a local list first: if reading throws, the caller's List still has its old
      // contents.
      TStringList Lines;
      Ini.ReadSectionValues(Section, Lines);
      List.Assign(Lines);
      Ok = true;
    } catch (const std::exception& E) {
      Error = std::string("FEHLER: ") + kCRLF + E.what();
    }
  }
  if (ShowError && !Error.empty()) ShowErrorMessage(Error, 0);
  return Ok;
}

// Errors are gathered and shown once at the end. Components translated before an exception keep
// their new texts, as nothing is rolled back.
void TranslateForm(QWidget* Form, const std::string& FileName, bool ShowError) {
  std::string Error;
  if (!Form || FileName.empty() || !FileExists(FileName)) {
    Error = kInvalidParams;
  } else {
    std::unique_ptr<TMemIniFile> Ini;
    THourglass Cursor;
    try {
      Ini = std::make_unique<TMemIniFile>(FileName);
      const std::string FormName = StdStr(Form->objectName());
      TFormComponents* Registry = TFormComponents::Find(Form);
      // A form without a registry is still handled: Count is 0 and the loop runs once, for the
      // form's own section.
      const int Count = Registry ? Registry->ComponentCount() : 0;
      const TComponent FormComponent(Form, CC::TForm);
      // Runs one step past the components, and that last step is the form. With two components A
      // and B on a form named F, the sections are F.A, F.B and then F.
      for (int i = 0; i <= Count; ++i) {
        const TComponent& C = i < Count ? Registry->Components(i) : FormComponent;
        std::string Section = i < Count ? FormName + "." + C.Name() : FormName;
        // A component without a section is no error and keeps its designed texts.
        if (!Ini->SectionExists(Section)) continue;
        // A section without a Kind key reads as 0, which no case handles, so it is reported like
        // an unknown kind.
        int Kind = Ini->ReadInteger(Section, "Kind", 0);
        // An unknown kind is collected with the other errors; the rest of the
        // form is still translated.
        if (!ApplyKind(Kind, C, FormComponent, TSection(*Ini, Section))) Error = Join(Error, Section + " not found");
      }
    } catch (const std::exception& E) {
      Cursor.Restore();
      // Replaces the lines collected so far, so only the exception is reported.
      Error = std::string("FEHLER: ") + kCRLF + E.what();
    }
  }
  if (ShowError && !Error.empty()) ShowErrorMessage(Error, 0);
  // Runs after failures too. Pending events are handled here, so other handlers may run before the
  // caller continues.
  ProcessMessages();
}

void UseQtTexts(const std::string& LangCode) {
  // Remembers the one translator in use across calls, so that a change of language can take the
  // previous one out.
  static QTranslator* Installed = nullptr;
  // Translators belong to the application object; without one, the default locale is left alone as
  // well.
  if (QCoreApplication::instance() == nullptr) return;
  const QLocale System = QLocale::system();
  const QLocale Language(QString::fromStdString(LangCode).toLower());
  // The system locale is preferred when it speaks the chosen language, because it also carries the
  // region. On a de_AT system, "DE" keeps the Austrian formats, while "EN" switches to the plain
  // English locale.
  QLocale::setDefault(System.language() == Language.language() ? System : Language);
  // The old translator goes before the new one is loaded. If there is no file for the new
  // language, Qt's built-in texts show instead of those of the previous language.
  if (Installed != nullptr) {
    QCoreApplication::removeTranslator(Installed);
    delete Installed;
    Installed = nullptr;
  }
  auto T = std::make_unique<QTranslator>();
  if (!T->load(QStringLiteral("qtbase_") + QString::fromStdString(LangCode).toLower(),
               QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return;
  // Ownership passes to the static pointer only after a successful load; on the early return
  // above, the unique_ptr frees the object.
  Installed = T.release();
  QCoreApplication::installTranslator(Installed);
}

void UseInterfaceLanguage(const std::string& LangCode, const std::string& LangFile) {
  UseQtTexts(LangCode);
  SetFunctionErrorLabel(GetLangMessage("MsgFunction", LangFile, false));
}

// Falls back to Name itself for a missing file, a missing entry or a read error, and reports none
// of them, so the result can be displayed directly.
std::string GetLangName(const std::string& Section, const std::string& Name, const std::string& LangFile) {
  if (Name.empty() || LangFile.empty() || !FileExists(LangFile)) return Name;
  try {
    const std::string Shown = TMemIniFile(LangFile).ReadString(Section, Name, "");
    return Shown.empty() ? Name : Shown;
  } catch (const std::exception&) {
    return Name;
  }
}

// Turns a "description|masks|description|masks" string into Qt name filters. "JPEG image
// (*.jpg)|*.jpg;*.jpeg" becomes "JPEG image (*.jpg) (*.jpg *.jpeg)", with the name replaced if the
// FORMATS section has another for it.
QStringList DialogNameFilters(const std::string& Filter, const std::string& LangFile) {
  const QStringList Parts = QString::fromStdString(Filter).split(QLatin1Char('|'));
  QStringList Out;
  // Steps by pairs. A last part without a partner is ignored, and an empty filter splits into one
  // part and so gives an empty list.
  for (int i = 0; i + 1 < Parts.size(); i += 2) {
    // "Name (shown masks)": the name is what the language may show otherwise.
    const QString& Description = Parts[i];
    const qsizetype NameEnd = Description.indexOf(QStringLiteral(" ("));
    // Only the part before the first " (" is looked up; what follows it is appended again
    // unchanged.
    const QString Name = NameEnd < 0 ? Description : Description.left(NameEnd);
    const QString Shown = QString::fromStdString(GetLangName("FORMATS", Name.toStdString(), LangFile));
    Out << Shown + Description.mid(Name.size()) + QStringLiteral(" (") +
               QString(Parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')) + QLatin1Char(')');
  }
  return Out;
}

namespace {

// Value (days since 30 Dec 1899) as its day and the second of that day (cut,
// not rounded; 0 where the fraction rounds to a whole day). False for a value
// that is no date of the years 1..9999.
bool DayAndSecond(double Value, QDate& Date, int& Second) {
  // The finite test is needed for NaN, which compares false with both limits and would pass them.
  // The lower limit is 1 January of year 1.
  if (!std::isfinite(Value) || Value < -693593.0 || Value > 2958466.0) return false;
  // floor rather than a cast, so that the remaining fraction is not negative for days before the
  // base date either.
  const double Day = std::floor(Value);
  Date = QDate(1899, 12, 30).addDays((qint64)Day);
  // To milliseconds first, so that the binary fraction does not lose a
  // second; then the seconds cut.
  const int64_t Sec = std::llround((Value - Day) * 86400000.0) / 1000;
  // A fraction of 0.999999999 rounds to 86400000 ms, which is second 86400 and outside the day. It
  // becomes 0 and the date is not moved on.
  Second = Sec > 0 && Sec < 86400 ? int(Sec) : 0;
  return true;
}

}  // namespace

std::string DateTimeToText(double Value) {
  QDate Date;
  int Sec = 0;
  if (!DayAndSecond(Value, Date, Sec)) return {};
  // The default locale, as last set by UseQtTexts.
  const QLocale L;
  QString S = L.toString(Date, QLocale::ShortFormat);
  // A time of exactly midnight cannot be told from a value without a time, so only the date is
  // shown.
  if (Sec == 0) return S.toStdString();
  // The long time form without its zone.
  QString F = L.timeFormat(QLocale::LongFormat);
  // In a Qt time format t stands for the time zone. "HH:mm:ss t" becomes "HH:mm:ss " and trimmed()
  // below takes off the blank left behind.
  F.remove(QLatin1Char('t'));
  return (S + QLatin1Char(' ') + L.toString(QTime(0, 0).addSecs(Sec), F.trimmed())).toStdString();
}

std::string DateTimeToFixedText(double Value) {
  QDate Date;
  int Sec = 0;
  if (!DayAndSecond(Value, Date, Sec)) return {};
  return (Date.toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(' ') +
          QTime(0, 0).addSecs(Sec).toString(QStringLiteral("hh:mm:ss")))
      .toStdString();
}
