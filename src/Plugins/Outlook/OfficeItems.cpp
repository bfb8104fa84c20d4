/*
 * Wraps Outlook and Office automation objects reached through IDispatch. Properties are got,
 * methods are called and values are put by name, and text and number reads convert the result or
 * raise. For data that automation does not expose, MapiObjectHolder fetches the item's MAPIOBJECT
 * once and keeps its IMAPIProp. Then Properties and HrGetOneProp read tagged values into MAPI
 * buffers, which are copied into std::wstring or bytes before being freed. Sender and
 * address-entry lookups fall back from direct SMTP properties to address-type checks and named
 * properties.
 */
#include "Plugins/Outlook/OfficeItems.h"

#include <cstring>

#include "LibCommon/Unicode.h"
#include "Platform/Mapi/Properties.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;

// Unicode-typed property tags built from type and id, requested with MAPI_UNICODE below.
constexpr ULONG PR_ATTACH_CONTENT_ID_W = PROP_TAG(PT_UNICODE, 0x3712);
constexpr ULONG PR_SENDER_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x0C1E);
constexpr ULONG PR_SENDER_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x0C1F);
// Two named properties (set GUID plus numeric id) tried in this order for a sender's SMTP address
// when the sender is not of type SMTP.
constexpr GUID kSenderSmtpSet = MakeGuid("00020328-0000-0000-C000-000000000046");
constexpr LONG kSenderSmtpId = 0x5D01;
constexpr GUID kSenderAddressSet = MakeGuid("00062008-0000-0000-C000-000000000046");
constexpr LONG kSenderAddressId = 0x8580;

// A result that must be had as `type`; raises when it cannot be converted.
Variant Converted(const Variant& value, VARTYPE type, const wchar_t* what) {
  Variant converted;
  const HRESULT result = VariantChangeType(&converted, &value, 0, type);
  if (FAILED(result))
    Raise(WindowsError(result, what));
  return converted;
}

// Folds only A–Z, so "Smtp" equals "SMTP" but non-ASCII letters must match exactly.
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    if (fold(a[i]) != fold(b[i]))
      return false;
  }
  return true;
}

// The properties the object has of `tags`, one buffer freed at the end.
class Properties {
 public:
  Properties(IMAPIProp* object, const std::vector<ULONG>& tags) {
    SPropTagArray* array = nullptr;
    // On a null object or a failed tag array, ok() is false and every Text call returns null.
    if (object == nullptr || FAILED(NewTagArray(tags, &array)))
      return;
    ULONG count = 0;
    // A warning (some properties missing) is no failure: the others are still there.
    if (FAILED(object->GetProps(array, MAPI_UNICODE, &count, &values_)) || count != tags.size()) {
      MAPIFreeBuffer(values_);
      values_ = nullptr;
    } else {
      count_ = count;
    }
    // The tag array is only needed for the call; the values keep their own buffer.
    MAPIFreeBuffer(array);
  }
  ~Properties() { MAPIFreeBuffer(values_); }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  bool ok() const { return values_ != nullptr; }
  // The text of the value at `index` when it holds `tag`.
  const wchar_t* Text(ULONG index, ULONG tag) const {
    if (values_ == nullptr || index >= count_ || values_[index].ulPropTag != tag)
      return nullptr;
    return values_[index].Value.lpszW;
  }

 private:
  SPropValue* values_ = nullptr;
  ULONG count_ = 0;
};

}  // namespace

DispatchObject::DispatchObject(IUnknown* object, const IID& iid) {
  // A failed QueryInterface leaves object_ empty, and every later Get, Call and Put then does
  // nothing.
  if (object != nullptr)
    object->QueryInterface(iid, object_.Receive());
}

// The outcome of the invocation is not reported; the caller sees only what `result` holds
// afterwards.
Variant DispatchObject::Get(std::u16string_view name,
                            std::initializer_list<VARIANT> arguments) const {
  Variant result;
  if (object_)
    InvokeByName(object_.get(), name, DISPATCH_PROPERTYGET, arguments, &result);
  return result;
}

Variant DispatchObject::Call(std::u16string_view name,
                             std::initializer_list<VARIANT> arguments) const {
  Variant result;
  if (object_)
    InvokeByName(object_.get(), name, DISPATCH_METHOD, arguments, &result);
  return result;
}

