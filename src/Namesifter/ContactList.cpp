#include <string_view>

#include "LibCommon/DebugLog.h"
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
  // No address is that long: a cut one would be someone else's.
  if (email.size() > kMaxEmailLength) {
    QB_LOG(2) << L"An e-mail address of " << email.size() << L" characters is left out.";
    return;
  }
  json::Object contact;
  contact[L"email"] = email;
  if (name.size() > kMaxNameLength) {
    QB_LOG(2) << L"A name of " << name.size() << L" characters is cut to " << kMaxNameLength
              << L".";
    contact[L"name"] = std::wstring_view(name).substr(0, kMaxNameLength);
  } else if (!name.empty()) {
    contact[L"name"] = name;
  }
  contacts_.Insert(contact);
}

void ContactList::AddContact(const std::wstring& email, const std::wstring& name) {
  AddContact(email, name, std::wstring(kSmtp));
}

}  // namespace Quillbeacon
