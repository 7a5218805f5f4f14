// The image cipher against an independent Python reference written from the
// rules (tests/cipher/cipher_ref.py): keys, the generator, every row shape
// (full blocks, a short tail, rows shorter than a block, 1-bit rows, an
// alpha plane), the untouched row padding, and the processor's operations.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "derorirproc.h"
#include "iebitmap.h"
#include "iecipher.h"
#include "rtlexcept.h"
#include "testsupport.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string Hex(const std::string& s) { return Hex((const uint8_t*)s.data(), s.size()); }

// Fills every stored byte, padding included, with a pattern that differs per
// row and column (and repeats nowhere within a row).
void Fill(TIEBitmap& B, uint8_t Seed) {
  for (int y = 0; y < B.Height(); ++y) {
    uint8_t* p = B.GetScanLine(y);
    for (int x = 0; x < B.RowLen(); ++x) p[x] = (uint8_t)(Seed + y * 37 + x * 11 + (x * x >> 3));
  }
}

std::vector<std::string> Rows(const TIEBitmap& B) {
  std::vector<std::string> R;
  for (int y = 0; y < B.Height(); ++y) R.push_back(Hex(B.GetScanLine(y), (size_t)B.RowLen()));
  return R;
}

// The reference's answer for the whole stored rows of the given planes.
struct TRef {
  std::string Key;
  std::vector<std::string> Draws, Rows;
};
TRef Reference(const std::string& Passkey, int Alg, bool Decrypt, size_t L,
               const std::vector<std::vector<std::string>>& Planes, int Draws = 0) {
  std::string Job = "{\"passkey\":\"" + Hex(Passkey) + "\",\"alg\":" + std::to_string(Alg) +
                    ",\"decrypt\":" + (Decrypt ? "true" : "false") + ",\"L\":" + std::to_string(L) +
                    ",\"draws\":" + std::to_string(Draws) + ",\"planes\":[";
  for (size_t p = 0; p < Planes.size(); ++p) {
    Job += p ? ",[" : "[";
    for (size_t r = 0; r < Planes[p].size(); ++r) Job += (r ? ",\"" : "\"") + Planes[p][r] + "\"";
    Job += "]";
  }
  Job += "]}";
  auto Out = lmrtest::RunToolOk(lmrtest::kPython, {lmrtest::SourceDir() + "/tests/cipher/cipher_ref.py"}, Job);
  TRef R;
  std::istringstream In(Out.out);
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream L2(Line);
    std::string Tag, V;
    L2 >> Tag;
    while (L2 >> V) {
      if (Tag == "key") R.Key = V;
      if (Tag == "draws") R.Draws.push_back(V);
      if (Tag == "row") R.Rows.push_back(V);
    }
  }
  return R;
}

TEST(CipherKnownAnswers, GeneratorAndKeys) {
  TIERandomGenerator G;
  EXPECT_EQ(G.NextDWORD(), 3701687786u);
  EXPECT_EQ(G.NextDWORD(), 458299110u);
  EXPECT_EQ(G.NextDWORD(), 2500872618u);
  TIERandomGenerator H;
  EXPECT_EQ(H.NextINT64(), (uint64_t)3701687786u << 32 | 458299110u);
  // The seeded forms: zero and empty seeds keep the default state.
  TIERandomGenerator Zero(0), Empty{std::string()};
  EXPECT_EQ(Zero.NextDWORD(), 3701687786u);
  EXPECT_EQ(Empty.NextDWORD(), 3701687786u);
  TIERandomGenerator Neg(-1);  // shifts of a negative seed are defined
  EXPECT_EQ(Neg.x, 123456789u ^ 0xFFFFFFFFu);
  EXPECT_EQ(Neg.w, 88675123u ^ 0xFF000000u);

  struct {
    std::string Pass;
    uint32_t k[4];
  } const Table[] = {
      {"", {0, 0, 0, 0}},
      {"a", {0x61, 0x61, 0x61, 0x61}},
      {"ab", {0xc2309, 0x184611, 0x308c21, 0x611841}},
      {"Passw\xf6rt", {0xc006f5d2, 0xf11a3912, 0x070a1992, 0xaf2a5292}},
      {"secret password 123", {0x62f105a5, 0xe1b25f4d, 0x425d9e9d, 0x3d173d3d}},
  };
  for (const auto& T : Table) {
    const TIEKey128 K = PasskeyToKey128(T.Pass);
    for (int i = 0; i < 4; ++i) {
      const uint32_t W = K[4 * i] | K[4 * i + 1] << 8 | K[4 * i + 2] << 16 | (uint32_t)K[4 * i + 3] << 24;
      EXPECT_EQ(W, T.k[i]) << T.Pass << " word " << i;
    }
    EXPECT_EQ(Hex(K.data(), 16), Reference(T.Pass, 1, false, 0, {}).Key) << T.Pass;
  }
  EXPECT_EQ(Reference("", 1, false, 0, {}, 3).Draws, (std::vector<std::string>{"3701687786", "458299110", "2500872618"}));
}

