// Inside the codec library: lossless transforms of JPEG data in the DCT
// domain (factory slots 18 and 19).
//
// The coefficient utility reads the source's quantized DCT coefficients,
// hands the compressor the source's critical parameters and writes
// coefficients back; the transform object turns, mirrors and transposes the
// blocks. A block is mirrored by negating its odd-frequency coefficients
// along the mirrored axis and transposed by transposing its coefficients, so
// nothing is quantized again.
//
// Edge blocks: a mirrored axis can only be transformed in whole iMCUs (the
// MCU's pixel size). With Trim, the partial iMCU at the edge that would move
// is dropped (the image shrinks by less than one MCU). A mirrored axis with a
// partial iMCU that is not dropped (no Trim, or an image smaller than one
// iMCU in that direction, where nothing would be left) is refused: leaving
// those blocks in place would give a wrong picture. The crop rectangle is
// not used.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/codeclib/rudiz64jpeg.h"
#include "platform/rtl/hugepages.h"

namespace rudiz {

namespace {

// ---- whole-image coefficient arrays in one block each ----
//
// libjpeg keeps a whole image's coefficients (what a lossless transform
// reads, turns and writes) in arrays it allocates in pieces from the heap,
// each page faulted in on its first write: for 24 megapixels some 18,000
// faults per array, more than decoding the entropy-coded data costs. The
// memory manager's methods for whole-image block arrays are replaced, for
// the decompressor that reads and the compressor that writes, by arrays in
// one huge-page block each, which also lets the rewrite check read a plane
// at once. Other arrays and pools stay the library's.

constexpr uint64_t kWholeArrayMagic = 0x4C4D52424C4B5331ull;  // marks our arrays

struct TWholeArray {
  uint64_t Magic = kWholeArrayMagic;  // first: libjpeg's own arrays begin with a pointer
  j_common_ptr Owner = nullptr;
  JDIMENSION BlocksPerRow = 0, Rows = 0;
  JBLOCKROW Base = nullptr;
  std::vector<JBLOCKROW> RowPtrs;
};

// The library's own methods (the same functions for every object).
struct TMemMethods {
  decltype(jpeg_memory_mgr::request_virt_barray) Request = nullptr;
  decltype(jpeg_memory_mgr::realize_virt_arrays) Realize = nullptr;
  decltype(jpeg_memory_mgr::access_virt_barray) Access = nullptr;
  decltype(jpeg_memory_mgr::free_pool) FreePool = nullptr;
  decltype(jpeg_memory_mgr::self_destruct) SelfDestruct = nullptr;
};
TMemMethods gLibMem;
std::mutex gWholeLock;
std::unordered_multimap<j_common_ptr, TWholeArray*> gWholeArrays;

TWholeArray* AsWhole(void* P) {
  return P != nullptr && *static_cast<const uint64_t*>(P) == kWholeArrayMagic ? static_cast<TWholeArray*>(P) : nullptr;
}

void FreeWholeArrays(j_common_ptr Info) {
  std::vector<TWholeArray*> Gone;
  {
    std::lock_guard<std::mutex> G(gWholeLock);
    auto [B, E] = gWholeArrays.equal_range(Info);
    for (auto I = B; I != E; ++I) Gone.push_back(I->second);
    gWholeArrays.erase(Info);
  }
  for (TWholeArray* A : Gone) {
    std::free(A->Base);
    A->Magic = 0;
    delete A;
  }
}

jvirt_barray_ptr RequestWhole(j_common_ptr Info, int Pool, boolean PreZero, JDIMENSION BlocksPerRow, JDIMENSION Rows,
                              JDIMENSION MaxAccess) {
  if (Pool != JPOOL_IMAGE) return gLibMem.Request(Info, Pool, PreZero, BlocksPerRow, Rows, MaxAccess);
  auto* A = new TWholeArray;
  A->Owner = Info;
  A->BlocksPerRow = BlocksPerRow;
  A->Rows = Rows;
  std::lock_guard<std::mutex> G(gWholeLock);
  gWholeArrays.emplace(Info, A);
  return reinterpret_cast<jvirt_barray_ptr>(A);
}

void RealizeWhole(j_common_ptr Info) {
  gLibMem.Realize(Info);
  std::vector<TWholeArray*> Mine;
  {
    std::lock_guard<std::mutex> G(gWholeLock);
    auto [B, E] = gWholeArrays.equal_range(Info);
    for (auto I = B; I != E; ++I) Mine.push_back(I->second);
  }
  uint64_t Total = 0;
  for (TWholeArray* A : Mine) Total += uint64_t(A->BlocksPerRow) * A->Rows * sizeof(JBLOCK);
  const long Limit = Info->mem->max_memory_to_use;
  if (Limit > 0 && Total > uint64_t(Limit)) ERREXIT(Info, JERR_OUT_OF_MEMORY);
  for (TWholeArray* A : Mine) {
    if (A->Base != nullptr) continue;
    const size_t Bytes = size_t(A->BlocksPerRow) * A->Rows * sizeof(JBLOCK);
    A->Base = static_cast<JBLOCKROW>(IEAllocHugeBlock(std::max<size_t>(Bytes, 1)));
    if (A->Base == nullptr) ERREXIT(Info, JERR_OUT_OF_MEMORY);
    std::memset(A->Base, 0, Bytes);
    A->RowPtrs.resize(A->Rows);
    for (JDIMENSION r = 0; r < A->Rows; ++r) A->RowPtrs[r] = A->Base + size_t(r) * A->BlocksPerRow;
  }
}

JBLOCKARRAY AccessWhole(j_common_ptr Info, jvirt_barray_ptr Ptr, JDIMENSION Start, JDIMENSION Count, boolean Writable) {
  TWholeArray* A = AsWhole(Ptr);
  if (A == nullptr) return gLibMem.Access(Info, Ptr, Start, Count, Writable);
  if (A->Base == nullptr || Start > A->Rows || Count > A->Rows - Start) ERREXIT(Info, JERR_BAD_VIRTUAL_ACCESS);
  return A->RowPtrs.data() + Start;
}

void FreePoolWhole(j_common_ptr Info, int Pool) {
  if (Pool == JPOOL_IMAGE) FreeWholeArrays(Info);
  gLibMem.FreePool(Info, Pool);
}

void SelfDestructWhole(j_common_ptr Info) {
  FreeWholeArrays(Info);
  gLibMem.SelfDestruct(Info);
}

void InstallWholeArrays(j_common_ptr Info, bool Owner) {
  jpeg_memory_mgr* M = Info->mem;
  if (M->access_virt_barray == AccessWhole) return;
  static std::once_flag Once;
  std::call_once(Once, [M] {
    gLibMem = {M->request_virt_barray, M->realize_virt_arrays, M->access_virt_barray, M->free_pool, M->self_destruct};
  });
  M->access_virt_barray = AccessWhole;
  if (!Owner) return;
  M->request_virt_barray = RequestWhole;
  M->realize_virt_arrays = RealizeWhole;
  M->free_pool = FreePoolWhole;
  M->self_destruct = SelfDestructWhole;
}

enum TXform : int32_t {
  xfNone = 1,
  xfFlipH = 2,
  xfFlipV = 3,
  xfTranspose = 4,
  xfTransverse = 5,
  xfRot90 = 6,
  xfRot180 = 7,
  xfRot270 = 8,
};

bool Transposes(int32_t T) { return T == xfTranspose || T == xfTransverse || T == xfRot90 || T == xfRot270; }
// Which output axes are mirrored (after the transpose, for the transposing codes).
bool MirrorsX(int32_t T) { return T == xfFlipH || T == xfRot90 || T == xfRot180 || T == xfTransverse; }
bool MirrorsY(int32_t T) { return T == xfFlipV || T == xfRot270 || T == xfRot180 || T == xfTransverse; }

JDIMENSION DivRoundUp(JDIMENSION a, JDIMENSION b) { return JDIMENSION((uint64_t(a) + b - 1) / b); }
JDIMENSION RoundUp(JDIMENSION a, JDIMENSION b) { return DivRoundUp(a, b) * b; }

// The geometry of one transform of one source.
struct TGeometry {
  int Components = 0;         // output components
  JDIMENSION OutWidth = 0, OutHeight = 0;
  // Per output component: sampling and size in blocks, and the mirrored
  // region in blocks (whole iMCUs).
  int HSamp[MAX_COMPONENTS] = {}, VSamp[MAX_COMPONENTS] = {};
  JDIMENSION WidthBlocks[MAX_COMPONENTS] = {}, HeightBlocks[MAX_COMPONENTS] = {};
  JDIMENSION MirrorW[MAX_COMPONENTS] = {}, MirrorH[MAX_COMPONENTS] = {};
};

// The pixel size of one iMCU of the source and which source axes a
// transform mirrors (a source axis is mirrored when the output axis it
// becomes is).
struct TSourceAxes {
  JDIMENSION IW = 0, IH = 0;
  bool MirrorX = false, MirrorY = false;
};

TSourceAxes SourceAxes(const jpeg_decompress_struct& S, int32_t T, bool Gray) {
  const bool Single = Gray || S.num_components == 1;
  TSourceAxes A;
  A.IW = JDIMENSION(Single ? DCTSIZE : S.max_h_samp_factor * DCTSIZE);
  A.IH = JDIMENSION(Single ? DCTSIZE : S.max_v_samp_factor * DCTSIZE);
  A.MirrorX = Transposes(T) ? MirrorsY(T) : MirrorsX(T);
  A.MirrorY = Transposes(T) ? MirrorsX(T) : MirrorsY(T);
  return A;
}

// Whether a mirrored source axis of Size pixels keeps a partial iMCU that
// would have to stay in place: not a whole number of iMCUs, and either not
// trimmed or less than one iMCU (trimming would leave nothing).
bool PartialEdgeStays(JDIMENSION Size, JDIMENSION IMcu, bool Trim) {
  return Size % IMcu != 0 && (!Trim || Size < IMcu);
}

// Output size after trimming, in source terms: a mirrored source edge loses
// its partial iMCU.
void ComputeGeometry(const jpeg_decompress_struct& S, int32_t T, bool Trim, bool Gray, TGeometry& G) {
  G.Components = Gray ? 1 : S.num_components;
  const bool Single = G.Components == 1;
  const TSourceAxes A = SourceAxes(S, T, Gray);
  JDIMENSION W = S.image_width, H = S.image_height;
  const bool T_ = Transposes(T);
  if (Trim && A.MirrorX && W / A.IW > 0) W = (W / A.IW) * A.IW;
  if (Trim && A.MirrorY && H / A.IH > 0) H = (H / A.IH) * A.IH;
  G.OutWidth = T_ ? H : W;
  G.OutHeight = T_ ? W : H;
  int MaxH = T_ ? S.max_v_samp_factor : S.max_h_samp_factor;
  int MaxV = T_ ? S.max_h_samp_factor : S.max_v_samp_factor;
  if (Single) MaxH = MaxV = 1;
  for (int c = 0; c < G.Components; ++c) {
    const jpeg_component_info& C = S.comp_info[c];
    int HS = T_ ? C.v_samp_factor : C.h_samp_factor;
    int VS = T_ ? C.h_samp_factor : C.v_samp_factor;
    if (Single) HS = VS = 1;
    G.HSamp[c] = HS;
    G.VSamp[c] = VS;
    G.WidthBlocks[c] = DivRoundUp(G.OutWidth * JDIMENSION(HS), JDIMENSION(MaxH * DCTSIZE));
    G.HeightBlocks[c] = DivRoundUp(G.OutHeight * JDIMENSION(VS), JDIMENSION(MaxV * DCTSIZE));
    G.MirrorW[c] = (G.OutWidth / JDIMENSION(MaxH * DCTSIZE)) * JDIMENSION(HS);
    G.MirrorH[c] = (G.OutHeight / JDIMENSION(MaxV * DCTSIZE)) * JDIMENSION(VS);
  }
}

// One output block from its source block: transposed or not, odd
// frequencies negated along the mirrored output axes.
void TransformBlock(const JCOEF* Src, JCOEF* Dst, bool Transpose, bool NegU, bool NegV) {
  for (int v = 0; v < DCTSIZE; ++v)
    for (int u = 0; u < DCTSIZE; ++u) {
      JCOEF c = Transpose ? Src[u * DCTSIZE + v] : Src[v * DCTSIZE + u];
      const bool Neg = ((u & 1) && NegU) != ((v & 1) && NegV);
      Dst[v * DCTSIZE + u] = Neg ? JCOEF(-c) : c;
    }
}

void TransposeQuantTable(JQUANT_TBL* Q) {
  for (int i = 0; i < DCTSIZE; ++i)
    for (int j = i + 1; j < DCTSIZE; ++j) std::swap(Q->quantval[i * DCTSIZE + j], Q->quantval[j * DCTSIZE + i]);
}

// Keeps the failure of a libjpeg step run through Coder's error manager as
// the error of Object (the transform or utility whose method failed).
template <class O, class C>
HRESULT FailFromCoder(O& Object, C* Coder, HRESULT Result) {
  TJpegErrorState* E = Coder->ErrorState();
  return Object.Fail(Result, E != nullptr ? E->Message : "", E != nullptr ? E->Pub.msg_code : 0);
}

}  // namespace

// ---- transform settings (slot 18) ----

class TJpegTransform final : public TLibObject<TIELibJPEGTransform> {
public:
  TJpegTransform(int32_t Transform, bool Trim, bool Gray) : fTransform(Transform), fTrim(Trim), fGray(Gray) {}

