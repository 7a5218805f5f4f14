#include "windesign.h"

#include <QAction>
#include <QKeySequence>
#include <QWidget>

#include "dmImg24.h"

void AddActionTable(QWidget* Window, std::span<const TActionDef> Defs) {
  for (const TActionDef& D : Defs) {
    auto* A = Named(new QAction(QString::fromUtf8(D.Caption), Window), D.Name);
    if (*D.Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(D.Shortcut)));
    if (D.Icon >= 0 && dmImg24Icons) A->setIcon(dmImg24Icons->Icon(D.Icon));
    A->setShortcutContext(Qt::WindowShortcut);
    Window->addAction(A);
    *D.Field = A;
  }
}
