#include <gtest/gtest.h>

#include <string>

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
  for (const AddCase& c : cases) {
    json::Array contacts;
    ContactList list(contacts);
    list.AddContact(c.email, c.name, c.type);
    EXPECT_EQ(json::ToString(contacts), c.expected) << c.email << " " << c.type;
  }
}

TEST(ContactListTest, KeepsOrderAndDuplicatesAndDefaultsToSmtp) {
  json::Array contacts;
  ContactList list(contacts);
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
  const json::Object reread = json::Parse(L"{\"c\":" + json::ToString(contacts) + L"}");
  EXPECT_EQ(reread[L"c"][0][L"name"].AsString(), name);
}

}  // namespace
}  // namespace Quillbeacon
