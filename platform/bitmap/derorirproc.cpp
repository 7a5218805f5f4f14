/*
 * Applies edits to one attached bitmap that the processor does not own, and keeps whole-image
 * snapshots for undo. Each edit first checks its arguments and returns early when nothing would
 * change, then calls BeforeEdit, and only then touches pixels. That order matters: a snapshot
 * taken late would hold the edited image, and one taken early would leave an undo step for an edit
 * that never happened. Both Resample forms end in one bitmap call, and the four Encrypt and
 * Decrypt forms all meet in Cipher.
 */
#include "derorirproc.h"

#include "ienumcolors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rtlexcept.h"

void TDerorIrProc::SetUndoLimit(int Value) {
  // Negative limits count as 0, which turns SaveUndo off. Lowering the limit drops steps from the
  // back of the deque, where the oldest are.
  fUndoLimit = std::max(0, Value);
  while ((int)fUndo.size() > fUndoLimit) fUndo.pop_back();
}

TIEBitmap& TDerorIrProc::Target() {
  if (!fBitmap) throw EIEException("The image processor has no image");
  return *fBitmap;
}

void TDerorIrProc::SaveUndo(const std::string& Caption) {
  if (fUndoLimit <= 0) return;
  TStep S{Caption, std::make_unique<TIEBitmap>()};
  // Assign makes a full copy, alpha plane included, so each kept step costs as much memory as the
  // image itself.
  S.Image->Assign(Target());
  fUndo.push_front(std::move(S));
  while ((int)fUndo.size() > fUndoLimit) fUndo.pop_back();
}

std::string TDerorIrProc::UndoCaptions(int Index) const {
  return Index >= 0 && Index < (int)fUndo.size() ? fUndo[(size_t)Index].Caption : std::string();
}

void TDerorIrProc::Undo() {
  if (fUndo.empty()) return;
  // The step is popped only after the copy back has succeeded; if Assign throws, the snapshot is
  // still there to try again.
  Target().Assign(*fUndo.front().Image);
  fUndo.pop_front();
}

void TDerorIrProc::BeforeEdit(const char* Caption) {
  if (AutoUndo) SaveUndo(Caption);
}

void TDerorIrProc::Rotate(double Angle, TIEAntialiasMode, int32_t) {
  // Whole quarter turns only; a fractional angle would need resampling that
  // no caller asks for.
  if (!std::isfinite(Angle) || std::fmod(Angle, 90.0) != 0.0 || std::fabs(Angle) > 1e6)
    throw EIEException("Rotation angle must be a multiple of 90 degrees");
  TIEBitmap& B = Target();
  if (B.IsEmpty()) return;
  BeforeEdit("Rotate");
  // The bound of 1e6 above keeps this conversion within int, and a multiple of 90 loses nothing by
  // it.
  B.Rotate((int)Angle);
}

void TDerorIrProc::Flip(TFlipDir Direction) {
  TIEBitmap& B = Target();
  if (B.IsEmpty() || Direction == fdNone) return;
  BeforeEdit("Flip");
  B.Flip(Direction);
}

namespace {

// A * B / C rounded to the nearest integer, a half to the even one; A, B
// and C positive and small enough for the product.
int64_t MulDivEven(int64_t A, int64_t B, int64_t C) {
  // The remainder decides the rounding without floating point. 5 * 1 / 2 gives Q = 2, R = 1: an
  // exact half with Q even, so 2. 7 * 1 / 2 gives Q = 3, so 4.
  const int64_t P = A * B, Q = P / C, R = P % C;
  return 2 * R > C || (2 * R == C && (Q & 1) != 0) ? Q + 1 : Q;
}

}  // namespace

void TDerorIrProc::Resample(double Factor, TResampleFilter Filter) {
  TIEBitmap& B = Target();
  if (!std::isfinite(Factor) || Factor <= 0) throw EIEException("Invalid resampling factor");
  if (B.IsEmpty()) return;
  // nearbyint rounds a half to the even neighbour under the default mode.
  const double W = std::nearbyint(B.Width() * Factor), H = std::nearbyint(B.Height() * Factor);
  // Checked while still double, since converting a value beyond int's range is undefined.
  if (W > INT32_MAX || H > INT32_MAX) throw EIEException("Invalid image size");
  Resample(std::max(1, int(W)), std::max(1, int(H)), Filter, false);
}