// Every row shape, both algorithms, both directions, against the reference;
// the stored rows are compared whole, so changed padding shows too.
TEST(CipherKnownAnswers, RowsEqualTheReference) {
  struct TCase {
    const char* Name;
    int W, H;
    TIEPixelFormat F;
    bool Alpha;
  } const Cases[] = {
      {"24-bit 8 px: three blocks", 8, 3, ie24RGB, false},
      {"24-bit 2 px: tail only", 2, 4, ie24RGB, false},
      {"1-bit 20 px: L=3", 20, 3, ie1g, false},
      {"24-bit 5 px with alpha", 5, 4, ie24RGB, true},
      {"48-bit 3 px", 3, 2, ie48RGB, false},
      {"8-bit grey 13 px", 13, 3, ie8g, false},
      {"24-bit 50 px: 18 blocks and a tail", 50, 3, ie24RGB, true},
  };
  const std::string Pass = "Passw\xf6rt";
  for (const TCase& C : Cases)
    for (int Alg : {0, 1})
      for (bool Dec : {false, true}) {
        SCOPED_TRACE(std::string(C.Name) + (Alg ? " TEA2" : " TEA") + (Dec ? " decrypt" : " encrypt"));
        TIEBitmap B(C.W, C.H, C.F);
        Fill(B, 7);
        std::vector<std::vector<std::string>> Planes{Rows(B)};
        if (C.Alpha) {
          Fill(*B.AlphaChannel(), 200);
          Planes.push_back(Rows(*B.GetAlphaChannel()));
        }
        const size_t L = ((size_t)C.W * B.BitCount() + 7) / 8;
        ASSERT_GE((size_t)B.RowLen(), L);
        TDerorIrProc P(&B);
        P.AutoUndo = false;
        if (Dec)
          P.Decrypt(Pass, (TIEEncryptionAlgorithm)Alg);
        else
          P.Encrypt(Pass, (TIEEncryptionAlgorithm)Alg);
        std::vector<std::string> Got = Rows(B);
        if (C.Alpha) {
          auto A = Rows(*B.GetAlphaChannel());
          Got.insert(Got.end(), A.begin(), A.end());
        }
        // The reference ciphers L bytes of the pixel plane; the alpha plane
        // has its own L (8 bits per pixel), so it runs as a second job.
        TRef R = Reference(Pass, Alg, Dec, L, {Planes[0]});
        if (C.Alpha) {
          TRef RA = Reference(Pass, Alg, Dec, (size_t)C.W, {Planes[1]});
          R.Rows.insert(R.Rows.end(), RA.Rows.begin(), RA.Rows.end());
        }
        EXPECT_EQ(Got, R.Rows);
      }
}

TEST(Cipher, RoundTripAndPadding) {
  for (TIEPixelFormat F : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ie32RGB})
    for (int W : {1, 7, 8, 21}) {
      SCOPED_TRACE(std::to_string(F) + " / " + std::to_string(W));
      TIEBitmap B(W, 3, F);
      Fill(B, 3);
      Fill(*B.AlphaChannel(), 90);
      TIEBitmap Before;
      Before.Assign(B);
      TDerorIrProc P(&B);
      P.AutoUndo = false;
      P.Encrypt("pw", ieeaTEA2);
      const size_t L = ((size_t)W * B.BitCount() + 7) / 8;
      for (int y = 0; y < 3; ++y) {
        // The padding after the L bytes is never touched.
        EXPECT_EQ(0, std::memcmp(B.GetScanLine(y) + L, Before.GetScanLine(y) + L, (size_t)B.RowLen() - L));
        EXPECT_NE(0, std::memcmp(B.GetScanLine(y), Before.GetScanLine(y), L));
      }
      P.Decrypt("pw", ieeaTEA2);
      EXPECT_EQ(Rows(B), Rows(Before));
      EXPECT_EQ(Rows(*B.GetAlphaChannel()), Rows(*Before.GetAlphaChannel()));
      P.Decrypt("wrong", ieeaTEA2);  // no check: another scrambled image, silently
      EXPECT_NE(Rows(B), Rows(Before));
    }
}

