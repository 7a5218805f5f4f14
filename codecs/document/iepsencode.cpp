/*
 * Turns raw bytes and bilevel bitmaps into the codings that document pages embed.
 * IEEncodeBilevelRows returns a coded block in memory: for run-length it joins the rows and hands
 * them to IERunLengthEncode, for fax it runs IEEncodeBilevelFax into a memory stream.
 * IEEncodeBilevelFax can also write straight to a caller's stream. IEASCII85Encode stands apart
 * and makes text of bytes that are already coded.
 */
#include "codecs/document/iepsencode.h"

#include <cmath>

#include "codecs/coders/tifccitt.h"
#include "platform/rtl/rtlstreams.h"
#include "record/ieprogress.h"

void IERunLengthEncode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out) {
  Out.reserve(Out.size() + Size + Size / 128 + 2);
  size_t i = 0;
  while (i < Size) {
    size_t run = 1;
    while (i + run < Size && run < 128 && Data[i + run] == Data[i]) ++run;
    if (run >= 2) {
      // A run of 2 gives 255 and one of 128 gives 129, so the end marker 128 never appears as a
      // length.
      Out.push_back((uint8_t)(257 - run));
      Out.push_back(Data[i]);
      i += run;
      continue;
    }
    // A literal run up to and including the first byte that equals its
    // successor (at most 128 bytes).
    size_t n = 0;
    // A B C C C becomes 2 A B C, then 255 C. The size test precedes the comparison, so nothing
    // past the end is read.
    for (;;) {
      const size_t j = i + n++;
      if (n == 128 || j + 1 >= Size || Data[j] == Data[j + 1]) break;
    }
    Out.push_back((uint8_t)(n - 1));
    Out.insert(Out.end(), Data + i, Data + i + n);
    i += n;
  }
  Out.push_back(128);
}

int64_t IEASCII85Encode(const uint8_t* Data, size_t Size, std::string& Out) {
  Out.reserve(Out.size() + Size / 4 * 5 + Size / 60 * 2 + 16);
  int64_t chars = 0;
  int onLine = 0;
  for (size_t i = 0; i < Size; i += 4) {
    const size_t k = Size - i < 4 ? Size - i : 4;
    uint32_t v = 0;
    // A short last group is filled up with zero bytes on the right.
    for (size_t j = 0; j < 4; ++j) v = (v << 8) | (j < k ? Data[i + j] : 0);
    int written;
    // Only a full group may become "z"; a short one of zeros must keep its k + 1 characters to
    // show its length.
    if (k == 4 && v == 0) {
      Out.push_back('z');
      written = 1;
    } else {
      char d[5];
      for (int j = 4; j >= 0; --j) {
        d[j] = (char)('!' + v % 85);
        v /= 85;
      }
      // The single byte 255 is coded as "rr".
      written = (int)k + 1;
      Out.append(d, (size_t)written);
    }
    chars += written;
    onLine += written;
    // Lines break only between groups, so the longest has 74 + 5 = 79 characters.
    if (onLine >= 75) {
      Out += "\r\n";
      onLine = 0;
    }
  }
  Out += "~>\r\n";
  return chars;
}

void IEEncodeBilevelFax(const TIEBitmap& Bitmap, bool G4, TStream& Out, TProgressRec& Progress) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const double step = 100.0 / std::max(h, 1);
  // Declared outside the row loop because each call continues from the state the previous one
  // left.
  uint8_t carried = 0;
  int32_t carriedBits = 0;
  std::vector<uint8_t> ref;
  auto code = [&](const uint8_t* Row) {
    if (G4)
      CCITTEncodeG4Row(Row, w, Out, carried, carriedBits, ref, Progress.Aborting, 1);
    else
      CCITTEncodeG3Row2D(Row, w, Out, carried, carriedBits, ref, Progress.Aborting, 1);
  };
  for (int y = 0; y < h; ++y) {
    code(Bitmap.GetScanLine(y));
    Progress.DoProgress((int)std::lround(step * (y + 1)));
  }
  code(nullptr);  // the closing call: end of data, last bits
}

std::vector<uint8_t> IEEncodeBilevelRows(const TIEBitmap& Bitmap, TIEBilevelCoding Coding, TProgressRec& Progress) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const double step = 100.0 / std::max(h, 1);
  std::vector<uint8_t> coded;
  if (Coding == TIEBilevelCoding::RunLength) {
    const size_t rowBytes = ((size_t)w + 7) / 8;
    std::vector<uint8_t> rows;
    // Rows are joined before coding, so a run may cross from one row into the next.
    rows.reserve(rowBytes * (size_t)h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* r = Bitmap.GetScanLine(y);
      rows.insert(rows.end(), r, r + rowBytes);
      Progress.DoProgress((int)std::lround(step * (y + 1)));
    }
    IERunLengthEncode(rows.data(), rows.size(), coded);
    return coded;
  }
  TMemoryStream m;
  IEEncodeBilevelFax(Bitmap, Coding == TIEBilevelCoding::FaxG4, m, Progress);
  coded.assign(m.Memory(), m.Memory() + m.Size());
  return coded;
}
