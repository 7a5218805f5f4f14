/*
 * Builds the base about box in code and reacts to its clicks, while a descendant supplies most of
 * the texts, pictures and credits. The constructor creates and connects the widgets, FormCreate
 * sets the start values, and each showing moves the focus to the OK button. Clicks on the three
 * active labels arrive through eventFilter, those on the history button and the credits list
 * through guarded connections. Web addresses and documents go out through the replaceable
 * ShellOpen.
 */
#include "fAbout.h"

#include <QAction>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "derorirview.h"
#include "desktopopen.h"
#include "record/ieiolib.h"
#include "msgboxes.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

const char* const kMakerWebAddress = "https://www.morva-lumora.example";

// The owner calls FormCreate once the box is built (a descendant after its
// own construction).
TfAbout::TfAbout(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("fAbout"));
  setModal(true);
  // An empty language file makes DesktopOpen use its built-in English texts. A descendant can put
  // its own opener here.
  ShellOpen = [](const std::string& Target) { return DesktopOpen(Target, ""); };
  actAboutClose = Named(new QAction(QStringLiteral("_OK"), this), "actAboutClose");
  // As a shortcut of the action, Escape goes through actAboutCloseExecute instead of QDialog's own
  // handling, which would reject the box at once even with the notes panel open.
  actAboutClose->setShortcut(QKeySequence(Qt::Key_Escape));
  addAction(actAboutClose);

  auto* L = new QVBoxLayout(this);
  auto* Top = new QHBoxLayout;
  ievAbout = Named(new TDerorIrView(this), "ievAbout");
  ievAbout->setFixedSize(64, 64);
  ievAbout->AutoShrink = true;
  sgbName = Named(new QGroupBox(this), "sgbName");
  auto* NL = new QVBoxLayout(sgbName);
  slblVersion = Named(new QLabel(sgbName), "slblVersion");
  slblProgname = Named(new QLabel(sgbName), "slblProgname");
  QFont Bold = slblVersion->font();
  Bold.setBold(true);
  slblVersion->setFont(Bold);
  NL->addWidget(slblProgname);
  NL->addWidget(slblVersion);
  ievAbout2 = Named(new TDerorIrView(this), "ievAbout2");
  ievAbout2->setFixedSize(96, 64);
  ievAbout2->AutoShrink = true;
  Top->addWidget(ievAbout, 0, Qt::AlignTop);
  Top->addWidget(sgbName, 1);
  Top->addWidget(ievAbout2, 0, Qt::AlignTop);
  L->addLayout(Top);

  sgbThanks = Named(new QGroupBox(QStringLiteral("_Thanks"), this), "sgbThanks");
  auto* TL = new QVBoxLayout(sgbThanks);
  slvCompo = Named(new QTreeWidget(sgbThanks), "slvCompo");
  slvCompo->setColumnCount(3);
  slvCompo->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Autor"), QStringLiteral("FW/OS")});
  slvCompo->setRootIsDecorated(false);
  slvCompo->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  slvCompo->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  // The spare width belongs to column 1; a stretching last section would take part of it.
  slvCompo->header()->setStretchLastSection(false);
  slvCompo->setMinimumHeight(170);
  TL->addWidget(slvCompo);
  L->addWidget(sgbThanks, 1);

  spnTrans = Named(new TPanel(this), "spnTrans");
  auto* PL = new QVBoxLayout(spnTrans);
  slblESC = Named(new QLabel(QStringLiteral("X "), spnTrans), "slblESC");
  slblESC->setAlignment(Qt::AlignRight);
  smemTranslations = Named(new QPlainTextEdit(spnTrans), "smemTranslations");
  smemTranslations->setReadOnly(true);
  PL->addWidget(slblESC);
  PL->addWidget(smemTranslations);
  spnTrans->hide();
  L->addWidget(spnTrans, 1);

  slblHint = Named(new QLabel(this), "slblHint");
  slblHint2 = Named(new QLabel(this), "slblHint2");
  L->addWidget(slblHint);
  L->addWidget(slblHint2);
  auto* Bottom = new QHBoxLayout;
  slblURL = Named(new QLabel(QString::fromLatin1(kMakerWebAddress), this), "slblURL");
  swlblTrans = Named(new TWebLabel(this), "swlblTrans");
  sbbtnHistory = Named(new QPushButton(QStringLiteral("_History"), this), "sbbtnHistory");
  sbbtnOK = Named(new QPushButton(this), "sbbtnOK");
  LinkAction(sbbtnOK, actAboutClose);
  // A plain QLabel has no clicked signal, so the box filters the events of these three. The two
  // links are underlined; slblESC, which only hides the panel, is not.
  for (QLabel* W : {slblURL, static_cast<QLabel*>(swlblTrans), slblESC}) {
    QFont F = W->font();
    F.setUnderline(W != slblESC);
    W->setFont(F);
    W->setAttribute(Qt::WA_Hover);
    W->installEventFilter(this);
  }
  Bottom->addWidget(slblURL);
  Bottom->addWidget(swlblTrans);
  Bottom->addStretch(1);
  Bottom->addWidget(sbbtnHistory);
  Bottom->addWidget(sbbtnOK);
  L->addLayout(Bottom);
  resize(560, 470);

  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  const std::pair<QObject*, CC> Items[] = {
      {sgbName, CC::TsGroupBox},  {slblProgname, CC::TsLabel},     {slblVersion, CC::TsLabel},
      {sgbThanks, CC::TsGroupBox}, {slvCompo, CC::TsListView},     {spnTrans, CC::TsPanel},
      {slblESC, CC::TsLabel},     {smemTranslations, CC::TsMemo}, {slblHint, CC::TsLabel},
      {slblHint2, CC::TsLabel},   {slblURL, CC::TsLabel},         {swlblTrans, CC::TsWebLabel},
      {sbbtnHistory, CC::TsBitBtn}, {sbbtnOK, CC::TsBitBtn},      {actAboutClose, CC::TAction},
  };
  for (const auto& [Object, Class] : Items) R.Add(Object, Class);

  GuardedAction(actAboutClose, this, "TfAbout.actAboutCloseExecute", &TfAbout::actAboutCloseExecute);
  GuardedConnect(sbbtnHistory, &QPushButton::clicked, this, "TfAbout.sbbtnHistoryClick",
                 [this] { sbbtnHistoryClick(); });
  GuardedConnect(slvCompo, &QTreeWidget::itemDoubleClicked, this, "TfAbout.slvCompoDblClick",
                 [this] { slvCompoDblClick(); });
}

