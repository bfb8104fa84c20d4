#pragma once
// The Windows Address Book library on Linux: a shared library of its own (wab32.so in the
// install folder) that exports WABOpen, as the library the registry names does on Windows. The
// machine's registration is the default value of HKEY_LOCAL_MACHINE\<kWabDllPathKey>, the
// library's path; whoever reads it loads the library and looks WABOpen up by name.
//
// The library's store is the file that the default value of HKEY_CURRENT_USER\<kWabFileKey>
// names (REG_SZ or REG_EXPAND_SZ, expanded), or the file a WAB_PARAM names; it is read when
// WABOpen is called, in the form of Platform/Mapi/AddressBook.h. Without a value, or without the
// file, the address book is empty, as a new one is; a damaged file makes WABOpen fail with
// MAPI_E_CORRUPT_DATA. The personal address book's contents table is the store's entries, and
// every entry opens by its PR_ENTRYID.
//
// Everything the library hands out is allocated and freed through its IWABObject.

#include "Platform/Mapi/Mapi.h"

namespace Quillbeacon::Platform {

inline constexpr const wchar_t* kWabDllPathKey = L"Software\\Microsoft\\WAB\\DLLPath";
inline constexpr const wchar_t* kWabFileKey = L"Software\\Microsoft\\WAB\\WAB4\\Wab File Name";

struct IWABObject : IUnknown {
  // The library hands the object out; nobody asks for it by id (this one is the stand-in's own).
  static constexpr IID kIid = MakeGuid("6b1a4c0e-5f3d-4e27-9a81-3c2d7e9b0f54");
  // As MAPIAllocateBuffer, MAPIAllocateMore and MAPIFreeBuffer.
  virtual SCODE AllocateBuffer(ULONG size, void** buffer) = 0;
  virtual SCODE AllocateMore(ULONG size, void* object, void** buffer) = 0;
  virtual SCODE FreeBuffer(void* buffer) = 0;

 protected:
  ~IWABObject() = default;
};

// What to open instead of the registered store: the file named (UTF-8), when not null.
struct WAB_PARAM {
  ULONG cbSize;
  void* hwnd;
  const char* szFileName;
  ULONG ulFlags;
};

// WABOpen(address book, WAB object, parameters or null, 0): both objects, or a failure and
// neither.
using LPWABOPEN = HRESULT (*)(IAddrBook** book, IWABObject** wab, WAB_PARAM* parameters,
                              DWORD reserved);

}  // namespace Quillbeacon::Platform
