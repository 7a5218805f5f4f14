// PNM reader and writer.
#include "codecs/raster/iepnm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/coders/ierasterio.h"
#include "record/iebufstreams.h"
#include "record/ielimits.h"
#include "record/ieicc.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

namespace {

// Numbers above this are kept at it: far beyond any side or maximum, and
// no arithmetic on it can overflow.
constexpr int64_t kHugeNumber = int64_t(1) << 40;
constexpr int64_t kNotANumber = -1;
// Bytes looked at by the content test: headers are a few dozen bytes, and
// comments rarely more than a line or two.
constexpr int64_t kTestWindow = 64 << 10;
constexpr int kMaxTestTokens = 501;

inline bool IsAlnum(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// The white space that separates header tokens and text samples.
inline bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Tokens of a PNM header: skip to a "#" or a letter or digit; "#" starts a
// comment up to the end of the line; a letter or digit starts a plain token
// that takes every following letter and digit and consumes the one byte
// after it (so binary samples start right after the header's last token).
// Any other byte is passed over as a separator, and the first such byte
// (or the first byte of a text sample that is not a number) is noted.
class TPnmScanner {
public:
  enum TKind { tkEnd, tkComment, tkPlain };
  struct TToken {
    TKind Kind = tkEnd;
    std::string Text;              // comment text, or the first bytes of a plain token
    int64_t Number = kNotANumber;  // plain tokens of digits only
  };

  explicit TPnmScanner(TIEBlockReader& Data) : R(Data) {}

  TToken Next() {
    TToken T;
    const int c = SkipToToken();
    if (c < 0) return T;
    if (c == '#') {
      R.Get();
      T.Kind = tkComment;
      // A comment longer than a metadata block is kept one byte over the
      // limit, so that the limits check refuses it.
      const size_t Keep = size_t(std::min<int64_t>(IELimits().MaxMetadataBlock, INT32_MAX)) + 1;
      for (int b = R.Peek(); b >= 0 && b != '\n' && b != '\r'; b = R.Peek()) {
        if (T.Text.size() < Keep) T.Text.push_back(char(b));
        R.Get();
      }
      T.Text = Trim(T.Text);
      return T;
    }
    T.Kind = tkPlain;
    T.Number = Plain(&T.Text);
    return T;
  }

  // The next text sample: a plain token's number, 0 for a comment, a token
  // that is not a number, or the end of the data.
  int64_t NextSample() {
    const int c = SkipToToken();
    if (c < 0) return 0;
    if (c == '#') {
      for (int b = R.Get(); b >= 0 && b != '\n' && b != '\r'; b = R.Get()) {
      }
      return 0;
    }
    const int64_t v = Plain(nullptr);
    if (v < 0) NoteJunk(fLetter, fLetterAt);
    return std::max<int64_t>(v, 0);
  }

  // The next "0" or "1" of plain PBM data (comments and other bytes are
  // passed over); -1 at the end of the data.
  int NextBit() {
    for (int c = R.Get(); c >= 0; c = R.Get()) {
      if (c == '0' || c == '1') return c - '0';
      if (c == '#') {
        for (int b = R.Get(); b >= 0 && b != '\n' && b != '\r'; b = R.Get()) {
        }
      } else if (!IsBlank(c)) {
        NoteJunk(c, R.Consumed() - 1);
      }
    }
    return -1;
  }

  bool AtEnd() { return R.AtEnd(); }
  TIEBlockReader& Data() { return R; }

  // The first byte passed over that is neither white space nor part of a
  // token or comment (-1 for none), and its offset from the first byte read.
  int Junk = -1;
  int64_t JunkAt = 0;
  void ClearJunk() { Junk = -1; }

private:
  void NoteJunk(int c, int64_t At) {
    if (Junk >= 0) return;
    Junk = c;
    JunkAt = At;
  }
  int SkipToToken() {
    int c;
    while ((c = R.Peek()) >= 0 && c != '#' && !IsAlnum(uint8_t(c))) {
      if (!IsBlank(c)) NoteJunk(c, R.Consumed());
      R.Get();
    }
    return c;
  }
  // A run of letters and digits and the byte after it: its number, or
  // kNotANumber when it holds a letter; its first bytes into Text.
  int64_t Plain(std::string* Text) {
    int64_t v = 0;
    bool Digits = true;
    int c;
    while ((c = R.Get()) >= 0 && IsAlnum(uint8_t(c))) {
      if (Text && Text->size() < 8) Text->push_back(char(c));
      if (Digits && !IsDigit(uint8_t(c))) fLetter = c, fLetterAt = R.Consumed() - 1;
      Digits = Digits && IsDigit(uint8_t(c));
      if (Digits) v = std::min(v * 10 + (c - '0'), kHugeNumber);
    }
    if (c >= 0 && c != '#' && !IsBlank(c)) NoteJunk(c, R.Consumed() - 1);
    return Digits ? v : kNotANumber;
  }

  TIEBlockReader& R;
  // The first letter of the last plain token that is not a number.
  int fLetter = 0;
  int64_t fLetterAt = 0;
};

// The magic's number 1..6, or 0.
int MagicNumber(const std::string& Text) {
  return Text.size() == 2 && Text[0] == 'P' && Text[1] >= '1' && Text[1] <= '6' ? Text[1] - '0' : 0;
}

struct TPnmHeader {
  int Magic = 0;  // 1..6, 0 for another first token
  std::string MagicText;
  int64_t Width = kNotANumber, Height = kNotANumber, Maximum = 0;
  bool Bitmap() const { return Magic == 1 || Magic == 4; }
  bool Text() const { return Magic >= 1 && Magic <= 3; }
  int Samples() const { return Magic == 3 || Magic == 6 ? 3 : 1; }
  bool Wide() const { return Maximum > 255; }
};

// Reads the header tokens; comments go to Comments when given.
void ReadHeader(TPnmScanner& S, TPnmHeader& H, TStringList* Comments) {
  int Field = 0;  // 0 magic, 1 width, 2 height, 3 maximum
  H.Maximum = 0;
  while (!S.AtEnd()) {
    const TPnmScanner::TToken T = S.Next();
    if (T.Kind == TPnmScanner::tkEnd) break;
    if (T.Kind == TPnmScanner::tkComment) {
      if (Comments) Comments->Add(IsValidUtf8(T.Text) ? T.Text : AnsiToUtf8(T.Text));
      continue;
    }
    if (Field == 0) {
      H.MagicText = T.Text;
      H.Magic = MagicNumber(T.Text);
    } else if (Field == 1) {
      H.Width = T.Number;
    } else if (Field == 2) {
      H.Height = T.Number;
    } else {
      H.Maximum = T.Number;
    }
    if (++Field == 3 && H.Bitmap()) break;
    if (Field == 4) break;
  }
  if (H.Bitmap()) H.Maximum = 1;
}

// Sample value v of 0..Maximum scaled to 0..Top, for every v of 0..65535
// (values above the maximum count as the maximum).
template <typename T>
std::vector<T> ScaleTable(int64_t Maximum, int64_t Top) {
  std::vector<T> Lut(65536);
  for (int64_t v = 0; v < 65536; ++v) Lut[size_t(v)] = T(std::min(v, Maximum) * Top / Maximum);
  return Lut;
}

// Decoding of the samples into the allocated bitmap.
class TPnmDecoder {
public:
  TPnmDecoder(const TPnmHeader& H, TPnmScanner& S, TIEBitmap& B, bool Native)
      : H(H), S(S), B(B), W(int(H.Width)), Native(Native && H.Wide()) {
    if (H.Magic != 1 && H.Magic != 4) Lut8 = ScaleTable<uint8_t>(H.Maximum, 255);
    if (this->Native) Lut16 = ScaleTable<uint16_t>(H.Maximum, 65535);
  }
  // Decodes row y; false when the data ended before it was complete.
  bool Row(int y);
  // The first sample above the maximum (-1 for none) and its row.
  int64_t FirstOver = -1;
  int FirstOverRow = 0;

private:
  void NoteOver(const int64_t* v, int n);
  int fY = 0;
  bool TextRow(uint8_t* Out);
  bool BinaryRow(uint8_t* Out);
  void Store(uint8_t* Out, int x, const int64_t* v);

  const TPnmHeader& H;
  TPnmScanner& S;
  TIEBitmap& B;
  int W;
  bool Native;
  std::vector<uint8_t> Lut8;
  std::vector<uint16_t> Lut16;
  std::vector<uint8_t> fRow;
};

void TPnmDecoder::NoteOver(const int64_t* v, int n) {
  if (FirstOver >= 0) return;
  for (int c = 0; c < n; ++c)
    if (v[c] > H.Maximum) {
      FirstOver = v[c];
      FirstOverRow = fY;
      return;
    }
}

// One pixel of Samples() values into the output row.
void TPnmDecoder::Store(uint8_t* Out, int x, const int64_t* v) {
  NoteOver(v, H.Samples());
  auto C16 = [&](int64_t s) { return Lut16[size_t(std::min<int64_t>(s, 65535))]; };
  auto C8 = [&](int64_t s) { return Lut8[size_t(std::min<int64_t>(s, 65535))]; };
  if (Native && H.Samples() == 1) {
    const uint16_t g = C16(v[0]);
    std::memcpy(Out + 2 * x, &g, 2);
  } else if (Native) {
    const uint16_t c[3] = {C16(v[0]), C16(v[1]), C16(v[2])};
    std::memcpy(Out + 6 * x, c, 6);
  } else if (H.Samples() == 1) {
    std::memset(Out + 3 * x, C8(v[0]), 3);
  } else {
    reinterpret_cast<TRGB*>(Out)[x] = IECreateRGB(C8(v[0]), C8(v[1]), C8(v[2]));
  }
}

bool TPnmDecoder::TextRow(uint8_t* Out) {
  if (H.Magic == 1) {
    for (int x = 0; x < W; ++x) {
      const int Bit = S.NextBit();
      if (Bit < 0) return false;
      IESetBit(Out, x, Bit == 0);
    }
    return true;
  }
  const int n = H.Samples();
  int64_t v[3];
  for (int x = 0; x < W; ++x) {
    if (S.AtEnd()) return false;
    for (int c = 0; c < n; ++c) v[c] = S.NextSample();
    Store(Out, x, v);
  }
  return true;
}

bool TPnmDecoder::BinaryRow(uint8_t* Out) {
  const int n = H.Samples();
  const size_t SampleBytes = H.Wide() ? 2 : 1;
  const size_t Bytes = H.Magic == 4 ? size_t(W + 7) / 8 : size_t(W) * n * SampleBytes;
  if (H.Magic == 4) {
    const size_t Got = S.Data().Read(Out, Bytes);
    for (size_t i = 0; i < Got; ++i) Out[i] = uint8_t(~Out[i]);
    return Got == Bytes;
  }
  fRow.resize(Bytes);
  const size_t Got = S.Data().Read(fRow.data(), Bytes);
  const uint8_t* p = fRow.data();
  const size_t Pixels = Got / (n * SampleBytes);
  if (!H.Wide() && !Native && H.Maximum == 255) {
    TRGB* o = reinterpret_cast<TRGB*>(Out);
    if (n == 1)
      for (size_t x = 0; x < Pixels; ++x) o[x] = IECreateRGB(p[x], p[x], p[x]);
    else
      for (size_t x = 0; x < Pixels; ++x) o[x] = IECreateRGB(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
  } else {
    int64_t v[3];
    for (size_t x = 0; x < Pixels; ++x) {
      for (int c = 0; c < n; ++c) {
        const uint8_t* s = p + (x * n + c) * SampleBytes;
        v[c] = SampleBytes == 2 ? IEGetBE16(s) : *s;
      }
      Store(Out, int(x), v);
    }
  }
  return Got == Bytes;
}

bool TPnmDecoder::Row(int y) {
  uint8_t* Out = B.GetScanLine(y);
  fY = y;
  return H.Text() ? TextRow(Out) : BinaryRow(Out);
}

// Bits per pixel the file needs at least (text samples take a digit and a
// separator), for the limits check.
int64_t FileBitsPerPixel(const TPnmHeader& H) {
  switch (H.Magic) {
    case 1: return 8;
    case 2: return 16;
    case 3: return 48;
    case 4: return 1;
    default: return int64_t(H.Samples()) * (H.Wide() ? 16 : 8);
  }
}

TIEPixelFormat OutputFormat(const TPnmHeader& H, bool Native) {
  if (H.Bitmap()) return ie1g;
  if (Native && H.Wide()) return H.Samples() == 1 ? ie16g : ie48RGB;
  return ie24RGB;
}

// Checks the header values; false with the reason.
bool CheckHeader(const TPnmHeader& H, TProgressRec& Progress) {
  if (H.Width < 1 || H.Height < 1)
    return IEFailF(Progress, "PNM: width %lld and height %lld must both be positive numbers", (long long)H.Width,
                   (long long)H.Height);
  if (H.Magic == 0)
    return IEFailF(Progress, "PNM: magic \"%s\" is not one of P1 to P6", H.MagicText.c_str());
  if (H.Maximum < 1 || H.Maximum > 65535)
    return IEFailF(Progress, "PNM: maximum sample value %lld is outside 1..65535", (long long)H.Maximum);
  return true;
}

void SetPnmParams(const TPnmHeader& H, TIOParams& IOParams) {
  IOParams.FreeColorMap();
  IESetImageParams(IOParams, int32_t(std::min<int64_t>(H.Width, INT32_MAX)),
                   int32_t(std::min<int64_t>(H.Height, INT32_MAX)));
  IOParams.BitsPerSample = H.Bitmap() ? 1 : (H.Wide() ? 16 : 8);
  IOParams.SamplesPerPixel = H.Samples();
}

// ---------------------------------------------------------------------------
// Writer

enum TPnmForm { pfNone, pfP4, pfP5, pfP6Wide24, pfP6Wide48, pfP6 };

TPnmForm ChooseForm(const TIEBitmap& B, const TIOParams& P) {
  const int Bps = P.BitsPerSample, Spp = P.SamplesPerPixel;
  const TIEPixelFormat F = B.PixelFormat();
  if ((Bps == 1 && Spp == 1) || F == ie1g) return pfP4;
  if (Bps == 8 && Spp == 1) return pfP5;
  if (Bps == 16 && Spp == 3 && F == ie24RGB) return pfP6Wide24;
  if (F == ie48RGB) return pfP6Wide48;
  if ((Bps == 8 && Spp == 3) || F == ie24RGB) return pfP6;
  return pfNone;
}

// The comment lines in the system's 8-bit code page, each on its own "# "
// line. A line break inside a line would end the comment and turn the rest
// into header tokens, so it becomes a blank.
std::string CommentText(const TStringList& Comments) {
  std::string S;
  for (int i = 0; i < Comments.Count(); ++i) {
    std::string Line = Utf8ToAnsi(Comments[i]);
    std::replace_if(Line.begin(), Line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    S += "\n# " + Line + "\n";
  }
  return S;
}

// One row in the form's sample layout.
size_t FormRow(TPnmForm Form, const TIEBitmap& B, int y, uint8_t* Out, TIOParams& P) {
  const int W = B.Width();
  const uint8_t* s = B.GetScanLine(y);
  switch (Form) {
    case pfP4:
      for (int i = 0; i < (W + 7) / 8; ++i) Out[i] = uint8_t(~s[i]);
      return size_t(W + 7) / 8;
    case pfP5:
      ConvertScanlineColors(s, iecmsBGR, Out, iecmsGray8, W, &P);
      return size_t(W);
    case pfP6Wide24:
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) IEPutBE16(Out + 6 * x + 2 * c, uint16_t(s[3 * x + 2 - c] * 257));
      return size_t(W) * 6;
    case pfP6Wide48:
      for (int i = 0; i < 3 * W; ++i) {
        uint16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        IEPutBE16(Out + 2 * i, v);
      }
      return size_t(W) * 6;
    default:
      for (int x = 0; x < W; ++x) {
        Out[3 * x] = s[3 * x + 2];
        Out[3 * x + 1] = s[3 * x + 1];
        Out[3 * x + 2] = s[3 * x];
      }
      return size_t(W) * 3;
  }
}

// The content test's walk over the header: up to 501 tokens, comments
// passed over; true when a magic P1 to P6 is followed by a positive width and
// height.
bool HeaderHasSize(TIEBlockReader& R) {
  TPnmScanner S(R);
  int Field = 0, Magic = 0;
  int64_t Width = kNotANumber, Height = kNotANumber;
  for (int i = 0; i < kMaxTestTokens && !S.AtEnd(); ++i) {
    const TPnmScanner::TToken T = S.Next();
    if (T.Kind == TPnmScanner::tkComment) continue;
    if (Field == 0) {
      Magic = MagicNumber(T.Text);
      if (Magic == 0) return false;
      Field = 1;
    } else if (Field == 1) {
      // A zero leaves the value unset: the next token is taken instead.
      if (T.Number != 0) Width = T.Number, Field = 2;
    } else if (Field == 2) {
      if (T.Number != 0) Height = T.Number, Field = 3;
      if (Field == 3 && (Magic == 1 || Magic == 4)) break;
    } else {
      break;
    }
  }
  return Width > 0 && Height > 0;
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsPxmStream(TStream& Stream, bool Quick) {
  const int64_t Pos = Stream.Position();
  uint8_t Magic2[2] = {};
  const int64_t Got = Stream.Read(Magic2, 2);
  Stream.SetPosition(Pos);
  if (Quick && Stream.Size() - Pos > 2 &&
      (Got < 2 || MagicNumber(std::string(reinterpret_cast<const char*>(Magic2), 2)) == 0))
    return false;
  bool Result = false;
  {
    TIEBlockReader R(Stream, kTestWindow);
    Result = HeaderHasSize(R);
  }
  Stream.SetPosition(Pos);
  return Result;
}

void ReadPxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview) {
  IOParams.PXM_Comments.Clear();
  const int64_t Start = Stream.Position();
  TIEBlockReader R(Stream);
  TPnmScanner S(R);
  TPnmHeader H;
  ReadHeader(S, H, &IOParams.PXM_Comments);
  const int HeaderJunk = S.Junk;
  const int64_t HeaderJunkAt = S.JunkAt;
  S.ClearJunk();
  int64_t CommentBytes = 0;
  for (int i = 0; i < IOParams.PXM_Comments.Count(); ++i)
    if (!IECheckMetadata(Progress, "PNM", "comment", int64_t(IOParams.PXM_Comments[i].size()), CommentBytes)) return;
  if (H.Width < 1 || H.Height < 1) {
    CheckHeader(H, Progress);
    return;
  }
  SetPnmParams(H, IOParams);
  if (!CheckHeader(H, Progress)) return;
  if (HeaderJunk >= 0)
    IEWarnF(Progress, "PNM: the header holds byte 0x%02X at offset %lld, where a digit, white space or a comment "
            "belongs; it is read as a separator", unsigned(HeaderJunk), (long long)HeaderJunkAt);
  const bool Native = IOParams.NativePixelFormat;
  const TIEPixelFormat Format = OutputFormat(H, Native);
  const TIEDataCoding Coding = TIEDataCoding::Uncompressed;
  if (!IECheckImage(Progress, "PNM", H.Width, H.Height, FileBitsPerPixel(H), R.Left(), Coding) ||
      !IECheckImage(Progress, "PNM", H.Width, H.Height, IEBitsPerPixel(Format), -1, Coding))
    return;
  if (Preview) return;

  const int W = int(H.Width), Ht = int(H.Height);
  if (!Bitmap.Allocate(W, Ht, Format)) {
    IEFailF(Progress, "PNM: no memory for an image of %d x %d pixels", W, Ht);
    return;
  }
  TPnmDecoder D(H, S, Bitmap, Native);
  int Last = -1, JunkRow = 0;
  for (int y = 0; y < Ht; ++y) {
    const bool Whole = D.Row(y);
    if (S.Junk >= 0 && JunkRow == 0) JunkRow = y + 1;
    if (!Whole) {
      IEWarnEndF(Progress, "PNM: samples end in row %d of %d; the rest of the image stays black", y + 1, Ht);
      break;
    }
    IEProgressIfChanged(Progress, IEPercent(y + 1, Ht), Last);
  }
  if (S.Junk >= 0)
    IEWarnF(Progress, "PNM: the text samples hold byte 0x%02X at offset %lld (row %d), where a digit or white space "
            "belongs; the samples about it are likely wrong", unsigned(S.Junk), (long long)S.JunkAt, JunkRow);
  if (D.FirstOver >= 0)
    IEWarnF(Progress, "PNM: sample value %lld in row %d is above the maximum %lld; such samples are shown as the maximum",
            (long long)D.FirstOver, D.FirstOverRow + 1, (long long)H.Maximum);
  // Leave the stream right after what was read.
  Stream.SetPosition(Start + R.Consumed());
}

void WritePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  const TPnmForm Form = ChooseForm(Bitmap, IOParams);
  if (Form == pfNone || Bitmap.IsEmpty()) {
    IEFailF(Progress, "PNM: a %s bitmap with %d bits per sample and %d samples per pixel fits no PNM form",
            IEPixelFormatName(Bitmap.PixelFormat()), IOParams.BitsPerSample, IOParams.SamplesPerPixel);
    return;
  }
  std::unique_ptr<TIEBitmap> Holder;
  const TIEBitmap& B = Form == pfP4 ? IEBitmapAs(Bitmap, ie1g, Holder)
                       : Form == pfP6Wide48 ? Bitmap
                                            : IEBitmapAs(Bitmap, ie24RGB, Holder);
  const bool Wide = Form == pfP6Wide24 || Form == pfP6Wide48;
  const std::string Header = std::string(Form == pfP4 ? "P4 " : Form == pfP5 ? "P5 " : "P6 ") +
                             CommentText(IOParams.PXM_Comments) + std::to_string(B.Width()) + " " +
                             std::to_string(B.Height()) + (Form == pfP4 ? "" : Wide ? " 65535" : " 255") + "\n";
  TIECheckedWriter Out(Stream, Progress, "PNM");
  Out.PutText(Header);
  std::vector<uint8_t> Row(size_t(B.Width()) * 6 + 8);
  int Last = -1;
  for (int y = 0; y < B.Height() && !Out.Failed(); ++y) {
    Out.Put(Row.data(), int64_t(FormRow(Form, B, y, Row.data(), IOParams)));
    IEProgressIfChanged(Progress, IEPercent(y + 1, B.Height()), Last);
  }
}
