// TdmImg24Icons: the icon module. One image list of 289 icons, 24 x 24
// pixels with alpha, built into the program; the windows pick icons by index.
//
// Each icon draws its states itself, so that they differ on every skin:
// disabled is a faded grey copy, and the light button glyphs of the icon set
// (arrows, media keys: white with a light grey outline) turn dark on a light
// background, where they would vanish. Hover and pressed are the button's
// background (the skin's style sheet).
#pragma once

#include <QColor>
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

  // The colour the icons stand on (the skin's main colour); an invalid
  // colour means the application palette's button colour. Icons already
  // handed out follow at their next paint.
  static void SetBackground(const QColor& Colour);
  // True when Index is a light glyph that is drawn dark on a light background.
  static bool IsLightGlyph(int Index);
};

extern TdmImg24Icons* dmImg24Icons;
