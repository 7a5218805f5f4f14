// The main window's print command.
#include "derorirfoldermview.h"
#include "frmMainLMR.h"

// Opens the print preview of the thumbnail view's images: no task name,
// annotations and thumbnail printing off, no caption; every image of the
// view is printed at full size on a page of its own.
void TfMainLMR::actPrintExecute() { iefmvMain->DoPrintPreviewDialog("", false, "", false); }
