#include "Namesifter/WindowsContactsNamesifter.h"

#include <algorithm>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

constexpr std::size_t kFirstBuffer = 50;
constexpr int kAddresses = 3;

// The buffer's text, up to its first terminator or its end.
std::wstring TextOf(const std::vector<wchar_t>& buffer) {
  return std::wstring(buffer.begin(), std::find(buffer.begin(), buffer.end(), L'\0'));
}

}  // namespace

bool WindowsContactsNamesifter::Initialize(const ContactSettings& settings) {
  try {
    Open(settings);
    return true;
  } catch (...) {
    return false;
  }
}

void WindowsContactsNamesifter::Load(const ContactSettings& settings, const std::wstring& /*query*/,
                                     ContactList& contacts) {
  Open(settings);
  Query(std::wstring());
  for (std::uint32_t i = 0; i < contact_count_; ++i) {
    if (!GetContact(contacts))
      break;
  }
}

void WindowsContactsNamesifter::Init() {
  RegisterContactsClasses();
  manager_ = Win32::CoCreateInstance<IContactManager>(CLSID_ContactManager, CLSCTX_INPROC_SERVER);
  const HRESULT result = manager_->Initialize(L"Quillbeacon", L"1.0");
  if (FAILED(result))
    Raise(Exception(result, L"Couldn't initialize WindowsContactsNamesifter"));
}

void WindowsContactsNamesifter::Open(const ContactSettings& /*settings*/) {
  Init();
  CheckResult(manager_->GetContactCollection(collection_.Out()));
}

void WindowsContactsNamesifter::Query(const std::wstring& /*query*/) {
  CheckResult(collection_->Reset());
  contact_count_ = 0;
  for (;;) {
    const HRESULT result = collection_->Next();
    CheckResult(result);
    if (result != S_OK)
      break;
    ++contact_count_;
  }
  CheckResult(collection_->Reset());
}

bool WindowsContactsNamesifter::GetContact(ContactList& contacts) {
  const HRESULT next = collection_->Next();
  CheckResult(next);
  // Fewer contacts than counted: one went since.
  if (next != S_OK)
    return false;
  InterfacePtr<IContact> contact;
  CheckResult(collection_->GetCurrent(contact.Out()));
  const auto properties = co_cast<IContactProperties>(contact);
  std::vector<wchar_t> buffer(kFirstBuffer);
  std::wstring name;
  if (GetContactProperty(properties.get(), L"NameCollection/Name[1]/FormattedName", buffer))
    name = TextOf(buffer);
  for (int i = 1; i <= kAddresses; ++i) {
    const std::wstring address =
        L"EmailAddressCollection/EmailAddress[" + std::to_wstring(i) + L"]";
    if (!GetContactProperty(properties.get(), address + L"/Type", buffer) ||
        !AsciiEqualNoCase(TextOf(buffer), L"SMTP")) {
      continue;
    }
    if (GetContactProperty(properties.get(), address + L"/Address", buffer)) {
      const std::wstring email = TextOf(buffer);
      if (!email.empty())
        contacts.AddContact(email, name);
    }
  }
  return true;
}

bool WindowsContactsNamesifter::GetContactProperty(IContactProperties* properties,
                                                   const std::wstring& path,
                                                   std::vector<wchar_t>& buffer) {
  buffer[0] = L'\0';
  DWORD required = 0;
  HRESULT result = properties->GetString(path.c_str(), 0, buffer.data(),
                                         static_cast<DWORD>(buffer.size()), &required);
  if ((result & 0xFFFF) == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(std::max<std::size_t>(required, buffer.size()));
    result = properties->GetString(path.c_str(), 0, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &required);
  }
  if ((result & 0xFFFF) == ERROR_PATH_NOT_FOUND || result == S_FALSE)
    return false;
  if (FAILED(result)) {
    QB_LOG(3) << L"Couldn read contact property because: " << Exception(result, L"");
    return false;
  }
  return true;
}

}  // namespace Quillbeacon
