#pragma once
// Building blocks of the model host: an automation object answering by name, with the
// interface ids it claims, and a MAPI object over a property set with named properties.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Com/Automation.h"
#include "Platform/Mapi/Properties.h"

namespace Quillbeacon::Testing {

// An object of the host's model. QueryInterface answers IUnknown, IDispatch and the claimed
// ids (all as the one IDispatch), and once it has event sources IConnectionPointContainer (an
// object of its own, which is enough for the sinks that look for a source through it). Members are
// properties (a get answers a copy of the value, a put replaces it) or methods (a handler). Names
// resolve without regard to ASCII case, ids in the order names were added; an unknown id or name
// fails as COM does.
class ModelObject : public Platform::ComObject<Platform::IDispatch> {
 public:
  using Handler = std::function<Platform::HRESULT(Platform::WORD flags,
                                                  const Platform::DispatchArguments& arguments,
                                                  Platform::VARIANT* result)>;

  // A new object holding one reference, which the caller owns.
  static ModelObject* New(std::vector<Platform::IID> interfaces = {});

  void SetProperty(std::u16string name, const Platform::Variant& value);
  // Calls of the member go to the handler (whatever the flags).
  void SetMethod(std::u16string name, Handler handler);
  const Platform::Variant* Property(std::u16string_view name) const;
  void Claim(const Platform::IID& iid) { interfaces_.push_back(iid); }
  // The source of the outgoing interface's events, made on first use; its sinks are dropped
  // with the object.
  Platform::ConnectionPoint* Events(const Platform::IID& iid);
  std::uint32_t References() {
    AddRef();
    return Release();
  }

  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  Platform::HRESULT GetTypeInfoCount(Platform::UINT* count) override;
  Platform::HRESULT GetTypeInfo(Platform::UINT, Platform::LCID,
                                Platform::ITypeInfo** info) override;
  Platform::HRESULT GetIDsOfNames(Platform::REFIID, Platform::OLECHAR** names, Platform::UINT count,
                                  Platform::LCID, Platform::DISPID* ids) override;
  Platform::HRESULT Invoke(Platform::DISPID id, Platform::REFIID, Platform::LCID,
                           Platform::WORD flags, Platform::DISPPARAMS* parameters,
                           Platform::VARIANT* result, Platform::EXCEPINFO*,
                           Platform::UINT*) override;

 private:
  explicit ModelObject(std::vector<Platform::IID> interfaces)
      : interfaces_(std::move(interfaces)) {}
  ~ModelObject() override;
  struct Member {
    std::u16string name;
    Platform::Variant value;
    Handler handler;
  };
  Member& Find(std::u16string_view name);

  std::vector<Platform::IID> interfaces_;
  std::vector<Member> members_;  // id = index + 1
  class EventSources;
  EventSources* sources_ = nullptr;
};

// The MAPI object of an item, attachment or address entry: its properties, and named
// properties resolved to property ids. GetProps can be made to fail.
class FakeMapiObject : public Platform::PropertyObject<Platform::IMAPIProp> {
 public:
  static FakeMapiObject* New() { return new FakeMapiObject(); }
  Platform::PropertySet properties;
  // (property set, numeric id) -> property id.
  std::map<std::pair<std::wstring, Platform::LONG>, Platform::ULONG> names;
  Platform::HRESULT get_props_failure = Platform::S_OK;

  Platform::HRESULT GetProps(const Platform::SPropTagArray* tags, Platform::ULONG flags,
                             Platform::ULONG* count, Platform::SPropValue** values) override;
  Platform::HRESULT GetIDsFromNames(Platform::ULONG count, Platform::MAPINAMEID** names,
                                    Platform::ULONG flags, Platform::SPropTagArray** tags) override;
};

}  // namespace Quillbeacon::Testing