void DispatchObject::Put(std::u16string_view name, const VARIANT& value) const {
  if (object_)
    InvokeByName(object_.get(), name, DISPATCH_PROPERTYPUT, {value}, nullptr);
}

// An empty value gives empty text; any other type is converted to a string (42 becomes "42"),
// raising if it cannot be.
std::wstring DispatchObject::Text(std::u16string_view name) const {
  const Variant value = Get(name);
  if (value.vt == VT_EMPTY)
    return {};
  return BstrText(Converted(value, VT_BSTR, L"Couldn't read a text").bstrVal);
}

// An empty value gives 0; others are converted to a 32-bit integer or raise.
std::int32_t DispatchObject::Number(std::u16string_view name) const {
  const Variant value = Get(name);
  if (value.vt == VT_EMPTY)
    return 0;
  return Converted(value, VT_I4, L"Couldn't read a number").lVal;
}

bool IsCommandBarButton(IUnknown* object) {
  return Is<Office::_CommandBarButton>(object);
}
bool IsCommandBarPopup(IUnknown* object) {
  return Is<Office::CommandBarPopup>(object);
}
bool IsAttachment(IUnknown* object) {
  return Is<Platform::Outlook::Attachment>(object);
}
bool IsExplorer(IUnknown* object) {
  return Is<Platform::Outlook::_Explorer>(object);
}
bool IsInspector(IUnknown* object) {
  return Is<Platform::Outlook::_Inspector>(object);
}
bool IsAttachmentSelection(IUnknown* object) {
  return Is<Platform::Outlook::_AttachmentSelection>(object);
}
bool IsSelection(IUnknown* object) {
  return Is<Platform::Outlook::Selection>(object);
}
bool IsMailItem(IUnknown* object) {
  return Is<Platform::Outlook::_MailItem>(object);
}
bool IsMeetingItem(IUnknown* object) {
  return Is<Platform::Outlook::_MeetingItem>(object);
}

// Fetched at most once. `fetched_` is set before the call, so a failed fetch is not retried, but
// an empty owner leaves it unset to try later. The returned pointer stays owned by mapi_.
IMAPIProp* MapiObjectHolder::MapiObject(const DispatchObject& owner) const {
  if (!fetched_ && owner) {
    fetched_ = true;
    Variant value;
    InvokeByName(owner.dispatch(), u"MAPIOBJECT", DISPATCH_PROPERTYGET, {}, &value);
    // Both an IUnknown and an IDispatch result are accepted before asking for IMAPIProp.
    IUnknown* object = value.vt == VT_UNKNOWN    ? value.punkVal
                       : value.vt == VT_DISPATCH ? value.pdispVal
                                                 : nullptr;
    if (object != nullptr)
      object->QueryInterface(IMAPIProp::kIid, mapi_.Receive());
  }
  return mapi_.get();
}

OfficeCommandBarControl OfficeCommandBarControls::Add(std::int32_t type, bool temporary) const {
  return OfficeCommandBarControl(
      Call(u"Add", {Variant(type), Variant::Missing(), Variant::Missing(), Variant::Missing(),
                    Variant(temporary)}));
}

std::wstring OutlookAddressEntry::GetSmtpAddress() const {
  const Properties properties(MapiObject(*this),
                              {PR_SMTP_ADDRESS_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W});
  // The direct SMTP address wins. Otherwise the e-mail address is used only when the address type
  // is SMTP in any ASCII case; type "EX", for example, gives empty text.
  if (const wchar_t* smtp = properties.Text(0, PR_SMTP_ADDRESS_W))
    return smtp;
  const wchar_t* type = properties.Text(1, PR_ADDRTYPE_W);
  const wchar_t* address = properties.Text(2, PR_EMAIL_ADDRESS_W);
  if (type != nullptr && address != nullptr && EqualsIgnoringAsciiCase(type, L"smtp"))
    return address;
  return {};
}

