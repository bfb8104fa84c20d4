#include "Platform/Com/Com.h"

#include <map>
#include <mutex>

namespace Quillbeacon::Platform {
namespace {

struct ThreadState {
  int initialisations = 0;
  DWORD model = 0;
};
thread_local ThreadState thread_state;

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

}  // namespace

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
  IClassFactory* factory = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& [cookie, registration] : Registry()) {
      if (registration.clsid == clsid) {
        factory = registration.factory;
        factory->AddRef();
        break;
      }
    }
  }
  if (factory == nullptr)
    return REGDB_E_CLASSNOTREG;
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
