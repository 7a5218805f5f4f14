// The image window: enciphering the shown image with a password into a PNG
// file next to its source, and deciphering the shown image in the view.
//
// The enciphered bytes survive only a lossless round trip into the same
// pixel layout. The PNG writer keeps 24-bit colour (with alpha) and 1-bit
// images as they are, but a reload expands grey and palette images and
// strips 16 bits, so every other layout becomes 24-bit colour before
// enciphering, and the written file is read back and compared: a file that
// would not give back the enciphered bytes is deleted, never left behind as
// an image nobody can restore.
#include <QAction>
#include <QInputDialog>

#include <cstring>
#include <filesystem>

#include "derorirview.h"
#include "fImage.h"
#include "frmMainLMR.h"
#include "iecipher.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "msgboxes.h"
#include "rtlexcept.h"
#include "uiforms.h"

namespace {

// The input query box: true when confirmed with OK.
bool InputQuery(QWidget* Parent, const std::string& Caption, const std::string& Prompt, std::string& Value) {
  QInputDialog D(Parent);
  D.setObjectName(QStringLiteral("InputQuery"));
  D.setWindowTitle(QStr(Caption));
  D.setLabelText(QStr(Prompt));
  D.setTextValue(QStr(Value));
  if (D.exec() != QDialog::Accepted) return false;
  Value = StdStr(D.textValue());
  return true;
}

// Whether two bitmaps hold the same pixel bytes (padding aside) and the
// same alpha plane.
bool SamePixels(const TIEBitmap& A, const TIEBitmap& B) {
  if (A.PixelFormat() != B.PixelFormat() || A.Width() != B.Width() || A.Height() != B.Height()) return false;
  const size_t L = ((size_t)A.Width() * (size_t)A.BitCount() + 7) / 8;
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanLine(y), B.GetScanLine(y), L) != 0) return false;
  if (A.HasAlphaChannel() != B.HasAlphaChannel()) return false;
  return !A.HasAlphaChannel() || SamePixels(*A.GetAlphaChannel(), *B.GetAlphaChannel());
}

// Brings the image into a layout that a PNG file gives back byte for byte:
// 24-bit colour (alpha kept) or 1-bit without alpha stay, all else becomes
// 24-bit colour; the fourth bytes of 32-bit colour become the alpha plane.
void MakeLossless(TIEBitmap& B) {
  if (B.PixelFormat() == ie32RGB) B.SynchronizeRGBA(false, true);
  if (B.PixelFormat() == ie24RGB || (B.PixelFormat() == ie1g && !B.HasAlphaChannel())) return;
  TIEBitmap C;
  C.Allocate(1, 1, ie24RGB);
  C.CopyAndConvertFormat(B);
  if (B.HasAlphaChannel()) C.AlphaChannel()->Assign(*B.GetAlphaChannel());
  B.Assign(C);
}

}  // namespace

std::string TfImage::CryptTargetName(const std::string& FileName) {
  const size_t Slash = FileName.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
  std::string Name = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  // The last extension only; a leading dot names a hidden file, not an
  // extension.
  const size_t Dot = Name.find_last_of('.');
  if (Dot != std::string::npos && Dot > 0) Name.erase(Dot);
  return Folder + "crypt_" + Name + ".png";
}

void TfImage::actEncryptExecute() {
  std::string Pass;
  if (!InputQuery(this, Msg("MsgEncTitle"), Msg("MsgEncPrompt"), Pass)) return;
  if (Pass.empty()) {
    ShowInfoMessage(Msg("MsgEncNoEmptyPW"));
    return;
  }
  const std::string Source = ievMain->IOParams().FileName;
  if (M.bDevices || ievMain->IsEmpty2() || Source.empty()) {
    // A pasted image or a device item has no folder to save next to.
    ShowErrorMessage(Msg("MsgEncNoFile"));
    return;
  }
  TIEBitmap& B = ievMain->IEBitmap();
  if (M.iMode >= 1 && M.iMode <= 3) {
    // The reduced view modes show a smaller picture: the file is enciphered
    // at its full size.
    TIEBitmap Full;
    auto IO = TDerorIrIO::CreateFromBitmap(Full);
    IO->Params().SetImageIndex(ievMain->IOParams().ImageIndex());
    IO->Params().SetEnableAdjustOrientation(ievMain->IOParams().EnableAdjustOrientation());
    IO->LoadFromFile(Source, true);
    if (IO->Aborting() || Full.IsEmpty()) {
      ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + (IO->LastError().empty() ? Source : IO->LastError()));
      return;
    }
    B.Assign(Full);
  }
  MakeLossless(B);
  const TIEKey128 Key = PasskeyToKey128(CipherPasskeyBytes(Pass));
  TDerorIrProc& P = ievMain->Proc();
  // The cipher is no edit: neither the undo history nor the markers change.
  const bool Undo = P.AutoUndo;
  P.AutoUndo = false;
  P.Encrypt(Key, ieeaTEA2);
  ievMain->ImageChanged();

  const std::string Target = CryptTargetName(Source);
  std::string Failure;
  bool Wrote = false;
  try {
    auto IO = TDerorIrIO::CreateFromBitmap(B);
    IO->Params().BitsPerSample = B.PixelFormat() == ie1g ? 1 : 8;
    IO->Params().SamplesPerPixel = B.PixelFormat() == ie1g ? 1 : 3;
    IO->SaveToFile(Target, 0);
    if (IO->Aborting()) {
      Failure = IO->LastError().empty() ? Target : IO->LastError();
    } else {
      Wrote = true;
      // Read back as this window loads files; anything else than the
      // enciphered bytes would make the file unrestorable.
      TIEBitmap Back;
      auto Reader = TDerorIrIO::CreateFromBitmap(Back);
      Reader->LoadFromFile(Target, true);
      if (Reader->Aborting() || !SamePixels(B, Back)) Failure = Msg("MsgEncNotLossless") + "\r\n" + Target;
    }
  } catch (const std::exception& E) {
    Failure = E.what();
  }
  if (!Failure.empty() && Wrote) {
    // A file that would not give back the enciphered bytes is removed; a
    // save that failed has left nothing new behind.
    std::error_code Ignored;
    std::filesystem::remove(Target, Ignored);
  }
  if (!Failure.empty()) {
    // The view goes back to the plain picture, so Save cannot write the
    // scrambled pixels over the source.
    P.Decrypt(Key, ieeaTEA2);
    P.AutoUndo = Undo;
    ievMain->ImageChanged();
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + Failure);
    return;
  }
  P.AutoUndo = Undo;
  ShowInfoMessage(Msg("MsgEncSaved") + "\r\n" + Target);
}

void TfImage::actDecryptExecute() {
  std::string Pass;
  if (!InputQuery(this, Msg("MsgDecTitle"), Msg("MsgEncPrompt"), Pass)) return;
  if (ievMain->IsEmpty2()) return;
  TDerorIrProc& P = ievMain->Proc();
  const bool Undo = P.AutoUndo;
  P.AutoUndo = false;
  P.Decrypt(CipherPasskeyBytes(Pass), ieeaTEA2);
  P.AutoUndo = Undo;
  ievMain->ImageChanged();
}
