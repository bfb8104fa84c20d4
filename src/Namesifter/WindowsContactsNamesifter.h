#pragma once
// The source "WindowsContacts": the user's contacts through the system's contact manager.

#include <cstdint>
#include <string>
#include <vector>

#include "LibWin32/Com.h"
#include "Namesifter/BasicNamesifter.h"
#include "Platform/Contacts/Contacts.h"

namespace Quillbeacon {

class WindowsContactsNamesifter : public BasicNamesifter {
 public:
  std::wstring GetName() const override { return L"WindowsContacts"; }
  bool IsInstalled() override { return true; }
  bool Initialize(const ContactSettings& settings) override;
  void Load(const ContactSettings& settings, const std::wstring& query,
            ContactList& contacts) override;

  // Creates and initialises the contact manager. Raises WindowsError "Couldn't
  // CoCreateInstance", Exception "Couldn't initialize WindowsContactsNamesifter".
  void Init();
  // The manager and its collection of contacts.
  void Open(const ContactSettings& settings);
  // Counts the contacts and rewinds the collection.
  void Query(const std::wstring& query);
  // Reads the next contact: each of its first three e-mail addresses of the type SMTP (in any
  // case) that is not empty goes to the list with the contact's formatted name. False when the
  // collection ended before the count did.
  bool GetContact(ContactList& contacts);
  // The property at `path` into the buffer (grown when it is too short): false when the
  // contact has no value there or it cannot be read.
  static bool GetContactProperty(Platform::IContactProperties* properties, const std::wstring& path,
                                 std::vector<wchar_t>& buffer);

 private:
  // Released in the reverse order: the collection, then the manager.
  InterfacePtr<Platform::IContactManager> manager_;
  InterfacePtr<Platform::IContactCollection> collection_;
  std::uint32_t contact_count_ = 0;
};

}  // namespace Quillbeacon
