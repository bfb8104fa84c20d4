#include "Namesifter/ContactSources.h"

#include <utility>

#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibWin32/Version.h"
#include "Namesifter/OutlookNamesifter.h"
#include "Namesifter/WindowsAddressBookNamesifter.h"
#include "Namesifter/WindowsContactsNamesifter.h"

namespace Quillbeacon {

void CheckResult(Platform::HRESULT result) {
  if (Platform::FAILED(result))
    Raise(Exception(result, L""));
}

void AddContactSource(ContactSources& sources, std::shared_ptr<BasicNamesifter> source) {
  std::wstring name = source->GetName();
  sources.insert_or_assign(std::move(name), std::move(source));
}

ContactSources CreateContactSources() {
  ContactSources sources;
  if (Win32::CheckWindowsVersion(5, 1, Win32::VER_EQUAL))
    AddContactSource(sources, std::make_shared<WindowsAddressBookNamesifter>());
  if (Win32::CheckWindowsVersion(6, 0, Win32::VER_GREATER_EQUAL))
    AddContactSource(sources, std::make_shared<WindowsContactsNamesifter>());
  AddContactSource(sources, std::make_shared<OutlookNamesifter>());
  return sources;
}

std::wstring ListContactSources(const ContactSourceFactory& create) {
  const ContactSources sources = create();
  json::Array installed;
  for (const auto& [name, source] : sources) {
    if (!source->IsInstalled())
      continue;
    json::Object entry;
    entry[L"name"] = name;
    entry[L"installed"] = true;
    installed.Insert(entry);
  }
  return json::ToString(installed);
}

void InitializeContactSource(const std::wstring& input, const ContactSourceFactory& create) {
  const ContactSources sources = create();
  const auto found = sources.find(input);
  if (found == sources.end())
    Raise(Exception(L"Could not find contact source"));
  if (!found->second->Initialize(ContactSettings()))
    Raise(Exception(L"Could not configure contact source"));
}

void LoadContacts(const std::wstring& input, std::wostream& output,
                  const ContactSourceFactory& create) {
  const ContactSources sources = create();
  if (input.empty()) {
    output << L"[]";
    return;
  }
  const json::Object chosen = json::Parse(input);
  json::Array contacts;
  ContactList list(contacts);
  for (const auto& [name, source] : sources) {
    if (!chosen.Has(name) || chosen[name].kind() != json::Kind::Object)
      continue;
    if (chosen[name].AsObject().Empty())
      continue;
    source->Load(ContactSettings(), std::wstring(), list);
  }
  output << json::ToString(contacts);
}

}  // namespace Quillbeacon
