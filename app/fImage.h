// TfImage: the image window. It shows one item of the main window's list at
// a time (an image or one page of it, a PDF page, or a video) and works on
// the main window's shared state (current file, selection index, pages, view
// mode, display mode) directly; it has no list of its own. The main window
// creates it, shows it modally and frees it when it returns.
//
// The creation handler runs in the constructor, the first activation on the
// first showing, the close handler when the window closes.
#pragma once

#include <QDialog>
#include <QSize>
#include <QSet>
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portabledevices.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QPushButton;
class QLabel;
class QMenu;
class QPrinter;
class QSlider;
class QToolButton;
class QTreeWidget;
class TPanel;
class TDerorIrIO;
class TDerorIrProc;
class TDerorIrView;
class TDerorIrMView;
class TIEFileDragDrop;
class TIEEquirectangularRenderer;
class TfMainLMR;
enum class TIEWarnKind : uint8_t;
class TImagePrefetch;
class TFFPlayer;

class TfImage : public QDialog {
  Q_OBJECT
public:
  explicit TfImage(QWidget* Parent = nullptr);
  ~TfImage() override;

  // ---- written by the creator ----
  std::string sImageCount, sPages, sPDFPW;
  // The device object shown (device items only).
  TIEWPDObject aObject;

  // ---- state ----
  bool bStart = true, bLoaded = false, bPanor = false, bTrackChanging = false;
  int iDisplayHeight = 0, iFormW = 0, iFormH = 0, iOldHeight = 0, iMDownX = 0, iMDownY = 0;
  double nZoom = 100;
  std::string sZoom;
  int iMakerNotes = -1, iOldMakerNotes = -1;
  std::string sManufacterer;

  // ---- components ----
  TDerorIrView *ievMain, *ievHidden;
  TPanel *spnTools, *spnVideo, *spnMind;
  QLabel *slblFileInfo, *slblZoom, *slblChanged, *slblWarning;
  QComboBox* scbMode;
  QCheckBox* sckbShowButtons;
  QToolButton *sbtnJLL, *sbbtnPanorama;
  QTreeWidget* advtvImg;
  QMenu *pmImg, *pmJLL;
  TIEFileDragDrop* IEFileDragDrop2;
  QAction *actClose, *actShowToolbar, *actFirst, *actPrior, *actNext, *actLast, *actMPPrior, *actMPNext,
      *actZoomIn, *actZoomOut, *actPanorama, *actShowButtons, *actLoadFolder, *actSave, *actSaveAs, *actCopy,
      *actPaste, *actFlipVert, *actFlipHorz, *actRotateRight, *actRotateLeft, *actRemoveRedEyes, *actUndo,
      *actDelete, *actPrint, *actJLLRotateRight, *actJLLRotateLeft, *actJLLFlipHoriz, *actJLLFlipVert,
      *actAddToEMailContainer, *actAddToUploadContainer, *actAddToDeleteContainer, *actKeepInMind,
      *actKeepInMindShow, *actMindDoIt, *actMindRemoveSelected, *actMindEmptyList, *actEncrypt, *actDecrypt,
      *actPlay, *actPause, *actStop, *actGoToStart, *actGoToEnd, *actPriorSecond, *actNextSecond,
      *actShowVideobar, *actImgInfo;

  // ---- loading and view modes ----
  void _LoadIt();
  void _LoadImg();
  void _ApplyViewMode(bool Reload);
  void scbModeChange(bool Reload);
  // The window's title: the shown file's name before the program's.
  void ShowTitle();
  // The device object that item Index of the main window's thumbnail view
  // stands for (the item's image ID is the object's index in the device
  // file list); an empty record (ID "") when there is none.
  TIEWPDObject DeviceObjectAt(int Index) const;
  // Starts reading the shown item's neighbours in the list ahead (images
  // of the list, first page, no panorama); anything else stops it.
  void ReadAhead();

