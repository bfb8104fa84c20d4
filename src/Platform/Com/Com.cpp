#include "Platform/Com/Com.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {
namespace {

struct ThreadState {
  int initialisations = 0;
  DWORD model = 0;
};
// In the thread's static block even where this code is part of a library loaded at run time
// (an in-process server carries its own copy): the leak checker misreads such a library's
// dynamic thread-local blocks.
thread_local ThreadState thread_state __attribute__((tls_model("initial-exec")));

struct Registration {
  CLSID clsid;
  IClassFactory* factory;
};

std::mutex registry_mutex;
std::map<DWORD, Registration>& Registry() {
  static auto* registry = new std::map<DWORD, Registration>;
  return *registry;
}
DWORD next_cookie = 1;

// Libraries loaded for their classes, by path; kept for the process, as nothing here unloads.
std::map<std::string, HMODULE>& Libraries() {
  static auto* libraries = new std::map<std::string, HMODULE>;
  return *libraries;
}

// The factory of a class registered in-process, AddRef'ed, or null.
IClassFactory* FindRegisteredFactory(REFCLSID clsid) {
  std::lock_guard lock(registry_mutex);
  for (const auto& [cookie, registration] : Registry()) {
    if (registration.clsid == clsid) {
      registration.factory->AddRef();
      return registration.factory;
    }
  }
  return nullptr;
}

// The path of the class's in-process server in the registry model, or empty.
std::string InprocServerPath(REFCLSID clsid) {
  const std::wstring key_name = L"CLSID\\" + GuidString(clsid) + L"\\InprocServer32";
  HKEY key{};
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key_name.c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  DWORD type = 0;
  DWORD size = 0;
  std::string bytes;
  LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    bytes.resize(size);
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                              &size);
    bytes.resize(size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  std::wstring path = FromUtf16Le(bytes);
  while (!path.empty() && path.back() == L'\0')
    path.pop_back();
  return ToUtf8(path);
}

// The class's factory from its in-process server, AddRef'ed, with the HRESULT of the attempt.
HRESULT LoadServerFactory(REFCLSID clsid, IClassFactory** factory) {
  *factory = nullptr;
  std::string path;
  try {
    path = InprocServerPath(clsid);
  } catch (const std::exception&) {
    return REGDB_E_CLASSNOTREG;  // a path that is no text names no library
  }
  if (path.empty())
    return REGDB_E_CLASSNOTREG;
  HMODULE module = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto found = Libraries().find(path);
    if (found != Libraries().end())
      module = found->second;
  }
  if (module == nullptr) {
    // Loaded without the lock: the library's start-up may create objects itself.
    module = LoadLibrary(path);
    if (module == nullptr)
      return CO_E_DLLNOTFOUND;
    std::lock_guard lock(registry_mutex);
    Libraries().emplace(path, module);
  }
  auto get_class_object =
      reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
  if (get_class_object == nullptr)
    return CO_E_ERRORINDLL;
  return get_class_object(clsid, IClassFactory::kIid, reinterpret_cast<void**>(factory));
}

}  // namespace

std::wstring GuidString(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return std::wstring(text, text + 38);
}

HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved != nullptr)
    return E_INVALIDARG;
  const DWORD model = flags & COINIT_APARTMENTTHREADED;
  if (thread_state.initialisations > 0) {
    if (thread_state.model != model)
      return RPC_E_CHANGED_MODE;
    ++thread_state.initialisations;
    return S_FALSE;
  }
  thread_state.initialisations = 1;
  thread_state.model = model;
  return S_OK;
}

void CoUninitialize() {
  if (thread_state.initialisations > 0)
    --thread_state.initialisations;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*context*/, REFIID iid,
                         void** object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (thread_state.initialisations == 0)
    return CO_E_NOTINITIALIZED;
  IClassFactory* factory = FindRegisteredFactory(clsid);
  if (factory == nullptr) {
    const HRESULT loaded = LoadServerFactory(clsid, &factory);
    if (FAILED(loaded) || factory == nullptr)
      return FAILED(loaded) ? loaded : E_UNEXPECTED;
  }
  const HRESULT result = factory->CreateInstance(outer, iid, object);
  factory->Release();
  return result;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IClassFactory* factory, DWORD /*context*/,
                              DWORD /*flags*/, DWORD* cookie) {
  if (factory == nullptr || cookie == nullptr)
    return E_INVALIDARG;
  factory->AddRef();
  std::lock_guard lock(registry_mutex);
  *cookie = next_cookie++;
  Registry()[*cookie] = {clsid, factory};
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IClassFactory* factory = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto found = Registry().find(cookie);
    if (found == Registry().end())
      return E_INVALIDARG;
    factory = found->second.factory;
    Registry().erase(found);
  }
  factory->Release();
  return S_OK;
}

}  // namespace Quillbeacon::Platform
