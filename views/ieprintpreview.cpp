// The print preview: a column of pages in a scroll area, each drawn when it
// comes into sight and dropped again when newer pages push it out of the
// small store of drawn pages.
#include "ieprintpreview.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPaintEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <thread>

#include <sys/stat.h>

#include "uimsgdlg.h"

namespace fs = std::filesystem;

namespace {

constexpr int kGap = 14;  // around and between the pages, in screen pixels
constexpr double kZoomStep = 1.25, kMinZoom = 0.05, kMaxZoom = 8.0;

// The text of Key through Text, else English.
QString PrintText(const TIEPrintPreviewDialog::TText& Text, const char* Key, const char* English) {
  const std::string S = Text ? Text(Key) : std::string();
  return QString::fromStdString(S.empty() ? std::string(English) : S);
}

// The column of pages.
class TPageColumn : public QWidget {
public:
  TPageColumn(QPrinter& Printer, int Count, TIEPrintPreviewDialog::TPaintPage Paint, QWidget* Parent)
      : QWidget(Parent), fPrinter(Printer), fCount(Count), fPaint(std::move(Paint)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  // The paper at zoom 1 in screen pixels.
  QSizeF PaperSize() const {
    const QSizeF Inch = fPrinter.pageLayout().fullRect(QPageLayout::Inch).size();
    return QSizeF(Inch.width() * logicalDpiX(), Inch.height() * logicalDpiY());
  }
  QSize PageSize() const {
    const QSizeF P = PaperSize() * fZoom;
    return QSize(std::max(1, int(std::lround(P.width()))), std::max(1, int(std::lround(P.height()))));
  }
  QRect PageRect(int Page) const {
    const QSize S = PageSize();
    return QRect(std::max(kGap, (width() - S.width()) / 2), kGap + Page * (S.height() + kGap), S.width(), S.height());
  }
  int PageAt(int Y) const {
    const int Step = PageSize().height() + kGap;
    return std::clamp((Y - kGap / 2) / std::max(1, Step), 0, std::max(0, fCount - 1));
  }
  void Relayout(int ViewportWidth) {
    const QSize S = PageSize();
    setFixedSize(std::max(ViewportWidth, S.width() + 2 * kGap), kGap + fCount * (S.height() + kGap));
    update();
  }
  void SetZoom(double Z) {
    fZoom = std::clamp(Z, kMinZoom, kMaxZoom);
    fCache.clear();
  }
  double Zoom() const { return fZoom; }
  // The paper changed (size, orientation): every drawn page is stale.
  void PaperChanged() { fCache.clear(); }
  int Cached() const { return (int)fCache.size(); }
  int Drawn() const { return fDrawn; }
  int Count() const { return fCount; }

protected:
  void paintEvent(QPaintEvent* E) override {
    QPainter P(this);
    P.fillRect(E->rect(), palette().color(QPalette::Dark));
    if (fCount == 0) return;
    const int First = PageAt(E->rect().top()), Last = PageAt(E->rect().bottom() + kGap);
    for (int Page = First; Page <= Last; ++Page) {
      const QRect R = PageRect(Page);
      if (!R.intersects(E->rect())) continue;
      P.fillRect(R.translated(3, 3), palette().color(QPalette::Shadow));
      P.drawImage(R.topLeft(), Picture(Page));
    }
    // Pages out of sight beyond the few kept go first (a strip drawn while
    // scrolling has fewer pages than are in sight).
    const QRect Sight = visibleRegion().boundingRect().united(E->rect());
    int InSight = 0;
    for (int Page = PageAt(Sight.top()); Page <= PageAt(Sight.bottom() + kGap); ++Page)
      InSight += PageRect(Page).intersects(Sight) ? 1 : 0;
    while ((int)fCache.size() > InSight + TIEPrintPreviewDialog::kKeptPages) fCache.pop_back();
  }

private:
  struct TDrawn {
    int Page;
    QImage Picture;
  };

  // Page drawn at the size it is shown: from the store, else drawn now.
  const QImage& Picture(int Page) {
    const QSize S = PageSize();
    const qreal Ratio = devicePixelRatioF();
    const QSize Pixels(int(std::ceil(S.width() * Ratio)), int(std::ceil(S.height() * Ratio)));
    for (auto It = fCache.begin(); It != fCache.end(); ++It) {
      if (It->Page != Page || It->Picture.size() != Pixels) continue;
      fCache.splice(fCache.begin(), fCache, It);
      return fCache.front().Picture;
    }
    QImage Img(Pixels, QImage::Format_RGB32);
    Img.fill(Qt::white);
    {
      QPainter P(&Img);
      P.setRenderHint(QPainter::SmoothPixmapTransform);
      P.setRenderHint(QPainter::Antialiasing);
      // The printable area where it lies on the paper, at this size.
      const int Res = fPrinter.resolution();
      const QRectF Full = fPrinter.pageLayout().fullRectPixels(Res), Paint = fPrinter.pageLayout().paintRectPixels(Res);
      const double F = Full.width() > 0 ? Pixels.width() / Full.width() : 1.0;
      fPaint(P, Page, QRectF(Paint.x() * F, Paint.y() * F, Paint.width() * F, Paint.height() * F));
    }
    Img.setDevicePixelRatio(Ratio);
    ++fDrawn;
    fCache.push_front({Page, std::move(Img)});
    return fCache.front().Picture;
  }

  QPrinter& fPrinter;
  int fCount;
  TIEPrintPreviewDialog::TPaintPage fPaint;
  double fZoom = 1.0;
  std::list<TDrawn> fCache;  // most recent first
  int fDrawn = 0;
};

enum TFit { fitNone, fitWidth, fitPage };

QIcon PreviewIcon(const char* Name) {
  // The preview icons that come with the print support library.
  const QString Base = QStringLiteral(":/qt-project.org/dialogs/qprintpreviewdialog/images/") + QLatin1String(Name);
  QIcon Icon;
  for (const char* Size : {"-24.png", "-32.png"})
    if (QFile::exists(Base + QLatin1String(Size))) Icon.addFile(Base + QLatin1String(Size));
  return Icon;
}

}  // namespace

struct TIEPrintPreviewDialog::TPrivate {
  QPrinter& Printer;
  TPrintJob Print;
  TText Text;
  QScrollArea* Scroll = nullptr;
  TPageColumn* Column = nullptr;
  QComboBox* ZoomBox = nullptr;
  QSpinBox* PageBox = nullptr;
  QLabel* PageTotal = nullptr;
  QAction *Portrait = nullptr, *Landscape = nullptr, *PrintAction = nullptr;
  QObject* Watch = nullptr;  // keeps the fitted zoom as the viewport's size changes
  TFit Fit = fitPage;

