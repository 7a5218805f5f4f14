// The main window's print command.
#include "derorirfoldermview.h"
#include "frmMainLMR.h"

// Opens the print preview of the thumbnail view's images: no task name,
// annotations and thumbnail printing off, no caption; every image of the
// view is printed at full size on a page of its own. The preview speaks the
// user's language.
void TfMainLMR::actPrintExecute() {
  iefmvMain->PrintPreviewText = [this](const char* Key) { return Msg(Key); };
  iefmvMain->DoPrintPreviewDialog("", false, "", false);
}
