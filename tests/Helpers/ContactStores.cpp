/*
 * Builds the contact importer's fixture stores for tests. Registry values are written with the
 * registry calls into the registry model, and JSON files are written at the paths those values
 * name. MakeContactStores first registers the mail client, two MAPI profiles and the default
 * profile, then writes their book files. It then registers the address-book library and its store
 * and writes that store, and last fills the contacts folder. Every path is built from HOME when
 * the call runs, so the stores land wherever the test environment points HOME.
 */
#include "Helpers/ContactStores.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Mapi/Mapi.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Wab/Wab.h"

namespace Quillbeacon::Testing {

namespace fs = std::filesystem;
using namespace Platform;

namespace {

fs::path Home() {
  // HOME is read again at each call, so paths follow the value the environment holds at that
  // moment.
  return fs::path(std::getenv("HOME"));
}

// Creates the key, and writes the value (REG_SZ) unless it is null.
void SetText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  // ASSERT_EQ in a void helper returns only from SetText on failure: no value is written, and the
  // calling test goes on with a fatal failure recorded.
  HKEY opened{};
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  // The data is the UTF-16LE text followed by two zero bytes, the wide terminator. The size passed
  // to the registry counts those two bytes as well.
  const std::string bytes = ToUtf16Le(text) + std::string(2, '\0');
  // A null name only creates the key. An empty name such as L"" writes the key's default (unnamed)
  // value, which is how the library and store registrations below are stored.
  if (name != nullptr) {
    EXPECT_EQ(RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(opened);
}

void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  WriteFile(file, text);
}

}  // namespace

void RegisterOutlook() {
  // Only the key is created; no value is written under it.
  SetText(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail\\Microsoft Outlook", nullptr, L"");
}

void AddMapiProfile(const std::wstring& name, const fs::path& book) {
  const std::wstring key = std::wstring(kProfilesKey) + L"\\" + name;
  // With a book path, the profile key gets its PersonalAddressBook value and nothing else is
  // changed.
  if (!book.empty()) {
    SetText(HKEY_CURRENT_USER, key, L"PersonalAddressBook", FromPath(book));
    return;
  }
  // With an empty path, the key is still created. Any PersonalAddressBook left by an earlier call
  // is then deleted, so the profile ends up with no book. The delete's result is ignored because
  // the value may not exist.
  SetText(HKEY_CURRENT_USER, key, nullptr, L"");
  HKEY opened{};
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_WRITE, &opened), ERROR_SUCCESS);
  RegDeleteValueW(opened, L"PersonalAddressBook");
  RegCloseKey(opened);
}

void SetDefaultMapiProfile(const std::wstring& name) {
  // The default is a value on the profiles key itself, so it is written whether or not a profile
  // of that name exists.
  SetText(HKEY_CURRENT_USER, kProfilesKey, L"DefaultProfile", name);
}

void RegisterAddressBookLibrary(const fs::path& library) {
  SetText(HKEY_LOCAL_MACHINE, kWabDllPathKey, L"", FromPath(library));
}

void SetAddressBookStore(const fs::path& store) {
  SetText(HKEY_CURRENT_USER, kWabFileKey, L"", FromPath(store));
}

fs::path ContactsFolder() {
  return Home() / "Contacts";
}

