// TfAboutLMR: the program's about box over TfAbout: version, product texts,
// credits of what this build uses, translation notes, release history.
#pragma once

#include "fAbout.h"

class TfMainLMR;

class TfAboutLMR : public TfAbout {
  Q_OBJECT
public:
  explicit TfAboutLMR(QWidget* Parent = nullptr);
  void FormCreate() override;

private:
  TfMainLMR& M;
};
