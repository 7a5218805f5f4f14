// Controls the windows use where plain Qt widgets lack a property of the
// designed component: a panel with a caption, a radio group with items and an
// item index, a folder edit with its dialog text, a title bar with items, an
// on/off slider with captions for both states and a label with a web address;
// and a layout for bars of controls that wraps in a narrow window.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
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

// Lays its items out in a row at their preferred sizes, each centred on the
// row's height, and starts a new row where the width runs out: a bar of
// controls that stays whole, never cut, in a window narrower than the bar.
// The layout's smallest width is that of its widest item; its height is
// that of the rows it takes at its present width.
class TFlowLayout : public QLayout {
public:
  explicit TFlowLayout(QWidget* Parent);
  ~TFlowLayout() override;
  void addItem(QLayoutItem* Item) override;
  int count() const override { return (int)fItems.size(); }
  QLayoutItem* itemAt(int Index) const override;
  QLayoutItem* takeAt(int Index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  // The height of the rows at the width the layout has now (a height for
  // width would make a window as tall as the rows at its smallest width).
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& Rect) override;

private:
  // Places the items in Rect when Apply; answers the height they take.
  int Arrange(const QRect& Rect, bool Apply) const;
  std::vector<QLayoutItem*> fItems;
  int fHeight = -1;
};
