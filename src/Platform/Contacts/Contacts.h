#pragma once
// Windows Contacts on Linux: the contact manager class, made through CoCreateInstance, over the
// contact files of the user's contacts folder ("Contacts" in the profile folder, CSIDL_PROFILE).
//
// A contact is a file "<anything>.contact", a group of contacts "<anything>.group"; both are
// contacts of the collection, in the order of their file names (the folder's own sub-folders
// are not read). A file is UTF-8 JSON: one object whose members are the contact's elements. An
// element is text, null (present without a value), an object of elements, or a list of them:
//
//   {"NameCollection": {"Name": [{"FormattedName": "Zoë Ødegård"}]},
//    "EmailAddressCollection": {"EmailAddress": [{"Type": "SMTP", "Address": "zoe@example.com"}]}}
//
// A property path names elements from the top, separated by "/": "Name" is the member of that
// name, "Name[n]" the n-th (from 1) of a list; a member that is not a list is its own first
// element, and a list named without an index is its first element. A missing folder is an
// empty collection; a file that is not such JSON, cannot be read (no access, no longer a regular
// file) or is too large (below) is a contact whose properties cannot be read.
//
// Contact files carry photos, which nothing here needs: a text of more than
// kMaxContactFieldSize bytes as the file writes it is read as an element without a value
// (null), and only the rest of the file must fit kMaxContactFileSize. A file larger than
// kMaxContactFileReadSize is not read at all.
//
// Objects are reference counted but not locked: one thread uses a manager and what it hands out.

#include <cstddef>

#include "Platform/Com/Com.h"

namespace Quillbeacon::Platform {

// The longest text of a contact kept, in bytes of the file (escapes as written).
inline constexpr std::size_t kMaxContactFieldSize = 256u << 10;
// The most of a contact file kept once its longer texts are left out, in bytes.
inline constexpr std::size_t kMaxContactFileSize = 1u << 20;
// The largest contact file read, in bytes.
inline constexpr std::size_t kMaxContactFileReadSize = 64u << 20;

inline constexpr CLSID CLSID_ContactManager = MakeGuid("7165C8AB-AF88-42BD-86FD-5310B4285A02");

struct IContactProperties : IUnknown {
  static constexpr IID kIid = MakeGuid("70DD27DD-5CBD-46E8-BEF0-23B6B346288F");
  // The text of the element at `path` (flags must be 0) into `buffer` of `size` characters,
  // with its terminator; `required` (may be null) answers the characters needed with the
  // terminator. S_OK; S_FALSE and "" for an element without a value;
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit (the buffer is left
  // alone); HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when there is no such element;
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATATYPE) for an element that is not text;
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for every path of a contact whose file is damaged;
  // E_INVALIDARG for a path that is not of the form above.
  virtual HRESULT GetString(const wchar_t* path, DWORD flags, wchar_t* buffer, DWORD size,
                            DWORD* required) = 0;

 protected:
  ~IContactProperties() = default;
};

// A contact also answers IContactProperties.
struct IContact : IUnknown {
  static constexpr IID kIid = MakeGuid("F941B671-BDA7-4F77-884A-F46462F226A7");

 protected:
  ~IContact() = default;
};

// The contacts as they were when the collection was made. Next moves to the next contact:
// S_OK, or S_FALSE after the last one. GetCurrent reads the contact Next moved to:
// HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) before the first Next and after the last, and
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when its file has gone since.
struct IContactCollection : IUnknown {
  static constexpr IID kIid = MakeGuid("B6AFA338-D779-11D9-8BDE-F66BAD1E3F3A");
  virtual HRESULT Reset() = 0;
  virtual HRESULT Next() = 0;
  virtual HRESULT GetCurrent(IContact** contact) = 0;

 protected:
  ~IContactCollection() = default;
};

struct IContactManager : IUnknown {
  static constexpr IID kIid = MakeGuid("AD553D98-DEB1-474A-8E17-FC0C2075B738");
  // Names the program that uses the contacts: both texts must not be empty (E_INVALIDARG).
  virtual HRESULT Initialize(const wchar_t* application, const wchar_t* version) = 0;
  // Every contact of the folder. E_UNEXPECTED before Initialize; E_FAIL when the profile
  // folder is not known; HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when something other than a
  // folder stands where the contacts folder goes.
  virtual HRESULT GetContactCollection(IContactCollection** collection) = 0;

 protected:
  ~IContactManager() = default;
};

// Puts the contact manager's class into the process's class registry, as the system's
// registration does on Windows. Only the first call registers; the class stays for the life of
// the process.
void RegisterContactsClasses();

}  // namespace Quillbeacon::Platform