// A flat area stays patterned under ieeaTEA (equal blocks, equal output) and
// does not under ieeaTEA2; the block function works in place.
TEST(Cipher, EqualBlocksTeaVersusTea2) {
  for (int Alg : {0, 1}) {
    TIEBitmap B(16, 2, ie8g);
    for (int y = 0; y < 2; ++y) std::memset(B.GetScanLine(y), 0x80, 16);
    TDerorIrProc P(&B);
    P.Encrypt("flat", (TIEEncryptionAlgorithm)Alg);
    const bool Same = std::memcmp(B.GetScanLine(0), B.GetScanLine(0) + 8, 8) == 0 &&
                      std::memcmp(B.GetScanLine(0), B.GetScanLine(1), 16) == 0;
    EXPECT_EQ(Same, Alg == ieeaTEA) << Alg;
  }
  const TIEKey128 K = PasskeyToKey128("k");
  uint8_t Block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, Copy[8], Out[8];
  std::memcpy(Copy, Block, 8);
  TeaEncryptBlock(Block, Out, K.data());
  TeaEncryptBlock(Block, Block, K.data());
  EXPECT_EQ(0, std::memcmp(Block, Out, 8));
  TeaDecryptBlock(Block, Block, K.data());
  EXPECT_EQ(0, std::memcmp(Block, Copy, 8));
}

TEST(Cipher, ProcessorContract) {
  TDerorIrProc None;
  try {
    None.Encrypt("x", ieeaTEA2);
    FAIL() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ(E.Message, "Active layer does not contain bitmap");
  }
  TIEBitmap Empty;
  TDerorIrProc OnEmpty(&Empty);
  EXPECT_THROW(OnEmpty.Decrypt("x", ieeaTEA2), EIEException);
  EXPECT_FALSE(OnEmpty.CanUndo());

  TIEBitmap B(9, 4, ie24RGB);
  Fill(B, 1);
  TDerorIrProc P(&B);
  P.SetUndoLimit(3);
  std::vector<int> Percents;
  int Finished = 0;
  P.OnProgress = [&](TDerorIrProc* S, int Pc) {
    EXPECT_EQ(S, &P);
    Percents.push_back(Pc);
  };
  P.OnFinishWork = [&](TDerorIrProc*) { ++Finished; };
  P.Encrypt("x", ieeaTEA2);
  EXPECT_EQ(Percents, (std::vector<int>{0, 25, 50, 75, 100}));
  EXPECT_EQ(Finished, 1);
  ASSERT_TRUE(P.CanUndo());
  EXPECT_EQ(P.UndoCaptions(0), "Encrypt");
  P.Undo();
  TIEBitmap Orig(9, 4, ie24RGB);
  Fill(Orig, 1);
  EXPECT_EQ(Rows(B), Rows(Orig));
}

// The image window's password bytes: Windows-1252 where every character
// exists there, else UTF-8, so that passwords never collapse into "?" runs.
TEST(Cipher, PasswordBytes) {
  EXPECT_EQ(CipherPasskeyBytes("Secret 1"), "Secret 1");
  EXPECT_EQ(CipherPasskeyBytes("Passw\xc3\xb6rt"), "Passw\xf6rt");
  const std::string A = "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";  // "пароль"
  const std::string B = "\xd1\x81\xd0\xb5\xd0\xba\xd1\x80\xd0\xb5\xd1\x82";  // "секрет"
  EXPECT_EQ(CipherPasskeyBytes(A), A);
  EXPECT_NE(PasskeyToKey128(CipherPasskeyBytes(A)), PasskeyToKey128(CipherPasskeyBytes(B)));
}

}  // namespace
