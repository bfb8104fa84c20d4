#include <string_view>

#include "LibCommon/Text.h"
#include "Namesifter/BasicNamesifter.h"

namespace Quillbeacon {

namespace {

constexpr std::wstring_view kSmtp = L"SMTP";

}  // namespace

void ContactList::AddContact(const std::wstring& email, const std::wstring& name,
                             const std::wstring& address_type) {
  if (email.empty() || address_type.size() != kSmtp.size() ||
      !StartsWithNoCase(address_type, kSmtp, kSmtp.size())) {
    return;
  }
  json::Object contact;
  contact[L"email"] = email;
  if (!name.empty())
    contact[L"name"] = name;
  contacts_.Insert(contact);
}

void ContactList::AddContact(const std::wstring& email, const std::wstring& name) {
  AddContact(email, name, std::wstring(kSmtp));
}

}  // namespace Quillbeacon
