/*
 * Tests ContactList, which appends contacts to a json::Array it is given. It keeps an entry only
 * when the email is non-empty and the type is SMTP in any case. It leaves out an empty name, drops
 * addresses over 320 characters and cuts names to 256, logging each case. It also keeps call order
 * and duplicates, defaults the type to SMTP, and escapes names so that the array parses back.
 */
#include <gtest/gtest.h>

#include <string>

#include "Helpers/LogCapture.h"
#include "LibCommon/JSON.h"
#include "Namesifter/BasicNamesifter.h"

namespace Quillbeacon {
namespace {

struct AddCase {
  const wchar_t* email;
  const wchar_t* name;
  const wchar_t* type;
  const wchar_t* expected;  // the array after the one call
};

TEST(ContactListTest, KeepsOnlySmtpAddressesWithAnEmail) {
  const AddCase cases[] = {
      {L"ann@example.com", L"Ann", L"SMTP", LR"([{"email":"ann@example.com","name":"Ann"}])"},
      {L"ann@example.com", L"Ann", L"smtp", LR"([{"email":"ann@example.com","name":"Ann"}])"},
      {L"ann@example.com", L"", L"SMTP", LR"([{"email":"ann@example.com"}])"},
      {L"", L"Ann", L"SMTP", L"[]"},
      {L"ann@example.com", L"Ann", L"", L"[]"},
      {L"/o=Org/cn=ann", L"Ann", L"EX", L"[]"},
      {L"ann@example.com", L"Ann", L"SMTPX", L"[]"},
  };
  // Each case gets a new array, so the expected JSON shows one call's result alone.
  for (const AddCase& c : cases) {
    json::Array contacts;
    ContactList list(contacts);
    list.AddContact(c.email, c.name, c.type);
    EXPECT_EQ(json::ToString(contacts), c.expected) << c.email << " " << c.type;
  }
}

// No address is longer than 320 characters: a longer one is left out, never cut into someone
// else's. A name is cut to 256 characters.
TEST(ContactListTest, BoundsTheAddressAndTheName) {
  // 308 characters plus the 12 of "@example.com" make exactly 320, which is kept. The "x" prefix
  // in the second case makes 321, which is dropped.
  const std::wstring local(320 - 12, L'é');  // with "@example.com", 320 characters
  const std::wstring name(256, L'名');
  const struct {
    std::wstring email;
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {local + L"@example.com", name,
       LR"([{"email":")" + local + LR"(@example.com","name":")" + name + LR"("}])"},
      {L"x" + local + L"@example.com", L"Ann", L"[]"},
      {L"ann@example.com", name + L"X",
       LR"([{"email":"ann@example.com","name":")" + name + LR"("}])"},
  };
  for (const auto& c : cases) {
    // A capture per case means the log checks see only this call. The messages quote the actual
    // length, 321 or 257.
    Testing::LogCapture log;
    json::Array contacts;
    ContactList list(contacts);
    list.AddContact(c.email, c.name, L"SMTP");
    EXPECT_EQ(json::ToString(contacts), c.expected) << c.email.size() << " " << c.name.size();
    EXPECT_EQ(log.Contains("An e-mail address of 321 characters is left out."),
              c.email.size() > 320);
    EXPECT_EQ(log.Contains("A name of 257 characters is cut to 256."), c.name.size() > 256);
  }
}

TEST(ContactListTest, KeepsOrderAndDuplicatesAndDefaultsToSmtp) {
  json::Array contacts;
  ContactList list(contacts);
  // No type is passed, and the entry is still kept, so the default is SMTP.
  list.AddContact(L"bob@example.com", L"Bob");
  list.AddContact(L"ann@example.com", L"Ann", L"SMTP");
  list.AddContact(L"bob@example.com", L"Bob");
  EXPECT_EQ(json::ToString(contacts),
            LR"([{"email":"bob@example.com","name":"Bob"},)"
            LR"({"email":"ann@example.com","name":"Ann"},)"
            LR"({"email":"bob@example.com","name":"Bob"}])");
}

TEST(ContactListTest, ControlCharactersInANameStillMakeValidJson) {
  // Address-book entries are outside input; one odd name must not spoil the whole answer.
  const std::wstring name = L"A\x01nn\x1f \x2028";
  json::Array contacts;
  ContactList list(contacts);
  list.AddContact(L"ann@example.com", name);
  // The array is wrapped in an object, because the result is read back through json::Object.
  const json::Object reread = json::Parse(L"{\"c\":" + json::ToString(contacts) + L"}");
  EXPECT_EQ(reread[L"c"][0][L"name"].AsString(), name);
}

}  // namespace
}  // namespace Quillbeacon