  // ---- navigation, zoom, panorama ----
  void GoTo(int Index);  // the common end of first, prior, next and last
  void actFirstExecute();
  void actPriorExecute();
  void actNextExecute();
  void actLastExecute();
  void actMPNextExecute();
  void actMPPriorExecute();
  void actLoadFolderExecute();
  void actShowButtonsExecute();
  void sckbShowButtonsClick();
  void actZoomInExecute();
  void actZoomOutExecute();
  void slblZoomClick(bool Ctrl);
  void actPanoramaExecute();
  void ievMainImageChange();
  void _PanoramaOff();
  TIEEquirectangularRenderer* PanoramaRenderer() const { return fRenderer.get(); }

  // ---- edits, files, clipboard ----
  // Runs Operation on the shown image with undo and keeps it, so that a save
  // in a view mode that shows a reduced picture can make the same edit on
  // the file's full picture. Scale: full-picture pixels per shown pixel.
  using TEditOperation = std::function<void(TDerorIrProc& Proc, double Scale)>;
  void Edit(const TEditOperation& Operation);
  // Whether the shown item holds changes that are not in its file: an edit
  // of the picture, or filled-in fields of a PDF form.
  bool HasUnsavedEdits();
  // Asked before the shown item is replaced (a step, a page, a mode change,
  // closing, a paste or drop, a lossless change of the file): with unsaved
  // changes the user saves (true once saved), drops them (true) or cancels
  // (false); true at once when nothing is unsaved.
  bool EditsMayGo();
  // The lossless JPEG changes of the shown file, then the file is shown
  // again and the list reads its thumbnail again.
  void actJLLExecute(QAction* Action);
  // The stored picture's size of a file (empty when it cannot be read).
  static QSize StoredSize(const std::string& FileName);
  void actRemoveRedEyesExecute();
  void actUndoExecute();
  void actSaveExecute();
  void actSaveAsExecute();
  void actPrintExecute();
  void actDeleteExecute();
  void actCopyExecute();
  void actPasteExecute();
  void IEFileDragDrop2FileDrop(const std::vector<std::string>& Files);
  // The actions that need the shown item's file (delete, the lossless
  // changes) follow whether it has one.
  void EnableFileActions();

  // ---- containers, keep-in-mind list, cipher (fImageMind.cpp, fImageCipher.cpp) ----
  // The keep-in-mind panel; iemvMind is read by the copy and move dialog
  // (its kinds 2 and 3): every entry's file name, in list order.
  QGroupBox* sgbMind;
  QComboBox* scbAction;  // 0 copy, 1 move, 2 into the delete container, 3 export
  QCheckBox* sckbMindRemove;
  QPushButton *sbtnMindDoIt, *sbtnMindRemoveSelected, *sbtnMindEmpty;
  QToolButton* sbbtnMindlist;
  TDerorIrMView* iemvMind;
  TDerorIrView* ievMindPreview;
  bool bMindShown = false;
  void BuildMindPanel();
  void ConnectMindHandlers();
  void ApplyMindSkin();
  // The file the container and keep-in-mind actions take: the video file in
  // video mode, else the file of the view's loaded image ("" for none).
  std::string ShownFileName() const;
  void actAddToContainerExecute(int Kind);  // 0 e-mail, 1 upload, 2 delete
  void actAddToEMailContainerExecute();
  void actAddToUploadContainerExecute();
  void actAddToDeleteContainerExecute();
  void actKeepInMindExecute();
  void actKeepInMindShowExecute();
  void actMindRemoveSelectedExecute();
  void actMindEmptyListExecute();
  void actMindDoItExecute();
  // After a move of the remembered files: the position and the total follow
  // the refreshed list; a shown file that went is replaced by the item now
  // at its place (or the last), an emptied list leaves the window blank.
  void FollowListAfterMove();
  // Shows the item at the selected index (or the last) of the refreshed
  // list; an emptied list leaves the window blank.
  void ShowAtSelection();
  // The list's item after FileName, or the one before it when FileName is
  // the last; "" when it is alone or not listed.
  std::string FollowerOf(const std::string& FileName) const;
  void iemvMindImageSelect(int Index);
  void actEncryptExecute();
  void actDecryptExecute();
  // "crypt_" + the name with its last extension replaced by ".png" (appended
  // when it has none), in the file's folder.
  static std::string CryptTargetName(const std::string& FileName);

