#pragma once
// The program's COM helpers: an owning interface pointer, per-thread initialisation, object
// creation and interface casts, raising WindowsError with the failing HRESULT.

#include <utility>

#include "LibCommon/Exceptions.h"
#include "Platform/Com/Com.h"

namespace Quillbeacon {

// One interface pointer, released at destruction when not null.
template <typename Interface>
class InterfacePtr {
 public:
  InterfacePtr() = default;
  // Takes over a reference the caller owns.
  explicit InterfacePtr(Interface* pointer) : pointer_(pointer) {}
  InterfacePtr(const InterfacePtr& other) : pointer_(other.pointer_) {
    if (pointer_)
      pointer_->AddRef();
  }
  InterfacePtr(InterfacePtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  InterfacePtr& operator=(InterfacePtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~InterfacePtr() {
    if (pointer_)
      pointer_->Release();
  }

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // For a call that hands out a new reference: releases what is held and answers the slot.
  void** Receive() { return reinterpret_cast<void**>(Out()); }
  // The same for a call whose out parameter has the interface's type.
  Interface** Out() {
    *this = InterfacePtr();
    return &pointer_;
  }

 private:
  Interface* pointer_ = nullptr;
};

namespace Win32 {

// COM is initialised for the calling thread while the object lives. Raises WindowsError
// "Couldn't initialize COM".
class CoInit {
 public:
  explicit CoInit(Platform::DWORD flags) {
    const Platform::HRESULT result = Platform::CoInitializeEx(nullptr, flags);
    if (Platform::FAILED(result))
      Raise(WindowsError(result, L"Couldn't initialize COM"));
  }
  ~CoInit() { Platform::CoUninitialize(); }
  CoInit(const CoInit&) = delete;
  CoInit& operator=(const CoInit&) = delete;
};

// A new object of the class, as the interface. Raises WindowsError "Couldn't CoCreateInstance".
template <typename Interface>
InterfacePtr<Interface> CoCreateInstance(Platform::REFCLSID clsid, Platform::DWORD context) {
  InterfacePtr<Interface> object;
  const Platform::HRESULT result =
      Platform::CoCreateInstance(clsid, nullptr, context, Interface::kIid, object.Receive());
  if (Platform::FAILED(result))
    Raise(WindowsError(result, L"Couldn't CoCreateInstance"));
  return object;
}

}  // namespace Win32

// The same object as another interface. Raises WindowsError "Couldn't QueryInterface".
template <typename To, typename From>
InterfacePtr<To> co_cast(const InterfacePtr<From>& from) {
  InterfacePtr<To> to;
  const Platform::HRESULT result =
      from ? from->QueryInterface(To::kIid, to.Receive()) : Platform::E_POINTER;
  if (Platform::FAILED(result))
    Raise(WindowsError(result, L"Couldn't QueryInterface"));
  return to;
}

}  // namespace Quillbeacon
