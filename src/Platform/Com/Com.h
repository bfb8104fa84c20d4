#pragma once
// The core of COM, in-process: GUIDs, IUnknown with reference counting and QueryInterface,
// per-thread initialisation, and a class registry behind CoCreateInstance. A class registered
// in-process (CoRegisterClassObject) is found first; otherwise the registry model's
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names a shared library, which is loaded with
// dlopen (once, and kept loaded for the process) and asked for the class through its exported
// DllGetClassObject, as Windows does for an in-process server.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace detail {
constexpr std::uint32_t HexValue(char c) {
  return c >= '0' && c <= '9'   ? static_cast<std::uint32_t>(c - '0')
         : c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                : throw "not a hexadecimal digit";
}
constexpr std::uint32_t Hex(std::string_view text, std::size_t at, std::size_t digits) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i)
    value = value << 4 | HexValue(text[at + i]);
  return value;
}
}  // namespace detail

// A GUID from its text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces allowed).
constexpr GUID MakeGuid(std::string_view text) {
  if (!text.empty() && text.front() == '{')
    text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw "not a GUID";
  }
  GUID guid;
  guid.Data1 = detail::Hex(text, 0, 8);
  guid.Data2 = static_cast<std::uint16_t>(detail::Hex(text, 9, 4));
  guid.Data3 = static_cast<std::uint16_t>(detail::Hex(text, 14, 4));
  guid.Data4[0] = static_cast<std::uint8_t>(detail::Hex(text, 19, 2));
  guid.Data4[1] = static_cast<std::uint8_t>(detail::Hex(text, 21, 2));
  for (std::size_t i = 0; i < 6; ++i) {
    guid.Data4[2 + i] = static_cast<std::uint8_t>(detail::Hex(text, 24 + 2 * i, 2));
  }
  return guid;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry names classes.
std::wstring GuidString(const GUID& guid);

// Every interface names its id as kIid.
struct IUnknown {
  static constexpr IID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

namespace detail {
// Whether a listed base answers `iid`: its own kIid, or what its `static bool Answers(REFIID)`
// says (a dual interface's implementation answering IDispatch too).
template <typename Interface>
constexpr bool Answers(REFIID iid) {
  if constexpr (requires { Interface::Answers(iid); })
    return Interface::Answers(iid);
  else
    return iid == Interface::kIid;
}
}  // namespace detail

// A reference-counted object implementing the listed interfaces; it deletes itself when the
// last reference goes. QueryInterface answers IUnknown and each listed interface, the first
// one that answers an id (see detail::Answers) giving the pointer.
template <typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    void* found = nullptr;
    if (iid == IUnknown::kIid) {
      found = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      (void)((detail::Answers<Interfaces>(iid) ? (found = static_cast<Interfaces*>(this), true)
                                               : false) ||
             ...);
    }
    *object = found;
    if (found == nullptr)
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  std::atomic<std::uint32_t> references_{1};
};

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

// The export of an in-process server that CoCreateInstance calls.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

// Per thread: S_OK the first time, S_FALSE when already initialised the same way,
// RPC_E_CHANGED_MODE when the threading model differs. Each success needs a CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// Makes the registered class's object and asks it for `iid`. CO_E_NOTINITIALIZED on a thread
// without COM, REGDB_E_CLASSNOTREG for a class neither registered nor in the registry,
// CO_E_DLLNOTFOUND when its library does not load, CO_E_ERRORINDLL when it lacks
// DllGetClassObject, else what the library's factory answers.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// Registers a class's factory for the process (the registry holds a reference); the cookie
// revokes it.
HRESULT CoRegisterClassObject(REFCLSID clsid, IClassFactory* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// A factory that makes a new Object for every instance asked for.
template <typename Object>
class ClassFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    auto* created = new Object();
    const HRESULT result = created->QueryInterface(iid, object);
    created->Release();
    return result;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

}  // namespace Quillbeacon::Platform