  // ---- video (fImageVideo.cpp) ----
  // The bar: position and length, the buttons of the video actions, the
  // automatic start, the position (whole seconds), the volume (128 - its
  // position) and the audio device.
  QLabel *slblTime, *slblDurEnd;
  QCheckBox* sckbAutoVideoStart;
  QSlider *strbVideo, *strbVolume;
  QComboBox* scbAudioDevice;
  // The player and the surface it shows its pictures on (over the view).
  std::unique_ptr<TFFPlayer> ffplayVideo;
  QWidget* fVideoSurface = nullptr;
  int64_t iCurrentTime = 0, iDuration = 0;
  bool bVideoCommandLine = false;  // the open video was named on the command line
  void BuildVideoBar();
  void ConnectVideoHandlers();
  void _LoadPlayerLib();
  void _OpenVideo();
  // The local copy of a device video, TempDevices/<hash of device and
  // object ID>/<name>: copied once, a complete copy is used again; "" when
  // it cannot be had (the information line says why).
  std::string DeviceVideoFile(const TIEWPDObject& Object);
  // The information line of the open video of W x H pixels, up to its
  // position in the list.
  std::string VideoInfoLine(int W, int H) const;
  // Stops the player with its events disconnected (closing the window).
  void CloseVideo();
  void actPlayExecute();
  void actPauseExecute();
  void actStopExecute();
  void actGoToStartExecute();
  void actGoToEndExecute();
  void actNextSecondExecute();
  void actPriorSecondExecute();
  void actShowVideobarExecute();

  // Draws the view's image on a printer page (used by the print preview).
  enum TPrintFit { pfFitPage, pfDpiSize };
  TPrintFit PrintFit = pfFitPage;
  void PrintImage(QPrinter& Printer);
  // The printer of the print preview; made on first use, kept while the
  // window lives so page and printer choices carry over.
  QPrinter& Printer();