  HRESULT RequestWorkspace(TIELibJPEGDecompressor* Source) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no decompression state");
    jpeg_decompress_struct* S = D->Info();
    if (fGray && !(S->num_components == 1 || (S->jpeg_color_space == JCS_YCbCr && S->num_components == 3)))
      return Fail(IE_E_FAIL, "only YCbCr or grey data can be turned into grey");
    const TSourceAxes A = SourceAxes(*S, fTransform, fGray);
    if ((A.MirrorX && PartialEdgeStays(S->image_width, A.IW, fTrim)) ||
        (A.MirrorY && PartialEdgeStays(S->image_height, A.IH, fTrim))) {
      char Why[200];
      std::snprintf(Why, sizeof Why,
                    "the image of %u x %u pixels has a partial %u x %u block group at an edge this transform must "
                    "mirror%s; it cannot be turned losslessly",
                    unsigned(S->image_width), unsigned(S->image_height), unsigned(A.IW), unsigned(A.IH),
                    fTrim ? " and is too small to trim it" : "");
      return Fail(IE_E_FAIL, Why);
    }
    ComputeGeometry(*S, fTransform, fTrim, fGray, fGeo);
    fWorkspace = nullptr;
    if (fTransform == xfNone) return IE_S_OK;
    jvirt_barray_ptr* W = nullptr;
    HRESULT hr = RunJpeg(D->ErrorState(), [&] {
      W = static_cast<jvirt_barray_ptr*>((*S->mem->alloc_small)(
          reinterpret_cast<j_common_ptr>(S), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * size_t(fGeo.Components)));
      for (int c = 0; c < fGeo.Components; ++c)
        W[c] = (*S->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(S), JPOOL_IMAGE, TRUE,
                                              RoundUp(fGeo.WidthBlocks[c], JDIMENSION(fGeo.HSamp[c])),
                                              RoundUp(fGeo.HeightBlocks[c], JDIMENSION(fGeo.VSamp[c])),
                                              JDIMENSION(fGeo.VSamp[c]));
    });
    if (hr < 0) return FailFromCoder(*this, D, hr);
    fWorkspace = W;
    return IE_S_OK;
  }

