#pragma once
// The stores' side of the property model: the properties of one object as a store holds them,
// handed out in MAPI buffers, and a table over rows of them. The stand-ins that hand out MAPI
// objects (this subsystem and the address-book library) build on it.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Mapi/Mapi.h"

namespace Quillbeacon::Platform {

// A value as a store holds it: text, a list of texts, a number, a truth value or bytes. Its
// own type is PT_UNICODE, PT_MV_UNICODE, PT_LONG, PT_BOOLEAN or PT_BINARY; text is also handed
// out narrow (PT_STRING8, PT_MV_STRING8).
using PropertyValue =
    std::variant<std::wstring, std::vector<std::wstring>, LONG, bool, std::vector<BYTE>>;

// Properties by id.
class PropertySet {
 public:
  void Set(ULONG id, PropertyValue value) { values_[id] = std::move(value); }
  const PropertyValue* Find(ULONG id) const;
  // Every property's tag with its own type, in the order of the ids.
  std::vector<ULONG> Tags() const;

 private:
  std::map<ULONG, PropertyValue> values_;
};

// IMAPIProp::GetProps of the set (see there).
HRESULT GetPropertiesOf(const PropertySet& properties, const SPropTagArray* tags, ULONG flags,
                        ULONG* count, SPropValue** values);

// IMAPIProp::GetIDsFromNames of an object without named properties.
HRESULT GetIdsOfNoNames(ULONG count, MAPINAMEID** names, SPropTagArray** tags);

// A MAPI buffer holding the tags (for what a caller hands to SetColumns or GetProps).
HRESULT NewTagArray(const std::vector<ULONG>& tags, SPropTagArray** array);

// A table over the rows, showing `columns` until told otherwise; `flags` (MAPI_UNICODE) decides
// how PT_UNSPECIFIED columns give text. The caller owns the one reference.
IMAPITable* NewPropertyTable(std::shared_ptr<const std::vector<PropertySet>> rows,
                             std::vector<ULONG> columns, ULONG flags);

// An object of an interface derived from IMAPIProp, which QueryInterface also answers as
// IMAPIProp.
template <typename Interface>
class PropertyObject : public ComObject<Interface> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object != nullptr && iid == IMAPIProp::kIid) {
      *object = static_cast<IMAPIProp*>(this);
      this->AddRef();
      return S_OK;
    }
    return ComObject<Interface>::QueryInterface(iid, object);
  }
};

}  // namespace Quillbeacon::Platform
