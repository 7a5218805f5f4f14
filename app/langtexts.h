// Language texts: messages by key, whole sections, and the translation of a
// form's components from a language file (ini syntax, Lang/MorvaLMR_<code>.lng).
#pragma once

#include <QStringList>

#include <string>

#include "stringlist.h"

class QWidget;

// The value of Key in section MESSAGES, or "" when it is missing or anything fails.
std::string GetLangMessage(const std::string& Key, const std::string& FileName, bool ShowError);

// The reason a change of FileName failed, as the user reads it: a file that
// exists and cannot be written is said to be read-only in the language of
// LangFile ("MsgFileReadOnly"); any other reason stays Why.
std::string ChangeFailureText(const std::string& FileName, const std::string& Why, const std::string& LangFile);

// Replaces List by the lines (name=value) of Section; false (List unchanged) on failure.
bool ReadLangSection(const std::string& Section, const std::string& FileName, TStringList& List, bool ShowError);

// Applies the sections "<form>.<component>" (and "<form>" for the form itself)
// to the components registered for Form (TFormComponents), in design order.
void TranslateForm(QWidget* Form, const std::string& FileName, bool ShowError);

// Qt's own texts (the buttons of question boxes, file dialogs, edit menus) in
// the language LangCode ("DE"), from Qt's translations; English when Qt has
// none for it. Replaces the texts set by an earlier call. Dates, times and
// numbers take that language's form too (the default locale): the
// system's own form when it is of that language, else the language's.
void UseQtTexts(const std::string& LangCode);

// The interface language LangCode with its file LangFile for what is not a
// form's: Qt's own texts (UseQtTexts) and the label of function error boxes.
void UseInterfaceLanguage(const std::string& LangCode, const std::string& LangFile);

// A stored name (a skin's, a file format's) as the language of LangFile
// shows it: its row in Section, or Name itself when there is none. What is
// stored keeps the name.
std::string GetLangName(const std::string& Section, const std::string& Name, const std::string& LangFile);

// The image library's dialog filter ("description|masks|description|masks",
// masks separated by ";") as Qt's name filters, each format's name as the
// language of LangFile shows it (section FORMATS).
QStringList DialogNameFilters(const std::string& Filter, const std::string& LangFile);

// Value (days since 30 Dec 1899, local time) as the windows show a date
// and time: the short date and the time to the second (cut, not rounded)
// in the form of the interface's language; the time is left out at exactly
// midnight. Empty for a value that is no date of the years 1..9999.
std::string DateTimeToText(double Value);
// The same in the fixed form "dd.mm.yyyy hh:mm:ss" of every language.
std::string DateTimeToFixedText(double Value);

