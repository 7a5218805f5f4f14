// The image window's video bar: the player's libraries and audio devices,
// opening the current video, the player's reports, the bar's actions, and
// the surface the pictures are painted on.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QToolTip>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "devicebackend.h"
#include "ffplayer.h"
#include "frmMainLMR.h"
#include "record/ielimits.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sharedroutines.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

namespace {

// Paints the player's current picture on black: at its display size when
// that fits, else shrunk to fit, centred either way.
class TVideoSurface : public QWidget {
public:
  // The surface keeps only a reference to the player, so the player has to outlive every paint of
  // this widget.
  TVideoSurface(QWidget* Parent, const TFFPlayer& Player) : QWidget(Parent), fPlayer(Player) {
    setObjectName(QStringLiteral("ffplayVideo"));
    // Qt does not erase the background of an opaque widget before a paint, so paintEvent must
    // cover the whole rectangle itself. The black fill does that even when there is no picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Clicks and the context menu belong to the view below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    P.fillRect(rect(), Qt::black);
    // The shared pointer holds the frame for the whole paint. The QImage below only wraps its
    // pixels without copying them, so they must stay alive until drawImage returns.
    const std::shared_ptr<const TFFFrame> F = fPlayer.Frame();
    if (!F || F->DisplayWidth <= 0 || F->DisplayHeight <= 0) return;
    const QImage Picture(F->Pixels.data(), F->Width, F->Height, F->Stride, QImage::Format_RGB32);
    QSize Shown(F->DisplayWidth, F->DisplayHeight);
    // The picture is only ever shrunk here, never enlarged. A display size of 1920 x 1080 on a 960
    // x 960 surface becomes 960 x 540 and is placed at (0, 210).
    if (Shown.width() > width() || Shown.height() > height()) Shown.scale(size(), Qt::KeepAspectRatio);
    const QRect Target(QPoint((width() - Shown.width()) / 2, (height() - Shown.height()) / 2), Shown);
    // Smoothing is needed only when the drawn size differs from the stored pixels, by shrinking or
    // because the display size is not the frame size.
    P.setRenderHint(QPainter::SmoothPixmapTransform, Shown != QSize(F->Width, F->Height));
    P.drawImage(Target, Picture);
  }

private:
  const TFFPlayer& fPlayer;
};

// A click on the position bar moves the thumb to the click (not a page).
class TClickToPosition : public QObject {
public:
  using QObject::QObject;

protected:
  // Answering true consumes the press, so the slider does not add its own page step. Answering
  // false leaves the event to the slider, which is how dragging the thumb and the other buttons
  // keep working.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* S = qobject_cast<QSlider*>(Watched);
    if (!S || Event->type() != QEvent::MouseButtonPress) return false;
    auto* E = static_cast<QMouseEvent*>(Event);
    if (E->button() != Qt::LeftButton) return false;
    QStyleOptionSlider O;
    O.initFrom(S);
    O.orientation = S->orientation();
    O.minimum = S->minimum();
    O.maximum = S->maximum();
    O.sliderPosition = S->sliderPosition();
    const QRect Handle = S->style()->subControlRect(QStyle::CC_Slider, &O, QStyle::SC_SliderHandle, S);
    if (Handle.contains(E->position().toPoint())) return false;  // a drag of the thumb
    // The thumb's left edge travels over the width less the thumb, and half a thumb is taken off
    // to centre it on the click. With a width of 210, a thumb of 10 and a range of 0 to 60, a
    // click at 105 gives X = 100 of 200 and the value 30. The lower bound of 1 keeps the span
    // usable on a very narrow bar.
    const int Span = std::max(1, S->width() - Handle.width());
    const int X = std::clamp((int)E->position().x() - Handle.width() / 2, 0, Span);
    // The change of value emits valueChanged, and the handler connected in ConnectVideoHandlers
    // turns that into the seek.
    S->setValue(QStyle::sliderValueFromPosition(S->minimum(), S->maximum(), X, Span, S->invertedAppearance()));
    return true;
  }
};

// Gives the part after the last slash: "/a/b.mp4" becomes "b.mp4", a name without a slash comes
// back whole, and an empty name stays empty.
std::string NameOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}


}  // namespace

