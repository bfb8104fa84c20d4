/*
 * Implements BSTR and VARIANT handling, argument access, name lookup, invocation and connection
 * points. A BSTR is a malloc'ed block with a length prefix, which SysStringLen reads back.
 * VariantCopy and VariantChangeType build their result completely before they clear the target.
 * InvokeByName resolves the name and hands off to InvokeById, which reverses the arguments into
 * DISPPARAMS. ConnectionPoint keeps one reference per advised sink, keyed by cookie, and Fire
 * calls every sink through InvokeById.
 */
#include "Platform/Com/Automation.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

// Folds only A-Z; every other unit, non-ASCII letters included, is compared as it is.
char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i]))
      return false;
  }
  return true;
}

std::u16string_view View(const OLECHAR* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The reverse-ordered argument array of DISPPARAMS, copied (the caller keeps ownership).
std::vector<VARIANT> Reversed(std::initializer_list<VARIANT> arguments) {
  return std::vector<VARIANT>(std::rbegin(arguments), std::rend(arguments));
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Example: a length of 3 gives 6 bytes and a block of 4 + 6 + 2 = 12. The prefix stores 6 and
  // the returned pointer sits 4 bytes into the block, so SysStringLen later reads back 6 / 2 = 3.
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  // Keeps the byte count well within what the 32-bit prefix can hold.
  if (bytes > 0x7FFFFFF0u)
    return nullptr;
  auto* block = static_cast<char*>(std::malloc(sizeof(std::uint32_t) + bytes + sizeof(OLECHAR)));
  if (block == nullptr)
    return nullptr;
  const auto stored = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &stored, sizeof stored);
  auto* characters = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
  // A null text gives `length` zero units rather than leaving the memory uninitialized.
  if (text != nullptr)
    std::memcpy(characters, text, bytes);
  else
    std::memset(characters, 0, bytes);
  characters[length] = u'\0';
  return characters;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr)
    return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(View(text).size()));
}

void SysFreeString(BSTR text) {
  // The block starts 4 bytes before the pointer that was handed out, so that address is the one
  // given back to free.
  if (text != nullptr)
    std::free(reinterpret_cast<char*>(text) - sizeof(std::uint32_t));
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr)
    return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof(std::uint32_t), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

BSTR AllocBstr(std::wstring_view text) {
  const std::u16string units = ToUtf16(text);
  BSTR result = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
  if (result == nullptr)
    throw std::bad_alloc();
  return result;
}

std::wstring BstrText(BSTR text) {
  std::wstring result;
  // A null BSTR reads as an empty view, since SysStringLen answers 0 for it.
  const std::u16string_view units(text == nullptr ? u"" : text, SysStringLen(text));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    // Example: 0xD83D followed by 0xDE00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a
    // single wchar_t; the extra ++i consumes the second unit of the pair.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      result += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      result += L'\uFFFD';
    } else {
      result += static_cast<wchar_t>(unit);
    }
  }
  return result;
}

