// TdmImg24Icons: the icon module. One image list of 289 icons, 24 x 24
// pixels with alpha, built into the program; the windows pick icons by index.
#pragma once

#include <QIcon>
#include <QObject>

#include <vector>

class TdmImg24Icons : public QObject {
  Q_OBJECT
public:
  static constexpr int IconCount = 289;
  explicit TdmImg24Icons(QObject* Owner = nullptr);
  int Count() const { return (int)imgl24.size(); }
  // Icon Index, or a null icon out of range.
  QIcon Icon(int Index) const;
  std::vector<QIcon> imgl24;
};

extern TdmImg24Icons* dmImg24Icons;