void MakeContactStores(const fs::path& library) {
  const fs::path home = Home();
  RegisterOutlook();
  // The folder name holds a non-ASCII letter, so the registered path carries it through FromPath
  // into the registry text.
  const fs::path outlook = home / "Outlook Bücher" / "outlook.pab";
  AddMapiProfile(L"Outlook", outlook);
  // The second profile's book lives in the same folder but is never made the default. Its file
  // below holds a single entry that has an address only.
  AddMapiProfile(L"\u00c4rchiv", home / "Outlook Bücher" / "archive.pab");
  SetDefaultMapiProfile(L"Outlook");
  // Entries are keyed by MAPI property names. Zoë's entry has both a display name and a normalized
  // subject, while the others rely on the subject alone or have no name at all.
  WriteText(outlook, R"({"entries": [
    {"PR_DISPLAY_NAME": "Zoë Ødegård", "PR_NORMALIZED_SUBJECT": "Zoë Ødegård",
     "PR_SMTP_ADDRESS": "zoe@example.com", "PR_ADDRTYPE": "EX", "PR_EMAIL_ADDRESS": "/o=Org/cn=zoe"},
    {"PR_NORMALIZED_SUBJECT": "王小明", "PR_ADDRTYPE": "smtp",
     "PR_EMAIL_ADDRESS": "xiaoming@例え.jp"},
    {"PR_NORMALIZED_SUBJECT": "Exchange Only", "PR_ADDRTYPE": "EX",
     "PR_EMAIL_ADDRESS": "/o=Org/cn=ex"},
    {"PR_NORMALIZED_SUBJECT": "No Address"},
    {"PR_NORMALIZED_SUBJECT": "Bücherclub", "PR_ADDRTYPE": "MAPIPDL", "members": [
      {"PR_NORMALIZED_SUBJECT": "Zoë Ødegård", "PR_SMTP_ADDRESS": "zoe@example.com"},
      {"PR_NORMALIZED_SUBJECT": "Only In List", "PR_SMTP_ADDRESS": "only@list.example"}]},
    {"PR_SMTP_ADDRESS": "nobody@example.com"}]})");
  WriteText(home / "Outlook Bücher" / "archive.pab",
            R"({"entries": [{"PR_SMTP_ADDRESS": "archived@example.com"}]})");

  // The library path comes from the caller. Only its registration is written here, and no file is
  // made for it.
  RegisterAddressBookLibrary(library);
  const fs::path store = home / "Address Book" / "Åsa.wab";
  SetAddressBookStore(store);
  // PR_CONTACT_ADDRTYPES and PR_CONTACT_EMAIL_ADDRESSES are parallel arrays. For "Three Two",
  // three addresses meet only two types, so the lists differ in length.
  WriteText(store, R"({"entries": [
    {"PR_DISPLAY_NAME": "Åsa Öberg", "PR_CONTACT_ADDRTYPES": ["SMTP", "X400"],
     "PR_CONTACT_EMAIL_ADDRESSES": ["asa@example.se", "c=se;o=Posten"]},
    {"PR_DISPLAY_NAME": "Ŝarlo", "PR_CONTACT_ADDRTYPES": ["SMTP", "smtp"],
     "PR_CONTACT_EMAIL_ADDRESSES": ["sarlo@example.eo", "s@example.eo"]},
    {"PR_DISPLAY_NAME": "Three Two", "PR_CONTACT_ADDRTYPES": ["SMTP", "SMTP"],
     "PR_CONTACT_EMAIL_ADDRESSES": ["a@example.com", "b@example.com", "c@example.com"]},
    {"PR_CONTACT_ADDRTYPES": ["SMTP"], "PR_CONTACT_EMAIL_ADDRESSES": ["anon@example.com"]},
    {"PR_DISPLAY_NAME": "No E-mail"},
    {"PR_DISPLAY_NAME": "Familie", "members": [
      {"PR_DISPLAY_NAME": "Onkel", "PR_CONTACT_ADDRTYPES": ["SMTP"],
       "PR_CONTACT_EMAIL_ADDRESSES": ["onkel@example.de"]}]}]})");

  // File names start with a to f, so their name order fixes the order in which the contacts are
  // listed.
  const fs::path contacts = ContactsFolder();
  WriteText(contacts / "a Jörg.contact", R"({
    "NameCollection": {"Name": [{"FormattedName": "Jörg Müller"}]},
    "EmailAddressCollection": {"EmailAddress": [
      {"Type": "X400", "Address": "c=de;o=Post"}, {"Type": "smtp", "Address": "joerg@example.de"}]}})");
  WriteText(contacts / "b Четыре.contact", R"({
    "NameCollection": {"Name": [{"FormattedName": "Четыре Адреса"}]},
    "EmailAddressCollection": {"EmailAddress": [
      {"Type": "SMTP", "Address": "1@example.ru"}, {"Type": "SMTP", "Address": "2@example.ru"},
      {"Type": "SMTP", "Address": "3@example.ru"}, {"Type": "SMTP", "Address": "4@example.ru"}]}})");
  // EmailAddress here is a single object rather than an array, and the next file does the same
  // with Name, so both JSON forms appear in the store.
  WriteText(contacts / "c anonymous.contact", R"({
    "EmailAddressCollection": {"EmailAddress": {"Type": "SMTP", "Address": "anon@example.org"}}})");
  WriteText(contacts / "d no e-mail.contact",
            R"({"NameCollection": {"Name": {"FormattedName": "No E-mail"}}})");
  // The group names its member by ContactID, which matches the stem of the file "a Jörg.contact".
  WriteText(contacts / "e Freunde.group", R"({
    "NameCollection": {"Name": {"FormattedName": "Freunde"}},
    "MemberCollection": {"Member": [{"ContactID": "a Jörg"}]}})");
  // The JSON stops after a key, so the file cannot be parsed.
  WriteText(contacts / "f damaged.contact", R"({"EmailAddressCollection": )");
  // The content is a well-formed contact, but the .txt extension is the only thing that sets this
  // file apart from the contacts.
  WriteText(contacts / "readme.txt", R"({"EmailAddressCollection": {"EmailAddress":
    {"Type": "SMTP", "Address": "readme@example.org"}}})");
}

}  // namespace Quillbeacon::Testing
