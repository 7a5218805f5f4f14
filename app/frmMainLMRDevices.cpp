// The devices tab of the main window: its lists hold IDs (devices, the
// current device folder's subfolders and files), and in device mode the
// thumbnail view holds one item per file line, numbered by that line.
#include <QListWidget>
#include <QProgressBar>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "frmMainLMR.h"
#include "portabledevices.h"
#include "taskbarprogress.h"
#include "uiforms.h"

std::string TfMainLMR::ListLineID(const QListWidget* List, int Row) {
  if (List == nullptr || Row < 0 || Row >= List->count()) return {};
  return StdStr(List->item(Row)->data(Qt::UserRole).toString());
}

void TfMainLMR::AddListLineID(QListWidget* List, const std::string& ID) {
  auto* It = new QListWidgetItem(List);
  It->setData(Qt::UserRole, QStr(ID));
}

std::string TfMainLMR::SelectedDeviceID() const { return ListLineID(slbDevices, slbDevices->currentRow()); }

std::string TfMainLMR::SelectedObjectIDFolder() const {
  if (SelectedDeviceID().empty()) return {};
  return ListLineID(slbObjectsFolder, slbObjectsFolder->currentRow());
}

std::string TfMainLMR::SelectedObjectIDFile() const {
  if (SelectedDeviceID().empty()) return {};
  return ListLineID(slbObjectsFile, slbObjectsFile->currentRow());
}

void TfMainLMR::UpdateThumbnailPreview() {
  iefmvMain->ClearImages();
  const int Lines = slbObjectsFile->count();
  if (Lines == 0) return;
  iefmvMain->LockUpdate();
  ievPreview->Clear();
  ShowGauge(Lines);
  // Line i of the file list is object i of the file object's list.
  for (int i = 0; i < Lines; ++i) {
    const TIEWPDObject O = fPortableDevicesFile->Objects(i);
    if (!O.ID.empty() && O.ObjectType != iewFolder) iefmvMain->AppendImageID(i, QStr(O.Filename));
    sggImg->setValue(i + 1);
    Taskbar1->SetProgressValue(i + 1);
  }
  HideGauge();
  iefmvMain->SetSelectedImage(0);
  iSelected = 0;
  iefmvMain->UnlockUpdate();
}
