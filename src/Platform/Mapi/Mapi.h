#pragma once
// Extended MAPI on Linux: the property model (tags, values, rows and the buffers that hold
// them), the interfaces of properties, tables, containers, address books, sessions and profile
// administration, and a MAPI subsystem whose profiles and personal address books are the user's
// stores. Only the calls the program makes are declared.
//
// Buffers: MAPIAllocateBuffer makes one, MAPIAllocateMore hangs more memory on it, and
// MAPIFreeBuffer frees it with everything hung on it. What a call hands out (property values,
// tag arrays, entry identifiers) is one buffer; a row set is one buffer and each row's values
// another, which FreeProws frees together. Wide strings (PT_UNICODE) are wchar_t, that is code
// points; narrow ones (PT_STRING8) are UTF-8.
//
// Profiles live in the registry model, as on Windows, under HKEY_CURRENT_USER\<kProfilesKey>:
// one sub-key per profile, named by the profile, and the value "DefaultProfile" of the key naming
// the default one. A profile's personal address book is the file that the profile key's value
// "PersonalAddressBook" names (REG_SZ or REG_EXPAND_SZ, expanded); a profile without the value
// has none. The file's form is AddressBook.h's.
//
// Objects are reference counted but not locked: one thread uses a session and what it hands out.

#include <cstddef>
#include <cstdint>

#include "Platform/Com/Com.h"

namespace Quillbeacon::Platform {

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BYTE = std::uint8_t;
using SCODE = HRESULT;
using ULONG_PTR = std::uintptr_t;

inline constexpr const wchar_t* kProfilesKey =
    L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// Property types and tags: a tag is the property's id in the high 16 bits and its type in the
// low 16.
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_BINARY = 0x0102;
inline constexpr ULONG MV_FLAG = 0x1000;
inline constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
inline constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;

constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
  return id << 16 | type;
}
constexpr ULONG PROP_TYPE(ULONG tag) {
  return tag & 0xFFFFu;
}
constexpr ULONG PROP_ID(ULONG tag) {
  return tag >> 16;
}
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
  return (tag & 0xFFFF0000u) | type;
}

inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
inline constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
inline constexpr ULONG PR_NORMALIZED_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0E1D);
inline constexpr ULONG PR_DISPLAY_NAME_A = PROP_TAG(PT_STRING8, 0x3001);
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG PR_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x3002);
inline constexpr ULONG PR_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x3003);
inline constexpr ULONG PR_SMTP_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x39FE);
inline constexpr ULONG PR_CONTACT_ADDRTYPES_W = PROP_TAG(PT_MV_UNICODE, 0x3A54);
inline constexpr ULONG PR_CONTACT_EMAIL_ADDRESSES_W = PROP_TAG(PT_MV_UNICODE, 0x3A56);
inline constexpr ULONG PR_DEFAULT_PROFILE = PROP_TAG(PT_BOOLEAN, 0x3D04);

// Object types (PR_OBJECT_TYPE, OpenEntry).
inline constexpr ULONG MAPI_ABCONT = 4;
inline constexpr ULONG MAPI_MAILUSER = 6;
inline constexpr ULONG MAPI_DISTLIST = 8;

// Flags.
inline constexpr ULONG MAPI_UNICODE = 0x80000000u;
inline constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
inline constexpr ULONG AB_NO_DIALOG = 0x00000001;
inline constexpr ULONG MAPI_LOGON_UI = 0x00000001;
inline constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
inline constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
inline constexpr ULONG MAPI_EXTENDED = 0x00000020;
inline constexpr ULONG MAPI_NO_MAIL = 0x00008000;

// Table positions.
inline constexpr ULONG BOOKMARK_BEGINNING = 0;
inline constexpr ULONG BOOKMARK_CURRENT = 1;
inline constexpr ULONG BOOKMARK_END = 2;

// Results.
inline constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
inline constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102);
inline constexpr HRESULT MAPI_E_BAD_CHARWIDTH = static_cast<HRESULT>(0x80040103);
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010F);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT MAPI_E_TOO_COMPLEX = static_cast<HRESULT>(0x80040117);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = static_cast<HRESULT>(0x8004011B);
inline constexpr HRESULT MAPI_E_UNKNOWN_ENTRYID = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT MAPI_E_TABLE_TOO_BIG = static_cast<HRESULT>(0x80040403);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605);
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = static_cast<HRESULT>(0x00040380);

// An entry identifier: its bytes, of a length handed along with it.
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

struct SLPSTRArray {
  ULONG cValues;
  char** lppszA;
};

struct SWStringArray {
  ULONG cValues;
  wchar_t** lppszW;
};

union PropertyUnion {
  LONG l;
  unsigned short b;
  char* lpszA;
  wchar_t* lpszW;
  SBinary bin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SCODE err;
};

// One value; a property that could not be had comes with the type PT_ERROR and its error.
struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PropertyUnion Value;
};

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};

// The sizes of a tag array and a row set of `count` entries.
constexpr std::size_t CbNewSPropTagArray(ULONG count) {
  return offsetof(SPropTagArray, aulPropTag) + count * sizeof(ULONG);
}
constexpr std::size_t CbNewSRowSet(ULONG count) {
  return offsetof(SRowSet, aRow) + count * sizeof(SRow);
}

