/*
 * Implements small Qt widgets (a captioned panel, a radio group, a folder field, a button bar and
 * an on/off switch) and a layout that wraps its items into rows. The painted widgets store a
 * value, ask for a repaint and draw from that state in paintEvent. The composite ones build child
 * widgets in the constructor and forward their signals. In the flow layout both measuring and
 * placing go through Arrange, and the height it finds is kept so that the parent can make room for
 * the rows.
 */
#include "uicontrols.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "rtlexcept.h"
#include "uifiledialog.h"

TPanel::TPanel(QWidget* Parent) : QFrame(Parent) { setFrameShape(QFrame::StyledPanel); }

void TPanel::SetCaption(const QString& Caption) {
  fCaption = Caption;
  update();
}

void TPanel::paintEvent(QPaintEvent* Event) {
  // The frame is painted first so that the caption lies on top of it.
  QFrame::paintEvent(Event);
  if (fCaption.isEmpty()) return;
  QPainter P(this);
  P.drawText(contentsRect(), Qt::AlignCenter | Qt::TextWordWrap, fCaption);
}

// ---------------------------------------------------------------------------

TRadioGroup::TRadioGroup(QWidget* Parent) : QGroupBox(Parent) {
  fGroup = new QButtonGroup(this);
  fGroup->setExclusive(true);
  fLayout = new QVBoxLayout(this);
  // idClicked follows user clicks only, so SetItemIndex changes the choice without emitting
  // ItemIndexChanged.
  connect(fGroup, &QButtonGroup::idClicked, this, [this](int Id) { emit ItemIndexChanged(Id); });
}

QStringList TRadioGroup::Items() const {
  QStringList L;
  for (auto* B : fButtons) L << B->text();
  return L;
}

// Rebuilds all buttons, so no item is selected afterwards; a caller that wants to keep the choice
// must set it again.
void TRadioGroup::SetItems(const QStringList& Items) {
  for (auto* B : fButtons) {
    fGroup->removeButton(B);
    delete B;
  }
  fButtons.clear();
  for (int i = 0; i < Items.size(); ++i) {
    auto* B = new QRadioButton(Items[i], this);
    // The id is the item's position, which lets checkedId serve directly as the item index, with
    // -1 when nothing is checked.
    fGroup->addButton(B, i);
    fLayout->addWidget(B);
    fButtons.push_back(B);
  }
}

int TRadioGroup::ItemIndex() const { return fGroup->checkedId(); }

// An index outside the list, such as -1, clears the selection.
void TRadioGroup::SetItemIndex(int Index) {
  if (Index >= 0 && Index < (int)fButtons.size()) {
    fButtons[Index]->setChecked(true);
  } else if (auto* B = fGroup->checkedButton()) {
    fGroup->setExclusive(false);  // an exclusive group cannot uncheck its last button
    B->setChecked(false);
    fGroup->setExclusive(true);
  }
}

// ---------------------------------------------------------------------------

TDirectoryEdit::TDirectoryEdit(QWidget* Parent) : QWidget(Parent) {
  auto* L = new QHBoxLayout(this);
  L->setContentsMargins(0, 0, 0, 0);
  fEdit = new QLineEdit(this);
  fButton = new QToolButton(this);
  fButton->setText(QStringLiteral("..."));
  L->addWidget(fEdit, 1);
  L->addWidget(fButton);
  connect(fButton, &QToolButton::clicked, this, &TDirectoryEdit::Browse);
}

QString TDirectoryEdit::Text() const { return fEdit->text(); }
void TDirectoryEdit::SetText(const QString& Text) { fEdit->setText(Text); }

void TDirectoryEdit::Browse() {
  const QString Dir = GetExistingFolder(this, fDialogText, fEdit->text());
  // An empty result counts as no choice and leaves the current text alone.
  if (!Dir.isEmpty()) fEdit->setText(Dir);
}

// ---------------------------------------------------------------------------

TTitleBar::TTitleBar(QWidget* Parent) : QWidget(Parent) {
  fLayout = new QHBoxLayout(this);
  fLayout->setContentsMargins(0, 0, 0, 0);
  // The stretch comes before the buttons, so they gather at the trailing end in the order they are
  // added.
  fLayout->addStretch(1);
}