  TPrivate(QPrinter& P, TPrintJob J, TText T) : Printer(P), Print(std::move(J)), Text(std::move(T)) {}

  QString Tr(const char* Key, const char* English) const { return PrintText(Text, Key, English); }
  void Relayout() {
    const QSize View = Scroll->viewport()->size();
    if (Fit != fitNone) {
      const QSizeF Paper = Column->PaperSize();
      const double ByWidth = (View.width() - 2.0 * kGap) / std::max(1.0, Paper.width());
      const double ByHeight = (View.height() - 2.0 * kGap) / std::max(1.0, Paper.height());
      const double Z = Fit == fitWidth ? ByWidth : std::min(ByWidth, ByHeight);
      if (std::abs(Z - Column->Zoom()) > 1e-4) Column->SetZoom(Z);
    }
    Column->Relayout(View.width());
    ShowZoom();
  }
  void ShowZoom() {
    const QString T = QString::number(std::lround(Column->Zoom() * 100)) + QLatin1Char('%');
    if (ZoomBox->lineEdit()->text() != T) ZoomBox->lineEdit()->setText(T);
  }
  int Current() const {
    const QSize View = Scroll->viewport()->size();
    return Column->PageAt(Scroll->verticalScrollBar()->value() + View.height() / 2);
  }
  void GoTo(int Page) {
    if (Column->Count() == 0) return;
    Page = std::clamp(Page, 0, Column->Count() - 1);
    Scroll->verticalScrollBar()->setValue(Column->PageRect(Page).top() - kGap);
    ShowPage();
  }
  void ShowPage() {
    if (!PageBox->hasFocus()) {
      const QSignalBlocker B(PageBox);
      PageBox->setValue(Current() + 1);
    }
  }
  void SetZoom(double Z) {
    const int Page = Current();
    Fit = fitNone;
    Column->SetZoom(Z);
    Relayout();
    GoTo(Page);
  }
  void SetFit(TFit F) {
    const int Page = Current();
    Fit = F;
    Relayout();
    GoTo(Page);
  }
  void PaperChanged() {
    const int Page = Current();
    Portrait->setChecked(Printer.pageLayout().orientation() == QPageLayout::Portrait);
    Landscape->setChecked(!Portrait->isChecked());
    Column->PaperChanged();
    Relayout();
    GoTo(Page);
  }
};

namespace {

// Keeps the fitted zoom as the window's size changes.
class TResizeWatch : public QObject {
public:
  TResizeWatch(QObject* Parent, std::function<void()> F) : QObject(Parent), fOn(std::move(F)) {}
  bool eventFilter(QObject* O, QEvent* E) override {
    if (E->type() == QEvent::Resize) fOn();
    return QObject::eventFilter(O, E);
  }

private:
  std::function<void()> fOn;
};

}  // namespace

TIEPrintPreviewDialog::TIEPrintPreviewDialog(QPrinter& Printer, int PageCount, TPaintPage Paint, TPrintJob Print,
                                             TText Text, QWidget* Parent)
    : QDialog(Parent), d(std::make_unique<TPrivate>(Printer, std::move(Print), std::move(Text))) {
  setObjectName(QStringLiteral("PrintPreviewDialog"));
  setWindowTitle(d->Tr("MsgPrintPreview", "Print preview"));
  auto* Bar = new QToolBar(this);
  Bar->setObjectName(QStringLiteral("tbPrintPreview"));
  Bar->setIconSize(QSize(24, 24));
  d->Scroll = new QScrollArea(this);
  d->Scroll->setObjectName(QStringLiteral("sbxPages"));
  d->Scroll->setBackgroundRole(QPalette::Dark);
  d->Scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  d->Column = new TPageColumn(Printer, std::max(0, PageCount), std::move(Paint), d->Scroll);
  d->Scroll->setWidget(d->Column);
  d->Scroll->setWidgetResizable(false);

  auto Act = [&](const char* Name, const char* Icon, const char* Key, const char* English, auto Do) {
    QAction* A = Bar->addAction(PreviewIcon(Icon), d->Tr(Key, English));
    A->setObjectName(QLatin1String(Name));
    A->setToolTip(A->text());
    connect(A, &QAction::triggered, this, Do);
    return A;
  };
  Act("actFitWidth", "zoom-fit-width", "MsgPrintFitWidth", "Fit width", [this] { d->SetFit(fitWidth); });
  Act("actFitPage", "zoom-fit-page", "MsgPrintFitPage", "Fit to page", [this] { d->SetFit(fitPage); });
  d->ZoomBox = new QComboBox(Bar);
  d->ZoomBox->setObjectName(QStringLiteral("scbZoom"));
  d->ZoomBox->setEditable(true);
  d->ZoomBox->setMinimumContentsLength(6);
  d->ZoomBox->setInsertPolicy(QComboBox::NoInsert);
  for (int Z : {12, 25, 50, 75, 100, 125, 150, 200, 400}) d->ZoomBox->addItem(QString::number(Z) + QLatin1Char('%'));
  d->ZoomBox->setToolTip(d->Tr("MsgPrintZoom", "Zoom"));
  Bar->addWidget(d->ZoomBox);
  auto ZoomText = [this](const QString& T) {
    QString S = T;
    S.remove(QLatin1Char('%'));
    bool Ok = false;
    const double Z = S.trimmed().toDouble(&Ok);
    if (Ok && Z > 0) d->SetZoom(Z / 100);
    d->ShowZoom();
  };
  connect(d->ZoomBox, &QComboBox::textActivated, this, ZoomText);
  connect(d->ZoomBox->lineEdit(), &QLineEdit::editingFinished, this,
          [this, ZoomText] { ZoomText(d->ZoomBox->lineEdit()->text()); });
  Act("actZoomOut", "zoom-out", "MsgPrintZoomOut", "Zoom out", [this] { d->SetZoom(d->Column->Zoom() / kZoomStep); });
  Act("actZoomIn", "zoom-in", "MsgPrintZoomIn", "Zoom in", [this] { d->SetZoom(d->Column->Zoom() * kZoomStep); });
  Bar->addSeparator();
  d->Portrait = Act("actPortrait", "layout-portrait", "MsgPrintPortrait", "Portrait", [this] {
    d->Printer.setPageOrientation(QPageLayout::Portrait);
    d->PaperChanged();
  });
  d->Landscape = Act("actLandscape", "layout-landscape", "MsgPrintLandscape", "Landscape", [this] {
    d->Printer.setPageOrientation(QPageLayout::Landscape);
    d->PaperChanged();
  });
  auto* Orientation = new QActionGroup(this);
  for (QAction* A : {d->Portrait, d->Landscape}) {
    A->setCheckable(true);
    Orientation->addAction(A);
  }
  Bar->addSeparator();
  Act("actFirstPage", "go-first", "MsgPrintFirstPage", "First page", [this] { d->GoTo(0); });
  Act("actPriorPage", "go-previous", "MsgPrintPriorPage", "Previous page", [this] { d->GoTo(d->Current() - 1); });
  d->PageBox = new QSpinBox(Bar);
  d->PageBox->setObjectName(QStringLiteral("sedtPage"));
  d->PageBox->setRange(PageCount > 0 ? 1 : 0, std::max(0, PageCount));
  d->PageBox->setButtonSymbols(QAbstractSpinBox::NoButtons);
  d->PageBox->setAlignment(Qt::AlignRight);
  d->PageBox->setKeyboardTracking(false);
  Bar->addWidget(d->PageBox);
  d->PageTotal = new QLabel(QStringLiteral(" / ") + QString::number(std::max(0, PageCount)) + QLatin1Char(' '), Bar);
  d->PageTotal->setObjectName(QStringLiteral("slblPages"));
  Bar->addWidget(d->PageTotal);
  connect(d->PageBox, &QSpinBox::valueChanged, this, [this](int V) { d->GoTo(V - 1); });
  Act("actNextPage", "go-next", "MsgPrintNextPage", "Next page", [this] { d->GoTo(d->Current() + 1); });
  Act("actLastPage", "go-last", "MsgPrintLastPage", "Last page", [this] { d->GoTo(d->Column->Count() - 1); });
  Bar->addSeparator();
  Act("actPageSetup", "page-setup", "MsgPrintPageSetup", "Page setup", [this] {
    QPageSetupDialog Setup(&d->Printer, this);
    if (Setup.exec() == QDialog::Accepted) d->PaperChanged();
  });
  d->PrintAction = Act("actPrintPages", "printer", "MsgPrintPrint", "Print", [this] {
    QPrintDialog Dialog(&d->Printer, this);
    Dialog.setMinMax(1, std::max(1, d->Column->Count()));
    if (Dialog.exec() != QDialog::Accepted) return;
    // The preview reads the printer's page while it paints: it goes before
    // the printer is drawn on elsewhere. Its loop ends when this returns.
    hide();
    const TPrintWork Work = d->Print ? d->Print(d->Printer) : TPrintWork();
    const bool Printed = Work && RunPrint(d->Printer, Work, d->Text, parentWidget());
    done(Printed ? Accepted : Rejected);
  });
  d->PrintAction->setEnabled(PageCount > 0);
  d->Portrait->setChecked(Printer.pageLayout().orientation() == QPageLayout::Portrait);
  d->Landscape->setChecked(!d->Portrait->isChecked());

  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  Layout->addWidget(Bar);
  Layout->addWidget(d->Scroll, 1);
  connect(d->Scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { d->ShowPage(); });
  d->Watch = new TResizeWatch(this, [this] {
    const int Page = d->Current();
    d->Relayout();
    if (d->Fit != fitNone) d->GoTo(Page);
  });
  d->Scroll->viewport()->installEventFilter(d->Watch);
  // Page Up and Page Down turn the pages from the start.
  d->Scroll->setFocus();
  // Room for the whole toolbar and a readable page.
  const QSize Owner = Parent != nullptr ? Parent->window()->size() : QSize();
  resize(std::max(900, Owner.width() * 3 / 4), std::max(700, Owner.height() * 3 / 4));
}

TIEPrintPreviewDialog::~TIEPrintPreviewDialog() {
  // The widgets outlive the state their signals reach (the base class
  // deletes them): they are cut off from it first.
  for (QObject* O : std::initializer_list<QObject*>{d->Scroll->verticalScrollBar(), d->ZoomBox, d->ZoomBox->lineEdit(),
                                                    d->PageBox})
    O->disconnect(this);
  d->Scroll->viewport()->removeEventFilter(d->Watch);
}

int TIEPrintPreviewDialog::PageCount() const { return d->Column->Count(); }
int TIEPrintPreviewDialog::CurrentPage() const { return d->Current(); }
void TIEPrintPreviewDialog::SetCurrentPage(int Page) { d->GoTo(Page); }
double TIEPrintPreviewDialog::Zoom() const { return d->Column->Zoom(); }
void TIEPrintPreviewDialog::SetZoom(double Zoom) { d->SetZoom(Zoom); }
int TIEPrintPreviewDialog::CachedPages() const { return d->Column->Cached(); }
int TIEPrintPreviewDialog::PagesDrawn() const { return d->Column->Drawn(); }

namespace {

// The error box of a print that did not come through (to Target, a file,
// when not empty).
void SayPrintFailed(const TIEPrintPreviewDialog::TText& Text, const QString& Target) {
  QString Why = PrintText(Text, "MsgPrintFailed", "The print could not be written:");
  if (!Target.isEmpty()) Why += QLatin1Char('\n') + QDir::toNativeSeparators(Target);
  MessageDlg({"", Why.toStdString(), mtError, mbOK, 0});
}

// A name of our own beside Target for the pages while they are drawn; the
// file is made, so no one else takes the name. Empty when the folder takes
// no file.
QString TemporaryBeside(const QString& Target) {
  const QFileInfo Info(Target);
  QTemporaryFile File(Info.absolutePath() + QStringLiteral("/.") + Info.completeBaseName() +
                      QStringLiteral(".XXXXXX.pdf"));
  File.setAutoRemove(false);
  if (!File.open()) return {};
  return File.fileName();
}

}  // namespace

bool TIEPrintPreviewDialog::RunPrint(QPrinter& Printer, const TPrintWork& Work, const TText& Text, QWidget* Parent) {
  const QString Target = Printer.outputFileName();
  QString Temporary;
  if (!Target.isEmpty()) {
    Temporary = TemporaryBeside(Target);
    if (Temporary.isEmpty()) {
      SayPrintFailed(Text, Target);
      return false;
    }
    Printer.setOutputFileName(Temporary);
  }
  QProgressDialog Progress(Parent);
  Progress.setObjectName(QStringLiteral("PrintProgress"));
  Progress.setWindowTitle(PrintText(Text, "MsgPrintPrint", "Print"));
  Progress.setWindowModality(Qt::ApplicationModal);
  Progress.setCancelButtonText(PrintText(Text, "MsgPrintCancel", "Cancel"));
  Progress.setAutoClose(false);
  Progress.setAutoReset(false);
  Progress.setMinimumDuration(0);
  Progress.setMinimumWidth(360);
  const QString Format = PrintText(Text, "MsgPrintProgress", "Printing page %1 of %2");
  std::atomic<bool> Cancel{false};
  QEventLoop Loop;
  bool Printed = false;
  // The worker tells the box of each page through its queue; its last word
  // ends the loop. Nothing of the worker reaches a widget directly.
  std::thread Worker([&] {
    const TPrintStep Step = [&](int Done, int Total) {
      QMetaObject::invokeMethod(
          &Progress,
          [&Progress, &Cancel, &Format, Done, Total] {
            if (Cancel) return;
            Progress.setMaximum(std::max(1, Total));
            Progress.setValue(std::min(Done, Total));
            Progress.setLabelText(Format.arg(std::min(Done + 1, Total)).arg(Total));
          },
          Qt::QueuedConnection);
      return !Cancel.load();
    };
    bool Ok = false;
    try {
      Ok = Work(Printer, Step);
    } catch (...) {
      Ok = false;
    }
    QMetaObject::invokeMethod(
        &Loop,
        [&Loop, &Printed, Ok] {
          Printed = Ok;
          Loop.quit();
        },
        Qt::QueuedConnection);
  });
  // The box stays up, saying so, until the pages drawn so far are done (its
  // own cancel would hide it and let the window be used meanwhile).
  QObject::disconnect(&Progress, &QProgressDialog::canceled, &Progress, &QProgressDialog::cancel);
  QObject::connect(&Progress, &QProgressDialog::canceled, &Progress, [&] {
    Cancel = true;
    Progress.setLabelText(PrintText(Text, "MsgPrintCancelling", "The print is being cancelled..."));
    if (QPushButton* B = Progress.findChild<QPushButton*>()) B->setEnabled(false);
  });
  Progress.setLabelText(Format.arg(1).arg(1));
  Progress.show();
  Loop.exec();
  Worker.join();
  Progress.hide();
  const bool Cancelled = Cancel;
  Printed = Printed && !Cancelled;
  if (!Temporary.isEmpty()) {
    Printer.setOutputFileName(Target);
    // The pages take the chosen name only when all of them are in the file;
    // the file gets the mode a new file gets, not the private one of the
    // temporary name.
    std::error_code EC;
    if (Printed) {
      const mode_t Mask = ::umask(0);
      ::umask(Mask);
      fs::permissions(Temporary.toStdString(), fs::perms(0666 & ~Mask), EC);
      fs::rename(Temporary.toStdString(), Target.toStdString(), EC);
      Printed = !EC;
    }
    if (!Printed) fs::remove(Temporary.toStdString(), EC);
  }
  if (!Printed && !Cancelled) SayPrintFailed(Text, Target);
  return Printed;
}
