#pragma once
// The in-process server: the module's object count, the one controller, the Connect class
// that the host creates from the add-in key and calls (add-in connection, ribbon document,
// ribbon callbacks by name), and the factories of it and of the event classes. Every COM method
// runs inside ComEntry: no exception reaches the host.

#include <atomic>

#include "Platform/Office/Office.h"
#include "Plugins/Outlook/AddIn.h"

namespace Quillbeacon::Outlook {

inline constexpr P::CLSID kConnectClass = P::MakeGuid("95FD0FD0-CBD9-42F3-A692-0BE8268CB79A");

// The ribbon's callbacks, called by name through Connect's IDispatch.
struct IRibbonCallback : P::IDispatch {
  static constexpr P::IID kIid = P::MakeGuid("5B0B7C21-8E2B-4C55-9D0A-3F1E6A7C2D40");
  virtual P::HRESULT RibbonLoad(P::IDispatch* ribbon) = 0;
  virtual P::HRESULT GetContent(P::IDispatch* control, P::BSTR* content) = 0;
  virtual P::HRESULT GetEnabled(P::IDispatch* control, P::VARIANT_BOOL* enabled) = 0;
  virtual P::HRESULT GetImage(P::IDispatch* control, P::IDispatch** image) = 0;
  virtual P::HRESULT GetVisible(P::IDispatch* control, P::VARIANT_BOOL* visible) = 0;
  virtual P::HRESULT GetVisibleAttachments(P::IDispatch* control, P::VARIANT_BOOL* visible) = 0;
  virtual P::HRESULT SharePhoto(P::IDispatch* control) = 0;
  virtual P::HRESULT CreateGroup(P::IDispatch* control) = 0;

 protected:
  ~IRibbonCallback() = default;
};

// The module: objects alive plus LockServer locks; DllCanUnloadNow answers S_OK at 0.
std::atomic<long>& ModuleLocks();
// Counted in the module's locks while it lives.
template <typename Base>
class ModuleObject : public Base {
 public:
  ModuleObject() { ++ModuleLocks(); }

 protected:
  ~ModuleObject() override { --ModuleLocks(); }
};

// The one controller of the module.
OutlookAddIn& TheAddIn();

// DllGetClassObject: the factory of a class of this server.
P::HRESULT GetClassObject(P::REFCLSID clsid, P::REFIID iid, void** object);

}  // namespace Quillbeacon::Outlook