void TfAbout::FormCreate() {
  slblVersion->clear();
  slblProgname->clear();
  sDBPath = IEProgramFolder();
  // File names are appended to sDBPath directly, so it has to end in a slash: "/opt/app" becomes
  // "/opt/app/", and a slash already there is not doubled.
  if (sDBPath.empty() || sDBPath.back() != '/') sDBPath += '/';
}

void TfAbout::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  FormShow();
}

void TfAbout::FormShow() { sbbtnOK->setFocus(); }

void TfAbout::actAboutCloseExecute() {
  // With the notes open, the first call only hides them; the next one closes the box with the
  // result Accepted.
  if (!spnTrans->isHidden())
    spnTrans->hide();
  else
    accept();
}

// isHidden tells whether the panel itself was hidden, even while the box is not on screen;
// isVisible would be false then in both states.
void TfAbout::swlblTransClick() { spnTrans->setVisible(spnTrans->isHidden()); }
void TfAbout::slblESCClick() { spnTrans->hide(); }

void TfAbout::slvCompoDblClick() {
  // There may be no current item. Column 1 holds what is opened, so a row without text there does
  // nothing.
  QTreeWidgetItem* I = slvCompo->currentItem();
  if (I && !I->text(1).isEmpty()) ShellOpen(StdStr(I->text(1)));
}

// The caption is also the target: changing the label's text changes what is opened.
void TfAbout::slblURLClick() { ShellOpen(StdStr(slblURL->text())); }

void OpenProgramDocument(const std::string& File, const std::function<bool(const std::string&)>& Open,
                         const std::string& Missing, const std::string& Failed) {
  // isFile is false for a folder and for an empty name too, so a history path that was not set
  // ends in this box and Open is not called.
  if (!QFileInfo(QStr(File)).isFile()) return ShowErrorMessage(Missing + "\r\n" + File);
  // DesktopOpenFailureLines starts with its own line break. Its reason is that of the latest
  // DesktopOpen on this thread, so it has to be asked for before anything else is opened.
  if (!Open(File)) ShowErrorMessage(Failed + DesktopOpenFailureLines(File));
}

void TfAbout::sbbtnHistoryClick() { OpenProgramDocument(sHistory, ShellOpen, sDocNotFound, sErrorGeneral); }

bool TfAbout::eventFilter(QObject* Watched, QEvent* Event) {
  auto* W = qobject_cast<QWidget*>(Watched);
  switch (Event->type()) {
    case QEvent::Enter:
      if (W) W->setCursor(Qt::PointingHandCursor);
      break;
    case QEvent::Leave:
      if (W) W->setCursor(Qt::ArrowCursor);
      break;
    case QEvent::MouseButtonRelease:
      // The watched object is compared by pointer, so one release runs at most one handler, and it
      // does so before the label itself gets the event.
      Guarded(this, "TfAbout.LabelClick", [&] {
        if (Watched == slblURL) slblURLClick();
        if (Watched == swlblTrans) swlblTransClick();
        if (Watched == slblESC) slblESCClick();
      });
      break;
    default: break;
  }
  // The events are only observed here; the base class decides whether they go on to the label.
  return QDialog::eventFilter(Watched, Event);
}