std::vector<std::uint8_t> OutlookAddressEntry::GetEntryIdBytes() const {
  IMAPIProp* mapi = MapiObject(*this);
  SPropValue* value = nullptr;
  if (mapi == nullptr || FAILED(HrGetOneProp(mapi, PR_ENTRYID, &value)) || value == nullptr)
    return {};
  std::vector<std::uint8_t> bytes;
  // Copied out before the MAPI buffer is freed. A value whose tag came back different (an error)
  // gives no bytes.
  if (value->ulPropTag == PR_ENTRYID && value->Value.bin.lpb != nullptr)
    bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
  MAPIFreeBuffer(value);
  return bytes;
}

HRESULT OutlookAttachment::SaveAsFile(std::wstring_view path) const {
  // An empty wrapper fails with E_POINTER instead of invoking on null; the method's own result
  // value is discarded.
  if (!*this)
    return E_POINTER;
  Variant ignored;
  return InvokeByName(dispatch(), u"SaveAsFile", DISPATCH_METHOD, {Variant(path)}, &ignored);
}

std::wstring OutlookAttachment::GetContentId() const {
  IMAPIProp* mapi = MapiObject(*this);
  SPropValue* value = nullptr;
  if (mapi == nullptr || FAILED(HrGetOneProp(mapi, PR_ATTACH_CONTENT_ID_W, &value)) ||
      value == nullptr) {
    return {};
  }
  std::wstring text;
  // Copied before freeing the buffer; a missing property gives empty text.
  if (value->ulPropTag == PR_ATTACH_CONTENT_ID_W && value->Value.lpszW != nullptr)
    text = value->Value.lpszW;
  MAPIFreeBuffer(value);
  return text;
}

std::wstring OutlookItem::SenderName() const {
  const Variant value = Get(u"SenderName");
  // Only a BSTR is accepted, with no conversion, so any other type gives empty text instead of
  // raising as Text would.
  return value.vt == VT_BSTR ? BstrText(value.bstrVal) : std::wstring();
}

std::wstring OutlookItem::GetSenderSmtpAddress() const {
  IMAPIProp* mapi = MapiObject(*this);
  std::wstring type;
  {
    // Scoped so this buffer is freed before the next reads; only the copied type outlives it.
    const Properties properties(mapi, {PR_SENDER_ADDRTYPE_W});
    const wchar_t* text = properties.Text(0, PR_SENDER_ADDRTYPE_W);
    if (text == nullptr)
      return {};
    type = text;
  }
  // Address types are compared without regard to case everywhere ("smtp" is SMTP too).
  if (EqualsIgnoringAsciiCase(type, L"SMTP")) {
    const Properties properties(mapi, {PR_SENDER_EMAIL_ADDRESS_W});
    const wchar_t* address = properties.Text(0, PR_SENDER_EMAIL_ADDRESS_W);
    return address == nullptr ? std::wstring() : address;
  }
  const ULONG first = GetIDsFromNames(mapi, kSenderSmtpSet, kSenderSmtpId);
  const ULONG second = GetIDsFromNames(mapi, kSenderAddressSet, kSenderAddressId);
  // When neither named property resolves there is nothing to read; one resolving is enough to go
  // on.
  if (PROP_TYPE(first) == PT_ERROR && PROP_TYPE(second) == PT_ERROR)
    return {};
  const Properties properties(mapi, {first, second});
  // The first named property is preferred; the second is used only if the first has no text.
  if (const wchar_t* address = properties.Text(0, first))
    return address;
  if (const wchar_t* address = properties.Text(1, second))
    return address;
  return {};
}

ULONG GetIDsFromNames(IMAPIProp* object, const GUID& property_set, LONG id) {
  // Type PT_ERROR with id 0: a tag whose type callers test to see that the lookup failed.
  constexpr ULONG kError = PROP_TAG(PT_ERROR, 0);
  if (object == nullptr)
    return kError;
  GUID set = property_set;
  MAPINAMEID name{};
  name.lpguid = &set;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  MAPINAMEID* names[] = {&name};
  SPropTagArray* tags = nullptr;
  ULONG tag = kError;
  // Flags 0 only look up an existing name. The result is retyped to PT_UNICODE so it can be read
  // as text with MAPI_UNICODE.
  if (SUCCEEDED(object->GetIDsFromNames(1, names, 0, &tags)) && tags != nullptr &&
      tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
    tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE);
  }
  MAPIFreeBuffer(tags);
  return tag;
}

}  // namespace Quillbeacon::Outlook
