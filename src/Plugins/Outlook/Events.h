#pragma once
// The add-in's event classes, which the controller creates by class id (so they must be
// registered): each connects sinks to the host's event sources and hands the events to the
// controller. A sink is advised on one source at a time; advising it again fails with E_FAIL.
// Outlook's main thread only.

#include "Platform/Office/Office.h"

namespace Quillbeacon::Outlook {

inline constexpr Platform::CLSID kInspectorEventClass =
    Platform::MakeGuid("FF08F63F-2427-4A35-85D8-FB8E3BC88B16");
inline constexpr Platform::CLSID kMainEventClass =
    Platform::MakeGuid("81F3D27C-58C8-48C6-B8FB-29D28609B03A");
inline constexpr Platform::CLSID kCommandBarEventClass =
    Platform::MakeGuid("927FEB36-FD34-4AE6-9BA8-79800076BEC3");

// The application's events: context menus (Outlook 12 only), the active explorer's selection
// and folder, and new inspectors.
struct IMainEvent : Platform::IDispatch {
  static constexpr Platform::IID kIid = Platform::MakeGuid("31D20592-9807-4B72-A4ED-B7DC18177346");
  // A null application does nothing. Nothing is unadvised while the object lives.
  virtual Platform::HRESULT AddApplication(Platform::IDispatch* application) = 0;

 protected:
  ~IMainEvent() = default;
};

// The events of an open item: changes refresh the commands, closing forgets the inspector.
struct IInspectorEvent : Platform::IDispatch {
  static constexpr Platform::IID kIid = Platform::MakeGuid("176484CD-07E6-4B74-9276-4647BBC3ED61");
  virtual Platform::HRESULT AddInspector(Platform::IDispatch* inspector) = 0;

 protected:
  ~IInspectorEvent() = default;
};

// The clicks of the command-bar buttons, one sink per kind of button, chosen by the button's
// Tag ("sharevia"; "mainsharephoto" or "sharephoto"; "maincreategroup" or "creategroup"); a
// null button or another Tag is ignored.
struct ICommandBarEvent : Platform::IDispatch {
  static constexpr Platform::IID kIid = Platform::MakeGuid("9ABBA85F-758C-4C76-BB60-04C7DEBC73CA");
  virtual Platform::HRESULT AddButton(Platform::IDispatch* button) = 0;
  virtual Platform::HRESULT RemoveButton(Platform::IDispatch* button) = 0;

 protected:
  ~ICommandBarEvent() = default;
};

// A new object of the class (one reference, the caller's), or null for another class id.
Platform::IUnknown* NewEventObject(Platform::REFCLSID clsid);

}  // namespace Quillbeacon::Outlook
