// Each source through the program (Main.cpp) as the main program runs it, on a machine with the
// stores of ContactStores.h: what "list" offers on each system version, which contacts "load"
// gives, and what a damaged or missing store answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Helpers/ContactStores.h"
#include "Helpers/NoReadOverride.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Process.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using ::testing::Optional;

const std::wstring kNamesifter = FromUtf8(NAMESIFTER);
const std::wstring kError = LR"({"error":"true"})";

constexpr const char* kXp = "5.1.2600";
constexpr const char* kSeven = "6.1.7601";

const std::wstring kOutlookContacts =
    LR"([{"email":"zoe@example.com","name":"Zoë Ødegård"},)"
    LR"({"email":"xiaoming@例え.jp","name":"王小明"},)"
    LR"({"email":"nobody@example.com"}])";
const std::wstring kAddressBookContacts =
    LR"([{"email":"asa@example.se","name":"Åsa Öberg"},)"
    LR"({"email":"sarlo@example.eo","name":"Ŝarlo"},)"
    LR"({"email":"s@example.eo","name":"Ŝarlo"},)"
    LR"({"email":"anon@example.com"}])";
const std::wstring kContactsContacts =
    LR"([{"email":"joerg@example.de","name":"Jörg Müller"},)"
    LR"({"email":"1@example.ru","name":"Четыре Адреса"},)"
    LR"({"email":"2@example.ru","name":"Четыре Адреса"},)"
    LR"({"email":"3@example.ru","name":"Четыре Адреса"},)"
    LR"({"email":"anon@example.org"}])";

// The contacts folder's contacts without the one of four addresses.
const std::wstring kContactsWithoutFour =
    LR"([{"email":"joerg@example.de","name":"Jörg Müller"},)"
    LR"({"email":"anon@example.org"}])";

// A named pipe in place of the file, with nobody writing to it.
void Fifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// The arrays' contents without their brackets, to join them.
std::wstring Inside(const std::wstring& array) {
  return array.substr(1, array.size() - 2);
}

class NamesifterSourcesTest : public ::testing::Test {
 protected:
  NamesifterSourcesTest() { Testing::MakeContactStores(WAB_LIBRARY); }

  std::wstring Run(const char* version, const wchar_t* command, const std::wstring& input) {
    environment_.Set("QUILLBEACON_WINDOWS_VERSION", version);
    std::wstring output;
    const auto exit_code = Win32::CreateProcessWithPipes(kNamesifter, {command}, input, output,
                                                         Testing::Scaled(std::chrono::seconds(30)));
    EXPECT_THAT(exit_code, Optional((2 * Utf16Length(output)) & 0xFF)) << command << " " << input;
    return output;
  }

  Testing::TempEnvironment environment_;
};

