// Icon handles into bitmaps.
#include "platform/shell/ieiconhandles.h"

#include <QImage>
#include <QMimeDatabase>
#include <QPixmap>

#include <exception>
#include <vector>

#include "iebitmap.h"
#include "platform/bitmap/ieiconreader.h"
#include "platform/bitmap/ieicofmt.h"
#include "rtlstreams.h"

using namespace ieico;

namespace {

// The icons' largest side taken; larger ones are scaled down to it.
constexpr int kMaxIconSide = 256;
// The generic document icon of the freedesktop naming rules.
const char* const kFallbackIconName = "text-x-generic";

// The icon's largest size, at most kMaxIconSide on either side.
QImage LargestImage(const QIcon& Icon) {
  QSize Best;
  for (const QSize& S : Icon.availableSizes())
    if (int64_t(S.width()) * S.height() > int64_t(Best.width()) * Best.height()) Best = S;
  if (Best.isEmpty()) Best = QSize(kMaxIconSide, kMaxIconSide);
  Best = Best.boundedTo(QSize(kMaxIconSide, kMaxIconSide));
  return Icon.pixmap(Best, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// One-image icon file of a 32-bit image: header, entry, bitmap header with
// the doubled height, rows bottom first (blue, green, red, alpha), AND rows.
std::vector<uint8_t> IconFileOf(const QImage& Image) {
  const int W = Image.width(), H = Image.height();
  const int64_t XorRowLen = int64_t(W) * 4, AndRowLen = IERowLength(W, 1);
  const int64_t DataSize = kDibHeaderSize + (XorRowLen + AndRowLen) * H;
  std::vector<uint8_t> F(size_t(kIcoHeaderSize + kIcoEntrySize + DataSize), 0);
  PutIcoHeader(F.data(), TIcoHeader{0, kIcoTypeIcon, 1});
  TIcoEntry E;
  E.Width = uint8_t(W);  // 256 is stored as 0
  E.Height = uint8_t(H);
  E.PlanesOrHotX = 1;
  E.BitsOrHotY = 32;
  E.DataSize = uint32_t(DataSize);
  E.DataOffset = uint32_t(kIcoHeaderSize + kIcoEntrySize);
  PutIcoEntry(F.data() + kIcoHeaderSize, E);
  TDibHeader D;
  D.Size = uint32_t(kDibHeaderSize);
  D.Width = W;
  D.Height = 2 * H;
  D.Planes = 1;
  D.BitCount = 32;
  uint8_t* p = F.data() + E.DataOffset;
  PutDibHeader(p, D);
  uint8_t* Xor = p + kDibHeaderSize;
  uint8_t* And = Xor + XorRowLen * H;
  for (int r = 0; r < H; ++r) {
    // Channels taken from the 32-bit words, whatever the host's byte order.
    const QRgb* s = reinterpret_cast<const QRgb*>(Image.constScanLine(H - 1 - r));
    uint8_t* x = Xor + r * XorRowLen;
    for (int c = 0; c < W; ++c, x += 4) {
      x[0] = uint8_t(qBlue(s[c]));
      x[1] = uint8_t(qGreen(s[c]));
      x[2] = uint8_t(qRed(s[c]));
      x[3] = uint8_t(qAlpha(s[c]));
      if (qAlpha(s[c]) == 0) IESetBit(And + r * AndRowLen, c, true);
    }
  }
  return F;
}

}  // namespace

bool IconHandleToStream(TStream& Stream, const QIcon& Icon) {
  try {
    if (Icon.isNull()) return true;
    const QImage Image = LargestImage(Icon);
    if (Image.isNull()) return true;
    const std::vector<uint8_t> File = IconFileOf(Image);
    Stream.WriteBuffer(File.data(), int64_t(File.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool IconHandleToBitmap(const QIcon& Icon, TIEBitmap& Bitmap, uint8_t PaddedIconMode) {
  TMemoryStream Stream;
  IconHandleToStream(Stream, Icon);
  Stream.SetPosition(0);
  const TIEIconStreamReader Read = IEIconStreamReader();
  return Read != nullptr && Read(Stream, Bitmap, PaddedIconMode);
}

QIcon GetFileShellIcon(const std::string& FileName) {
  try {
    const QMimeDatabase Db;
    const QMimeType Type = Db.mimeTypeForFile(QString::fromStdString(FileName));
    for (const QString& Name : {Type.iconName(), Type.genericIconName(), QString(kFallbackIconName)}) {
      QIcon Icon = QIcon::fromTheme(Name);
      if (!Icon.isNull()) return Icon;
    }
  } catch (const std::exception&) {
  }
  return QIcon();
}

bool LoadFileShellIcon(const std::string& FileName, TIEBitmap& Bitmap) {
  return IconHandleToBitmap(GetFileShellIcon(FileName), Bitmap, ieicoPaddedKeep);
}
