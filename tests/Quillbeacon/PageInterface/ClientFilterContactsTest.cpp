// The pages' contact routes against the contact importer the project builds, on machines with
// the stores of ContactStores.h.
#include <gtest/gtest.h>

#include "Helpers/ContactStores.h"
#include "Quillbeacon/PageInterface/ClientFilterFixture.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

// Sent as a header only by the exchanges that list it, since the fixture's Fetch sends no headers
// but those given; the contact tables use it only for the preferences POST.
const std::pair<std::wstring, std::wstring> kJsonType{L"Content-Type", L"application/json"};
// The body of a failing source: in these tables it comes with status 900 for a provider's POST,
// but with 200 for "/external_contacts" when one enabled source fails.
const std::string kError = R"({"error":"true"})";
const std::string kOutlook = R"({"name":"Outlook","installed":true})";

// Outlook's contacts begin the first merged list; the entry with no name is answered with its
// e-mail alone, no "name" key.
const std::string kOutlookContacts = R"({"email":"zoe@example.com","name":"Zoë Ødegård"},)"
                                     R"({"email":"xiaoming@例え.jp","name":"王小明"},)"
                                     R"({"email":"nobody@example.com"})";

// The version variable picks the Windows store offered: "5.1.2600" offers WindowsAddressBook,
// "6.1.7601" offers WindowsContacts, and a POST to the store not offered answers 900.
TEST_F(ClientFilterTest, ContactRoutesAnswerFromTheSourcesOfTheSystem) {
  Testing::MakeContactStores(WAB_LIBRARY);
  environment_.Set("QUILLBEACON_WINDOWS_VERSION", "5.1.2600");
  // Signed in with stored credentials, and the default importer linked into the program folder.
  Start(true);
  Check({
      {"GET", "/external_contact_providers", "", "200 application/json",
       "[" + kOutlook + R"(,{"name":"WindowsAddressBook","installed":true}])"},
      {"POST", "/external_contact_providers/Outlook", "", "200 ", "[]"},
      {"POST", "/external_contact_providers/WindowsAddressBook", "", "200 ", "[]"},
      {"POST", "/external_contact_providers/WindowsContacts", "", "900 ", kError},
      {"POST",
       "/preferences/contact_sources",
       R"({"WindowsAddressBook":{"enabled":true},"Outlook":{"enabled":true}})",
       "200 ",
       "",
       {kJsonType}},
      {"GET", "/external_contacts", "", "200 application/json",
       "[" + kOutlookContacts +
           R"(,{"email":"asa@example.se","name":"Åsa Öberg"},)"
           R"({"email":"sarlo@example.eo","name":"Ŝarlo"},)"
           R"({"email":"s@example.eo","name":"Ŝarlo"},)"
           R"({"email":"anon@example.com"}])"},
  });

  // No new Start follows, so the second table passes only if the routes read the version again on
  // each request.
  environment_.Set("QUILLBEACON_WINDOWS_VERSION", "6.1.7601");
  // Only WindowsContacts is enabled here, so the merged contacts hold none of Outlook's; one name
  // with several addresses gives one entry per address.
  Check({
      {"GET", "/external_contact_providers", "", "200 application/json",
       "[" + kOutlook + R"(,{"name":"WindowsContacts","installed":true}])"},
      {"POST", "/external_contact_providers/WindowsContacts", "", "200 ", "[]"},
      {"POST", "/external_contact_providers/WindowsAddressBook", "", "900 ", kError},
      {"POST",
       "/preferences/contact_sources",
       R"({"WindowsContacts":{"enabled":true}})",
       "200 ",
       "",
       {kJsonType}},
      {"GET", "/external_contacts", "", "200 application/json",
       R"([{"email":"joerg@example.de","name":"Jörg Müller"},)"
       R"({"email":"1@example.ru","name":"Четыре Адреса"},)"
       R"({"email":"2@example.ru","name":"Четыре Адреса"},)"
       R"({"email":"3@example.ru","name":"Четыре Адреса"},)"
       R"({"email":"anon@example.org"}])"},
  });
}

TEST_F(ClientFilterTest, ASourceWhoseStoreIsDamagedAnswersAsAFailedOne) {
  Testing::MakeContactStores(WAB_LIBRARY);
  // An unterminated JSON in the Outlook store, so reading that source fails.
  Testing::WriteFile(environment_.home() / "Outlook Bücher" / "outlook.pab", "{\"entries\": [");
  Start(true);
  // Enabling Outlook in the preferences still answers 200 after its POST has failed.
  Check({
      {"POST", "/external_contact_providers/Outlook", "", "900 ", kError},
      {"POST",
       "/preferences/contact_sources",
       R"({"Outlook":{"enabled":true},"WindowsContacts":{"enabled":true}})",
       "200 ",
       "",
       {kJsonType}},
      // One source that fails hides what the others have.
      {"GET", "/external_contacts", "", "200 application/json", kError},
      // Still offered: the store is there to be mended.
      {"GET", "/external_contact_providers", "", "200 application/json",
       "[" + kOutlook + R"(,{"name":"WindowsContacts","installed":true}])"},
  });
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
