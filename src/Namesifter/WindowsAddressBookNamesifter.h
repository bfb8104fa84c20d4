#pragma once
// The source "WindowsAddressBook": the personal address book of the address-book library that
// the registry names, loaded at run time.

#include <memory>
#include <string>

#include "LibWin32/Com.h"
#include "Namesifter/BasicNamesifter.h"
#include "Platform/System/MachineFacts.h"
#include "Platform/Wab/Wab.h"

namespace Quillbeacon {

// The loaded address-book library, unloaded at destruction.
class WabInit {
 public:
  // Raises WindowsError "Couldn't load WAB DLL" with the last error.
  explicit WabInit(const std::wstring& path);
  ~WabInit();
  WabInit(const WabInit&) = delete;
  WabInit& operator=(const WabInit&) = delete;

  // The library's address book and WAB object, through its WABOpen. Raises WindowsError
  // "Couldn't find WABOpen function" (the last error) or "Couldn't open WAB" (its result).
  void Open(InterfacePtr<Platform::IAddrBook>& book, InterfacePtr<Platform::IWABObject>& wab);

 private:
  Platform::HMODULE module_ = nullptr;
};

// Frees what the library handed out, through its WAB object.
struct WabFree {
  InterfacePtr<Platform::IWABObject> wab;
  void operator()(void* buffer) const { wab->FreeBuffer(buffer); }
  void operator()(Platform::SRowSet* rows) const;
};
template <typename T>
using WabBuffer = std::unique_ptr<T, WabFree>;

class WindowsAddressBookNamesifter : public BasicNamesifter {
 public:
  static constexpr Platform::LONG kBatch = 100;

  std::wstring GetName() const override { return L"WindowsAddressBook"; }
  // Whether the registry names a library. A machine where none is registered has no such
  // source; any other failure to read the registration raises.
  bool IsInstalled() override;
  bool Initialize(const ContactSettings& settings) override;
  void Load(const ContactSettings& settings, const std::wstring& query,
            ContactList& contacts) override;

  // The library's path: the default value of HKEY_LOCAL_MACHINE\Software\Microsoft\WAB\DLLPath,
  // expanded when it is a REG_EXPAND_SZ. Raises the registry key's exceptions.
  static std::wstring GetDllPath();
  // Opens the contents table of the personal address book. Raises Exception "Windows Address
  // Book not initialized" before the library is open, "Address book not found" when the book
  // has none.
  void GetAddressBook(const ContactSettings& settings);
  // Loads the library, opens it and its personal address book.
  void Open(const ContactSettings& settings);
  // Shows the entries' identifiers and reads the row count.
  void Query(const std::wstring& query);
  // Makes the row of `index` available in the batch held, fetching batches of kBatch rows:
  // false when the table ended before it (it shrank since it was counted). Raises Exception
  // "Contact ID out of bounds" for an index beyond the count, "Error" for a batch answered
  // without rows.
  bool SeekRow(Platform::ULONG index);
  // Hands every address of the row's entry to the list with the entry's name and the address's
  // type; an entry that cannot be opened or read is skipped. False as SeekRow.
  bool AddContactRow(Platform::ULONG index, ContactList& contacts);

 private:
  void Close();

  // Released in the reverse order: the library last.
  std::shared_ptr<WabInit> library_;
  InterfacePtr<Platform::IAddrBook> address_book_;
  InterfacePtr<Platform::IWABObject> wab_;
  InterfacePtr<Platform::IMAPITable> contents_table_;
  Platform::ULONG row_count_ = 0;
  WabBuffer<Platform::SRowSet> rows_;
  // The indexes of the rows the batch holds.
  Platform::ULONG first_ = 0;
  Platform::ULONG last_ = 0;
};

}  // namespace Quillbeacon