  HRESULT AdjustParameters(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest, void* SourceCoef,
                           void** DestCoef) override {
    if (DestCoef == nullptr) return IE_E_POINTER;
    *DestCoef = nullptr;
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    TJpegCompressor* C = ImplOf<TJpegCompressor>(Dest);
    if (D == nullptr || C == nullptr || D->Info() == nullptr || C->Info() == nullptr)
      return Fail(IE_E_INVALIDARG, "no compression or decompression state");
    jpeg_compress_struct* O = C->Info();
    HRESULT hr = RunJpeg(C->ErrorState(), [&] {
      if (fGray && O->num_components == 3) {
        const int Table = O->comp_info[0].quant_tbl_no;
        jpeg_set_colorspace(O, JCS_GRAYSCALE);
        O->comp_info[0].quant_tbl_no = Table;
      }
      // The markers stay as the source had them: jpeg_set_defaults asks
      // for a JFIF segment on every YCbCr or grey output, which would add
      // one to a camera file that has only EXIF.
      O->write_JFIF_header = D->Info()->saw_JFIF_marker;
      O->image_width = fGeo.OutWidth;
      O->image_height = fGeo.OutHeight;
      if (Transposes(fTransform)) {
        for (int c = 0; c < O->num_components; ++c) std::swap(O->comp_info[c].h_samp_factor, O->comp_info[c].v_samp_factor);
        for (int t = 0; t < NUM_QUANT_TBLS; ++t)
          if (O->quant_tbl_ptrs[t] != nullptr) TransposeQuantTable(O->quant_tbl_ptrs[t]);
      }
    });
    if (hr < 0) return FailFromCoder(*this, C, hr);
    *DestCoef = fTransform == xfNone ? SourceCoef : static_cast<void*>(fWorkspace);
    return IE_S_OK;
  }

