// Language texts: messages by key, whole sections, and the translation of a
// form's components from a language file (ini syntax, Lang/MorvaLMR_<code>.lng).
#pragma once

#include <string>

#include "stringlist.h"

class QWidget;

// The value of Key in section MESSAGES, or "" when it is missing or anything fails.
std::string GetLangMessage(const std::string& Key, const std::string& FileName, bool ShowError);

// Replaces List by the lines (name=value) of Section; false (List unchanged) on failure.
bool ReadLangSection(const std::string& Section, const std::string& FileName, TStringList& List, bool ShowError);

// Applies the sections "<form>.<component>" (and "<form>" for the form itself)
// to the components registered for Form (TFormComponents), in design order.
void TranslateForm(QWidget* Form, const std::string& FileName, bool ShowError);

// Qt's own texts (the buttons of question boxes, file dialogs, edit menus) in
// the language LangCode ("DE"), from Qt's translations; English when Qt has
// none for it. Replaces the texts set by an earlier call.
void UseQtTexts(const std::string& LangCode);

