#include "Plugins/Outlook/Server.h"

#include <string>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
using Office::_IDTExtensibility2;
using Office::IRibbonExtensibility;
using Office::SAFEARRAY;

constexpr DispatchMember kRibbonCallbacks[] = {
    {u"RibbonLoad", 0x28}, {u"GetContent", 0x29},  {u"GetEnabled", 0x2A},
    {u"GetImage", 0x2B},   {u"GetVisible", 0x2C},  {u"GetVisibleAttachments", 0x2D},
    {u"SharePhoto", 0x2E}, {u"CreateGroup", 0x2F},
};

// The object argument of a callback (null when absent or not an object).
IDispatch* ObjectArgument(const DispatchArguments& arguments) {
  const VARIANT* argument = arguments.At(0);
  if (argument == nullptr)
    return nullptr;
  if (argument->vt == VT_DISPATCH)
    return argument->pdispVal;
  return nullptr;
}

// Its three interfaces are dual, and each IDispatch side answers the ribbon's callbacks by name;
// asked for IDispatch, the object gives the callbacks' side.
class Connect final
    : public ModuleObject<ComObject<DispatchImpl<IRibbonCallback>, DispatchImpl<_IDTExtensibility2>,
                                    DispatchImpl<IRibbonExtensibility>>> {
 public:
  // _IDTExtensibility2
  HRESULT OnConnection(IDispatch* application, std::int32_t, IDispatch*, SAFEARRAY**) override {
    return ComEntry([&] {
      TheAddIn().OnConnection(application);
      return S_OK;
    });
  }
  HRESULT OnDisconnection(std::int32_t, SAFEARRAY**) override {
    return ComEntry([] {
      TheAddIn().OnDisconnection();
      return S_OK;
    });
  }
  HRESULT OnAddInsUpdate(SAFEARRAY**) override { return S_OK; }
  HRESULT OnStartupComplete(SAFEARRAY**) override { return S_OK; }
  HRESULT OnBeginShutdown(SAFEARRAY**) override { return S_OK; }

  // IRibbonExtensibility
  HRESULT GetCustomUI(BSTR, BSTR* xml) override {
    if (xml == nullptr)
      return E_POINTER;
    *xml = nullptr;
    return ComEntry([&] {
      // The documents are UTF-8.
      *xml = AllocBstr(FromUtf8(TheAddIn().GetCustomUI()));
      return S_OK;
    });
  }

  // IRibbonCallback
  HRESULT RibbonLoad(IDispatch* ribbon) override {
    return ComEntry([&] {
      TheAddIn().RibbonLoad(ribbon);
      return S_OK;
    });
  }
  HRESULT GetContent(IDispatch* control, BSTR* content) override {
    if (content == nullptr)
      return E_POINTER;
    *content = nullptr;
    return ComEntry([&] {
      const std::wstring text = TheAddIn().GetContent(control);
      if (!text.empty())
        *content = AllocBstr(text);
      return S_OK;
    });
  }
  HRESULT GetEnabled(IDispatch* control, VARIANT_BOOL* enabled) override {
    return Answer(enabled, [&] {
      const Shareables counts = TheAddIn().Evaluate(control);
      return counts.people > 0 || counts.photos > 0;
    });
  }
  HRESULT GetImage(IDispatch* control, IDispatch** image) override {
    if (image == nullptr)
      return E_POINTER;
    *image = nullptr;
    return ComEntry([&] {
      if (InterfacePtr<Picture> picture = TheAddIn().GetImage(control)) {
        *image = picture.get();
        (*image)->AddRef();
      }
      return S_OK;
    });
  }
  HRESULT GetVisible(IDispatch* control, VARIANT_BOOL* visible) override {
    return GetEnabled(control, visible);
  }
  HRESULT GetVisibleAttachments(IDispatch* control, VARIANT_BOOL* visible) override {
    return Answer(visible, [&] { return TheAddIn().Evaluate(control).photos > 0; });
  }
  HRESULT SharePhoto(IDispatch* control) override {
    return ComEntry([&] {
      TheAddIn().SharePhotoFromRibbon(control);
      return S_OK;
    });
  }
  HRESULT CreateGroup(IDispatch* control) override {
    return ComEntry([&] {
      TheAddIn().CreateGroupFromRibbon(control);
      return S_OK;
    });
  }

 private:
  std::span<const DispatchMember> Members() const override { return kRibbonCallbacks; }
  HRESULT Call(DISPID id, WORD, const DispatchArguments& arguments, VARIANT* result) override {
    IDispatch* control = ObjectArgument(arguments);
    VARIANT_BOOL flag = VARIANT_FALSE;
    HRESULT answer = S_OK;
    switch (id) {
      case 0x28:
        return RibbonLoad(control);
      case 0x29: {
        BSTR content = nullptr;
        answer = GetContent(control, &content);
        if (result != nullptr && SUCCEEDED(answer)) {
          result->vt = VT_BSTR;
          result->bstrVal = content;
        } else {
          SysFreeString(content);
        }
        return answer;
      }
      case 0x2A:
        answer = GetEnabled(control, &flag);
        break;
      case 0x2B: {
        IDispatch* image = nullptr;
        answer = GetImage(control, &image);
        if (result != nullptr && image != nullptr) {
          result->vt = VT_DISPATCH;
          result->pdispVal = image;
        } else if (image != nullptr) {
          image->Release();
        }
        return answer;
      }
      case 0x2C:
        answer = GetVisible(control, &flag);
        break;
      case 0x2D:
        answer = GetVisibleAttachments(control, &flag);
        break;
      case 0x2E:
        return SharePhoto(control);
      case 0x2F:
        return CreateGroup(control);
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    if (result != nullptr) {
      result->vt = VT_BOOL;
      result->boolVal = flag;
    }
    return answer;
  }

  // A truth value as COM's VARIANT_TRUE (-1) or VARIANT_FALSE.
  template <typename Test>
  static HRESULT Answer(VARIANT_BOOL* out, Test test) {
    if (out == nullptr)
      return E_POINTER;
    *out = VARIANT_FALSE;
    return ComEntry([&] {
      *out = test() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    });
  }
};

// The factory of one class of this server.
class Factory final : public ComObject<IClassFactory> {
 public:
  explicit Factory(const CLSID& clsid) : clsid_(clsid) {}

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return ComEntry([&] {
      IUnknown* created = clsid_ == kConnectClass ? static_cast<IRibbonCallback*>(new Connect())
                                                  : NewEventObject(clsid_);
      const HRESULT result = created->QueryInterface(iid, object);
      created->Release();
      return result;
    });
  }
  HRESULT LockServer(bool lock) override {
    lock ? ++ModuleLocks() : --ModuleLocks();
    return S_OK;
  }

 private:
  CLSID clsid_;
};

}  // namespace

std::atomic<long>& ModuleLocks() {
  static std::atomic<long> locks{0};
  return locks;
}

OutlookAddIn& TheAddIn() {
  static OutlookAddIn add_in;
  return add_in;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (clsid != kConnectClass && clsid != kMainEventClass && clsid != kInspectorEventClass &&
      clsid != kCommandBarEventClass) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return ComEntry([&] {
    auto* factory = new Factory(clsid);
    const HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
  });
}

}  // namespace Quillbeacon::Outlook
