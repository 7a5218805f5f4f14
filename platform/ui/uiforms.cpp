/*
 * Keeps a list of named objects for each form, each tagged with a component class, and checks
 * every new entry against one table that gives a class its name, its parent class and the Qt type
 * that may stand for it. Class names and questions of descent are answered from the same table.
 * The list is made on the first request and hangs on the form as a direct child, so it dies with
 * the form. Separate helpers copy an action's state to a button and send clicks back, convert text
 * and handle the wait cursor.
 */
#include "uiforms.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include "uicontrols.h"

namespace {

struct TClassInfo {
  TComponentClass Class;
  const char* Name;
  TComponentClass Parent;   // == Class for a root
  bool (*Suits)(QObject*);  // the Qt type that stands for the class
};

// Subclasses of T pass too, so Is<QAbstractButton> lets a QCheckBox stand for TsButton; a null
// object gives false.
template <class T> bool Is(QObject* O) { return qobject_cast<T*>(O) != nullptr; }

// A tab sheet is a page of a tab widget (its parent is the tab widget's stack).
bool IsTabSheet(QObject* O) {
  // The page must already be in its tab widget when it is registered. Only the first parent needs
  // a null check, since qobject_cast turns a null grandparent into null.
  auto* W = qobject_cast<QWidget*>(O);
  return W && W->parentWidget() && qobject_cast<QTabWidget*>(W->parentWidget()->parentWidget());
}

using C = TComponentClass;
// A class needs a row here before Info, Add or InheritsFrom can handle it. The order of rows is
// free, as the lookup goes by Class, but each chain of parents must end in a class that names
// itself, or InheritsFrom could loop for ever.
const TClassInfo kClasses[] = {
    {C::TForm, "TForm", C::TForm, Is<QWidget>},
    {C::TFrame, "TFrame", C::TFrame, Is<QWidget>},
    {C::TLabel, "TLabel", C::TLabel, Is<QLabel>},
    {C::TsLabel, "TsLabel", C::TLabel, Is<QLabel>},
    {C::TsWebLabel, "TsWebLabel", C::TsLabel, Is<TWebLabel>},
    {C::TsEditLabel, "TsEditLabel", C::TsLabel, Is<QLabel>},
    {C::TsEdit, "TsEdit", C::TsEdit, Is<QLineEdit>},
    {C::TSearchBox, "TSearchBox", C::TSearchBox, Is<QLineEdit>},
    {C::TsPanel, "TsPanel", C::TsPanel, Is<TPanel>},
    {C::TButton, "TButton", C::TButton, Is<QAbstractButton>},
    {C::TsButton, "TsButton", C::TButton, Is<QAbstractButton>},
    {C::TsBitBtn, "TsBitBtn", C::TsBitBtn, Is<QAbstractButton>},
    {C::TsSpeedButton, "TsSpeedButton", C::TsSpeedButton, Is<QAbstractButton>},
    {C::TsColorSelect, "TsColorSelect", C::TsColorSelect, Is<QAbstractButton>},
    {C::TsCheckBox, "TsCheckBox", C::TsCheckBox, Is<QCheckBox>},
    {C::TsRadioButton, "TsRadioButton", C::TsRadioButton, Is<QRadioButton>},
    {C::TGroupBox, "TGroupBox", C::TGroupBox, Is<QGroupBox>},
    {C::TsGroupBox, "TsGroupBox", C::TGroupBox, Is<QGroupBox>},
    {C::TsRadioGroup, "TsRadioGroup", C::TsRadioGroup, Is<TRadioGroup>},
    {C::TsRollOutPanel, "TsRollOutPanel", C::TsRollOutPanel, Is<QGroupBox>},
    {C::TMenuItem, "TMenuItem", C::TMenuItem, Is<QAction>},
    {C::TAction, "TAction", C::TAction, Is<QAction>},
    {C::TsMemo, "TsMemo", C::TsMemo, Is<QPlainTextEdit>},
    {C::TComboBox, "TComboBox", C::TComboBox, Is<QComboBox>},
    {C::TsComboBox, "TsComboBox", C::TsComboBox, Is<QComboBox>},
    {C::TsColorBox, "TsColorBox", C::TsColorBox, Is<QComboBox>},
    {C::TsFontComboBox, "TsFontComboBox", C::TsFontComboBox, Is<QFontComboBox>},
    {C::TsListBox, "TsListBox", C::TsListBox, Is<QListWidget>},
    {C::TsCheckListBox, "TsCheckListBox", C::TsCheckListBox, Is<QListWidget>},
    {C::TsPageControl, "TsPageControl", C::TsPageControl, Is<QTabWidget>},
    {C::TsTabSheet, "TsTabSheet", C::TsTabSheet, IsTabSheet},
    {C::TsListView, "TsListView", C::TsListView, Is<QTreeWidget>},
    {C::TsSpinEdit, "TsSpinEdit", C::TsSpinEdit, Is<QSpinBox>},
    {C::TsDecimalSpinEdit, "TsDecimalSpinEdit", C::TsDecimalSpinEdit, Is<QDoubleSpinBox>},
    {C::TsDateEdit, "TsDateEdit", C::TsDateEdit, Is<QDateEdit>},
    {C::TsOpenDialog, "TsOpenDialog", C::TsOpenDialog, Is<QFileDialog>},
    {C::TsPathDialog, "TsPathDialog", C::TsPathDialog, Is<QFileDialog>},
    {C::TsDirectoryEdit, "TsDirectoryEdit", C::TsDirectoryEdit, Is<TDirectoryEdit>},
    {C::TsTrackBar, "TsTrackBar", C::TsTrackBar, Is<QSlider>},
    {C::TsTitleBar, "TsTitleBar", C::TsTitleBar, Is<TTitleBar>},
    {C::TsSlider, "TsSlider", C::TsSlider, Is<TSlider>},
    {C::TStringGrid, "TStringGrid", C::TStringGrid, Is<QTableWidget>},
    {C::TStatusBar, "TStatusBar", C::TStatusBar, Is<QStatusBar>},
};

const TClassInfo& Info(TComponentClass Class) {
  for (const auto& I : kClasses)
    if (I.Class == Class) return I;
  throw EInvalidCast("Invalid component class");
}

// LinkAction stores the action under this dynamic property and LinkedAction reads it back.
const char* kActionProperty = "lmrLinkedAction";

void SyncFromAction(QAbstractButton* B, QAction* A) {
  B->setText(A->text());
  B->setToolTip(A->toolTip());
  B->setEnabled(A->isEnabled());
  // Checkable comes before checked, because a button that is not checkable ignores setChecked.
  // Setting the state emits toggled but not clicked, so this copy does not trigger the action
  // again.
  B->setCheckable(A->isCheckable());
  B->setChecked(A->isChecked());
  B->setVisible(A->isVisible());
  // An action without an icon leaves the button's own icon in place.
  if (!A->icon().isNull()) B->setIcon(A->icon());
}

std::string gApplicationTitle;

}  // namespace