  // The text of a language key.
  std::string Msg(const char* Key) const;

protected:
  void showEvent(QShowEvent* Event) override;
  void done(int Result) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildActions();
  void BuildComponents();
  void BuildMenus();
  void RegisterComponents();
  void ConnectHandlers();
  // Connects each action's trigger to its handler under the guard, named
  // after the action ("TfImage.actNextExecute").
  void ConnectActions(std::initializer_list<std::pair<QAction*, void (TfImage::*)()>> Handlers);
  void FormCreate();
  void FormActivate();
  void FormClose();
  void ApplyDisplayMode();
  void ShowZoomLabel();
  void UpdateViewButtons(bool Reset);
  void AfterEdit();
  // A form field of the shown document was filled in: the marker and Save.
  void PdfFormEdited();
  // Whether the PDF viewer shows a PDF file of this computer: a save writes
  // the whole document with its fields, in place as well.
  bool ShowsPdfDocument() const;
  void RefillInfoTree();
  std::string InfoLine(bool CommandLine);
  // "position / count" of the shown item in the main window's list as it is
  // now: the list drops unreadable files while its thumbnails load, so the
  // count is what the steps can reach.
  std::string PositionText() const;
  // The information line: its text around the position, which follows the
  // list while the window is open (HasPosition false: a line without one).
  void SetInfoLine(const std::string& Before, bool HasPosition = false, const std::string& After = {});
  // The load's warnings as the end of the information line ("" when none).
  // What a load that went on warned of, as the line ends with it: our
  // sentence in the interface language (an early end of the data, or
  // damaged data), the reader's own words after it in brackets.
  std::string WarningsText(const std::vector<std::string>& Warnings, const std::vector<TIEWarnKind>& Kinds) const;
  // The shown PDF page's damage as the line ends with it ("" for a sound
  // page or no page): that it could not be drawn, or not in full, in the
  // interface language, the engine's own words after it in brackets.
  std::string PdfPageText() const;
  // A failed load as the line and the failure picture give it: our
  // sentence, then the reader's reason (in brackets on the line, on a line
  // of its own in the picture).
  std::string FailureLineText(const std::string& Failure) const;
  std::string FailurePictureText(const std::string& Failure) const;
  void ShowInfoLine();
  // The line of the shown file as it is now (after a load, an edit, a
  // save): fLineFailure or its name, size, bytes, date, page and the load's
  // warnings.
  void ShowFileLine();
  // ShowFileLine after an edit or a save of a file's picture or document.
  void RenewFileLine();
  // The size in the line: the picture's as shown (a picture turned by its
  // orientation has its sides swapped), a PDF page's in points.
  std::string SizeText();
  // "Page N of M" of page Index.
  std::string PageText(int Index) const;
  // After a page step of the PDF viewer: the line names the page shown,
  // its size and its damage.
  void PdfPageShown();
  // _LoadImg for a device item: the object's content is copied into memory
  // and loaded from there; the line names the object.
  void LoadDeviceItem();
  std::string DeviceInfoLine() const;
  // Where Save As proposes a device item or a pasted image: the last folder
  // of this computer the user worked in.
  std::string DeviceSaveFolder() const;
  // Where Save As starts: the shown file's folder, else DeviceSaveFolder.
  std::string SaveAsFolder() const;
  // The guard's reporter: Reason in the information line and in an error
  // box.
  void ReportFailure(const std::string& Reason);
  bool SaveTo(const std::string& FileName);
  bool SaveFrom(TDerorIrIO& IO, const std::string& FileName);
  bool SaveFullPicture(const std::string& FileName);
  // Before (which may load the picture) then IO's save to FileName on a
  // worker thread behind a progress box with Cancel; an error box says why
  // a save failed. True when the file was written.
  bool SaveBeside(TDerorIrIO& IO, const std::string& FileName, const std::function<bool(std::string& Why)>& Before);
  // Whether a save writes the file's full picture with the edits made again
  // (the view shows a reduced picture) rather than the shown one.
  bool SavesFullPicture() const;
  bool SaveShown();
  bool SaveShownAs();
  bool CanSaveInPlace() const;
  void ZoomByWheel(int AngleDelta);

  TfMainLMR& M;
  std::unique_ptr<TIEEquirectangularRenderer> fRenderer;
  std::unique_ptr<TImagePrefetch> fPrefetch;
  std::unique_ptr<QPrinter> fPrinter;
  // Enabled state of the main window's actions before the window opened.
  std::vector<std::pair<QAction*, bool>> fMainActions;
  bool fClosed = false;
  // The edits since the load, in order, each with the shown width it was
  // made at (undo drops the last).
  struct TEdit {
    TEditOperation Run;
    int Width;
  };
  // The view shows the failure picture of a file that could not be read: an
  // edit of that picture is never saved over the file.
  bool fShowsFailure = false;
  // The shown file came from the command line and its folder is not listed
  // (actLoadFolder lists it): its line has no position.
  bool fOutsideList = false;
  std::vector<TEdit> fEdits;
  int fWheelRest = 0;  // wheel angle below one step, kept for the next turn
  std::string fLineBefore, fLineAfter;
  std::string fLinePage, fLineSize;  // the page text and the size in the line
  std::string fLineFailure, fLineSaid;  // why the shown file failed; what its load warned of
  std::string fLinePageSaid;            // what the shown PDF page's drawing said (ends the line)
  std::optional<QString> fJLLHint;  // the lossless button's own hint
  QSet<QObject*> fListViews;         // the drop-down lists of the window's combo boxes
  bool fLineHasPosition = false;
};

extern TfImage* fImage;