  HRESULT Execute(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest, void* SourceCoef) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr || SourceCoef == nullptr)
      return Fail(IE_E_INVALIDARG, "no decompression state or coefficients");
    if (fTransform == xfNone) return IE_S_OK;
    if (fWorkspace == nullptr) return Fail(IE_E_UNEXPECTED, "no workspace was requested");
    jpeg_decompress_struct* S = D->Info();
    auto* Src = static_cast<jvirt_barray_ptr*>(SourceCoef);
    HRESULT hr = RunJpeg(D->ErrorState(), [&] {
      for (int c = 0; c < fGeo.Components; ++c) TransformComponent(S, Src[c], fWorkspace[c], c);
    });
    return hr < 0 ? FailFromCoder(*this, D, hr) : IE_S_OK;
  }

private:
  // Fills the output component from the source, output rows in ascending
  // order (the virtual array wants its rows written in order).
  void TransformComponent(jpeg_decompress_struct* S, jvirt_barray_ptr Src, jvirt_barray_ptr Dst, int c) {
    auto* Common = reinterpret_cast<j_common_ptr>(S);
    const bool T = Transposes(fTransform);
    const bool MX = MirrorsX(fTransform), MY = MirrorsY(fTransform);
    const JDIMENSION MW = fGeo.MirrorW[c], MH = fGeo.MirrorH[c];
    for (JDIMENSION by = 0; by < fGeo.HeightBlocks[c]; ++by) {
      JBLOCKROW Out = (*S->mem->access_virt_barray)(Common, Dst, by, 1, TRUE)[0];
      const bool NegV = MY && by < MH;
      const JDIMENSION y = NegV ? MH - 1 - by : by;
      for (JDIMENSION bx = 0; bx < fGeo.WidthBlocks[c]; ++bx) {
        const bool NegU = MX && bx < MW;
        const JDIMENSION x = NegU ? MW - 1 - bx : bx;
        // The source block behind output position (x, y) before mirroring.
        const JDIMENSION SrcRow = T ? x : y, SrcCol = T ? y : x;
        JBLOCKROW In = (*S->mem->access_virt_barray)(Common, Src, SrcRow, 1, FALSE)[0];
        TransformBlock(In[SrcCol], Out[bx], T, NegU, NegV);
      }
    }
  }

  int32_t fTransform;
  bool fTrim, fGray;
  TGeometry fGeo;
  jvirt_barray_ptr* fWorkspace = nullptr;
};

