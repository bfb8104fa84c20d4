#pragma once
// Automation on top of the COM core: BSTR, VARIANT, IDispatch with name lookup and Invoke,
// a dispatch-table base for objects that answer by name, and connection points.
//
// BSTR: UTF-16 (char16_t, as on Windows: wchar_t is 32 bits here), its byte length stored in
// the 4 bytes before the text and a terminator after it; a null BSTR is the empty text.
// VARIANT: the types the program passes (VT_EMPTY, VT_I4, VT_BOOL with true = -1, VT_BSTR,
// VT_DISPATCH, VT_UNKNOWN, VT_ERROR and VT_BYREF|VT_BOOL for a cancel flag). A VARIANT owns its
// BSTR and its interface reference; VariantClear frees them, a by-reference value is not owned.
// Invoke takes its arguments in DISPPARAMS in reverse order, as Windows does.
//
// The COM entry-point rule: no exception crosses a COM method. ComEntry runs a method body
// and turns whatever escapes into an HRESULT.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "LibCommon/Exceptions.h"
#include "Platform/Com/Com.h"

namespace Quillbeacon::Platform {

using SCODE = HRESULT;
using BSTR = char16_t*;
using OLECHAR = char16_t;
using DISPID = std::int32_t;
using LCID = DWORD;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using WORD = std::uint16_t;
using UINT = std::uint32_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_BYREF = 0x4000;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);

// IID_NULL, which Invoke and GetIDsOfNames expect.
inline constexpr IID IID_NULL{};

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
// In UTF-16 units, without the terminator.
UINT SysStringLen(BSTR text);

// Conversions at the edge: a new BSTR of the text (raises on allocation failure), and the
// text of a BSTR (a null one is empty; a bad sequence becomes U+FFFD).
BSTR AllocBstr(std::wstring_view text);
std::wstring BstrText(BSTR text);

struct IDispatch;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    std::int32_t lVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IDispatch* pdispVal;
    IUnknown* punkVal;
    VARIANT_BOOL* pboolVal;
  };
};

void VariantInit(VARIANT* value);
// Frees what the value owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);
// `target` is cleared first; strings are copied, interfaces AddRef'ed.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
// Conversions between VT_I4, VT_BOOL and VT_BSTR, and from VT_DISPATCH to VT_UNKNOWN;
// DISP_E_TYPEMISMATCH otherwise. `target` may equal `source`.
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, WORD flags, VARTYPE type);

// Owns a VARIANT and clears it on destruction.
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  explicit Variant(std::int32_t value);
  explicit Variant(bool value);
  explicit Variant(std::wstring_view text);
  // (Without it a literal would pick the bool constructor.)
  explicit Variant(const wchar_t* text) : Variant(std::wstring_view(text)) {}
  explicit Variant(IDispatch* object);  // AddRef'ed
  // An optional argument left out.
  static Variant Missing();
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  ~Variant() { VariantClear(this); }
};

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // arguments, last first
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  SCODE scode = 0;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
  static constexpr IID kIid = MakeGuid("00020400-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters,
                         VARIANT* result, EXCEPINFO* exception, UINT* argument_error) = 0;

 protected:
  ~IDispatch() = default;
};

// Runs a COM method body: its HRESULT, or for an escaping exception E_OUTOFMEMORY (allocation),
// the code of a failed Windows call, else E_UNEXPECTED.
template <typename Body>
HRESULT ComEntry(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const Exception& error) {
    return FAILED(error.code()) ? error.code() : E_UNEXPECTED;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// One member an object answers by name: its name (matched without regard to ASCII case, as
// COM does) and dispatch id.
struct DispatchMember {
  std::u16string_view name;
  DISPID id;
};

// The arguments of one call, first argument at index 0 (DISPPARAMS holds them last first).
class DispatchArguments {
 public:
  explicit DispatchArguments(const DISPPARAMS* parameters) : parameters_(parameters) {}
  UINT Count() const { return parameters_ == nullptr ? 0 : parameters_->cArgs; }
  // Null past the end.
  const VARIANT* At(UINT index) const;
  // The argument as that type (converted), or DISP_E_PARAMNOTFOUND / DISP_E_TYPEMISMATCH.
  HRESULT Get(UINT index, VARTYPE type, Variant& value) const;

 private:
  const DISPPARAMS* parameters_;
};

// Every name resolved, or DISP_E_UNKNOWNNAME with DISPID_UNKNOWN for the unknown ones.
HRESULT LookUpDispatchNames(std::span<const DispatchMember> members, OLECHAR** names, UINT count,
                            DISPID* ids);

// The type-information half of IDispatch, for an object that has none.
template <typename Interface>
class NoTypeInfo : public Interface {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr)
      *info = nullptr;
    return E_NOTIMPL;
  }

 protected:
  ~NoTypeInfo() = default;
};

// IDispatch for an object that lists its members in a table: GetIDsOfNames answers from the
// table, Invoke hands known ids to Call inside ComEntry. No type information. In a ComObject,
// QueryInterface answers IDispatch as this interface too, as a dual interface does.
template <typename Interface>
class DispatchImpl : public NoTypeInfo<Interface> {
 public:
  static constexpr bool Answers(REFIID iid) {
    return iid == Interface::kIid || iid == IDispatch::kIid;
  }

  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids) override {
    return LookUpDispatchNames(Members(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    if (result != nullptr)
      VariantInit(result);
    return ComEntry([&] {
      for (const auto& member : Members()) {
        if (member.id == id)
          return Call(id, flags, DispatchArguments(parameters), result);
      }
      return DISP_E_MEMBERNOTFOUND;
    });
  }

 protected:
  ~DispatchImpl() = default;
  // A table that outlives the object (a static array).
  virtual std::span<const DispatchMember> Members() const = 0;
  // `result` may be null; it arrives VT_EMPTY.
  virtual HRESULT Call(DISPID id, WORD flags, const DispatchArguments& arguments,
                       VARIANT* result) = 0;
};

// Calls a member by name: GetIDsOfNames then Invoke, arguments given first first. `result` (a
// valid VARIANT or null) is cleared first and stays VT_EMPTY when either call fails.
HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                     std::initializer_list<VARIANT> arguments, VARIANT* result);
// Calls a member by id with the arguments given first first.
HRESULT InvokeById(IDispatch* object, DISPID id, WORD flags,
                   std::initializer_list<VARIANT> arguments, VARIANT* result);

// Connection points.
struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  static constexpr IID kIid = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // The sink is queried for the connection interface; the cookie is never 0.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIid = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The connection point of one outgoing dispatch interface, owned by its container (which it
// does not keep alive: the container must outlive its use). It holds a reference on each
// advised sink and fires events to all of them.
class ConnectionPoint final : public ComObject<IConnectionPoint> {
 public:
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid);

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  // Invokes `id` on every sink (arguments first first); a sink that unadvises while being
  // called is safe. Answers the last failure, else S_OK.
  HRESULT Fire(DISPID id, std::initializer_list<VARIANT> arguments);
  std::size_t Connections() const { return sinks_.size(); }
  // Drops every sink (the container going away).
  void Disconnect();

 private:
  ~ConnectionPoint() override;

  IConnectionPointContainer* container_;
  IID iid_;
  std::map<DWORD, IDispatch*> sinks_;
  DWORD next_cookie_ = 1;
};

}  // namespace Quillbeacon::Platform
