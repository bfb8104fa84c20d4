#include "Plugins/Outlook/Events.h"

#include <array>
#include <functional>
#include <string_view>

#include "Plugins/Outlook/Server.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;

// One connection of an outgoing interface: answers the source's calls and hands each event to
// its handler, until the owner detaches it. Counted in the module's locks, as its code must stay
// loaded while a source holds it.
class EventSink final : public ModuleObject<ComObject<NoTypeInfo<IDispatch>>> {
 public:
  using Handler = std::function<void(DISPID id, const DispatchArguments& arguments)>;

  static InterfacePtr<EventSink> New(const IID& events, Handler handler) {
    return InterfacePtr<EventSink>(new EventSink(events, std::move(handler)));
  }

  bool advised() const { return static_cast<bool>(point_); }

  // E_FAIL when already advised; the source's failure when it has no such events.
  HRESULT Advise(IUnknown* source) {
    if (advised())
      return E_FAIL;
    if (source == nullptr)
      return E_POINTER;
    InterfacePtr<IConnectionPointContainer> container;
    HRESULT result = source->QueryInterface(IConnectionPointContainer::kIid, container.Receive());
    if (FAILED(result))
      return result;
    InterfacePtr<IConnectionPoint> point;
    result = container->FindConnectionPoint(events_, point.Out());
    if (FAILED(result))
      return result;
    result = point->Advise(static_cast<IDispatch*>(this), &cookie_);
    if (SUCCEEDED(result))
      point_ = std::move(point);
    return result;
  }

  HRESULT Unadvise() {
    if (!advised())
      return S_OK;
    const InterfacePtr<IConnectionPoint> point = std::move(point_);
    return point->Unadvise(std::exchange(cookie_, 0));
  }

  // The owner going away: no more events reach it.
  void Detach() {
    Unadvise();
    handler_ = nullptr;
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object != nullptr && iid == events_) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, object);
  }
  // A source calls its sinks by id: no names, and every id is taken (not a DispatchImpl).
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; ids != nullptr && i < count; ++i)
      ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // Every event answers S_OK at once; an event without a handler is ignored, as is a failure
  // of the handler (the host must go on).
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (result != nullptr)
      VariantInit(result);
    // Held, with its handler: the handler may release the owner and so detach this sink.
    const InterfacePtr<EventSink> self = Hold();
    const Handler handler = handler_;
    if (handler)
      ComEntry([&] {
        handler(id, DispatchArguments(parameters));
        return S_OK;
      });
    return S_OK;
  }

 private:
  EventSink(const IID& events, Handler handler) : events_(events), handler_(std::move(handler)) {}
  ~EventSink() override = default;
  InterfacePtr<EventSink> Hold() {
    AddRef();
    return InterfacePtr<EventSink>(this);
  }

  IID events_;
  Handler handler_;
  InterfacePtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

// The object argument at `index` (null when absent or not an object).
IDispatch* ObjectAt(const DispatchArguments& arguments, UINT index) {
  const VARIANT* argument = arguments.At(index);
  return argument != nullptr && argument->vt == VT_DISPATCH ? argument->pdispVal : nullptr;
}

// The dispatch side of an event class: its one or two methods by name.
template <typename Interface>
using EventObject = ModuleObject<ComObject<DispatchImpl<Interface>>>;

// Advises each sink in turn, detaching them all when the object goes.
template <std::size_t N>
struct Sinks {
  std::array<InterfacePtr<EventSink>, N> sinks;
  ~Sinks() {
    for (auto& sink : sinks) {
      if (sink)
        sink->Detach();
    }
  }
  EventSink& operator[](std::size_t index) { return *sinks[index].get(); }
};

class MainEvent final : public EventObject<IMainEvent> {
 public:
  MainEvent() {
    sinks_.sinks = {EventSink::New(P::Outlook::ApplicationEvents_11, &ApplicationEvent),
                    EventSink::New(P::Outlook::ExplorerEvents_10, &ExplorerEvent),
                    EventSink::New(P::Outlook::InspectorsEvents, &InspectorsEvent)};
  }

  HRESULT AddApplication(IDispatch* application) override {
    return ComEntry([&] {
      const OutlookApplication wrapped(application);
      if (!wrapped)
        return S_OK;
      // The context menus' events exist in Outlook 12 only.
      if (std::wcstol(wrapped.Version().c_str(), nullptr, 10) == 12) {
        const HRESULT result = sinks_[0].Advise(wrapped.dispatch());
        if (FAILED(result))
          return result;
      }
      if (const OutlookExplorer explorer = wrapped.ActiveExplorer()) {
        const HRESULT result = sinks_[1].Advise(explorer.dispatch());
        if (FAILED(result))
          return result;
      }
      if (const OutlookInspectors inspectors = wrapped.Inspectors())
        return sinks_[2].Advise(inspectors.dispatch());
      return S_OK;
    });
  }

 private:
  static void ApplicationEvent(DISPID id, const DispatchArguments& arguments) {
    switch (id) {
      case P::Outlook::kAttachmentContextMenuDisplay:
        TheAddIn().OnAttachmentContextMenuDisplay(ObjectAt(arguments, 0), ObjectAt(arguments, 1));
        break;
      case P::Outlook::kItemContextMenuDisplay:
        TheAddIn().OnItemContextMenuDisplay(ObjectAt(arguments, 0), ObjectAt(arguments, 1));
        break;
      case P::Outlook::kContextMenuClose: {
        Variant kind;
        if (SUCCEEDED(arguments.Get(0, VT_I4, kind)))
          TheAddIn().OnContextMenuClose(kind.lVal);
        break;
      }
    }
  }
  static void ExplorerEvent(DISPID id, const DispatchArguments&) {
    if (id == P::Outlook::kSelectionChange || id == P::Outlook::kFolderSwitch)
      TheAddIn().Refresh();
  }
  static void InspectorsEvent(DISPID id, const DispatchArguments& arguments) {
    if (id == P::Outlook::kNewInspector)
      TheAddIn().OnNewInspector(ObjectAt(arguments, 0));
  }

