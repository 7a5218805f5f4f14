#include "uimsgdlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include <cstdio>
#include <mutex>

#include "uiforms.h"

namespace {

std::mutex gMutex;
TMessageDlgHandler gHandler;

QMessageBox::Icon IconOf(TMsgDlgType T) {
  switch (T) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

int NoDisplayResult(const TMessageDlgRequest& R) {
  // No GUI to ask: the box is written to stderr and answered by its safe button.
  std::fprintf(stderr, "%s: %s\n", R.Caption.c_str(), R.Text.c_str());
  if (R.Buttons & mbCancel) return mrCancel;
  if (R.Buttons & mbNo) return mrNo;
  if (R.Buttons & mbOK) return mrOk;
  return mrNone;
}

}  // namespace

int MessageDlgTitleRoom(const QString& Caption) {
  // The title bar also holds the window icon and the window manager's
  // buttons; a box sized to a short text alone cuts its title.
  constexpr int kTitleBarExtra = 160;
  return QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(Caption) + kTitleBarExtra;
}

TMessageDlgHandler SetMessageDlgHandler(TMessageDlgHandler Handler) {
  std::lock_guard<std::mutex> L(gMutex);
  TMessageDlgHandler Old = std::move(gHandler);
  gHandler = std::move(Handler);
  return Old;
}

int MessageDlg(const TMessageDlgRequest& Request) {
  TMessageDlgHandler H;
  {
    std::lock_guard<std::mutex> L(gMutex);
    H = gHandler;
  }
  if (H) return H(Request);
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return NoDisplayResult(Request);

  QMessageBox Box(IconOf(Request.DlgType), QStr(Request.Caption), QStr(Request.Text), QMessageBox::NoButton,
                  QApplication::activeWindow());
  struct TMap { TMsgDlgBtn Btn; QMessageBox::StandardButton Std; int Result; };
  const TMap Map[] = {{mbYes, QMessageBox::Yes, mrYes},     {mbNo, QMessageBox::No, mrNo},
                      {mbOK, QMessageBox::Ok, mrOk},        {mbCancel, QMessageBox::Cancel, mrCancel},
                      {mbHelp, QMessageBox::Help, mrHelp}};
  for (const auto& M : Map)
    if (Request.Buttons & M.Btn) Box.addButton(M.Std);
  // QMessageBox sizes itself from its text; a spacer across the grid keeps
  // it wide enough for the whole title.
  if (auto* Grid = qobject_cast<QGridLayout*>(Box.layout()))
    Grid->addItem(new QSpacerItem(MessageDlgTitleRoom(Box.windowTitle()), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Fixed),
                  Grid->rowCount(), 0, 1, Grid->columnCount());
  Box.exec();
  QAbstractButton* Clicked = Box.clickedButton();
  for (const auto& M : Map)
    if ((Request.Buttons & M.Btn) && Clicked == Box.button(M.Std)) return M.Result;
  return (Request.Buttons & mbCancel) ? mrCancel : mrNone;
}
