#pragma once
// The source "Outlook": the personal address book of the default MAPI profile, read through
// Extended MAPI.

#include <string>

#include "LibWin32/Com.h"
#include "Namesifter/BasicNamesifter.h"
#include "Namesifter/MapiSession.h"

namespace Quillbeacon {

class OutlookNamesifter : public BasicNamesifter {
 public:
  std::wstring GetName() const override { return L"Outlook"; }
  // Whether Outlook is registered as a mail program (it may still have no profile).
  bool IsInstalled() override;
  bool Initialize(const ContactSettings& settings) override;
  void Load(const ContactSettings& settings, const std::wstring& query,
            ContactList& contacts) override;

  // The name of the default profile. Raises Exception "No profile found" when no profile is
  // the default, "Profile has no name" when the default one's row has no name.
  void GetProfileName(const ContactSettings& settings);
  // Opens the contents table of the profile's personal address book. Raises Exception
  // "Address book not found" when the profile has none.
  void GetAddressBook(const ContactSettings& settings);
  // Initialises MAPI, logs on to the default profile without a dialog and opens its address
  // book.
  void Open(const ContactSettings& settings);
  // Puts the address book's columns on its table and reads its row count. Raises Exception
  // "Outlook not initialized" before Open.
  void Query(const std::wstring& query);
  // One row of the address book's columns as at most one contact: its SMTP address, else its
  // address of the type it names (which the list keeps only when SMTP); the name is the row's
  // normalised subject. Values are trusted only under their expected tags.
  static void AddAddressBookRow(const Platform::SRow& row, ContactList& contacts);

 private:
  // Released in the reverse order: MAPI last.
  std::shared_ptr<MapiInit> mapi_;
  std::string profile_name_;
  InterfacePtr<Platform::IMAPISession> session_;
  InterfacePtr<Platform::IMAPITable> address_book_table_;
  Platform::ULONG row_count_ = 0;
};

}  // namespace Quillbeacon