QToolButton* TTitleBar::AddItem(const QString& Name, const QString& Caption) {
  auto* B = new QToolButton(this);
  B->setObjectName(Name);
  B->setText(Caption);
  B->setAutoRaise(true);
  fLayout->addWidget(B);
  fItems.push_back(B);
  return B;
}

QToolButton* TTitleBar::Item(int Index) const {
  if (Index < 0 || Index >= (int)fItems.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return fItems[Index];
}

// ---------------------------------------------------------------------------

TSlider::TSlider(QWidget* Parent) : QAbstractButton(Parent) {
  // The base class then toggles the state on a click, and paintEvent only has to read isChecked.
  setCheckable(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TSlider::SetCaptionOn(const QString& S) {
  fCaptionOn = S;
  // sizeHint depends on both captions, so the parent layout must ask for it again.
  updateGeometry();
  update();
}

void TSlider::SetCaptionOff(const QString& S) {
  fCaptionOff = S;
  updateGeometry();
  update();
}

QSize TSlider::sizeHint() const {
  QFontMetrics FM(font());
  // Sized for the wider caption, so toggling never changes the width. With captions 20 and 24 wide
  // and a font height of 16, the switch takes 24 + 16 + 16 = 56.
  int W = std::max(FM.horizontalAdvance(fCaptionOn), FM.horizontalAdvance(fCaptionOff)) + FM.height() + 16;
  if (!text().isEmpty()) W += FM.horizontalAdvance(text()) + 8;
  return {W, FM.height() + 8};
}

void TSlider::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setRenderHint(QPainter::Antialiasing);
  QFontMetrics FM(font());
  // Must stay the same formula as in sizeHint, or the track and the text beside it no longer fit
  // the width asked for.
  int SwitchW = std::max(FM.horizontalAdvance(fCaptionOn), FM.horizontalAdvance(fCaptionOff)) + FM.height() + 16;
  QRect Track(0, 0, SwitchW, height());
  if (layoutDirection() == Qt::RightToLeft) Track.moveRight(width() - 1);
  QRect Rest = rect();
  if (layoutDirection() == Qt::RightToLeft)
    Rest.setRight(Track.left() - 8);
  else
    Rest.setLeft(Track.right() + 8);
  const QPalette& Pal = palette();
  P.setPen(Pal.color(QPalette::Mid));
  P.setBrush(isChecked() ? Pal.color(QPalette::Highlight) : Pal.color(QPalette::Button));
  P.drawRoundedRect(Track.adjusted(0, 0, -1, -1), height() / 2.0, height() / 2.0);
  // Leaves 3 pixels above and below the knob. At height 24 and switch width 56, K is 18 and the
  // knob starts at 3 when off and at 55 - 18 - 3 = 34 when on.
  int K = height() - 6;
  QRect Knob = isChecked() ? QRect(Track.right() - K - 3, 3, K, K) : QRect(Track.left() + 3, 3, K, K);
  P.setBrush(Pal.color(QPalette::Base));
  P.drawEllipse(Knob);
  P.setPen(isChecked() ? Pal.color(QPalette::HighlightedText) : Pal.color(QPalette::ButtonText));
  // The caption fills the part of the track the knob leaves free: in that example it is 28 wide,
  // starting at 4 when on and at 24 when off.
  QRect TextR = isChecked() ? QRect(Track.left() + 4, 0, SwitchW - K - 10, height())
                            : QRect(Knob.right() + 4, 0, SwitchW - K - 10, height());
  P.drawText(TextR, Qt::AlignCenter, isChecked() ? fCaptionOn : fCaptionOff);
  if (!text().isEmpty()) {
    P.setPen(Pal.color(QPalette::WindowText));
    P.drawText(Rest, Qt::AlignVCenter | Qt::AlignLeading, text());
  }
}

// ---------------------------------------------------------------------------

TFlowLayout::TFlowLayout(QWidget* Parent) : QLayout(Parent) {}

TFlowLayout::~TFlowLayout() {
  // The layout owns its items and deletes them here; a widget held by an item belongs to its
  // parent widget instead.
  for (QLayoutItem* I : fItems) delete I;
}

void TFlowLayout::addItem(QLayoutItem* Item) { fItems.push_back(Item); }

QLayoutItem* TFlowLayout::itemAt(int Index) const {
  // Qt walks a layout until itemAt returns null, so an index past the end must not raise.
  return Index >= 0 && Index < count() ? fItems[(size_t)Index] : nullptr;
}

QLayoutItem* TFlowLayout::takeAt(int Index) {
  if (Index < 0 || Index >= count()) return nullptr;
  QLayoutItem* I = fItems[(size_t)Index];
  fItems.erase(fItems.begin() + Index);
  // Ownership passes to the caller, and the destructor no longer sees the item.
  return I;
}

QSize TFlowLayout::minimumSize() const {
  QSize S;
  for (const QLayoutItem* I : fItems)
    if (!I->isEmpty()) S = S.expandedTo(I->sizeHint());
  const QMargins M = contentsMargins();
  // The width needs to hold just the widest item, since the others can wrap. The height is that of
  // the last arrangement once one is stored, so the parent cannot squeeze out rows.
  return {S.width() + M.left() + M.right(), fHeight >= 0 ? fHeight : S.height() + M.top() + M.bottom()};
}

QSize TFlowLayout::sizeHint() const {
  int Width = 0;
  for (const QLayoutItem* I : fItems)
    if (!I->isEmpty()) Width += I->sizeHint().width() + spacing();
  const QMargins M = contentsMargins();
  // Measures in a practically endless width, which puts all items in one row.
  return {Width + M.left() + M.right(), Arrange(QRect(0, 0, QWIDGETSIZE_MAX, 0), false)};
}

void TFlowLayout::setGeometry(const QRect& Rect) {
  QLayout::setGeometry(Rect);
  const int Height = Arrange(Rect, true);
  // Ends the cycle: invalidate brings a new layout pass, which stops here once the height has
  // settled.
  if (Height == fHeight) return;
  // The rows changed: the parent layout gives the bar its new height.
  fHeight = Height;
  invalidate();
}

// Collects items into Row until the next one no longer fits, then Place sets the row. With Apply
// false nothing moves and only the height is computed.
int TFlowLayout::Arrange(const QRect& Rect, bool Apply) const {
  const QRect Area = Rect.marginsRemoved(contentsMargins());
  const int Gap = std::max(0, spacing());
  std::vector<const QLayoutItem*> Row;
  int Y = Area.y();
  auto Place = [&] {
    int Height = 0;
    for (const QLayoutItem* I : Row) Height = std::max(Height, I->sizeHint().height());
    int X = Area.x();
    for (const QLayoutItem* I : Row) {
      const QSize S = I->sizeHint();
      // Centres each item vertically within the height of the tallest in its row.
      const QRect R(X, Y + (Height - S.height()) / 2, S.width(), S.height());
      // visualRect mirrors the position within Rect for right-to-left layouts, so the arithmetic
      // here can run left to right.
      if (Apply) const_cast<QLayoutItem*>(I)->setGeometry(QStyle::visualRect(parentWidget()->layoutDirection(), Rect, R));
      X += S.width() + Gap;
    }
    if (!Row.empty()) Y += Height + Gap;
    Row.clear();
  };
  int X = Area.x();
  for (const QLayoutItem* I : fItems) {
    if (I->isEmpty()) continue;
    const int W = I->sizeHint().width();
    // right() is the last pixel inside, hence the + 1. In a width of 100 with gap 5, items of 40,
    // 40 and 30 start at 0 and 45, and the third would end at 120, so it wraps. An item wider than
    // the area still gets a row of its own.
    if (!Row.empty() && X + W > Area.right() + 1) {
      Place();
      X = Area.x();
    }
    Row.push_back(I);
    X += W + Gap;
  }
  // The loop places a row only when the next item overflows it, so the last one is still waiting.
  Place();
  const QMargins M = contentsMargins();
  // Y lies one Gap below the last row: two rows of 20 with gap 5 leave it at 50, giving 45. The
  // max covers a layout with no visible items, where the difference would be negative.
  return std::max(0, Y - Gap - Area.y()) + M.top() + M.bottom();
}