// Creates the player, its surface and the controls. It has to run before ConnectVideoHandlers,
// which uses all of them without checking, and the start values set here therefore reach no
// handler.
void TfImage::BuildVideoBar() {
  ffplayVideo = std::make_unique<TFFPlayer>();
  fVideoSurface = new TVideoSurface(ievMain, *ffplayVideo);
  fVideoSurface->hide();
  // The surface is in no layout, so it follows the view's size through this signal.
  connect(ievMain, &TDerorIrView::Resized, fVideoSurface, [this](int W, int H) { fVideoSurface->resize(W, H); });

  spnVideo->setFixedHeight(78);
  auto* Rows = new QVBoxLayout(spnVideo);
  Rows->setContentsMargins(6, 4, 6, 4);
  strbVideo = Named(new QSlider(Qt::Horizontal, spnVideo), "strbVideo");
  strbVideo->setEnabled(false);
  strbVideo->setTickPosition(QSlider::TicksBelow);
  strbVideo->setTickInterval(10);
  // The range stays empty until OnFileOpen sets it to the file's length in whole seconds.
  strbVideo->setRange(0, 0);
  strbVideo->setFocusPolicy(Qt::ClickFocus);
  // The slider is the filter's parent and deletes it.
  strbVideo->installEventFilter(new TClickToPosition(strbVideo));
  Rows->addWidget(strbVideo);
  auto* Line = new QHBoxLayout();
  Rows->addLayout(Line);
  slblTime = Named(new QLabel(QStringLiteral("00:00:00"), spnVideo), "slblTime");
  slblDurEnd = Named(new QLabel(QStringLiteral(" / 00:00:00"), spnVideo), "slblDurEnd");
  Line->addWidget(slblTime);
  Line->addWidget(slblDurEnd);
  Line->addSpacing(12);
  const std::pair<QAction*, const char*> Buttons[] = {
      {actPlay, "sbbtnPlay"},           {actPause, "sbbtnPause"},           {actStop, "sbbtnStop"},
      {actGoToStart, "sbbtnVideoFirst"}, {actPriorSecond, "sbbtnPriorSecond"}, {actNextSecond, "sbbtnNextSecond"},
      {actGoToEnd, "sbbtnVideoEnd"}};
  for (const auto& [A, Name] : Buttons) {
    auto* B = Named(new QToolButton(spnVideo), Name);
    B->setIconSize(QSize(24, 24));
    B->setAutoRaise(true);
    // An action without an icon shows its text, otherwise the button would be blank.
    B->setToolButtonStyle(A->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
    LinkAction(B, A);
    Line->addWidget(B);
  }
  Line->addSpacing(12);
  sckbAutoVideoStart = Named(new QCheckBox(QStringLiteral("_Auto Start"), spnVideo), "sckbAutoVideoStart");
  Line->addWidget(sckbAutoVideoStart);
  Line->addStretch(1);
  // Volume = 128 - position: the bar is drawn reversed, loud to the right.
  strbVolume = Named(new QSlider(Qt::Horizontal, spnVideo), "strbVolume");
  strbVolume->setRange(0, 128);
  strbVolume->setValue(64);
  strbVolume->setInvertedAppearance(true);
  strbVolume->setInvertedControls(true);
  strbVolume->setFixedWidth(140);
  Line->addWidget(strbVolume);
  scbAudioDevice = Named(new QComboBox(spnVideo), "scbAudioDevice");
  scbAudioDevice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  Line->addWidget(scbAudioDevice);

  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(spnVideo, CC::TsPanel);
  R.Add(sckbAutoVideoStart, CC::TsCheckBox);
  R.Add(strbVideo, CC::TsTrackBar);
  R.Add(strbVolume, CC::TsTrackBar);
  R.Add(scbAudioDevice, CC::TsComboBox);
}

// Ties the actions, the player's callbacks and the bar's controls together. The callbacks capture
// this window, which is why CloseVideo takes them off the player again.
void TfImage::ConnectVideoHandlers() {
  ConnectActions({
      {actPlay, &TfImage::actPlayExecute},
      {actPause, &TfImage::actPauseExecute},
      {actStop, &TfImage::actStopExecute},
      {actGoToStart, &TfImage::actGoToStartExecute},
      {actGoToEnd, &TfImage::actGoToEndExecute},
      {actNextSecond, &TfImage::actNextSecondExecute},
      {actPriorSecond, &TfImage::actPriorSecondExecute},
      {actShowVideobar, &TfImage::actShowVideobarExecute},
  });
  TFFPlayer& P = *ffplayVideo;
  // The player's threads only queue; its events run here, in the window's
  // thread, when the queued call comes.
  P.OnWake = [this] {
    // The window is the context object, so Qt discards calls still queued when it is destroyed.
    QMetaObject::invokeMethod(
        this, [this] { Guarded(this, "TfImage.ffplayVideoEvents", [this] { ffplayVideo->DispatchEvents(); }); },
        Qt::QueuedConnection);
  };
  // update() only schedules a paint, and paintEvent then asks the player for its current frame.
  // Several frames arriving before a paint thus cost one paint.
  P.OnFrame = [this] { fVideoSurface->update(); };
  P.OnFileOpen = [this](int64_t Duration, int FrameWidth, int FrameHeight, int, int) {
    // Times are in microseconds, here and in iCurrentTime, while the position bar counts whole
    // seconds.
    iDuration = Duration;
    iCurrentTime = 0;
    // The frame size is the opened file's (the main window's is stale after a
    // step and 0 x 0 for a command-line file).
    M.iFrameWidth = FrameWidth;
    M.iFrameHeight = FrameHeight;
    SetInfoLine(VideoInfoLine(FrameWidth, FrameHeight), !bVideoCommandLine, bVideoCommandLine ? "" : " )");
    M.sDuration = FormatDuration(Duration);
    // Whole seconds; a length under one second (or none stated) gives 0.
    const int Max = (int)std::min<int64_t>(Duration / 1000000, INT32_MAX);
    // Changing the range or the value may emit valueChanged. The flag makes the Seek handler
    // ignore it, so that opening a file does not cause a seek.
    bTrackChanging = true;
    strbVideo->setRange(0, Max);
    // Ticks get sparser as the clip gets longer than the window is wide. For 3600 seconds on a
    // width of 1000 the interval is 2 * (3 + 1) = 8 seconds.
    strbVideo->setTickInterval(Max < width() ? 2 : 2 * (Max / std::max(1, width()) + 1));
    strbVideo->setValue(0);
    bTrackChanging = false;
    // Without a stated length no bar position can be turned into a time, so the bar is hidden.
    strbVideo->setVisible(Duration > 0);
    slblDurEnd->setText(QStr("/ " + M.sDuration));
    slblTime->setText(QStringLiteral("00:00:00"));
    // With auto start on, the buttons keep the playing state that _OpenVideo gave them.
    if (!sckbAutoVideoStart->isChecked()) {
      actPlay->setEnabled(true);
      actPause->setEnabled(false);
      actStop->setEnabled(false);
    }
    strbVideo->setEnabled(ffplayVideo->Paused());
    for (QAction* A : {actGoToStart, actGoToEnd, actNextSecond, actPriorSecond}) A->setEnabled(true);
  };
  P.OnOpenFailed = [this] {
    bLoaded = false;
    fVideoSurface->update();
    const std::string Why = ffplayVideo->LastErrMsg;
    SetInfoLine(NameOf(M.sFilename) + ": " + Why);
    for (QAction* A : {actPlay, actPause, actStop, actGoToStart, actGoToEnd, actNextSecond, actPriorSecond})
      A->setEnabled(false);
    ShowFunctionError("TfImage.ffplayVideoOpenFailed", Msg("MsgVideoErrorOpenFile") + "\r\n" + Why);
  };
  P.OnPosition = [this](int64_t Position) {
    iCurrentTime = Position;
    slblTime->setText(QStr(FormatDuration(Position)));
    // The guards avoid a division by zero and keep reports from pulling the thumb away while the
    // user drags it.
    if (Position < 0 || iDuration <= 0 || strbVideo->isSliderDown()) return;
    bTrackChanging = true;
    // Scaling by the bar's maximum lets the thumb reach its end exactly at the end of the clip.
    // With a length of 90500000 and a maximum of 90, position 45250000 gives 45 and 90500000 gives
    // 90. The flag around it stops each report from becoming a seek.
    strbVideo->setValue((int)std::llround((double)Position * strbVideo->maximum() / (double)iDuration));
    bTrackChanging = false;
  };
  // At the end the player pauses on the last picture: the bar shows that.
  P.OnState = [this](TPlayState State) {
    if (State != psEnd) return;
    actPlay->setEnabled(true);
    actPause->setEnabled(false);
    actStop->setEnabled(true);
    strbVideo->setEnabled(true);
  };
  // Serves both valueChanged and sliderReleased. While the thumb is dragged the changes are
  // ignored, and the release then makes one seek to the final value. Clicks and keys, which do not
  // hold the thumb, seek at once.
  const auto Seek = [this] {
    if (bTrackChanging || strbVideo->isSliderDown() || !bLoaded) return;
    ievMain->setFocus(Qt::OtherFocusReason);
    const int Max = strbVideo->maximum();
    // The reverse of the mapping in OnPosition: value 45 of 90 with a length of 90500000 gives
    // 45250000. A maximum of 0 goes to the start instead of dividing by it.
    const int64_t Target =
        Max <= 0 ? 0 : std::min<int64_t>(iDuration, std::llround((double)iDuration * strbVideo->value() / Max));
    ffplayVideo->Seek(Target, 0, false);
  };
  GuardedConnect(strbVideo, &QSlider::valueChanged, this, "TfImage.strbVideoChange", Seek);
  GuardedConnect(strbVideo, &QSlider::sliderReleased, this, "TfImage.strbVideoChange", Seek);
  GuardedConnect(strbVideo, &QSlider::sliderMoved, this, "TfImage.strbVideoShowTip", [this](int Seconds) {
    // The cast comes before the multiplication because an int would overflow from 2148 seconds on,
    // about 36 minutes.
    const QString Tip = QStr(FormatDuration((int64_t)Seconds * 1000000));
    QToolTip::showText(strbVideo->mapToGlobal(QPoint(strbVideo->width() / 2, -8)), Tip, strbVideo);
  });
  GuardedConnect(strbVolume, &QSlider::valueChanged, this, "TfImage.strbVolumeChange", [this](int Position) {
    if (!bStart) ffplayVideo->SetAudioVolume(128 - Position);
  });
  GuardedConnect(scbAudioDevice, qOverload<int>(&QComboBox::currentIndexChanged), this, "TfImage.scbAudioDeviceChange",
                 [this] {
                   M.sAudioDevice = StdStr(scbAudioDevice->currentText());
                   ffplayVideo->AudioDevice = M.sAudioDevice;
                 });
  GuardedConnect(sckbAutoVideoStart, &QCheckBox::toggled, this, "TfImage.sckbAutoVideoStartClick",
                 [this](bool On) { M.bAutoVideoStart = On; });
}

void TfImage::_LoadPlayerLib() {
  MaskFPUExceptions();
  TFFPlayer& P = *ffplayVideo;
  const TIELimits& L = IELimits();
  P.MaxSide = L.Enabled ? L.MaxSide : 0;
  P.MaxPixels = L.Enabled ? L.MaxPixelBytes / 3 : 0;
  // The libraries are loaded only if they are not there yet, so a further call just renews the
  // limits and the device list.
  if (!TFFPlayer::AVLibLoaded() && !P.LoadAVLib(M.sPathLib))
    ShowFunctionError("TfMainLMR._LoadPlayerLib", Msg("MsgErrorFFVCLLoadLib") + M.sPathLib + "\r\n" + P.LastErrMsg);
  // Devices are asked for only once the libraries are loaded and InitSDL has succeeded. Otherwise
  // the list is empty, the box is hidden and the remembered device stays as it was.
  const std::vector<std::string> Devices = TFFPlayer::AVLibLoaded() && P.InitSDL() ? P.AudioDevices()
                                                                                   : std::vector<std::string>();
  scbAudioDevice->setVisible(!Devices.empty());
  if (Devices.empty()) return;
  // Without the blocker, clearing and filling the box would run its change handler, which would
  // overwrite M.sAudioDevice before it is looked up below.
  const QSignalBlocker Quiet(scbAudioDevice);
  scbAudioDevice->clear();
  for (const std::string& D : Devices) scbAudioDevice->addItem(QStr(D));
  // The remembered device only while it is still there.
  const int Remembered = M.sAudioDevice.empty() ? -1 : scbAudioDevice->findText(QStr(M.sAudioDevice));
  // findText answers -1 for a device that is gone, which becomes 0, the first device. The blocked
  // handler does not run, so the choice is stored by hand in the next lines.
  scbAudioDevice->setCurrentIndex(std::max(0, Remembered));
  M.sAudioDevice = StdStr(scbAudioDevice->currentText());
  P.AudioDevice = M.sAudioDevice;
}

// Stops the video that was open, settles which file is meant, sets the buttons for the coming
// state and then opens it. Each early return leaves bLoaded false, so the position bar's Seek does
// nothing.
void TfImage::_OpenVideo() {
  if (bLoaded) ffplayVideo->Stop();
  bLoaded = false;
  // A video named on the command line is this one; later loads use the list.
  bVideoCommandLine = !M.sParam1.empty();
  if (bVideoCommandLine) M.sFilename = M.sParam1;
  M.sParam1.clear();
  fVideoSurface->setVisible(true);
  fVideoSurface->resize(ievMain->size());
  fVideoSurface->raise();
  if (M.bDevices) {
    // The object is kept in a member because VideoInfoLine later takes its date from there.
    aObject = DeviceObjectAt(M.iefmvMain->SelectedImage());
    const bool Usable = !aObject.ID.empty() && aObject.ObjectType != iewFolder;
    // A folder or an object without an ID gives an empty name, which the check further down
    // handles. A usable object whose copy failed returns right away, so the reason already in the
    // info line is not overwritten.
    M.sFilename = Usable ? DeviceVideoFile(aObject) : std::string();
    if (Usable && M.sFilename.empty()) return;  // the line says why
  }
  if (M.sFilename.empty()) {
    SetInfoLine(NameOf(M.sFilename));
    return;
  }
  const bool Auto = M.bAutoVideoStart;
  actPlay->setEnabled(!Auto);
  actPause->setEnabled(Auto);
  actStop->setEnabled(Auto);
  strbVideo->setEnabled(!Auto);
  if (!TFFPlayer::AVLibLoaded()) {
    // Nothing can play; the line says why (the loading error was shown).
    actPlay->setEnabled(false);
    SetInfoLine(NameOf(M.sFilename) + ": " + Msg("MsgErrorFFVCLLoadLib") + " " + M.sPathLib);
    return;
  }
  // bLoaded is TryOpen's answer for now; OnOpenFailed clears it when a failure is reported.
  bLoaded = ffplayVideo->TryOpen(M.sFilename, !Auto);
  // bLoaded may be true by now, so without the flag this reset of the thumb would seek in the file
  // just opened.
  bTrackChanging = true;
  strbVideo->setValue(0);
  bTrackChanging = false;
  // The line follows with the opened file's size (the failure event says
  // why a file did not open).
  SetInfoLine(NameOf(M.sFilename));
}

// Gives the path of a local copy of the device's video. An empty answer means the copy failed and
// the reason is already in the info line, which _OpenVideo relies on.
std::string TfImage::DeviceVideoFile(const TIEWPDObject& Object) {
  std::string Reason;
  const std::string Local = M.DeviceVideoCopy(Object, &Reason);
  if (Local.empty()) {
    SetInfoLine(Object.Filename + ": " + Reason);
  }
  return Local;
}

std::string TfImage::VideoInfoLine(int W, int H) const {
  // Size and date from the file itself (a command-line file is in no list);
  // a device video's copy is as new as the copy: the object's date is shown.
  const TDateTime Date = M.bDevices ? aObject.DateModified : GetFileDateByName(M.sFilename);
  const int64_t Bytes = GetFileSizeByName(M.sFilename);
  // A negative size is shown as a question mark. Otherwise 1572864 bytes become 1.500, with the
  // decimal sign of the user's locale.
  const QString Size = Bytes < 0 ? QStringLiteral("?") : QLocale().toString(Bytes / 1048576.0, 'f', 3);
  std::string Line = NameOf(M.sFilename) + " (" + std::to_string(W) + " x " + std::to_string(H) + ",  " +
                     StdStr(Size) + " MByte,  " + DateTimeToText(Date);
  // The bracket opened after the name is closed here only for a command-line file. For others the
  // text ends with a comma, and OnFileOpen passes the closing bracket to SetInfoLine separately.
  return Line + (bVideoCommandLine ? ")" : ", ");
}

// The callbacks are removed before Stop, so nothing the player reports while stopping, or from a
// call still queued, runs this window's handlers. Without a player there is nothing to do.
void TfImage::CloseVideo() {
  if (!ffplayVideo) return;
  TFFPlayer& P = *ffplayVideo;
  P.OnWake = nullptr;
  P.OnFileOpen = nullptr;
  P.OnOpenFailed = nullptr;
  P.OnPosition = nullptr;
  P.OnState = nullptr;
  P.OnFrame = nullptr;
  P.Stop();
  bLoaded = false;
}

// TogglePause only flips the state, so the buttons follow what the player reports afterwards. The
// position bar can be used only while paused.
void TfImage::actPlayExecute() {
  ffplayVideo->TogglePause();
  const bool Paused = ffplayVideo->Paused();
  if (!Paused) {
    actPlay->setEnabled(false);
    actPause->setEnabled(true);
    actStop->setEnabled(true);
  }
  strbVideo->setEnabled(Paused);
}

void TfImage::actPauseExecute() {
  ffplayVideo->TogglePause();
  const bool Paused = ffplayVideo->Paused();
  if (Paused) {
    actPlay->setEnabled(true);
    actPause->setEnabled(false);
    actStop->setEnabled(true);
  }
  strbVideo->setEnabled(Paused);
}

// Play is disabled too, because the file is no longer open. _OpenVideo and OnFileOpen enable the
// controls again for the next load.
void TfImage::actStopExecute() {
  ffplayVideo->Stop();
  bLoaded = false;
  for (QAction* A : {actPlay, actPause, actStop, actGoToStart, actGoToEnd, actNextSecond, actPriorSecond})
    A->setEnabled(false);
  strbVideo->setEnabled(false);
}

void TfImage::actGoToStartExecute() {
  // The flag keeps the thumb's move from seeking as well, so only the explicit seek below takes
  // place.
  bTrackChanging = true;
  strbVideo->setValue(0);
  bTrackChanging = false;
  ffplayVideo->Seek(0, sfAny, false);
  slblTime->setText(QStr(FormatDuration(0)));
  iCurrentTime = 0;
}

void TfImage::actGoToEndExecute() {
  bTrackChanging = true;
  strbVideo->setValue(strbVideo->maximum());
  bTrackChanging = false;
  // An exact seek to the end shows the last picture.
  ffplayVideo->Seek(iDuration, sfAny, false);
  slblTime->setText(QStr(FormatDuration(iDuration)));
  iCurrentTime = iDuration;
}

void TfImage::actNextSecondExecute() {
  // A clip that states no length is not held at 0.
  const int64_t Next = iCurrentTime + 1000000;
  // The step is held to the clip's length: from 89800000 in a clip of 90500000 it goes to
  // 90500000, not 90800000.
  ffplayVideo->Seek(iDuration > 0 ? std::min(Next, iDuration) : Next, sfAny, true);
  // The player's own time is read back, so the next step starts from where the seek landed and not
  // from the time requested.
  iCurrentTime = ffplayVideo->CurrentPTS();
}

void TfImage::actPriorSecondExecute() {
  const int64_t T = iCurrentTime - 1000000;
  // Less than a second from the start, the step goes to 0: 400000 less 1000000 would be negative.
  ffplayVideo->Seek(T > 0 ? T : 0, sfBackward | sfAny, true);
  iCurrentTime = ffplayVideo->CurrentPTS();
}

// The action's checked state decides, so code that wants to show or hide the bar sets the action
// first and then calls this.
void TfImage::actShowVideobarExecute() {
  spnVideo->setVisible(actShowVideobar->isChecked());
  M.bShowVideobar = actShowVideobar->isChecked();
}