TEST_F(NamesifterSourcesTest, ListsTheSourcesOfTheSystemVersionInTheirOrder) {
  const std::wstring outlook = LR"({"name":"Outlook","installed":true})";
  const std::wstring address_book = LR"({"name":"WindowsAddressBook","installed":true})";
  const std::wstring contacts = LR"({"name":"WindowsContacts","installed":true})";
  struct Case {
    const char* version;
    std::wstring answer;
  };
  const Case cases[] = {
      {kXp, L"[" + outlook + L"," + address_book + L"]"},
      {"5.2.3790", L"[" + outlook + L"]"},
      {"6.0.6002", L"[" + outlook + L"," + contacts + L"]"},
      {kSeven, L"[" + outlook + L"," + contacts + L"]"},
      {"10.0.19045", L"[" + outlook + L"," + contacts + L"]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Run(c.version, L"list", L""), c.answer) << c.version;
}

TEST_F(NamesifterSourcesTest, LoadsTheEmailContactsOfTheSourcesAskedFor) {
  struct Case {
    const char* version;
    std::wstring input;
    std::wstring answer;
  };
  const Case cases[] = {
      {kXp, LR"({"Outlook":{"on":1}})", kOutlookContacts},
      {kXp, LR"({"WindowsAddressBook":{"on":1}})", kAddressBookContacts},
      {kSeven, LR"({"WindowsContacts":{"on":1}})", kContactsContacts},
      // In the registry's order, whatever the input's; a source of another version is not
      // there.
      {kXp, LR"({"WindowsAddressBook":{"on":1},"Outlook":{"on":1},"WindowsContacts":{"on":1}})",
       L"[" + Inside(kOutlookContacts) + L"," + Inside(kAddressBookContacts) + L"]"},
      {kSeven, LR"({"WindowsContacts":{"on":1},"Outlook":{"on":1},"WindowsAddressBook":{"on":1}})",
       L"[" + Inside(kOutlookContacts) + L"," + Inside(kContactsContacts) + L"]"},
      {kSeven, LR"({"Outlook":{},"WindowsContacts":true})", L"[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Run(c.version, L"load", c.input), c.answer) << c.version << " " << c.input;
}

TEST_F(NamesifterSourcesTest, InitializeOpensTheSourceNamed) {
  EXPECT_EQ(Run(kXp, L"initialize", L"Outlook"), L"[]");
  EXPECT_EQ(Run(kXp, L"initialize", L"WindowsAddressBook"), L"[]");
  EXPECT_EQ(Run(kSeven, L"initialize", L"WindowsContacts"), L"[]");
  EXPECT_EQ(Run(kSeven, L"initialize", L"WindowsAddressBook"), kError);  // not on this version
}

TEST_F(NamesifterSourcesTest, DamagedOrMissingStores) {
  const std::wstring outlook_in = LR"({"Outlook":{"on":1}})";
  const std::wstring address_book_in = LR"({"WindowsAddressBook":{"on":1}})";
  const std::wstring contacts_in = LR"({"WindowsContacts":{"on":1}})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> damage;
    const char* version;
    std::wstring input;
    std::wstring load;        // the answer to "load" with the input
    const wchar_t* source;    // the source "initialize" is asked for
    std::wstring initialize;  // its answer
  };
  const Case cases[] = {
      {"a damaged personal address book",
       [](const fs::path& home) {
         Testing::WriteFile(home / "Outlook Bücher" / "outlook.pab", R"({"entries": 7})");
       },
       kXp, outlook_in, kError, L"Outlook", kError},
      {"a missing personal address book",
       [](const fs::path& home) { fs::remove(home / "Outlook Bücher" / "outlook.pab"); }, kXp,
       outlook_in, kError, L"Outlook", kError},
      {"a profile without a personal address book",
       [](const fs::path&) { Testing::AddMapiProfile(L"Outlook", {}); }, kXp, outlook_in, kError,
       L"Outlook", kError},
      {"no default profile", [](const fs::path&) { Testing::SetDefaultMapiProfile(L"Gone"); }, kXp,
       outlook_in, kError, L"Outlook", kError},
      {"the other profile the default",
       [](const fs::path&) { Testing::SetDefaultMapiProfile(L"\u00c4rchiv"); }, kXp, outlook_in,
       LR"([{"email":"archived@example.com"}])", L"Outlook", L"[]"},
      {"a damaged address-book store",
       [](const fs::path& home) {
         Testing::WriteFile(home / "Address Book" / "Åsa.wab", "not an address book");
       },
       kXp, address_book_in, kError, L"WindowsAddressBook", kError},
      {"a missing address-book store",
       [](const fs::path& home) { fs::remove(home / "Address Book" / "Åsa.wab"); }, kXp,
       address_book_in, L"[]", L"WindowsAddressBook", L"[]"},
      {"a missing address-book library",
       [](const fs::path& home) { Testing::RegisterAddressBookLibrary(home / "wab32.so"); }, kXp,
       address_book_in, kError, L"WindowsAddressBook", kError},
      {"a missing contacts folder",
       [](const fs::path&) { fs::remove_all(Testing::ContactsFolder()); }, kSeven, contacts_in,
       L"[]", L"WindowsContacts", L"[]"},
      {"a file where the contacts folder goes",
       [](const fs::path&) {
         fs::remove_all(Testing::ContactsFolder());
         Testing::WriteFile(Testing::ContactsFolder(), "");
       },
       kSeven, contacts_in, kError, L"WindowsContacts", kError},
      // Named pipes where files go are refused at once, not waited on for a writer.
      {"a fifo as the personal address book",
       [](const fs::path& home) { Fifo(home / "Outlook Bücher" / "outlook.pab"); }, kXp, outlook_in,
       kError, L"Outlook", kError},
      {"a fifo as the address-book store",
       [](const fs::path& home) { Fifo(home / "Address Book" / "Åsa.wab"); }, kXp, address_book_in,
       kError, L"WindowsAddressBook", kError},
      {"a fifo as the address-book library",
       [](const fs::path& home) {
         Fifo(home / "wab32 fifo.so");
         Testing::RegisterAddressBookLibrary(home / "wab32 fifo.so");
       },
       kXp, address_book_in, kError, L"WindowsAddressBook", kError},
      {"a larger address-book store than is read",
       [](const fs::path& home) {
         Testing::WriteFile(
             home / "Address Book" / "Åsa.wab",
             R"({"entries": [{"PR_DISPLAY_NAME": ")" + std::string(16u << 20, 'a') + "\"}]}");
       },
       kXp, address_book_in, kError, L"WindowsAddressBook", kError},
      // One contact that cannot be read costs only its own addresses, as a damaged one does.
      {"a contact without read rights",
       [](const fs::path&) {
         fs::permissions(Testing::ContactsFolder() / "b Четыре.contact", fs::perms::none);
       },
       kSeven, contacts_in, kContactsWithoutFour, L"WindowsContacts", L"[]"},
      {"a larger contact than is read",
       [](const fs::path&) {
         std::string notes;
         for (char letter = 'a'; letter < 'g'; ++letter)
           notes += (notes.empty() ? "\"" : ", \"") + std::string(200000, letter) + "\"";
         Testing::WriteFile(Testing::ContactsFolder() / "b Четыре.contact",
                            R"({"Notes": [)" + notes +
                                R"(], "EmailAddressCollection": {"EmailAddress": )"
                                R"({"Type": "SMTP", "Address": "1@example.ru"}}})");
       },
       kSeven, contacts_in, kContactsWithoutFour, L"WindowsContacts", L"[]"},
      // Real contact files carry photos, which are left out; the contact is read.
      {"a contact with a photo of 1.5 MiB",
       [](const fs::path&) {
         const fs::path file = Testing::ContactsFolder() / "b Четыре.contact";
         const std::string text = Testing::ReadFile(file);
         Testing::WriteFile(file, "{\"PhotoCollection\": {\"Photo\": {\"Value\": \"" +
                                      std::string(3u << 19, 'P') + "\"}}," + text.substr(1));
       },
       kSeven, contacts_in, kContactsContacts, L"WindowsContacts", L"[]"},
      // One damaged entry costs only itself, in either kind of address book.
      {"a damaged entry in the address-book store",
       [](const fs::path& home) {
         const fs::path file = home / "Address Book" / "Åsa.wab";
         const std::string text = Testing::ReadFile(file);
         const std::size_t list = text.find('[') + 1;
         Testing::WriteFile(file, text.substr(0, list) +
                                      "{\"PR_DISPLAY_NAME\": \"\xc3\x28\", \"members\": "
                                      "[{\"members\": []}]}, {\"0x00040102\": \"AA\"}," +
                                      text.substr(list));
       },
       kXp, address_book_in, kAddressBookContacts, L"WindowsAddressBook", L"[]"},
      {"a damaged entry in the personal address book",
       [](const fs::path& home) {
         const fs::path file = home / "Outlook Bücher" / "outlook.pab";
         const std::string text = Testing::ReadFile(file);
         const std::size_t list = text.find('[') + 1;
         Testing::WriteFile(file,
                            text.substr(0, list) + "{\"PR_NOTHING\": 1}," + text.substr(list));
       },
       kXp, outlook_in, kOutlookContacts, L"Outlook", L"[]"},
  };
  for (const Case& c : cases) {
    // A machine of its own.
    Testing::TempEnvironment machine;
    Testing::MakeContactStores(WAB_LIBRARY);
    c.damage(machine.home());
    // As a user who is not root: a file without read rights is unreadable to the program.
    Testing::WithoutReadOverride([&] {
      EXPECT_EQ(Run(c.version, L"load", c.input), c.load) << c.what;
      EXPECT_EQ(Run(c.version, L"initialize", c.source), c.initialize) << c.what;
    });
  }
}

TEST_F(NamesifterSourcesTest, AnUnregisteredAddressBookLeavesTheOtherSourcesListed) {
  ASSERT_EQ(Platform::RegDeleteTreeW(Platform::HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\WAB"),
            Platform::ERROR_SUCCESS);
  EXPECT_EQ(Run(kXp, L"list", L""), LR"([{"name":"Outlook","installed":true}])");
}

}  // namespace
}  // namespace Quillbeacon
