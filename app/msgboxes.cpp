/*
 * Builds one request per message box and shows it through MessageDlg. The information, error and
 * question calls meet in Show; a function error is first composed into a single text and then
 * takes the error path. Its label is state shared by the whole process.
 */
#include "msgboxes.h"

#include "uiforms.h"

namespace {

int Show(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons, int HelpContext) {
  TMessageDlgRequest R;
  R.Caption = MessageBoxTitle();
  R.Text = Text;
  R.DlgType = Type;
  // The Help button depends on the context alone: AskQuestion(Text, true, 5) offers Yes, No,
  // Cancel and Help.
  R.Buttons = Buttons | (HelpContext != 0 ? mbHelp : 0u);
  R.HelpCtx = HelpContext;
  return MessageDlg(R);
}

std::string& FunctionErrorLabel() {
  static std::string Label = "Function:";
  return Label;
}

}  // namespace

void SetFunctionErrorLabel(const std::string& Label) {
  if (!Label.empty()) FunctionErrorLabel() = Label;
}

std::string MessageBoxTitle() { return ApplicationTitle(); }

void ShowInfoMessage(const std::string& Text, int HelpContext) { Show(Text, mtInformation, mbOK, HelpContext); }

void ShowErrorMessage(const std::string& Text, int HelpContext) { Show(Text, mtError, mbOK, HelpContext); }

void ShowFunctionError(const std::string& Operation, const std::string& Text, int HelpContext) {
  if (Operation.empty())
    ShowErrorMessage(Text, HelpContext);
  else
    ShowErrorMessage(FunctionErrorLabel() + " " + Operation + "\r\n" + Text, HelpContext);
}

int AskQuestion(const std::string& Text, bool WithCancel, int HelpContext) {
  return Show(Text, mtConfirmation, mbYes | mbNo | (WithCancel ? mbCancel : 0u), HelpContext);
}
