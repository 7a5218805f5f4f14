// The message-box service: every modal message box of the program goes through
// MessageDlg. A handler can take over the boxes (tests answer them this way,
// without a modal loop); without one a QMessageBox is shown.
#pragma once

#include <functional>
#include <string>

class QString;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbHelp = 1u << 4,
};
using TMsgDlgButtons = unsigned;

// Modal results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrYes = 6;
constexpr int mrNo = 7;
constexpr int mrHelp = 9;

struct TMessageDlgRequest {
  std::string Caption;
  std::string Text;
  TMsgDlgType DlgType = mtInformation;
  TMsgDlgButtons Buttons = mbOK;
  int HelpCtx = 0;
};

using TMessageDlgHandler = std::function<int(const TMessageDlgRequest&)>;

// Shows a modal box and returns the modal result of the button that closed it
// (mrCancel when closed otherwise and Cancel is offered, else mrNone).
int MessageDlg(const TMessageDlgRequest& Request);

// The smallest width of a real box with title Caption: the title's text
// plus room for the title bar's icon and buttons, so no title is cut.
int MessageDlgTitleRoom(const QString& Caption);

// Installs a handler in place of the real boxes; an empty one restores them.
// Returns the handler that was installed before.
TMessageDlgHandler SetMessageDlgHandler(TMessageDlgHandler Handler);

// Installs a handler for its lifetime.
class TScopedMessageDlgHandler {
public:
  explicit TScopedMessageDlgHandler(TMessageDlgHandler Handler) : fPrevious(SetMessageDlgHandler(std::move(Handler))) {}
  ~TScopedMessageDlgHandler() { SetMessageDlgHandler(std::move(fPrevious)); }
  TScopedMessageDlgHandler(const TScopedMessageDlgHandler&) = delete;
  TScopedMessageDlgHandler& operator=(const TScopedMessageDlgHandler&) = delete;

private:
  TMessageDlgHandler fPrevious;
};