const char* ComponentClassName(TComponentClass Class) { return Info(Class).Name; }

// Climbs one parent at a time: TsWebLabel against TLabel goes through TsLabel to TLabel and
// answers true. Against TsEdit it stops at TLabel, which is its own parent, and answers false.
bool InheritsFrom(TComponentClass Class, TComponentClass Base) {
  for (;;) {
    if (Class == Base) return true;
    TComponentClass P = Info(Class).Parent;
    if (P == Class) return false;
    Class = P;
  }
}

QString QStr(const std::string& S) {
  // Passing the length keeps text that follows an embedded null character. The line break change
  // is one-way: "a\r\nb" comes back from StdStr as "a\nb".
  QString R = QString::fromUtf8(S.data(), (qsizetype)S.size());
  R.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return R;
}

std::string StdStr(const QString& S) { return S.toUtf8().toStdString(); }

// ---------------------------------------------------------------------------

std::string TComponent::Name() const { return fObject ? StdStr(fObject->objectName()) : std::string(); }

TComponent& TComponent::SetBoundLabel(QLabel* Label, bool Active) {
  fBoundLabel = Label;
  fBoundLabelActive = Active;
  if (Label) {
    // Only a widget can be a buddy; for an action or menu item the label is remembered without
    // one.
    if (auto* W = qobject_cast<QWidget*>(fObject.data())) Label->setBuddy(W);
    if (!Active) Label->hide();
  }
  return *this;
}

QAction* TComponent::Action() const { return LinkedAction(fObject.data()); }

