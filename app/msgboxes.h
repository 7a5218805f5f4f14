// The program's four message boxes, all captioned with the application title.
#pragma once

#include <string>

#include "uimsgdlg.h"

// The caption of every message box: the application title given at start-up.
std::string MessageBoxTitle();

void ShowInfoMessage(const std::string& Text, int HelpContext = 0);
void ShowErrorMessage(const std::string& Text, int HelpContext = 0);
// "Funktion: " + Operation + CR LF + Text, or Text alone when Operation is empty.
void ShowFunctionError(const std::string& Operation, const std::string& Text, int HelpContext = 0);
// Yes and No (plus Cancel when asked); returns mrYes (6), mrNo (7) or mrCancel (2).
int AskQuestion(const std::string& Text, bool WithCancel, int HelpContext = 0);
