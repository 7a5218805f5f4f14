// Controls the windows use where plain Qt widgets lack a property of the
// designed component: a panel with a caption, a radio group with items and an
// item index, a folder edit with its dialog text, a title bar with items, an
// on/off slider with captions for both states and a label with a web address.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QButtonGroup;
class QLineEdit;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

class TPanel : public QFrame {
  Q_OBJECT
public:
  explicit TPanel(QWidget* Parent = nullptr);
  QString Caption() const { return fCaption; }
  void SetCaption(const QString& Caption);

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QString fCaption;
};

class TRadioGroup : public QGroupBox {
  Q_OBJECT
public:
  explicit TRadioGroup(QWidget* Parent = nullptr);
  QStringList Items() const;
  // Replaces the items; no item is selected afterwards.
  void SetItems(const QStringList& Items);
  int ItemCount() const { return (int)fButtons.size(); }
  int ItemIndex() const;
  // -1 or an index out of range selects nothing.
  void SetItemIndex(int Index);

signals:
  void ItemIndexChanged(int Index);

private:
  QButtonGroup* fGroup;
  QVBoxLayout* fLayout;
  std::vector<QAbstractButton*> fButtons;
};

class TDirectoryEdit : public QWidget {
  Q_OBJECT
public:
  explicit TDirectoryEdit(QWidget* Parent = nullptr);
  QString Text() const;
  void SetText(const QString& Text);
  QString DialogText() const { return fDialogText; }
  void SetDialogText(const QString& Text) { fDialogText = Text; }
  QLineEdit* Edit() const { return fEdit; }
  QToolButton* Button() const { return fButton; }

private:
  void Browse();
  QLineEdit* fEdit;
  QToolButton* fButton;
  QString fDialogText;
};

class TTitleBar : public QWidget {
  Q_OBJECT
public:
  explicit TTitleBar(QWidget* Parent = nullptr);
  QToolButton* AddItem(const QString& Name, const QString& Caption);
  int ItemCount() const { return (int)fItems.size(); }
  QToolButton* Item(int Index) const;   // raises EListError out of range

private:
  QHBoxLayout* fLayout;
  std::vector<QToolButton*> fItems;
};

// On/off switch. text() is the caption beside the switch; the state captions
// are drawn on the switch.
class TSlider : public QAbstractButton {
  Q_OBJECT
public:
  explicit TSlider(QWidget* Parent = nullptr);
  QString CaptionOn() const { return fCaptionOn; }
  QString CaptionOff() const { return fCaptionOff; }
  void SetCaptionOn(const QString& S);
  void SetCaptionOff(const QString& S);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QString fCaptionOn = QStringLiteral("On");
  QString fCaptionOff = QStringLiteral("Off");
};

class TWebLabel : public QLabel {
  Q_OBJECT
public:
  explicit TWebLabel(QWidget* Parent = nullptr) : QLabel(Parent) {}
  QString URL() const { return fURL; }
  void SetURL(const QString& URL) { fURL = URL; }

private:
  QString fURL;
};