// A component whose object has been destroyed fails here as well, whatever its class.
void TComponent::Require(TComponentClass Wanted) const {
  if (!fObject || !InheritsFrom(fClass, Wanted))
    throw EInvalidCast("Invalid class typecast: " + Name() + " (" + ComponentClassName(fClass) + ") is not " +
                       ComponentClassName(Wanted));
}

// ---------------------------------------------------------------------------

TFormComponents::TFormComponents(QWidget* Form) : QObject(Form) { setObjectName(QString()); }

TFormComponents& TFormComponents::Of(QWidget* Form) {
  if (auto* R = Find(Form)) return *R;
  return *new TFormComponents(Form);  // owned by the form (Qt parent)
}

TFormComponents* TFormComponents::Find(const QWidget* Form) {
  if (!Form) return nullptr;
  // The empty name matches a child of any name. Looking at direct children only keeps the registry
  // of a nested frame from being taken for this form's.
  return Form->findChild<TFormComponents*>(QString(), Qt::FindDirectChildrenOnly);
}

TComponent& TFormComponents::Add(QObject* Object, TComponentClass Class) {
  if (!Object) throw EInvalidCast("No component given");
  if (Object->objectName().isEmpty()) throw EInvalidCast("A component needs a name");
  if (!Info(Class).Suits(Object))
    throw EInvalidCast("Invalid class typecast: " + StdStr(Object->objectName()) + " cannot stand for " +
                       ComponentClassName(Class));
  // Each component is allocated separately, so the reference returned here stays valid when the
  // vector grows. The object itself is not owned, only watched through a QPointer.
  fItems.push_back(std::make_unique<TComponent>(Object, Class));
  return *fItems.back();
}

TComponent& TFormComponents::Components(int Index) {
  if (Index < 0 || Index >= (int)fItems.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return *fItems[Index];
}

TComponent* TFormComponents::FindComponent(const std::string& Name) {
  // Names are read from the objects at the time of the search and compared without regard to case;
  // the first match in order of adding wins.
  for (auto& C : fItems)
    if (QString::compare(C->Object() ? C->Object()->objectName() : QString(), QStr(Name), Qt::CaseInsensitive) == 0)
      return C.get();
  return nullptr;
}

// ---------------------------------------------------------------------------

void LinkAction(QAbstractButton* Button, QAction* Action) {
  if (!Button || !Action) return;
  // A tool button follows its default action by itself, so it needs neither the property nor the
  // connections below.
  if (auto* T = qobject_cast<QToolButton*>(Button)) {
    T->setDefaultAction(Action);
    return;
  }
  Button->setProperty(kActionProperty, QVariant::fromValue<QObject*>(Action));
  SyncFromAction(Button, Action);
  QPointer<QAbstractButton> B(Button);
  // Linking the button to another action leaves this connection in place; the comparison with
  // LinkedAction silences it, so only the current action updates the button or is triggered by it.
  QObject::connect(Action, &QAction::changed, Button, [B, Action] {
    if (B && LinkedAction(B) == Action) SyncFromAction(B, Action);
  });
  QObject::connect(Button, &QAbstractButton::clicked, Action, [B, Action] {
    if (B && LinkedAction(B) == Action) Action->trigger();
  });
}

QAction* LinkedAction(const QObject* Control) {
  if (!Control) return nullptr;
  if (auto* T = qobject_cast<const QToolButton*>(Control)) return T->defaultAction();
  return qobject_cast<QAction*>(Control->property(kActionProperty).value<QObject*>());
}

void SetRightToLeft(QWidget* Form, bool RightToLeft) {
  // Child widgets take over the direction unless they have set their own.
  if (Form) Form->setLayoutDirection(RightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
}

// The title is kept for the windows to name the program themselves. It is
// not Qt's application display name: Qt would append that to every window's
// title ("MORVA Lumora - Settings — MORVA Lumora").
void SetApplicationTitle(const std::string& Title) { gApplicationTitle = Title; }

std::string ApplicationTitle() { return gApplicationTitle; }

void ProcessMessages() {
  // Handlers of waiting events run inside this call, so a caller must expect its state to have
  // changed afterwards.
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

THourglass::THourglass() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    fActive = true;
  }
}

THourglass::~THourglass() { Restore(); }

void THourglass::Restore() {
  // Qt stacks override cursors, so each one set must be removed exactly once. The flag lets
  // Restore be called early without the destructor removing an outer hourglass's cursor.
  if (fActive) {
    QApplication::restoreOverrideCursor();
    fActive = false;
  }
}
