// The choice of an encoder when an AVI file is written without a code: a
// modal dialog listing the encoders present that an AVI can carry.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "platform/media/ieaviwriter.h"

class QListWidget;
class QPushButton;

class TfAVIEncoder : public QDialog {
  Q_OBJECT
public:
  TfAVIEncoder(const std::vector<TIEAVIEncoder>& Encoders, QWidget* Parent = nullptr);
  // The chosen encoder's code (empty while none is selected).
  std::string FourCC() const;

  QListWidget* lbEncoders = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

private:
  std::vector<TIEAVIEncoder> fEncoders;
};

// Shows the dialog (modal) over the active window; true with the chosen
// code, false when the user cancelled or no encoder is present. Installed
// as the video component's encoder choice at start-up.
bool ChooseAVIEncoder(std::string& FourCC);
// The language file the dialog's texts come from: the main window's, read
// when the dialog opens (it follows a change of language). Null: English.
void SetAVIEncoderLanguage(const std::string* LangFile);
