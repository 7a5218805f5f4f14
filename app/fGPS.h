// TfGPS: the GPS tagging dialog. It lists the images selected in the main
// window, shows the position each file holds, and writes one position, pasted
// from the clipboard as "latitude, longitude" in decimal degrees, into the
// EXIF data of the current image (Save) or of the current one and then the
// next (Save and Next), without re-encoding the pixels. Only JPEG and TIFF
// files are written; the browser button opens the web map page of the
// settings (GENERAL/MapBrowser) to copy a position from.
//
// Callers: Open (the main window's GPS command), or construct, exec(),
// destroy.
#pragma once

#include <QDialog>

#include <string>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class TDerorIrMView;
class TDerorIrView;
class TfMainLMR;

class TfGPS : public QDialog {
  Q_OBJECT
public:
  explicit TfGPS(TfMainLMR& Owner, QWidget* Parent = nullptr);
  ~TfGPS() override;

  // Shows the dialog modally for the main window's selection and frees it.
  static void Open(TfMainLMR& Owner);

  // ---- state ----
  bool bStart = true;
  std::string sCount = "0";
  int iRow = 0;
  // The position to write (north and east positive); valid once bPasted.
  double nTmp1 = 0, nTmp2 = 0;
  bool bPasted = false;

  // ---- components ----
  TDerorIrMView* iemvGPS;
  TDerorIrView* ievGPS;
  QLabel *slblGPSLatitude, *slblGPSLongitude, *slblRow;
  QLineEdit *sedtGPSLatitude, *sedtGPSLongitude;
  QPushButton *sbbtnPaste, *sbbtnBrowser, *sbbtnSave, *sbbtnSaveAndNext, *sbbtnClose;
  QAction *actPaste, *actBrowser, *actSave, *actSaveAndNext, *actClose;

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void iemvGPSImageSelect(int Index);
  void actPasteExecute();
  void actSaveExecute();
  void actSaveAndNextExecute();
  void actBrowserExecute();
  void actCloseExecute();
  // Writes nTmp1 and nTmp2 into the file of entry iRow; true when written.
  // A file that is not JPEG or TIFF, or cannot be read, gets the information
  // "MsgGPSNotSaved"; a failed rewrite the error box with it and the reason.
  bool _SaveGPS();

  std::string Msg(const char* Key) const;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  void BuildComponents();
  void RegisterComponents();
  void ApplyLook();

  TfMainLMR& M;
};

extern TfGPS* fGPS;