  std::span<const DispatchMember> Members() const override {
    static constexpr DispatchMember kMembers[] = {{u"AddApplication", 1}};
    return kMembers;
  }
  HRESULT Call(DISPID, WORD, const DispatchArguments& arguments, VARIANT*) override {
    return AddApplication(ObjectAt(arguments, 0));
  }

  Sinks<3> sinks_;
};

class InspectorEvent final : public EventObject<IInspectorEvent> {
 public:
  InspectorEvent() {
    sinks_.sinks = {EventSink::New(P::Outlook::ItemEvents_10,
                                   [this](DISPID id, const DispatchArguments&) { ItemEvent(id); })};
  }

  HRESULT AddInspector(IDispatch* inspector) override {
    return ComEntry([&] {
      if (sinks_[0].advised())
        return E_FAIL;
      inspector_ = OutlookInspector(inspector);
      item_ = inspector_.CurrentItem();
      return item_ ? sinks_[0].Advise(item_.dispatch()) : S_OK;
    });
  }

 private:
  void ItemEvent(DISPID id) {
    switch (id) {
      case P::Outlook::kItemClose: {
        sinks_[0].Unadvise();
        item_ = {};
        // The controller releases this object with the entry.
        const OutlookInspector inspector = inspector_;
        TheAddIn().ForgetInspector(inspector.dispatch());
        break;
      }
      case P::Outlook::kItemPropertyChange:
      case P::Outlook::kItemAttachmentAdd:
      case P::Outlook::kItemAttachmentRemove:
        TheAddIn().Refresh();
        break;
    }
  }

  std::span<const DispatchMember> Members() const override {
    static constexpr DispatchMember kMembers[] = {{u"AddInspector", 1}};
    return kMembers;
  }
  HRESULT Call(DISPID, WORD, const DispatchArguments& arguments, VARIANT*) override {
    return AddInspector(ObjectAt(arguments, 0));
  }

  Sinks<1> sinks_;
  OutlookInspector inspector_;
  OutlookItem item_;
};

class CommandBarEvent final : public EventObject<ICommandBarEvent> {
 public:
  CommandBarEvent() {
    const auto click = [](void (OutlookAddIn::*handler)()) {
      return EventSink::New(P::Office::_CommandBarButtonEvents,
                            [handler](DISPID id, const DispatchArguments&) {
                              if (id == P::Office::kButtonClick)
                                (TheAddIn().*handler)();
                            });
    };
    sinks_.sinks = {click(&OutlookAddIn::OnShareViaClick), click(&OutlookAddIn::OnSharePhotoClick),
                    click(&OutlookAddIn::OnCreateGroupClick)};
  }

  HRESULT AddButton(IDispatch* button) override {
    return ComEntry([&] {
      const OfficeCommandBarButton wrapped(button);
      const int kind = KindOf(wrapped);
      if (kind < 0)
        return S_OK;
      // A second button of a kind would leave the first one advised and unreachable.
      if (sinks_[kind].advised())
        return E_FAIL;
      buttons_[kind] = wrapped;
      return sinks_[kind].Advise(wrapped.dispatch());
    });
  }

  HRESULT RemoveButton(IDispatch* button) override {
    return ComEntry([&] {
      const int kind = KindOf(OfficeCommandBarButton(button));
      if (kind < 0)
        return S_OK;
      const HRESULT result = sinks_[kind].Unadvise();
      buttons_[kind] = {};
      return result;
    });
  }

 private:
  // The sink of the button's kind, or -1.
  static int KindOf(const OfficeCommandBarButton& button) {
    if (!button)
      return -1;
    const std::wstring tag = button.Tag();
    if (tag == L"sharevia")
      return 0;
    if (tag == L"mainsharephoto" || tag == L"sharephoto")
      return 1;
    if (tag == L"maincreategroup" || tag == L"creategroup")
      return 2;
    return -1;
  }

  std::span<const DispatchMember> Members() const override {
    static constexpr DispatchMember kMembers[] = {{u"AddButton", 1}, {u"RemoveButton", 2}};
    return kMembers;
  }
  HRESULT Call(DISPID id, WORD, const DispatchArguments& arguments, VARIANT*) override {
    return id == 1 ? AddButton(ObjectAt(arguments, 0)) : RemoveButton(ObjectAt(arguments, 0));
  }

  Sinks<3> sinks_;
  std::array<OfficeCommandBarButton, 3> buttons_;
};

}  // namespace

IUnknown* NewEventObject(REFCLSID clsid) {
  if (clsid == kMainEventClass)
    return static_cast<IMainEvent*>(new MainEvent());
  if (clsid == kInspectorEventClass)
    return static_cast<IInspectorEvent*>(new InspectorEvent());
  if (clsid == kCommandBarEventClass)
    return static_cast<ICommandBarEvent*>(new CommandBarEvent());
  return nullptr;
}

}  // namespace Quillbeacon::Outlook
