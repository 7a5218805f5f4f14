/*
 * Lets the user pick a video encoder and hands back its code. ChooseAVIEncoder gets the list,
 * builds the dialog, translates it and runs it; the dialog keeps its own copy of the list, and the
 * selected row is the index into that copy. SetAVIEncoderLanguage has to be called beforehand if
 * the texts are to be translated.
 */
#include "fAVIEncoder.h"

#include "langtexts.h"
#include "platform/ui/uiforms.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

TfAVIEncoder::TfAVIEncoder(const std::vector<TIEAVIEncoder>& Encoders, QWidget* Parent)
    : QDialog(Parent), fEncoders(Encoders) {
  setObjectName("fAVIEncoder");
  setWindowTitle(tr("Video compression"));
  lbEncoders = new QListWidget(this);
  lbEncoders->setObjectName("lbEncoders");
  // Rows are added in the order of fEncoders, and FourCC() relies on that: sorting the list widget
  // would make it return the wrong code.
  for (const TIEAVIEncoder& E : fEncoders)
    lbEncoders->addItem(QString::fromStdString(E.FourCC + "  " + E.Name));
  btnOK = new QPushButton(tr("OK"), this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton(tr("Cancel"), this);
  btnCancel->setObjectName("btnCancel");
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(btnOK);
  Buttons->addWidget(btnCancel);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(lbEncoders);
  Layout->addLayout(Buttons);
  // OK needs a choice; a double-click chooses at once.
  btnOK->setEnabled(false);
  connect(lbEncoders, &QListWidget::currentRowChanged, this, [this](int Row) { btnOK->setEnabled(Row >= 0); });
  connect(lbEncoders, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(420, 320);
  // The texts the language files give (the list holds the encoders' names).
  auto& R = TFormComponents::Of(this);
  R.Add(this, TComponentClass::TForm);
  R.Add(btnOK, TComponentClass::TsBitBtn);
  R.Add(btnCancel, TComponentClass::TsBitBtn);
}

std::string TfAVIEncoder::FourCC() const {
  const int Row = lbEncoders->currentRow();
  // The current row is -1 while nothing is selected; the empty result stands for that.
  return Row >= 0 && Row < (int)fEncoders.size() ? fEncoders[(size_t)Row].FourCC : std::string();
}

namespace {
const std::string* gLangFile = nullptr;
}

// Only the pointer is kept, so the string has to live as long as the dialog may still be opened.
void SetAVIEncoderLanguage(const std::string* LangFile) { gLangFile = LangFile; }

bool ChooseAVIEncoder(std::string& FourCC) {
  const std::vector<TIEAVIEncoder> Encoders = IEAVIEncoders();
  if (Encoders.empty()) return false;
  TfAVIEncoder D(Encoders, QApplication::activeWindow());
  if (gLangFile != nullptr && !gLangFile->empty() && QFileInfo::exists(QString::fromStdString(*gLangFile)))
    TranslateForm(&D, *gLangFile, false);
  if (D.exec() != QDialog::Accepted || D.FourCC().empty()) return false;
  // Written on success alone: after a false result the caller's string is unchanged.
  FourCC = D.FourCC();
  return true;
}
