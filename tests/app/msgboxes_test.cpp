/*
 * Calls the message box helpers while a handler records each request in full instead of showing a
 * dialog. The requests are then compared with a table by position, so the calls and the rows must
 * stay in the same order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "msgboxes.h"
#include "uiforms.h"

namespace {

struct TBoxes {
  std::vector<TMessageDlgRequest> Seen;
  // Read at the time of each request, so a test can change the reply between two calls.
  int Answer = mrOk;
  TScopedMessageDlgHandler Handler{[this](const TMessageDlgRequest& R) {
    Seen.push_back(R);
    return Answer;
  }};
};

TEST(MessageBoxes, TypesButtonsAndTitle) {
  SetApplicationTitle("MORVA Lumora");
  TBoxes B;
  ShowInfoMessage("info", 0);
  ShowErrorMessage("error", 17);
  ShowFunctionError("TfOptLMR.scbSpracheChange", "text", 0);
  ShowFunctionError("", "only text", 0);
  B.Answer = mrCancel;
  EXPECT_EQ(AskQuestion("sure?", true, 0), mrCancel);
  B.Answer = mrYes;
  EXPECT_EQ(AskQuestion("sure?", false, 5), mrYes);

  // A help number other than 0 adds mbHelp to the buttons: 17 and 5 do, 0 does not.
  struct Row { const char* Text; TMsgDlgType Type; TMsgDlgButtons Buttons; int Help; };
  const Row Rows[] = {
      {"info", mtInformation, mbOK, 0},
      {"error", mtError, mbOK | mbHelp, 17},
      {"Function: TfOptLMR.scbSpracheChange\r\ntext", mtError, mbOK, 0},
      {"only text", mtError, mbOK, 0},
      {"sure?", mtConfirmation, mbYes | mbNo | mbCancel, 0},
      {"sure?", mtConfirmation, mbYes | mbNo | mbHelp, 5},
  };
  // Must hold before the loop, which uses the index of Seen for Rows too.
  ASSERT_EQ(B.Seen.size(), std::size(Rows));
  for (size_t i = 0; i < B.Seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(B.Seen[i].Caption, "MORVA Lumora");
    EXPECT_EQ(B.Seen[i].Text, Rows[i].Text);
    EXPECT_EQ(B.Seen[i].DlgType, Rows[i].Type);
    EXPECT_EQ(B.Seen[i].Buttons, Rows[i].Buttons);
    EXPECT_EQ(B.Seen[i].HelpCtx, Rows[i].Help);
  }

  // An empty application title gives an empty caption.
  SetApplicationTitle("");
  ShowInfoMessage("x", 0);
  EXPECT_EQ(B.Seen.back().Caption, "");
  SetApplicationTitle("MORVA Lumora");
}

}  // namespace