HRESULT MakeJpegTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t, uint32_t, uint32_t,
                          uint32_t, TIELibJPEGTransform** Out) {
  if (Transform == 0) Transform = xfNone;
  if (Transform < xfNone || Transform > xfRot270) return IE_E_INVALIDARG;
  return MakeObject<TJpegTransform>(Out, Transform, Trim != 0, ForceGrayscale != 0);
}

// ---- coefficient and marker utility (slot 19) ----

class TJpegCoefUtil final : public TLibObject<TIELibJPEGCoefUtil> {
public:
  HRESULT CopyMarkersSetup(TIELibJPEGDecompressor* Source, int32_t Option) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no decompression state");
    jpeg_decompress_struct* S = D->Info();
    HRESULT hr = RunJpeg(D->ErrorState(), [&] {
      if (Option >= 1) jpeg_save_markers(S, JPEG_COM, 0xFFFF);
      if (Option >= 2)
        for (int m = 0; m < 16; ++m) jpeg_save_markers(S, JPEG_APP0 + m, 0xFFFF);
    });
    return hr < 0 ? FailFromCoder(*this, D, hr) : IE_S_OK;
  }

  HRESULT ReadCoefficients(TIELibJPEGDecompressor* Source, void** Coef) override {
    if (Coef == nullptr) return IE_E_POINTER;
    *Coef = nullptr;
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no decompression state");
    jvirt_barray_ptr* Arrays = nullptr;
    HRESULT hr = RunJpeg(D->ErrorState(), [&] { Arrays = jpeg_read_coefficients(D->Info()); });
    if (hr < 0) return FailFromCoder(*this, D, hr);
    *Coef = Arrays;
    return IE_S_OK;
  }

  HRESULT CopyCriticalParameters(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    TJpegCompressor* C = ImplOf<TJpegCompressor>(Dest);
    if (D == nullptr || C == nullptr || D->Info() == nullptr || C->Info() == nullptr)
      return Fail(IE_E_INVALIDARG, "no compression or decompression state");
    HRESULT hr = RunJpeg(C->ErrorState(), [&] { jpeg_copy_critical_parameters(D->Info(), C->Info()); });
    return hr < 0 ? FailFromCoder(*this, C, hr) : IE_S_OK;
  }

  HRESULT WriteCoefficients(TIELibJPEGCompressor* Dest, void* Coef) override {
    TJpegCompressor* C = ImplOf<TJpegCompressor>(Dest);
    if (C == nullptr || C->Info() == nullptr || Coef == nullptr)
      return Fail(IE_E_INVALIDARG, "no compression state or coefficients");
    HRESULT hr = RunJpeg(C->ErrorState(),
                         [&] { jpeg_write_coefficients(C->Info(), static_cast<jvirt_barray_ptr*>(Coef)); });
    return hr < 0 ? FailFromCoder(*this, C, hr) : IE_S_OK;
  }

  // Writes the saved markers, except a JFIF APP0 or Adobe APP14 that the
  // compressor writes itself.
  HRESULT CopyMarkersExecute(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest, int32_t Option) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    TJpegCompressor* C = ImplOf<TJpegCompressor>(Dest);
    if (D == nullptr || C == nullptr || D->Info() == nullptr || C->Info() == nullptr)
      return Fail(IE_E_INVALIDARG, "no compression or decompression state");
    if (Option <= 0) return IE_S_OK;
    jpeg_compress_struct* O = C->Info();
    HRESULT hr = RunJpeg(C->ErrorState(), [&] {
      for (jpeg_saved_marker_ptr M = D->Info()->marker_list; M != nullptr; M = M->next) {
        const bool Jfif = M->marker == JPEG_APP0 && M->data_length >= 5 && std::memcmp(M->data, "JFIF", 5) == 0;
        const bool Adobe = M->marker == JPEG_APP0 + 14 && M->data_length >= 5 && std::memcmp(M->data, "Adobe", 5) == 0;
        if ((Jfif && O->write_JFIF_header) || (Adobe && O->write_Adobe_marker)) continue;
        jpeg_write_marker(O, M->marker, M->data, M->data_length);
      }
    });
    return hr < 0 ? FailFromCoder(*this, C, hr) : IE_S_OK;
  }

  HRESULT UseWholeImageBlocks(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest) override {
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no decompression state");
    InstallWholeArrays(reinterpret_cast<j_common_ptr>(D->Info()), true);
    if (Dest != nullptr) {
      TJpegCompressor* C = ImplOf<TJpegCompressor>(Dest);
      if (C == nullptr || C->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no compression state");
      InstallWholeArrays(reinterpret_cast<j_common_ptr>(C->Info()), false);
    }
    return IE_S_OK;
  }

  HRESULT GetCoefficientPlane(TIELibJPEGDecompressor* Source, void* Coef, int32_t Component,
                              TIEJpegCoefPlane* Plane) override {
    if (Plane == nullptr || Coef == nullptr) return IE_E_POINTER;
    TJpegDecompressor* D = ImplOf<TJpegDecompressor>(Source);
    if (D == nullptr || D->Info() == nullptr) return Fail(IE_E_INVALIDARG, "no decompression state");
    const jpeg_decompress_struct* S = D->Info();
    if (Component < 0 || Component >= S->num_components) return Fail(IE_E_INVALIDARG, "no such component");
    TWholeArray* A = AsWhole(static_cast<jvirt_barray_ptr*>(Coef)[Component]);
    if (A == nullptr || A->Base == nullptr) return Fail(IE_E_FAIL, "the coefficients are not in one block");
    const jpeg_component_info& C = S->comp_info[Component];
    const JQUANT_TBL* Q = C.quant_table != nullptr ? C.quant_table
                          : C.quant_tbl_no >= 0 && C.quant_tbl_no < NUM_QUANT_TBLS ? S->quant_tbl_ptrs[C.quant_tbl_no]
                                                                                    : nullptr;
    if (Q == nullptr || C.width_in_blocks > A->BlocksPerRow || C.height_in_blocks > A->Rows)
      return Fail(IE_E_FAIL, "the component has no quantization table or blocks");
    Plane->Blocks = &A->Base[0][0];
    Plane->RowStride = int64_t(A->BlocksPerRow) * DCTSIZE2;
    Plane->WidthBlocks = C.width_in_blocks;
    Plane->HeightBlocks = C.height_in_blocks;
    Plane->HSamp = C.h_samp_factor;
    Plane->VSamp = C.v_samp_factor;
    Plane->MaxHSamp = S->max_h_samp_factor;
    Plane->MaxVSamp = S->max_v_samp_factor;
    for (int k = 0; k < DCTSIZE2; ++k) Plane->Quant[k] = Q->quantval[k];
    return IE_S_OK;
  }
};

HRESULT MakeJpegCoefUtil(TIELibJPEGCoefUtil** Out) { return MakeObject<TJpegCoefUtil>(Out); }

}  // namespace rudiz
