// What the designs of the main and the image window share: objects named
// for the translation (and the tests), a skin colour as the views take it,
// and a window's actions made from its table.
#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <span>

class QAction;
class QWidget;

// Object, named Name.
template <class T> T* Named(T* Object, const char* Name) {
  Object->setObjectName(QString::fromLatin1(Name));
  return Object;
}

// A skin colour as the image views take their background (red in the low byte).
inline int32_t ViewColor(const QColor& C) { return int32_t(C.red() | C.green() << 8 | C.blue() << 16); }

// A row of a window's action table: where the action is kept, its name, its
// design caption, its shortcut ("" for none) and its picture in the icon
// module (-1 for none).
struct TActionDef {
  QAction** Field;
  const char* Name;
  const char* Caption;
  const char* Shortcut;
  int Icon;
};

// Makes the actions of Defs on Window, in table order: each named, with its
// caption, its shortcut (for the window only) and its icon when the icon
// module is loaded, added to the window and kept in its field.
void AddActionTable(QWidget* Window, std::span<const TActionDef> Defs);