void VariantInit(VARIANT* value) {
  value->vt = VT_EMPTY;
  // Setting both the integer member and the pointer member leaves every view of the union reading
  // zero.
  value->lVal = 0;
  value->punkVal = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr)
    return E_INVALIDARG;
  switch (value->vt) {
    case VT_BSTR:
      SysFreeString(value->bstrVal);
      break;
    case VT_DISPATCH:
      if (value->pdispVal != nullptr)
        value->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (value->punkVal != nullptr)
        value->punkVal->Release();
      break;
    default:
      break;
  }
  // The value is VT_EMPTY afterwards, so clearing it a second time frees nothing.
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (target == nullptr || source == nullptr)
    return E_INVALIDARG;
  if (target == source)
    return S_OK;
  // The new string or reference is taken before the target is cleared, so on E_OUTOFMEMORY the
  // target is left as it was.
  VARIANT copy = *source;
  if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (copy.bstrVal == nullptr)
      return E_OUTOFMEMORY;
  } else if (copy.vt == VT_DISPATCH && copy.pdispVal != nullptr) {
    copy.pdispVal->AddRef();
  } else if (copy.vt == VT_UNKNOWN && copy.punkVal != nullptr) {
    copy.punkVal->AddRef();
  }
  VariantClear(target);
  *target = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, WORD /*flags*/, VARTYPE type) {
  if (target == nullptr || source == nullptr)
    return E_INVALIDARG;
  // `converted` is completed from `source` before `target` is cleared, which is what lets target
  // and source be the same VARIANT.
  VARIANT converted;
  VariantInit(&converted);
  converted.vt = type;
  if (source->vt == type) {
    return VariantCopy(target, source);
  } else if (type == VT_I4 && source->vt == VT_BOOL) {
    // VARIANT_TRUE becomes -1, not 1.
    converted.lVal = source->boolVal;
  } else if (type == VT_BOOL && source->vt == VT_I4) {
    converted.boolVal = source->lVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (type == VT_BSTR && (source->vt == VT_I4 || source->vt == VT_BOOL)) {
    // Example: an lVal of 42 gives "42", and a boolVal of -1 gives "True".
    const std::wstring text = source->vt == VT_I4    ? std::to_wstring(source->lVal)
                              : source->boolVal != 0 ? L"True"
                                                     : L"False";
    const std::u16string units = ToUtf16(text);
    converted.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    if (converted.bstrVal == nullptr)
      return E_OUTOFMEMORY;
  } else if (type == VT_UNKNOWN && source->vt == VT_DISPATCH) {
    converted.punkVal = source->pdispVal;
    if (converted.punkVal != nullptr)
      converted.punkVal->AddRef();
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  VariantClear(target);
  *target = converted;
  return S_OK;
}

Variant::Variant(std::int32_t value) : Variant() {
  vt = VT_I4;
  lVal = value;
}

Variant::Variant(bool value) : Variant() {
  vt = VT_BOOL;
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(std::wstring_view text) : Variant() {
  // bstrVal is set before vt. If AllocBstr throws, the delegated Variant() has already run, so the
  // destructor runs too and clears a value that is still VT_EMPTY.
  bstrVal = AllocBstr(text);
  vt = VT_BSTR;
}

Variant::Variant(IDispatch* object) : Variant() {
  vt = VT_DISPATCH;
  pdispVal = object;
  if (object != nullptr)
    object->AddRef();
}

Variant Variant::Missing() {
  Variant missing;
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  return missing;
}

Variant::Variant(const Variant& other) : Variant() {
  // The delegated Variant() makes this value VT_EMPTY first, because VariantCopy clears its target
  // before writing to it.
  if (FAILED(VariantCopy(this, &other)))
    throw std::bad_alloc();
}

Variant& Variant::operator=(const Variant& other) {
  if (FAILED(VariantCopy(this, &other)))
    throw std::bad_alloc();
  return *this;
}

const VARIANT* DispatchArguments::At(UINT index) const {
  if (index >= Count())
    return nullptr;
  // Example: with 3 arguments, index 0 (the first argument) is rgvarg[2], and index 2 is
  // rgvarg[0].
  return &parameters_->rgvarg[Count() - 1 - index];
}

HRESULT DispatchArguments::Get(UINT index, VARTYPE type, Variant& value) const {
  const VARIANT* argument = At(index);
  // An argument passed as Missing() counts as absent, just like an index past the end.
  if (argument == nullptr || (argument->vt == VT_ERROR && argument->scode == DISP_E_PARAMNOTFOUND))
    return DISP_E_PARAMNOTFOUND;
  return VariantChangeType(&value, argument, 0, type);
}

HRESULT LookUpDispatchNames(std::span<const DispatchMember> members, OLECHAR** names, UINT count,
                            DISPID* ids) {
  if ((names == nullptr || ids == nullptr) && count > 0)
    return E_POINTER;
  HRESULT result = S_OK;
  // The loop does not stop at an unknown name, so every entry of ids gets written.
  for (UINT i = 0; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    for (const auto& member : members) {
      if (EqualsIgnoringAsciiCase(member.name, View(names[i]))) {
        ids[i] = member.id;
        break;
      }
    }
    if (ids[i] == DISPID_UNKNOWN)
      result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

HRESULT InvokeById(IDispatch* object, DISPID id, WORD flags,
                   std::initializer_list<VARIANT> arguments, VARIANT* result) {
  if (result != nullptr)
    VariantClear(result);
  if (object == nullptr)
    return E_POINTER;
  // A shallow copy: the VARIANTs still belong to the caller and are not cleared here.
  std::vector<VARIANT> reversed = Reversed(arguments);
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS parameters;
  parameters.rgvarg = reversed.data();
  parameters.cArgs = static_cast<UINT>(reversed.size());
  // A property put passes its value as the named argument DISPID_PROPERTYPUT. `put` lives long
  // enough for this, since Invoke returns before this frame ends.
  if ((flags & DISPATCH_PROPERTYPUT) != 0) {
    parameters.rgdispidNamedArgs = &put;
    parameters.cNamedArgs = 1;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters, result, nullptr,
                        nullptr);
}

HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                     std::initializer_list<VARIANT> arguments, VARIANT* result) {
  if (result != nullptr)
    VariantClear(result);
  if (object == nullptr)
    return E_POINTER;
  // GetIDsOfNames needs a NUL-terminated name, which a string_view does not promise but a
  // u16string's data() does.
  std::u16string terminated(name);
  OLECHAR* names[] = {terminated.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT found = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
  if (FAILED(found))
    return found;
  return InvokeById(object, id, flags, arguments, result);
}

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid)
    : container_(container), iid_(iid) {}

ConnectionPoint::~ConnectionPoint() {
  Disconnect();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr)
    return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr)
    return E_POINTER;
  *container = container_;
  if (container_ == nullptr)
    return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr)
    return E_POINTER;
  *cookie = 0;
  if (sink == nullptr)
    return E_POINTER;
  // The reference that QueryInterface hands back is the one kept in sinks_; Unadvise or Disconnect
  // releases it.
  void* found = nullptr;
  // A sink of a dispatch interface answers that interface's id, or at least IDispatch.
  if (FAILED(sink->QueryInterface(iid_, &found)) &&
      FAILED(sink->QueryInterface(IDispatch::kIid, &found))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  return ComEntry([&] {
    // Cookies count up from 1, so 0 is never handed out.
    sinks_.emplace(next_cookie_, static_cast<IDispatch*>(found));
    *cookie = next_cookie_++;
    return S_OK;
  });
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  auto found = sinks_.find(cookie);
  if (found == sinks_.end())
    return CONNECT_E_NOCONNECTION;
  IDispatch* sink = found->second;
  sinks_.erase(found);
  // The sink is released only after its entry is erased, so a re-entrant call made during the
  // release no longer finds it.
  sink->Release();
  return S_OK;
}

HRESULT ConnectionPoint::Fire(DISPID id, std::initializer_list<VARIANT> arguments) {
  // A copy, each sink held, so a sink may unadvise (or advise) from inside its handler.
  std::vector<IDispatch*> sinks;
  for (const auto& [cookie, sink] : sinks_) {
    sink->AddRef();
    sinks.push_back(sink);
  }
  HRESULT result = S_OK;
  for (IDispatch* sink : sinks) {
    const HRESULT fired = InvokeById(sink, id, DISPATCH_METHOD, arguments, nullptr);
    // Each failure overwrites the previous one, so the result is the latest sink's failure; every
    // sink is still called.
    if (FAILED(fired))
      result = fired;
    sink->Release();
  }
  return result;
}

void ConnectionPoint::Disconnect() {
  // The map is moved out and emptied before any Release, so code run by a release sees no sinks
  // left. clear() makes sure the moved-from map is empty.
  auto sinks = std::move(sinks_);
  sinks_.clear();
  for (const auto& [cookie, sink] : sinks)
    sink->Release();
}

}  // namespace Quillbeacon::Platform
