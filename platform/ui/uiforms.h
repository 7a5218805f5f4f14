// The forms layer: every window keeps a registry of its components in design
// order (widgets and non-widgets such as actions and menu items), each with its
// name (the Qt objectName) and the component class it stands for. The
// translation of a window walks this registry. The layer also links buttons to
// actions, binds labels to controls, switches the reading order and holds the
// application title.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "rtlexcept.h"

class QAbstractButton;
class QAction;
#include <QLabel>
class QWidget;

// The component classes the windows are designed with. A class fits a wanted
// class when it is that class or derives from it (see InheritsFrom).
enum class TComponentClass {
  TForm,
  TFrame,
  TLabel,
  TsLabel,
  TsWebLabel,
  TsEditLabel,
  TsEdit,
  TSearchBox,
  TsPanel,
  TButton,
  TsButton,
  TsBitBtn,
  TsSpeedButton,
  TsColorSelect,
  TsCheckBox,
  TsRadioButton,
  TGroupBox,
  TsGroupBox,
  TsRadioGroup,
  TsRollOutPanel,
  TMenuItem,
  TAction,
  TsMemo,
  TComboBox,
  TsComboBox,
  TsColorBox,
  TsFontComboBox,
  TsListBox,
  TsCheckListBox,
  TsPageControl,
  TsTabSheet,
  TsListView,
  TsSpinEdit,
  TsDecimalSpinEdit,
  TsDateEdit,
  TsOpenDialog,
  TsPathDialog,
  TsDirectoryEdit,
  TsTrackBar,
  TsTitleBar,
  TsSlider,
  TStringGrid,
  TStatusBar,
};

const char* ComponentClassName(TComponentClass C);
// True when C is Base or one of its descendants: TsLabel derives from TLabel,
// TsWebLabel and TsEditLabel from TsLabel, TsButton from TButton, TsGroupBox
// from TGroupBox.
bool InheritsFrom(TComponentClass C, TComponentClass Base);

// Qt text from a program text (UTF-8; CR LF line breaks become LF) and back.
QString QStr(const std::string& S);
std::string StdStr(const QString& S);

// One component of a form.
class TComponent {
public:
  TComponent(QObject* Object, TComponentClass Class) : fObject(Object), fClass(Class) {}

  std::string Name() const;
  TComponentClass ClassType() const { return fClass; }
  QObject* Object() const { return fObject.data(); }
  template <class T> T* As() const { return qobject_cast<T*>(fObject.data()); }

  // A label bound to the control; an inactive bound label exists but is hidden.
  TComponent& SetBoundLabel(QLabel* Label, bool Active);
  QLabel* BoundLabel() const { return fBoundLabel.data(); }
  bool BoundLabelActive() const { return fBoundLabel && fBoundLabelActive; }

  // The action a control is linked to (see LinkAction), or null.
  QAction* Action() const;

  // Raises EInvalidCast when this component's class does not fit Wanted.
  void Require(TComponentClass Wanted) const;

private:
  QPointer<QObject> fObject;
  TComponentClass fClass;
  QPointer<QLabel> fBoundLabel;
  bool fBoundLabelActive = false;
};

// The components of one form, in design order. Lives as a child object of the
// form and goes with it.
class TFormComponents : public QObject {
  Q_OBJECT
public:
  // The registry of Form, made on first use.
  static TFormComponents& Of(QWidget* Form);
  // The registry of Form when it has one, else null.
  static TFormComponents* Find(const QWidget* Form);

  // Appends a component. Its objectName must be set and its Qt type must
  // suit the class (a QLabel for TsLabel, a QAction for TAction, ...);
  // anything else is a programming error and raises EInvalidCast.
  TComponent& Add(QObject* Object, TComponentClass Class);

  int ComponentCount() const { return (int)fItems.size(); }
  TComponent& Components(int Index);       // raises EListError out of range
  TComponent* FindComponent(const std::string& Name);

private:
  explicit TFormComponents(QWidget* Form);
  std::vector<std::unique_ptr<TComponent>> fItems;
};

// Links a button to an action: the button shows the action's caption, hint,
// enabled, checked and visible state and triggers the action when clicked.
void LinkAction(QAbstractButton* Button, QAction* Action);
QAction* LinkedAction(const QObject* Control);

// Right-to-left reading order with mirrored layout, or back.
void SetRightToLeft(QWidget* Form, bool RightToLeft);

// The application title (empty until start-up sets it).
void SetApplicationTitle(const std::string& Title);
std::string ApplicationTitle();

// Lets the application process pending events (when one exists).
void ProcessMessages();

// Shows the hourglass cursor for its lifetime (when a GUI application exists).
class THourglass {
public:
  THourglass();
  ~THourglass();
  void Restore();
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;

private:
  bool fActive = false;
};