void TDerorIrProc::Resample(int NewWidth, int NewHeight, TResampleFilter Filter, bool MaintainAspectRatio) {
  TIEBitmap& B = Target();
  if (NewWidth < 1 || NewHeight < 1) throw EIEException("Invalid image size");
  if (B.IsEmpty()) return;
  const int64_t W = B.Width(), H = B.Height();
  if (MaintainAspectRatio) {
    // Cross-multiplied comparison of the two aspect ratios, in 64 bits. A 400 x 200 image in a 100
    // x 100 box has 40000 >= 20000, so the width meets the box and the height becomes 200 * 100 /
    // 400 = 50.
    if (W * NewHeight >= H * NewWidth)
      NewHeight = (int)std::max<int64_t>(1, MulDivEven(H, NewWidth, W));
    else
      NewWidth = (int)std::max<int64_t>(1, MulDivEven(W, NewHeight, H));
  }
  if (NewWidth == W && NewHeight == H) return;
  BeforeEdit("Resample");
  B.Resample(NewWidth, NewHeight, Filter);
}

void TDerorIrProc::RemoveRedEyes(int X1, int Y1, int X2, int Y2) {
  TIEBitmap& B = Target();
  if (B.IsEmpty()) return;
  if (X1 > X2) std::swap(X1, X2);
  if (Y1 > Y2) std::swap(Y1, Y2);
  // Clamped to Width, not Width - 1, because the right and bottom ends are excluded.
  X1 = std::clamp(X1, 0, B.Width());
  X2 = std::clamp(X2, 0, B.Width());
  Y1 = std::clamp(Y1, 0, B.Height());
  Y2 = std::clamp(Y2, 0, B.Height());
  if (X1 >= X2 || Y1 >= Y2) return;
  BeforeEdit("Remove red eyes");
  if (B.PixelFormat() != ie24RGB && B.PixelFormat() != ie32RGB) B.CheckFormat({ie24RGB});
  // Read after the conversion above, which can change the pixel size.
  const int Step = B.PixelFormat() == ie32RGB ? 4 : 3;
  for (int y = Y1; y < Y2; ++y) {
    uint8_t* p = B.GetScanLine(y) + (size_t)X1 * Step;
    for (int x = X1; x < X2; ++x, p += Step) {
      const int b = p[0], g = p[1], r = p[2];
      // Worked values: r 200, g 60, b 40 gives Other 50, and 400 > 190, so red becomes 50. With r
      // 120 and g = b = 80, 240 > 280 fails and the pixel stays.
      const int Other = (g + b) / 2;
      // Red clearly above both other channels: the red pupil of a flash.
      if (r > 80 && r * 2 > Other * 3 + 40) p[2] = (uint8_t)Other;
    }
  }
}

int64_t TDerorIrProc::CalcImageNumColors() const { return fBitmap != nullptr ? IECalcImageNumColors(*fBitmap) : 0; }

// ---- cipher ----

void TDerorIrProc::Encrypt(const std::string& Passkey, TIEEncryptionAlgorithm Algorithm) {
  Cipher(PasskeyToKey128(Passkey), Algorithm, false);
}
void TDerorIrProc::Encrypt(const TIEKey128& Passkey, TIEEncryptionAlgorithm Algorithm) {
  Cipher(Passkey, Algorithm, false);
}
void TDerorIrProc::Decrypt(const std::string& Passkey, TIEEncryptionAlgorithm Algorithm) {
  Cipher(PasskeyToKey128(Passkey), Algorithm, true);
}
void TDerorIrProc::Decrypt(const TIEKey128& Passkey, TIEEncryptionAlgorithm Algorithm) {
  Cipher(Passkey, Algorithm, true);
}

void TDerorIrProc::Cipher(const TIEKey128& Passkey, TIEEncryptionAlgorithm Algorithm, bool Decrypting) {
  const TIEKey128 Key = Passkey;  // the caller's array may change under a handler
  if (!fBitmap || fBitmap->IsEmpty()) throw EIEException("Active layer does not contain bitmap");
  BeforeEdit(Decrypting ? "Decrypt" : "Encrypt");
  using TRows = void (*)(TIEBitmap&, const TIEKey128&, const TIECipherProgress&, void*);
  const bool Tea2 = Algorithm == ieeaTEA2;
  const TRows Rows = Decrypting ? (Tea2 ? DecryptBitmapTEA2 : DecryptBitmapTEA)
                                : (Tea2 ? EncryptBitmapTEA2 : EncryptBitmapTEA);
  TIECipherProgress Progress;
  if (OnProgress) Progress = [this](void*, int Percent) { OnProgress(this, Percent); };
  // The rows are changed in place, so the snapshot taken by BeforeEdit is the only copy of the
  // former pixels.
  Rows(*fBitmap, Key, Progress, this);
  // The alpha plane gets its own pass with the same key: under ieeaTEA2 its
  // block keys start again at the first drawn values.
  if (fBitmap->HasAlphaChannel()) Rows(*fBitmap->GetAlphaChannel(), Key, Progress, this);
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}
