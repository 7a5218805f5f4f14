// Inside the codec library: the common base of its objects and the frame
// through which every libjpeg call passes.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <string>

#include "platform/codeclib/ielibintf.h"

namespace rudiz {

// The library's own interface id: QueryInterface answers it with the
// object's TImplBase, so a method handed an interface pointer can find the
// object behind it (and check its kind with dynamic_cast) without trusting
// the caller.
constexpr TIEGUID IID_RudizImpl = {0x5E1A0000, 0x6D4C, 0x4A52, {0x9C, 0x01, 0, 0, 0, 0, 0, 0xFF}};

class TImplBase {
public:
  virtual ~TImplBase() = default;
};

// Reference count, QueryInterface and the error text of an object of
// interface I (itself derived from TIELibObject). The interface is the
// first base, so its virtual table is the object's primary one and the slot
// numbers of ielibintf.h hold.
template <class I>
class TLibObject : public I, public TImplBase {
public:
  HRESULT QueryInterface(const TIEGUID& IID, void** Obj) override {
    if (Obj == nullptr) return IE_E_POINTER;
    *Obj = nullptr;
    if (IID == IID_RudizImpl) {
      *Obj = static_cast<TImplBase*>(this);
    } else if (IID == IID_IIEUnknown || IID == IID_TIELibObject) {
      *Obj = static_cast<I*>(this);
    } else {
      return IE_E_NOINTERFACE;
    }
    AddRef();
    return IE_S_OK;
  }
  uint32_t AddRef() override { return fRefCount.fetch_add(1) + 1; }
  uint32_t Release() override {
    uint32_t n = fRefCount.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetErrorText(const char** Text) override {
    if (Text == nullptr) return IE_E_POINTER;
    *Text = fErrorText.c_str();
    return IE_S_OK;
  }
  HRESULT GetErrorCode(int32_t* Code) override {
    if (Code == nullptr) return IE_E_POINTER;
    *Code = fErrorCode;
    return IE_S_OK;
  }
  HRESULT ClearError() override {
    fErrorText.clear();
    fErrorCode = 0;
    return IE_S_OK;
  }

  // Keeps the text and code of a failure and returns Result.
  HRESULT Fail(HRESULT Result, const char* Text, int32_t Code = 0) noexcept {
    try {
      fErrorText = Text;
    } catch (...) {
      fErrorText.clear();
    }
    fErrorCode = Code;
    return Result;
  }

private:
  std::atomic<uint32_t> fRefCount{0};
  std::string fErrorText;
  int32_t fErrorCode = 0;
};

// Hands a new object out through Out with one reference for the caller.
template <class I, class T>
HRESULT HandOut(T* Object, I** Out) {
  if (Out == nullptr) {
    delete Object;
    return IE_E_POINTER;
  }
  *Out = Object;
  Object->AddRef();
  return IE_S_OK;
}

// Makes a T and hands it out; IE_E_OUTOFMEMORY when it cannot be made.
template <class T, class I, class... A>
HRESULT MakeObject(I** Out, A&&... Args) {
  if (Out != nullptr) *Out = nullptr;
  T* Object = new (std::nothrow) T(static_cast<A&&>(Args)...);
  if (Object == nullptr) return IE_E_OUTOFMEMORY;
  return HandOut<I>(Object, Out);
}

// The implementation object behind an interface pointer of this library, as
// T; null when Intf is null or not a T of this library.
template <class T>
T* ImplOf(IIEUnknown* Intf) {
  if (Intf == nullptr) return nullptr;
  void* p = nullptr;
  if (!IESucceeded(Intf->QueryInterface(IID_RudizImpl, &p)) || p == nullptr) return nullptr;
  TImplBase* Base = static_cast<TImplBase*>(p);
  T* Result = dynamic_cast<T*>(Base);
  Intf->Release();
  return Result;
}

}  // namespace rudiz
