// The program's four message boxes, all captioned with the application title.
#pragma once

#include <string>

#include "uimsgdlg.h"

// The caption of every message box: the application title given at start-up.
std::string MessageBoxTitle();

void ShowInfoMessage(const std::string& Text, int HelpContext = 0);
void ShowErrorMessage(const std::string& Text, int HelpContext = 0);
// Label + " " + Operation + CR LF + Text, or Text alone when Operation is
// empty; Label is the interface language's word (SetFunctionErrorLabel).
void ShowFunctionError(const std::string& Operation, const std::string& Text, int HelpContext = 0);
// The label before the operation of ShowFunctionError's boxes ("Function:"
// until a language gives its own; an empty Label keeps the one before).
void SetFunctionErrorLabel(const std::string& Label);
// Yes and No (plus Cancel when asked); returns mrYes (6), mrNo (7) or mrCancel (2).
int AskQuestion(const std::string& Text, bool WithCancel, int HelpContext = 0);
