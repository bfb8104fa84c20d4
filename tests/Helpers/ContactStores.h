#pragma once
// The stores of the contact importer's sources, made the way a machine has them: registrations
// in the registry model and files in the user's folders (see Platform/Mapi, Platform/Wab and
// Platform/Contacts for their forms). Call inside a TempEnvironment.

#include <filesystem>
#include <string>

namespace Quillbeacon::Testing {

// Outlook registered as a mail program of the machine, which is what offers its source.
void RegisterOutlook();

// A MAPI profile whose personal address book is the file `book` (none when empty).
void AddMapiProfile(const std::wstring& name, const std::filesystem::path& book);
// The profile named the default one (whether there is such a profile or not).
void SetDefaultMapiProfile(const std::wstring& name);

// The address-book library registered at `library` (REG_SZ), and the file of its store.
void RegisterAddressBookLibrary(const std::filesystem::path& library);
void SetAddressBookStore(const std::filesystem::path& store);

// The user's contacts folder.
std::filesystem::path ContactsFolder();

// All three stores under the home folder, with the library at `library`. Their contacts, by
// source:
//   Outlook (the default profile "Outlook"; the profile "Ärchiv" has another book)
//     Zoë Ødegård     an SMTP and an Exchange address: zoe@example.com
//     王小明            no SMTP address, the type "smtp": xiaoming@例え.jp
//     Exchange Only   an Exchange address only
//     No Address      no address at all
//     Bücherclub      a distribution list of Zoë and "Only In List" (only@list.example)
//     (no name)       nobody@example.com
//   WindowsAddressBook
//     Åsa Öberg       SMTP asa@example.se and an X400 address
//     Ŝarlo           SMTP sarlo@example.eo and smtp s@example.eo
//     Three Two       three addresses but two types
//     (no name)       SMTP anon@example.com
//     No E-mail       no address at all
//     Familie         a distribution list of "Onkel" (onkel@example.de)
//   WindowsContacts (files in name order)
//     Jörg Müller     an X400 address, then smtp joerg@example.de
//     Четыре Адреса   four SMTP addresses, 1@example.ru to 4@example.ru
//     (no name)       SMTP anon@example.org
//     No E-mail       a name only
//     Freunde         a group with a member
//     a damaged file, and a file that is no contact
void MakeContactStores(const std::filesystem::path& library);

}  // namespace Quillbeacon::Testing
