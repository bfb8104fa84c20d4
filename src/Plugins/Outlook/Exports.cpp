// The deliverable's exports: the shared library a host loads and a set-up tool registers.
#include "LibCommon/Unicode.h"
#include "Platform/Com/Automation.h"
#include "Plugins/Outlook/Pictures.h"
#include "Plugins/Outlook/Registration.h"
#include "Plugins/Outlook/Server.h"

namespace {

using namespace Quillbeacon;

// This library's own path, which the registration names as the in-process server.
std::wstring ModulePath() {
  // An empty path means the library could not locate itself; registering without it would name no
  // server.
  const std::filesystem::path path = Outlook::LibraryPath();
  if (path.empty())
    Raise(WindowsError(Platform::E_UNEXPECTED, L"Couldn't find the add-in's path"));
  return FromPath(path);
}

}  // namespace

// Unmangled names with default visibility, so the host finds these entry points by name.
#define QUILLBEACON_EXPORT extern "C" __attribute__((visibility("default")))

QUILLBEACON_EXPORT Platform::HRESULT DllRegisterServer() {
  // ModulePath is called inside ComEntry, so its raised error reaches ComEntry instead of escaping
  // the export.
  return Platform::ComEntry([] { return Outlook::RegisterServer({ModulePath(), false}); });
}

QUILLBEACON_EXPORT Platform::HRESULT DllUnregisterServer() {
  return Platform::ComEntry([] { return Outlook::UnregisterServer({ModulePath(), false}); });
}

QUILLBEACON_EXPORT Platform::HRESULT DllInstall(bool install, const char16_t* command_line) {
  // The install flag and command line go through unchanged; the registration code decides what
  // they mean.
  return Platform::ComEntry([&] { return Outlook::Install(install, command_line, ModulePath()); });
}

QUILLBEACON_EXPORT Platform::HRESULT DllCanUnloadNow() {
  // Live event sinks and other module objects hold locks, so the library reports it can unload
  // only when none remain.
  return Outlook::ModuleLocks() == 0 ? Platform::S_OK : Platform::S_FALSE;
}

QUILLBEACON_EXPORT Platform::HRESULT DllGetClassObject(Platform::REFCLSID clsid,
                                                       Platform::REFIID iid, void** object) {
  // Forwards unchanged; unknown class ids are answered by GetClassObject.
  return Outlook::GetClassObject(clsid, iid, object);
}