// A named property: a property set and a number (MNID_ID) or a name (MNID_STRING).
inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;
struct MAPINAMEID {
  GUID* lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    wchar_t* lpwstrName;
  } Kind;
};

// Restrictions and sort orders are not modelled: no table here can apply one.
struct SRestriction;
struct SSortOrderSet;

struct IMAPIProp : IUnknown {
  static constexpr IID kIid = MakeGuid("00020303-0000-0000-C000-000000000046");
  // The values of the tags, in their order, as one buffer (null tags: every property). A tag of
  // type PT_UNSPECIFIED gets the property's own type, strings wide with MAPI_UNICODE and
  // narrow without. A property that is missing, or of a type its tag cannot be given as, comes
  // as PT_ERROR with MAPI_E_NOT_FOUND, and the call answers MAPI_W_ERRORS_RETURNED.
  virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                           SPropValue** values) = 0;
  // The tags of named properties, as one buffer. The objects here have no named properties:
  // every name comes as a PT_ERROR tag, and the call answers MAPI_W_ERRORS_RETURNED.
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                  SPropTagArray** tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

// Rows of properties with a cursor. Before SetColumns a table shows its default columns.
struct IMAPITable : IUnknown {
  static constexpr IID kIid = MakeGuid("00020301-0000-0000-C000-000000000046");
  virtual HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
  // Moves the cursor `row_count` rows from the bookmark, stopping at either end; `rows_sought`
  // (may be null) answers how many it moved, negative backwards.
  virtual HRESULT SeekRow(ULONG bookmark, LONG row_count, LONG* rows_sought) = 0;
  // Up to `row_count` (> 0) rows from the cursor on, which moves past them; none at the end.
  virtual HRESULT QueryRows(LONG row_count, ULONG flags, SRowSet** rows) = 0;

 protected:
  ~IMAPITable() = default;
};

struct IMAPIContainer : IMAPIProp {
  static constexpr IID kIid = MakeGuid("0002030B-0000-0000-C000-000000000046");
  // The contained entries, one row each. MAPI_UNICODE makes PT_UNSPECIFIED columns wide.
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;

 protected:
  ~IMAPIContainer() = default;
};

struct IAddrBook : IMAPIProp {
  static constexpr IID kIid = MakeGuid("00020309-0000-0000-C000-000000000046");
  // Opens an entry by its identifier. With no interface asked for, the object comes as its
  // default interface: IMAPIContainer for the personal address book and for distribution
  // lists (whose contents are their members), IMAPIProp for everyone else.
  virtual HRESULT OpenEntry(ULONG size, const ENTRYID* entry, const IID* iid, ULONG flags,
                            ULONG* object_type, IUnknown** object) = 0;
  // The identifier of the personal address book as one buffer: a size of 0 and no identifier
  // when there is none.
  virtual HRESULT GetPAB(ULONG* size, ENTRYID** entry) = 0;

 protected:
  ~IAddrBook() = default;
};

struct IMAPISession : IUnknown {
  static constexpr IID kIid = MakeGuid("00020300-0000-0000-C000-000000000046");
  // The address book of the session's profile. The window is not used.
  virtual HRESULT OpenAddressBook(ULONG_PTR window, const IID* iid, ULONG flags,
                                  IAddrBook** book) = 0;

 protected:
  ~IMAPISession() = default;
};

struct IProfAdmin : IUnknown {
  static constexpr IID kIid = MakeGuid("0002031C-0000-0000-C000-000000000046");
  // One row per profile, in the order of their names: PR_DISPLAY_NAME and PR_DEFAULT_PROFILE
  // (true for the default one only). A store that cannot be read fails with its registry
  // status as an HRESULT.
  virtual HRESULT GetProfileTable(ULONG flags, IMAPITable** table) = 0;

 protected:
  ~IProfAdmin() = default;
};

// The subsystem is initialised per process, counted: every successful MAPIInitialize needs a
// MAPIUninitialize. The argument must be null.
HRESULT MAPIInitialize(void* init);
void MAPIUninitialize();

HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin** admin);

// Logs on to the profile named (narrow text; MAPI_UNICODE answers MAPI_E_BAD_CHARWIDTH). No
// logon dialog exists here: a profile that does not exist, or no name, is MAPI_E_LOGON_FAILED.
// MAPI_E_NOT_INITIALIZED before MAPIInitialize. The window and the password are not used.
HRESULT MAPILogonEx(ULONG_PTR window, const char* profile, const char* password, ULONG flags,
                    IMAPISession** session);

// MAPI_E_NOT_ENOUGH_MEMORY when nothing can be had; MAPIAllocateMore's `object` must be a
// buffer of MAPIAllocateBuffer. Freeing null does nothing.
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* object, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);
void FreeProws(SRowSet* rows);

// Every row of the table with the columns given (null: the table's own), from its first row.
// Restrictions and sort orders must be null (MAPI_E_TOO_COMPLEX otherwise); more rows than a
// `max_rows` that is not 0 is MAPI_E_TABLE_TOO_BIG.
HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* columns,
                       const SRestriction* restriction, const SSortOrderSet* sort, LONG max_rows,
                       SRowSet** rows);

// One property as one buffer; the property's error when it cannot be had.
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);

}  // namespace Quillbeacon::Platform
