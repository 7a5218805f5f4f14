#include "dmImg24.h"

#include <QString>

TdmImg24Icons* dmImg24Icons = nullptr;

TdmImg24Icons::TdmImg24Icons(QObject* Owner) : QObject(Owner) {
  Q_INIT_RESOURCE(dmImg24);
  imgl24.reserve(IconCount);
  for (int i = 0; i < IconCount; ++i)
    imgl24.emplace_back(QStringLiteral(":/dmImg24/%1.png").arg(i, 3, 10, QLatin1Char('0')));
}

QIcon TdmImg24Icons::Icon(int Index) const {
  return Index >= 0 && Index < (int)imgl24.size() ? imgl24[(size_t)Index] : QIcon();
}
